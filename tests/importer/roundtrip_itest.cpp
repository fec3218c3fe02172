// Exports databases from the shared server and restores the tree with
// `corvane import` into a second, empty server in another time zone: the two
// servers then hold the same tables, rows, views, routines and triggers, and
// the restored objects work.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "support/fixtures.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using testing::AllTypesRowsSql;
using testing::AllTypesTableSql;
using testing::Checksums;
using testing::CommandResult;
using testing::DumpWithoutDefiners;
using testing::ExportTree;
using testing::FiringTablesSql;
using testing::FiringTriggersSql;
using testing::ImportTree;
using testing::LinesStartingWith;
using testing::ObjectsSql;
using testing::OddNamesSql;
using testing::otherServer;
using testing::RunCommand;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;

// The client's output of `sql` in `db` on `server`, without column names.
std::string clientQuery(const TestServer& server, const std::string& db, const std::string& sql) {
  CommandResult r = RunCommand(
      {"mariadb", "--no-defaults", "-S", server.socket(), "-uroot", db, "-N", "-e", sql});
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

// Drops the databases on both servers when the test ends.
class ImportRoundTripTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& db : databases_) {
      for (const TestServer* server : {&sharedServer(), &otherServer()}) {
        server->Exec("DROP DATABASE IF EXISTS " + quoteIdent(db));
      }
    }
  }
  // Makes `db` anew on the shared server with `sql`, and makes sure the
  // other server does not have it.
  void create(const std::string& db, const std::string& sql) {
    databases_.push_back(db);
    otherServer().Exec("DROP DATABASE IF EXISTS " + quoteIdent(db));
    sharedServer().Exec("DROP DATABASE IF EXISTS " + quoteIdent(db));
    sharedServer().Exec(sql);
  }

  std::vector<std::string> databases_;
};

// Every column type, awkward table names, a sequence that a table with an
// earlier name takes its default from, a system-versioned table with history.
std::string dataSql(const std::string& db) {
  const std::string q = quoteIdent(db);
  return fmt::format("CREATE DATABASE {0};", q) + AllTypesTableSql(db) + ";" + AllTypesRowsSql(db) +
         ";" + OddNamesSql(db) +
         fmt::format(
             "CREATE SEQUENCE {0}.zz_seq START WITH 100 INCREMENT BY 10 CACHE 5;"
             "CREATE TABLE {0}.orders (id INT PRIMARY KEY DEFAULT (NEXT VALUE FOR {0}.zz_seq), "
             "item VARCHAR(20));"
             "INSERT INTO {0}.orders (item) VALUES ('first'), ('second');"
             "CREATE TABLE {0}.hist (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING;"
             "INSERT INTO {0}.hist VALUES (1, 10), (2, 20); UPDATE {0}.hist SET v = 11 WHERE "
             "id = 1;",
             q);
}

// For the database of ObjectsSql: triggers made under ANSI_QUOTES and
// ORACLE, and an event made in another time zone, under another SQL mode.
constexpr char kMoreObjects[] = R"(
SET SESSION sql_mode = 'ANSI_QUOTES';
CREATE TRIGGER "trg_ansi" BEFORE INSERT ON "audit" FOR EACH ROW SET NEW."msg" = CONCAT(NEW."msg", '!');
SET SESSION sql_mode = 'ORACLE';
CREATE TRIGGER trg_oracle BEFORE UPDATE ON t FOR EACH ROW
BEGIN
  :NEW.v := :NEW.v + 1;
END;
SET SESSION sql_mode = 'PIPES_AS_CONCAT', time_zone = '-03:30';
CREATE EVENT ev_tick ON SCHEDULE EVERY 1 DAY STARTS '2031-01-01 06:00:00' DISABLE
  DO INSERT INTO audit VALUES ('tick ' || NOW());
)";

TEST_F(ImportRoundTripTest, TreeRestoresExactlyIntoAnotherServerInAnotherTimeZone) {
  const std::vector<std::string> dbs = {"imp_rt_data", "imp_rt_firing", "imp_rt_objects"};
  create("imp_rt_data", dataSql("imp_rt_data"));
  create("imp_rt_firing", FiringTablesSql("imp_rt_firing") + FiringTriggersSql());
  create("imp_rt_objects", ObjectsSql("imp_rt_objects") + kMoreObjects);
  ASSERT_NE(sharedServer().Value("SELECT @@time_zone"), otherServer().Value("SELECT @@time_zone"));

  TempDir tree;
  CommandResult exported = ExportTree(sharedServer(), dbs, tree.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The file of the table that defaults from the sequence sorts first.
  ASSERT_TRUE(std::filesystem::exists(tree / "imp_rt_data/orders.sql"));
  ASSERT_TRUE(std::filesystem::exists(tree / "imp_rt_data/zz_seq.sql"));

  CommandResult imported = ImportTree(otherServer(), tree.path());
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(LinesStartingWith(imported.err, "Importing database: "),
            (std::vector<std::string>{"Importing database: imp_rt_data",
                                      "Importing database: imp_rt_firing",
                                      "Importing database: imp_rt_objects"}));

  EXPECT_EQ(DumpWithoutDefiners(otherServer(), dbs), DumpWithoutDefiners(sharedServer(), dbs));
  for (const auto& db : dbs) {
    auto source = Checksums(sharedServer(), db);
    EXPECT_FALSE(source.empty()) << db;
    EXPECT_EQ(Checksums(otherServer(), db), source) << db;
  }
  // Not covered by the checksums: the versioned table's current rows.
  EXPECT_EQ(otherServer().Column("SELECT CONCAT(id, ':', v) FROM imp_rt_data.hist ORDER BY id"),
            (std::vector<std::string>{"1:11", "2:20"}));
  EXPECT_EQ(otherServer().Value("SELECT TABLE_TYPE FROM information_schema.TABLES WHERE "
                                "TABLE_SCHEMA = 'imp_rt_data' AND TABLE_NAME = 'hist'"),
            "SYSTEM VERSIONED");
  EXPECT_EQ(
      otherServer().Value("SELECT UNIX_TIMESTAMP(ts) FROM imp_rt_data.all_types WHERE id = 1"),
      sharedServer().Value("SELECT UNIX_TIMESTAMP(ts) FROM imp_rt_data.all_types WHERE id = 1"));

  // The sequence goes on from its first value that the source had not
  // cached, as the source itself would after a restart; so does the table's
  // default.
  const std::string next =
      sharedServer().Value("SELECT next_not_cached_value FROM imp_rt_data.zz_seq");
  otherServer().Exec("INSERT INTO imp_rt_data.orders (item) VALUES ('third')");
  EXPECT_EQ(otherServer().Value("SELECT id FROM imp_rt_data.orders WHERE item = 'third'"), next);

  // Views on views, a view calling a function, routines, a package.
  const TestServer& target = otherServer();
  EXPECT_EQ(target.Value("SELECT GROUP_CONCAT(v2 ORDER BY id) FROM imp_rt_objects.a_top"), "20,40");
  EXPECT_EQ(target.Value("SELECT GROUP_CONCAT(dv ORDER BY dv) FROM imp_rt_objects.m_func"),
            "20,40");
  EXPECT_EQ(target.Value("SELECT imp_rt_objects.f_double(21)"), "42");
  EXPECT_EQ(target.Value("SELECT imp_rt_objects.pk.f1()"), "7");
  EXPECT_EQ(clientQuery(target, "imp_rt_objects", "CALL p_ansi()"), "10\n");
  EXPECT_EQ(clientQuery(target, "imp_rt_objects", "CALL p_dollar()"), "$$\n1\n");
  // Triggers made under PIPES_AS_CONCAT, ANSI_QUOTES and ORACLE, one holding '$$'.
  clientQuery(target, "imp_rt_objects", "CALL p_insert(5)");
  EXPECT_EQ(target.Value("SELECT v FROM imp_rt_objects.t WHERE id = 5"), "2");
  EXPECT_EQ(target.Value("SELECT GROUP_CONCAT(msg) FROM imp_rt_objects.audit"), "new 5!");
  target.Exec("UPDATE imp_rt_objects.t SET v = 20 WHERE id = 1");
  EXPECT_EQ(target.Value("SELECT v FROM imp_rt_objects.t WHERE id = 1"), "21");
  // Three BEFORE INSERT triggers of one table fire in their old order.
  target.Exec("INSERT INTO imp_rt_firing.t VALUES (1)");
  EXPECT_EQ(target.Value("SELECT v FROM imp_rt_firing.t"), "1020");
  EXPECT_EQ(target.Value("SELECT m FROM imp_rt_firing.log"), "1020");
}

// A 40 MB value becomes an INSERT of about 80 MB (hex), beyond what a client
// statement limit of 64 MiB would let through; the server's
// max_allowed_packet of 256 MB decides.
TEST_F(ImportRoundTripTest, RowHoldingA40MBBlob) {
  create("imp_rt_blob",
         "CREATE DATABASE imp_rt_blob;"
         "CREATE TABLE imp_rt_blob.big (id INT PRIMARY KEY, b LONGBLOB);"
         "INSERT INTO imp_rt_blob.big VALUES (1, REPEAT(UNHEX('00FF5C270A'), 8000000)), "
         "(2, 0x01)");
  ASSERT_EQ(otherServer().Value("SELECT @@max_allowed_packet"), "268435456");
  TempDir tree;
  CommandResult exported = ExportTree(sharedServer(), {"imp_rt_blob"}, tree.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  ASSERT_GT(std::filesystem::file_size(tree / "imp_rt_blob/big.sql"), 80'000'000u);

  CommandResult imported = ImportTree(otherServer(), tree.path(), {"-q"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  EXPECT_EQ(Checksums(otherServer(), "imp_rt_blob"), Checksums(sharedServer(), "imp_rt_blob"));
  const std::string digest =
      "SELECT CONCAT(LENGTH(b), ':', MD5(b)) FROM imp_rt_blob.big ORDER BY id";
  EXPECT_EQ(otherServer().Column(digest), sharedServer().Column(digest));
}

}  // namespace
}  // namespace corvane
