// Restores of databases that refer to each other, into a target whose
// settings are not the source's: views that read views of other databases
// (in both directions of the names' order), a foreign key into another
// database under `import --drop`, and TIMESTAMP columns on a target with
// explicit_defaults_for_timestamp off.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using testing::CommandResult;
using testing::DumpWithoutDefiners;
using testing::ExportTree;
using testing::ImportTree;
using testing::otherServer;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;

const std::vector<std::string> kDatabases = {"xdb_a", "xdb_b", "xdb_c"};

// The views of each database read views of the others, so that no order of
// whole databases creates them: xdb_a.a_base <- xdb_b.vb <- xdb_a.a_over_b
// <- xdb_c.vc <- xdb_a.a_top. A view reads a function and one a table of
// another database; xdb_a.child refers to xdb_b.tb; xdb_c.stamps has
// TIMESTAMP columns without defaults.
constexpr char kSourceSql[] = R"(
CREATE DATABASE xdb_a; CREATE DATABASE xdb_b; CREATE DATABASE xdb_c;
CREATE TABLE xdb_a.ta (id INT PRIMARY KEY, v INT);
INSERT INTO xdb_a.ta VALUES (1, 10), (2, 20);
CREATE TABLE xdb_b.tb (id INT PRIMARY KEY, w INT);
INSERT INTO xdb_b.tb VALUES (1, 100), (2, 200);
CREATE TABLE xdb_a.child (id INT PRIMARY KEY, b_id INT,
  CONSTRAINT child_b FOREIGN KEY (b_id) REFERENCES xdb_b.tb (id));
INSERT INTO xdb_a.child VALUES (1, 2);
CREATE FUNCTION xdb_c.twice(x INT) RETURNS INT DETERMINISTIC RETURN 2 * x;
CREATE TABLE xdb_c.stamps (id INT PRIMARY KEY, made TIMESTAMP NOT NULL,
  changed TIMESTAMP NOT NULL, gone TIMESTAMP NULL);
INSERT INTO xdb_c.stamps VALUES (1, '2021-05-06 07:08:09', '2022-01-02 03:04:05', NULL);
CREATE VIEW xdb_a.a_base AS SELECT id, v FROM xdb_a.ta;
CREATE VIEW xdb_b.vb AS SELECT a.id, a.v + t.w AS s FROM xdb_a.a_base a JOIN xdb_b.tb t USING (id);
CREATE VIEW xdb_a.a_over_b AS SELECT id, s, 'it''s `xdb_c`.`vc`' AS note FROM xdb_b.vb;
CREATE VIEW xdb_c.vc AS SELECT id, xdb_c.twice(s) AS s2 FROM xdb_a.a_over_b;
CREATE VIEW xdb_a.a_top AS SELECT SUM(s2) AS total FROM xdb_c.vc;
CREATE VIEW xdb_b.b_stamps AS SELECT id, made FROM xdb_c.stamps;
)";

// Sets global variables of a server for the sessions opened after it, and
// back when it goes.
class GlobalSettings {
 public:
  GlobalSettings(const TestServer& server, std::vector<std::pair<std::string, std::string>> values)
      : server_(server) {
    for (auto& [name, value] : values) {
      saved_.emplace_back(name, server.Value("SELECT @@GLOBAL." + name));
      server.Exec("SET GLOBAL " + name + " = " + value);
    }
  }
  ~GlobalSettings() {
    for (const auto& [name, value] : saved_) {
      // A number as it is (a switch refuses '1'), text quoted.
      bool number = !value.empty() && value.find_first_not_of("0123456789") == value.npos;
      server_.Exec("SET GLOBAL " + name + " = " + (number ? value : "'" + value + "'"));
    }
  }

 private:
  const TestServer& server_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

void dropDatabases(const TestServer& server) {
  // With the checks off: xdb_a.child refers to xdb_b.
  for (const auto& db : kDatabases) {
    server.Exec("SET FOREIGN_KEY_CHECKS=0; DROP DATABASE IF EXISTS " + db);
  }
}

TEST(CrossDatabaseRestoreTest, ViewsForeignKeysAndTimestampsRestoreIntoAnyTarget) {
  dropDatabases(sharedServer());
  sharedServer().Exec(kSourceSql);
  TempDir tree;
  CommandResult exported = ExportTree(sharedServer(), kDatabases, tree.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string source = DumpWithoutDefiners(sharedServer(), kDatabases);

  // Every case runs on a target whose sessions start without explicit
  // TIMESTAMP defaults; one also with a strict mode that refuses zero dates.
  GlobalSettings target(otherServer(), {{"explicit_defaults_for_timestamp", "OFF"}});
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool emptyTarget;     // else over the restore of the case before
    const char* sqlMode;  // the target's, when not null
  } cases[] = {
      {"into an empty server that refuses zero dates",
       {"-q"},
       true,
       "'STRICT_TRANS_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE,NO_ENGINE_SUBSTITUTION'"},
      {"-j 4 into an empty server", {"-q", "-j", "4"}, true, nullptr},
      {"--drop over the restore, a foreign key into the dropped database",
       {"-q", "--drop"},
       false,
       nullptr},
      {"--drop --relaxed -j 4 over the restore",
       {"-q", "--drop", "--relaxed", "-j", "4"},
       false,
       nullptr},
      {"--partial into an empty server", {"-q", "--partial"}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.emptyTarget) dropDatabases(otherServer());
    std::optional<GlobalSettings> mode;
    if (c.sqlMode != nullptr) {
      mode.emplace(otherServer(),
                   std::vector<std::pair<std::string, std::string>>{{"sql_mode", c.sqlMode}});
    }
    CommandResult imported = ImportTree(otherServer(), tree.path(), c.flags);
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(DumpWithoutDefiners(otherServer(), kDatabases), source);
    EXPECT_EQ(otherServer().Value("SELECT total FROM xdb_a.a_top"), "660");
  }
  dropDatabases(otherServer());
  dropDatabases(sharedServer());
}

}  // namespace
}  // namespace corvane
