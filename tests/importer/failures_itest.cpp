// How `corvane import` fails: a row that strict SQL mode rejects, broken
// statements in a hand-made tree, and a server that dies during the import.
// Each failure ends the run with one "Import failed: " message and exit
// status 1, leaving what was loaded before it.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Checksums;
using testing::CommandResult;
using testing::Count;
using testing::ExportTree;
using testing::FilesIn;
using testing::ImportTree;
using testing::otherServer;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

constexpr char kStrictHint[] =
    "\n\nHint: this looks like a strict SQL mode error (e.g. an invalid ENUM value\n"
    "or out-of-range number that the source server stored with strict mode off).\n"
    "Re-run with --relaxed to disable strict mode during import, which sets\n"
    "SESSION sql_mode='' \u2014 the same approach mysqldump uses by default.";

// Checks that a failed run printed `message` as its single "Import failed: "
// message, at the end of its output.
void expectFailure(const CommandResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Count(r.err, "Import failed: "), 1u) << r.err;
  EXPECT_TRUE(r.err.ends_with("Import failed: " + message + "\n")) << r.err;
}

void dropEverywhere(const std::vector<std::string>& dbs) {
  for (const auto& db : dbs) {
    for (const TestServer* server : {&sharedServer(), &otherServer()}) {
      server->Exec("DROP DATABASE IF EXISTS " + quoteIdent(db));
    }
  }
}

// A source server that stored an invalid ENUM value with strict mode off:
// the table file's one 500-row INSERT fails on a strict target, is retried
// row by row, and stops at row 37.
TEST(ImportFailureTest, StrictModeStopsAtTheBadRowAndRelaxedLoadsIt) {
  dropEverywhere({"imp_strict"});
  sharedServer().Exec(
      "CREATE DATABASE imp_strict; CREATE TABLE imp_strict.t (id INT PRIMARY KEY, e ENUM('a','b'));"
      "SET SESSION sql_mode = '';"
      "INSERT INTO imp_strict.t SELECT seq, IF(seq = 37, 'zzz', 'a') FROM mysql.seq_1_to_500");
  ASSERT_EQ(sharedServer().Value("SELECT CONCAT('[', e, ']') FROM imp_strict.t WHERE id = 37"),
            "[]");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"imp_strict"}, tree.path()).status, 0);
  ASSERT_NE(otherServer().Value("SELECT @@GLOBAL.sql_mode").find("STRICT_TRANS_TABLES"),
            std::string::npos);

  CommandResult strict = ImportTree(otherServer(), tree.path());
  // Statements of t.sql: header and SET NAMES, SET FOREIGN_KEY_CHECKS, DROP, CREATE, INSERT.
  expectFailure(strict,
                "importing database \"imp_strict\": t.sql: statement 5: Error 1265 (01000): Data "
                "truncated for column 'e' at row 1\n--- Failed at row 37 of 500 ---\n37, ''" +
                    std::string(kStrictHint));
  EXPECT_EQ(otherServer().Value("SELECT CONCAT(COUNT(*), ' ', MAX(id)) FROM imp_strict.t"),
            "36 36");

  CommandResult relaxed = ImportTree(otherServer(), tree.path(), {"--relaxed"});
  ASSERT_EQ(relaxed.status, 0) << relaxed.err;
  EXPECT_NE(relaxed.err.find("Relaxed mode: strict SQL mode disabled for this import session.\n"),
            std::string::npos)
      << relaxed.err;
  EXPECT_EQ(Checksums(otherServer(), "imp_strict"), Checksums(sharedServer(), "imp_strict"));
  dropEverywhere({"imp_strict"});
}

// `accents` times "é" (two bytes each), then `xs` times "x".
std::string wideText(size_t accents, size_t xs) {
  std::string s;
  for (size_t i = 0; i < accents; ++i) s += "\u00e9";
  return s + std::string(xs, 'x');
}

// A tree of three databases whose second one holds a broken statement in one
// of its files: the first database is loaded, the second as far as the
// failure, the third not at all.
TEST(ImportFailureTest, BrokenStatementsOfAHandMadeTree) {
  const std::vector<std::string> dbs = {"imp_err_a", "imp_err_b", "imp_err_c"};
  // 39 + 560 + 1 = 600 characters; the excerpt is the first 500 of them.
  const std::string head = "SELECT * FROM no_such_table WHERE x = '";
  const std::string longStatement = head + wideText(280, 280) + "'";
  const std::string longExcerpt = head + wideText(280, 181);
  ASSERT_EQ(head.size(), 39u);

  struct Case {
    std::string file, content, message;
  } cases[] = {
      {"_schema.sql",
       "-- Schema\n\nCREATE DATABASE IF NOT EXISTS imp_err_b;\nCREATE TABLE nodb.t (a INT);\n",
       "_schema.sql: statement 2: Error 1049 (42000): Unknown database 'nodb'\n"
       "--- SQL (first 500 chars) ---\nCREATE TABLE nodb.t (a INT)"},
      {"b.sql", "CREATE TABLE b (x INT);\n" + longStatement + ";\nCREATE TABLE b2 (x INT);\n",
       "b.sql: statement 2: Error 1146 (42S02): Table 'imp_err_b.no_such_table' doesn't exist\n"
       "--- SQL (first 500 chars) ---\n" +
           longExcerpt},
      {"_views.sql", "-- Views\nCREATE VIEW v AS SELECT * FROM gone;\n",
       "_views.sql: statement 1: Error 1146 (42S02): Table 'imp_err_b.gone' doesn't exist\n"
       "--- SQL (first 500 chars) ---\n-- Views\nCREATE VIEW v AS SELECT * FROM gone"},
      {"_routines.sql",
       "DELIMITER $$\nCREATE PROCEDURE p() SELECT 1$$\nCREATE PROCEDURE p() SELECT 2$$\n"
       "DELIMITER ;\n",
       "_routines.sql: statement 2: Error 1304 (42000): PROCEDURE p already exists\n"
       "--- SQL (first 500 chars) ---\nCREATE PROCEDURE p() SELECT 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dropEverywhere(dbs);
    TempDir tree;
    for (const auto& db : dbs) {
      fs::create_directory(tree / db);
      WriteFile(tree / (db + "/_schema.sql"), "CREATE DATABASE IF NOT EXISTS " + db + ";\n");
      WriteFile(tree / (db + "/a.sql"), "CREATE TABLE a (x INT);\nINSERT INTO a VALUES (1);\n");
    }
    WriteFile(tree / ("imp_err_b/" + c.file), c.content);
    for (bool quiet : {false, true}) {
      std::vector<std::string> flags = {"-v"};
      if (quiet) flags = {"-q"};
      dropEverywhere(dbs);
      CommandResult r = ImportTree(sharedServer(), tree.path(), flags);
      expectFailure(r, "importing database \"imp_err_b\": " + c.message);
      if (quiet) {
        EXPECT_EQ(r.err, "Import failed: importing database \"imp_err_b\": " + c.message + "\n");
      }
      EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM imp_err_a.a"), "1");
      // Views come after the tables of every database.
      EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                     "SCHEMA_NAME = 'imp_err_c'"),
                c.file == "_views.sql" ? "1" : "0");
    }
    if (c.file == "b.sql") {
      // The statements before the broken one ran, those after it did not.
      EXPECT_EQ(sharedServer().Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                      "TABLE_SCHEMA = 'imp_err_b' ORDER BY 1"),
                (std::vector<std::string>{"a", "b"}));
    }
  }
  dropEverywhere(dbs);
}

// The other server is killed while the import waits to drop the second table
// (the test holds a lock on it); after a restart the same command completes.
TEST(ImportFailureTest, ServerKilledDuringAnImport) {
  dropEverywhere({"imp_kill"});
  TestServer& target = otherServer();
  sharedServer().Exec(
      "CREATE DATABASE imp_kill;"
      "CREATE TABLE imp_kill.t1 (id INT PRIMARY KEY, v VARCHAR(50));"
      "CREATE TABLE imp_kill.t2 LIKE imp_kill.t1; CREATE TABLE imp_kill.t3 LIKE imp_kill.t1;"
      "INSERT INTO imp_kill.t1 SELECT seq, MD5(seq) FROM mysql.seq_1_to_3000;"
      "INSERT INTO imp_kill.t2 SELECT seq, SHA1(seq) FROM mysql.seq_1_to_3000;"
      "INSERT INTO imp_kill.t3 SELECT seq, seq FROM mysql.seq_1_to_3000");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"imp_kill"}, tree.path()).status, 0);
  const std::vector<std::string> command = {"--partial"};

  target.Exec("CREATE DATABASE imp_kill; CREATE TABLE imp_kill.t2 (x INT)");
  {
    auto holder = target.Connect();
    auto tx = holder->BeginSnapshot();
    ASSERT_TRUE(tx) << tx.error().message();
    {
      auto rows = (*tx)->Query("SELECT * FROM imp_kill.t2");
      ASSERT_TRUE(rows) << rows.error().message();
      while (rows->Next()) {
      }
    }
    CommandResult r;
    std::thread run([&] { r = ImportTree(target, tree.path(), command); });
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; ++i) {
      waiting = target.Value(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                    "STATE = 'Waiting for table metadata lock'") == "1";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    target.Kill();
    run.join();
    ASSERT_TRUE(waiting) << "the import never waited for the lock: " << r.err;
    expectFailure(r,
                  "importing database \"imp_kill\": t2.sql: statement 3: Error 2013 (HY000): Lost "
                  "connection to server during query\n--- SQL (first 500 chars) ---\n"
                  "DROP TABLE IF EXISTS `t2`");
    // No marker (the lock file is the export's), and no digest recorded.
    EXPECT_EQ(FilesIn(tree.path()),
              (std::vector<std::string>{".corvane.lock", ".last_import.digests", "_manifest.sql",
                                        "imp_kill"}));
    EXPECT_EQ(testing::ReadFile(tree / ".last_import.digests"), "");
  }

  ASSERT_EQ(target.Restart(), "");
  CommandResult again = ImportTree(target, tree.path(), command);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Checksums(target, "imp_kill"), Checksums(sharedServer(), "imp_kill"));
  EXPECT_TRUE(fs::exists(tree / ".last_import"));
  dropEverywhere({"imp_kill"});
}

}  // namespace
}  // namespace corvane
