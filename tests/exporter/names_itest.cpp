// Database and table names as the server has them: a source with
// lower_case_table_names=1 named with other cases, the database's comment,
// and names that no path can hold as they are (a slash, a line feed, "." and
// ".."), through export, verify and import (--tables, --partial).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace {

constexpr std::string_view kTrailerLength = "\n-- TAIL\n-- HASH sha256: ";

// The content of a backup file without its 90-byte trailer.
std::string body(const std::string& path) {
  std::string content = ReadFile(path);
  EXPECT_GE(content.size(), 90u) << path;
  EXPECT_NE(content.find(kTrailerLength), std::string::npos) << path;
  return content.size() < 90 ? content : content.substr(0, content.size() - 90);
}

// The databases of the source, each with the directory the tree gives it and
// its tables' files.
struct DatabaseCase {
  std::string name;  // as the server stores it
  std::string dir;
  std::vector<std::string> files;
};

const std::vector<DatabaseCase>& databaseCases() {
  static const std::vector<DatabaseCase> cases = {
      {"salesdb",
       "salesdb",
       {"_events.sql", "_routines.sql", "_schema.sql", "_triggers.sql", "_views.sql", "audit.sql",
        "orders.sql"}},
      {"nm/a",
       "nm@2Fa ",
       {"@5Fx@2Fy .sql", "_schema.sql", "plain.sql", "t@0A2 .sql", "t@2F1 .sql"}},
      {"nm\nb", "nm@0Ab ", {"_schema.sql", "t.sql"}},
      {"nm;\nc", "nm;@0Ac ", {"_schema.sql", "t.sql"}},
      {".", "@2E ", {"_schema.sql", "t.sql"}},
      {"..", "@2E. ", {"_schema.sql", "t.sql"}},
      {"nm_plain", "nm_plain", {"_schema.sql", "t.sql"}},
  };
  return cases;
}

// A source server that stores names in lower case, shared by the cases.
class NamesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = &caseFoldingServer();
    dropSourceDatabases();
    source_->Exec(
        "CREATE DATABASE SalesDB COMMENT 'a;\\n''b\\\\c';"
        "CREATE TABLE SalesDB.Orders (id INT PRIMARY KEY, n INT);"
        "INSERT INTO SalesDB.Orders VALUES (1, 10), (2, 20);"
        "CREATE TABLE SalesDB.Audit (id INT);"
        "CREATE VIEW SalesDB.V AS SELECT id FROM SalesDB.Orders;"
        "CREATE PROCEDURE SalesDB.P() SELECT 1;"
        // The trigger keeps its text as typed: names in the case a target without
        // lower_case_table_names has.
        "USE salesdb; CREATE TRIGGER trg BEFORE INSERT ON orders FOR EACH ROW SET NEW.n = 1;"
        "CREATE EVENT SalesDB.E ON SCHEDULE EVERY 1 DAY DO SELECT 1;"
        "CREATE DATABASE `nm/a`;"
        "CREATE TABLE `nm/a`.`t/1` (id INT); INSERT INTO `nm/a`.`t/1` VALUES (1);"
        "CREATE TABLE `nm/a`.`t\n2` (id INT); INSERT INTO `nm/a`.`t\n2` VALUES (2);"
        "CREATE TABLE `nm/a`.`_x/y` (id INT); INSERT INTO `nm/a`.`_x/y` VALUES (3);"
        "CREATE TABLE `nm/a`.plain (id INT); INSERT INTO `nm/a`.plain VALUES (4);"
        "CREATE DATABASE `nm\nb`; CREATE TABLE `nm\nb`.t (id INT); INSERT INTO `nm\nb`.t "
        "VALUES (5);"
        "CREATE DATABASE `nm;\nc` COMMENT 'x;\ny'; CREATE TABLE `nm;\nc`.t (id INT);"
        "INSERT INTO `nm;\nc`.t VALUES (8);"
        "CREATE DATABASE `.`; CREATE TABLE `.`.t (id INT); INSERT INTO `.`.t VALUES (6);"
        "CREATE DATABASE `..`; CREATE TABLE `..`.t (id INT); INSERT INTO `..`.t VALUES (7);"
        "CREATE DATABASE nm_plain; CREATE TABLE nm_plain.t (id INT)");
  }
  static void dropSourceDatabases() {
    source_->Exec(
        "DROP DATABASE IF EXISTS salesdb; DROP DATABASE IF EXISTS `nm/a`;"
        "DROP DATABASE IF EXISTS `nm\nb`; DROP DATABASE IF EXISTS `nm;\nc`;"
        "DROP DATABASE IF EXISTS `.`; DROP DATABASE IF EXISTS `..`;"
        "DROP DATABASE IF EXISTS nm_plain");
  }
  static void TearDownTestSuite() {
    dropSourceDatabases();
    source_ = nullptr;
    for (const DatabaseCase& c : databaseCases()) {
      otherServer().Exec("DROP DATABASE IF EXISTS `" + c.name + "`");
    }
  }
  static TestServer* source_;
};
TestServer* NamesTest::source_ = nullptr;

// `-d SalesDB` on a server that stores `salesdb`: the database as the server
// has it, its objects and its comment, and --exclude in any case.
TEST_F(NamesTest, NamedDatabaseInAnotherCase) {
  TempDir tree;
  auto r = RunCorvane({"export", "-S", source_->socket(), "-d", "SalesDB", "--exclude",
                       "SalesDB.Audit", "-o", tree.path(), "-q"},
                      {"MYSQL_PWD="});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FilesIn(tree.path()),
            (std::vector<std::string>{".corvane.lock", "_manifest.sql", "salesdb"}));
  EXPECT_EQ(FilesIn(tree / "salesdb"),
            (std::vector<std::string>{"_events.sql", "_routines.sql", "_schema.sql",
                                      "_triggers.sql", "_views.sql", "orders.sql"}));
  EXPECT_EQ(body(tree / "salesdb/_schema.sql"),
            "-- Schema for database `salesdb`\n\nCREATE DATABASE IF NOT EXISTS `salesdb` DEFAULT "
            "CHARACTER SET latin1 COLLATE latin1_swedish_ci;\nALTER DATABASE `salesdb` COMMENT "
            "'a;\\n\\'b\\\\c';\n");
}

// Every database of the server, odd names included, through export, verify
// and import; the comment also onto a database the target already has.
TEST_F(NamesTest, OddNamesRoundTrip) {
  TempDir tree;
  auto r = RunCorvane({"export", "-S", source_->socket(), "-o", tree.path(), "-q"}, {"MYSQL_PWD="});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const DatabaseCase& c : databaseCases()) {
    EXPECT_EQ(FilesIn(tree / c.dir), c.files) << c.dir;
  }
  EXPECT_EQ(body(tree / "nm_plain/_schema.sql"),
            "-- Schema for database `nm_plain`\n\nCREATE DATABASE IF NOT EXISTS `nm_plain` "
            "DEFAULT CHARACTER SET latin1 COLLATE latin1_swedish_ci;\n");
  // Comment lines keep a name's line feed escaped.
  EXPECT_TRUE(body(tree / "nm@0Ab /_schema.sql")
                  .starts_with("-- Schema for database `nm\\nb`\n\nCREATE DATABASE IF NOT "
                               "EXISTS `nm\nb` "))
      << body(tree / "nm@0Ab /_schema.sql");
  // A name holding ";" and a line feed, where the import cuts statements.
  EXPECT_EQ(body(tree / "nm;@0Ac /_schema.sql"),
            "-- Schema for database `nm;\\nc`\n\nEXECUTE IMMEDIATE 'CREATE DATABASE IF NOT EXISTS "
            "`nm;\\nc` DEFAULT CHARACTER SET latin1 COLLATE latin1_swedish_ci';\nEXECUTE IMMEDIATE "
            "'ALTER DATABASE `nm;\\nc` COMMENT \\'x;\\\\ny\\'';\n");
  EXPECT_TRUE(
      body(tree / "nm@2Fa /t@0A2 .sql").starts_with("-- Table: `t\\n2`\n-- Database: `nm/a`\n"));

  // A consistent run over the same tree writes the same bytes.
  auto before = TreeContent(tree.path());
  r = RunCorvane({"export", "-S", source_->socket(), "-o", tree.path(), "-q", "-j", "4"},
                 {"MYSQL_PWD="});
  ASSERT_EQ(r.status, 0) << r.err;
  auto after = TreeContent(tree.path());
  after.erase("_position.sql");
  // The manifests differ in their end time and the position file's line.
  after.erase("_manifest.sql");
  before.erase("_manifest.sql");
  EXPECT_EQ(after, before);

  r = RunCorvane({"verify", "-i", tree.path(), "-q"});
  EXPECT_EQ(r.status, 0) << r.err;

  TestServer& target = otherServer();
  target.Exec("CREATE DATABASE IF NOT EXISTS salesdb COMMENT 'old'");
  // A partial run without a marker loads everything and records every file.
  r = ImportTree(target, tree.path(), {"-q", "--partial"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const DatabaseCase& c : databaseCases()) {
    auto tables = Checksums(*source_, c.name);
    EXPECT_EQ(tables.size(), std::count_if(c.files.begin(), c.files.end(),
                                           [](const std::string& f) { return f[0] != '_'; }))
        << c.dir;
    EXPECT_EQ(Checksums(target, c.name), tables) << c.dir;
  }
  const std::string comment =
      "SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'salesdb'";
  EXPECT_EQ(target.Value(comment), "a;\n'b\\c");
  EXPECT_EQ(target.Value("SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = "
                         "'salesdb'"),
            "1");

  // --tables names the table as the server has it.
  target.Exec("DROP TABLE `nm/a`.`t/1`; DROP TABLE `nm\nb`.t");
  r = ImportTree(target, tree.path(), {"-q", "--tables", "nm/a.t/1,nm\nb.t"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(target.Value("SELECT id FROM `nm/a`.`t/1`"), "1");
  EXPECT_EQ(target.Value("SELECT id FROM `nm\nb`.t"), "5");

  // The next partial run finds nothing to load.
  r = ImportTree(target, tree.path(), {"--partial"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err + r.out, "no changes since last import, skipping"), databaseCases().size())
      << r.err;
}

}  // namespace
}  // namespace corvane::testing
