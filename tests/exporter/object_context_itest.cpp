// Views, routines, triggers and events that a plain export and restore got
// wrong, exported from the shared server and imported into the other one
// (also with four sessions): objects made in another character set or
// collation context, bodies with a "delimiter" line, names that hold the
// files' terminator or a line break, views of a source that does not quote
// names, and a view the server can no longer use.
#include <string>
#include <vector>

#include <fmt/format.h>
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
using testing::LinesStartingWith;
using testing::otherServer;
using testing::RunCommand;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;

// Made in a database created as latin1 and altered to utf8mb4 afterwards:
// objects made under utf8mb4_bin, one made under the database's latin1, and
// objects whose text was sent in latin1 ("\xE9" is é in latin1).
constexpr char kContextSql[] =
    "CREATE DATABASE octx_ctx CHARACTER SET latin1;"
    "USE octx_ctx;"
    "CREATE TABLE t (id INT, flag INT);"
    "CREATE FUNCTION f_len(s VARCHAR(10)) RETURNS INT RETURN LENGTH(s);"
    "SET NAMES utf8mb4 COLLATE utf8mb4_bin;"
    "CREATE FUNCTION f_bin() RETURNS INT RETURN 'a' = 'A';"
    "CREATE VIEW v_bin AS SELECT 'a' = 'A' AS r;"
    "CREATE TRIGGER tr_bin BEFORE INSERT ON t FOR EACH ROW SET NEW.flag = ('abc' = 'ABC');"
    "SET NAMES latin1;"
    "CREATE FUNCTION f_lit() RETURNS VARCHAR(10) RETURN '\xE9t\xE9';"
    "CREATE VIEW v_lit AS SELECT '\xE9t\xE9' AS x;"
    "CREATE EVENT ev_lit ON SCHEDULE EVERY 1 DAY STARTS '2031-01-01 00:00:00' DISABLE "
    "DO INSERT INTO t VALUES (LENGTH('\xE9'), 0);"
    "SET NAMES utf8mb4;"
    "ALTER DATABASE octx_ctx CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;";

// The source's results of the objects above, as the target must give them.
constexpr char kContextResults[] =
    "SELECT CONCAT_WS(' ', octx_ctx.f_bin(), (SELECT r FROM octx_ctx.v_bin), "
    "(SELECT flag FROM octx_ctx.t WHERE id = 1), octx_ctx.f_len(_utf8mb4 x'C3A9'), "
    "HEX(octx_ctx.f_lit()), (SELECT HEX(x) FROM octx_ctx.v_lit))";

// Bodies with a line that begins with "delimiter", and names that hold "$$",
// ";;", a line feed or a carriage return.
constexpr char kNamesSql[] =
    "CREATE DATABASE octx_names;"
    "USE octx_names;"
    "CREATE TABLE t (v TEXT);"
    "CREATE FUNCTION f_delim() RETURNS TEXT\n"
    "BEGIN\n"
    "/* fields:\n"
    "delimiter between fields is a comma */\n"
    "RETURN 'x\n"
    "delimiter ;\n"
    "y';\n"
    "END;"
    "CREATE PROCEDURE `p$$1`() SELECT '$$;;' AS d;"
    "CREATE PROCEDURE `p\rcr`() SELECT 2 AS two;"
    "CREATE FUNCTION `f;;`() RETURNS INT RETURN 3;"
    "CREATE TRIGGER `tr$$` BEFORE INSERT ON t FOR EACH ROW SET NEW.v = CONCAT(NEW.v, '$$');"
    "CREATE EVENT `ev$$` ON SCHEDULE EVERY 1 DAY STARTS '2031-01-01 00:00:00' DISABLE DO SET @a = "
    "1;"
    "CREATE VIEW `v\nlf` AS SELECT 4 AS four;"
    "CREATE VIEW `v\rcr` AS SELECT * FROM `v\nlf`;";

// Views whose name order is the reverse of their order of use, for a source
// that shows names without backticks.
constexpr char kUnquotedSql[] =
    "CREATE DATABASE octx_unquoted;"
    "USE octx_unquoted;"
    "CREATE TABLE t (id INT);"
    "INSERT INTO t VALUES (1), (2);"
    "CREATE VIEW z_base AS SELECT id FROM t;"
    "CREATE VIEW m_mid AS SELECT id * 10 AS id FROM z_base;"
    "CREATE VIEW a_top AS SELECT SUM(id) AS s FROM m_mid;";

// A view whose table was dropped, between two good views, and a trigger.
constexpr char kInvalidSql[] =
    "CREATE DATABASE octx_invalid;"
    "USE octx_invalid;"
    "CREATE TABLE t (id INT, v INT);"
    "CREATE TABLE gone (id INT);"
    "CREATE VIEW a_ok AS SELECT id FROM t;"
    "CREATE VIEW m_gone AS SELECT id FROM gone;"
    "CREATE VIEW z_ok AS SELECT id FROM a_ok;"
    "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.v = NEW.id * 2;"
    "DROP TABLE gone;";

const std::vector<std::string> kDatabases = {"octx_ctx", "octx_invalid", "octx_names",
                                             "octx_unquoted"};

void dropAll(const TestServer& server) {
  for (const std::string& db : kDatabases) server.Exec("DROP DATABASE IF EXISTS " + db);
}

// The client's output of `sql` in `db` on `server`, without column names.
std::string clientQuery(const TestServer& server, const std::string& db, const std::string& sql) {
  CommandResult r = RunCommand({"mariadb", "--no-defaults", "--default-character-set=utf8mb4", "-S",
                                server.socket(), "-uroot", db, "-N", "-e", sql});
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

// What the objects of every case give on `server` (the server's tables t
// receive a row each).
std::vector<std::string> results(const TestServer& server) {
  server.Exec(
      "INSERT INTO octx_ctx.t (id) VALUES (1); INSERT INTO octx_names.t VALUES ('a');"
      "INSERT INTO octx_invalid.t (id) VALUES (5)");
  std::vector<std::string> out = {
      server.Value(kContextResults),
      server.Value("SELECT octx_names.f_delim()"),
      server.Value("SELECT CONCAT_WS(' ', octx_names.`f;;`(), (SELECT v FROM octx_names.t), "
                   "(SELECT four FROM octx_names.`v\rcr`))"),
      clientQuery(server, "octx_names", "CALL `p$$1`(); CALL `p\rcr`()"),
      server.Value("SELECT s FROM octx_unquoted.a_top"),
      server.Value("SELECT CONCAT_WS(' ', (SELECT GROUP_CONCAT(id) FROM octx_invalid.z_ok), "
                   "(SELECT v FROM octx_invalid.t))"),
  };
  server.Exec("DELETE FROM octx_ctx.t; DELETE FROM octx_names.t; DELETE FROM octx_invalid.t");
  return out;
}

class ObjectContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    sharedServer().Exec("SET GLOBAL sql_quote_show_create = 1");
    dropAll(sharedServer());
    dropAll(otherServer());
  }
};

TEST_F(ObjectContextTest, ObjectsRestoreAsTheyWere) {
  dropAll(sharedServer());
  for (const char* sql : {kContextSql, kNamesSql, kUnquotedSql, kInvalidSql}) {
    sharedServer().Exec(sql);
  }
  const std::vector<std::string> want = {
      "0 0 0 1 E974E9 E974E9", "x\ndelimiter ;\ny", "3 a$$ 4", "$$;;\n2\n", "30", "5 10"};
  ASSERT_EQ(results(sharedServer()), want);

  TempDir tree;
  sharedServer().Exec("SET GLOBAL sql_quote_show_create = 0");
  CommandResult exported = ExportTree(sharedServer(), kDatabases, tree.path());
  sharedServer().Exec("SET GLOBAL sql_quote_show_create = 1");
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(LinesStartingWith(exported.err, "warning:"),
            std::vector<std::string>{
                "warning: database \"octx_invalid\": view \"m_gone\" is left out of _views.sql: "
                "Error 1356 (HY000): View 'octx_invalid.m_gone' references invalid table(s) or "
                "column(s) or function(s) or definer/invoker of view lack rights to use them"});

  // Names with a line break stand escaped in the comment lines.
  const std::string views = testing::ReadFile(tree / "octx_names/_views.sql");
  EXPECT_NE(views.find("\n-- View: `v\\nlf`\n"), std::string::npos) << views;
  EXPECT_NE(views.find("\n-- View: `v\\rcr`\n"), std::string::npos) << views;

  const std::vector<std::string> comparable = {"octx_ctx", "octx_names", "octx_unquoted"};
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-j", "4"}}) {
    SCOPED_TRACE(fmt::format("import {}", fmt::join(flags, " ")));
    dropAll(otherServer());
    CommandResult imported = ImportTree(otherServer(), tree.path(), flags);
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(results(otherServer()), want);
    EXPECT_EQ(DumpWithoutDefiners(otherServer(), comparable),
              DumpWithoutDefiners(sharedServer(), comparable));
    EXPECT_EQ(otherServer().Column("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE "
                                   "TABLE_SCHEMA = 'octx_invalid' ORDER BY TABLE_NAME"),
              (std::vector<std::string>{"a_ok", "z_ok"}));
  }

  // The plain client honours the contexts that the files set.
  for (const char* file : {"_routines.sql", "_views.sql", "_triggers.sql"}) {
    CommandResult r =
        RunCommand({"mariadb", "--no-defaults", "-S", otherServer().socket(), "-uroot", "octx_ctx"},
                   tree / (std::string("octx_ctx/") + file));
    ASSERT_EQ(r.status, 0) << file << ": " << r.err;
  }
  EXPECT_EQ(results(otherServer()), want);
}

}  // namespace
}  // namespace corvane
