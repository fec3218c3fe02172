// An import over several sessions (-j): the same result as over one, the
// same failure line for the same fault, and a clean stop on a signal.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "support/fixtures.h"
#include "support/restore.h"
#include "support/test_server.h"
#include "support/waiting.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Checksums;
using testing::CommandResult;
using testing::DumpWithoutDefiners;
using testing::ExportTree;
using testing::findProcess;
using testing::ImportTree;
using testing::LinesStartingWith;
using testing::ObjectsSql;
using testing::otherServer;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;
using testing::waitFor;
using testing::WithTrailer;
using testing::WriteFile;

constexpr int kBigStatements = 2500;
constexpr int kRowsPerStatement = 10;

// A table file as the export writes it, with `statements` INSERT statements
// of kRowsPerStatement rows each. Its rows hold TIMESTAMP values read in the
// time zone the file sets, text that needs its `SET NAMES`, and parents
// that come later or never (foreign-key checks off). When `badStatement` is
// not 0, that INSERT holds a value strict mode refuses in its third row.
std::string bigTableFile(const std::string& db, int statements, int badStatement = 0) {
  std::string out = fmt::format(
      "-- Table: `big`\n-- Database: `{}`\n\n"
      "SET NAMES utf8mb4;\nSET FOREIGN_KEY_CHECKS=0;\n"
      "SET @corvane_saved_time_zone = @@time_zone, time_zone = '+00:00';\n\n"
      "DROP TABLE IF EXISTS `big`;\n"
      "CREATE TABLE `big` (\n"
      "  `id` int(11) NOT NULL,\n"
      "  `parent` int(11) DEFAULT NULL,\n"
      "  `at` timestamp NULL DEFAULT NULL,\n"
      "  `s` varchar(40) DEFAULT NULL,\n"
      "  PRIMARY KEY (`id`),\n"
      "  KEY `parent` (`parent`),\n"
      "  CONSTRAINT `big_parent` FOREIGN KEY (`parent`) REFERENCES `big` (`id`)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n",
      db);
  int id = 0;
  for (int k = 1; k <= statements; ++k) {
    out += "INSERT INTO `big` VALUES\n  (";
    for (int r = 0; r < kRowsPerStatement; ++r) {
      ++id;
      if (r > 0) out += "),\n  (";
      std::string number = k == badStatement && r == 2 ? "'not a number'" : std::to_string(id);
      out += fmt::format("{},{},'2021-03-0{} 0{}:{:02}:00','r\u00e9sum\u00e9 \u20ac{}'", number,
                         id + 7, 1 + id % 9, id % 10, id % 60, id);
    }
    out += ");\n";
  }
  out += "\nSET FOREIGN_KEY_CHECKS=1;\nSET time_zone = @corvane_saved_time_zone;\n";
  return WithTrailer(out);
}

// The output from the "Import failed:" line on.
std::string failureText(const std::string& err) {
  size_t at = err.find("Import failed:");
  return at == std::string::npos ? std::string() : err.substr(at);
}

bool exists(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

class ParallelImportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const TestServer* server : {&sharedServer(), &otherServer()}) {
      server->Exec("DROP DATABASE IF EXISTS " + quoteIdent(db_));
    }
  }
  // Exports `db_` made by `sql` from the shared server into tree_, and adds
  // the large table file.
  void makeTree(const std::vector<std::string>& sql, int badStatement = 0) {
    sharedServer().Exec("DROP DATABASE IF EXISTS " + quoteIdent(db_));
    for (const std::string& s : sql) sharedServer().Exec(s);
    ASSERT_EQ(ExportTree(sharedServer(), {db_}, tree_.path()).status, 0);
    testing::RemoveManifest(tree_.path());  // its files are changed by hand
    WriteFile(tree_ / (db_ + "/big.sql"), bigTableFile(db_, kBigStatements, badStatement));
  }

  const std::string db_ = "par_imp";
  TempDir tree_;
};

TEST_F(ParallelImportTest, SeveralSessionsRestoreWhatOneSessionRestores) {
  makeTree({ObjectsSql(db_),
            "USE par_imp; CREATE SEQUENCE seq START WITH 100 INCREMENT BY 5;"
            "CREATE TABLE numbered (id INT NOT NULL DEFAULT NEXT VALUE FOR seq, v INT);"
            "INSERT INTO numbered (v) VALUES (1), (2), (3);"
            "CREATE TABLE wide (id INT PRIMARY KEY, t TEXT);"
            "INSERT INTO wide SELECT seq, REPEAT('w', seq % 300) FROM seq_1_to_3000;"
            "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2035-01-01 00:00:00' "
            "DISABLE DO INSERT INTO audit VALUES ('nightly')"});

  // The same tree over one session and over four, each into the other server
  // freshly.
  std::vector<std::string> dumps;
  std::vector<std::map<std::string, std::string>> sums;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    otherServer().Exec("DROP DATABASE IF EXISTS " + quoteIdent(db_));
    CommandResult r = ImportTree(otherServer(), tree_.path(), {"-j", threads, "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Several sessions ran the large file's INSERT statements.
    EXPECT_EQ(
        LinesStartingWith(r.err, "  Loaded table: big (its INSERT statements over several").size(),
        threads == std::string("4") ? 1u : 0u)
        << r.err;
    EXPECT_EQ(otherServer().Value("SELECT COUNT(*) FROM " + db_ + ".big"),
              std::to_string(kBigStatements * kRowsPerStatement));
    dumps.push_back(DumpWithoutDefiners(otherServer(), {db_}));
    sums.push_back(Checksums(otherServer(), db_));
  }
  EXPECT_EQ(dumps[0], dumps[1]);
  EXPECT_EQ(sums[0], sums[1]);
  EXPECT_TRUE(sums[1].contains("seq") && sums[1].contains("numbered") && sums[1].contains("big"));
  // The time stamps were read in the file's time zone on every session.
  EXPECT_EQ(otherServer().Value(
                "SELECT COUNT(*) FROM " + db_ +
                ".big WHERE CONVERT_TZ(at, @@session.time_zone, '+00:00') != CONCAT('2021-03-0', "
                "1 + id % 9, ' 0', id % 10, ':', LPAD(id % 60, 2, '0'), ':00')"),
            "0");
  EXPECT_EQ(otherServer().Value("SELECT COUNT(*) FROM " + db_ + ".big WHERE s NOT LIKE '%\u20ac%'"),
            "0");
}

TEST_F(ParallelImportTest, AHandMadeFileWithTwoRunsOfInsertsLoadsEveryRow) {
  // INSERT statements, another statement, INSERT statements again: the
  // second run goes after the first, on the session that reads the file.
  std::string file =
      "DROP TABLE IF EXISTS `m`;\nCREATE TABLE `m` (`id` int NOT NULL PRIMARY KEY, `k` int);\n";
  int id = 0;
  for (int run = 1; run <= 2; ++run) {
    for (int k = 0; k < 800; ++k, ++id) {
      file += fmt::format("INSERT INTO `m` VALUES\n  ({},{}),\n  ({},{});\n", 2 * id, run,
                          2 * id + 1, run);
    }
    file += "UPDATE `m` SET `k` = `k` * 10;\n";
  }
  TempDir tree;
  std::filesystem::create_directory(tree / "par_imp");
  WriteFile(tree / "par_imp/_schema.sql", "CREATE DATABASE IF NOT EXISTS `par_imp`;\n");
  WriteFile(tree / "par_imp/m.sql", file);
  otherServer().Exec("DROP DATABASE IF EXISTS par_imp");
  CommandResult r = ImportTree(otherServer(), tree.path(), {"-j", "4", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first run's rows were updated twice, the second run's once.
  EXPECT_EQ(otherServer().Value("SELECT CONCAT(COUNT(*), ' ', SUM(k)) FROM par_imp.m"),
            "3200 " + std::to_string(1600 * 100 + 1600 * 20));
}

TEST_F(ParallelImportTest, AFailingFileEndsTheRunWithTheLineOneSessionPrints) {
  // One of several table files fails; then a statement inside the large
  // file that the sessions share.
  struct Case {
    const char* name;
    int badStatement;  // in big.sql, 0: none
    bool badSmallFile;
  };
  for (const Case& c : {Case{"a small file", 0, true}, Case{"the shared file", 1700, false}}) {
    SCOPED_TRACE(c.name);
    makeTree({"CREATE DATABASE par_imp; USE par_imp;"
              "CREATE TABLE a (id INT PRIMARY KEY); INSERT INTO a SELECT seq FROM seq_1_to_5000;"
              "CREATE TABLE b (id INT PRIMARY KEY); INSERT INTO b VALUES (1), (2);"
              "CREATE TABLE c (id INT PRIMARY KEY); INSERT INTO c SELECT seq FROM seq_1_to_3000;"},
             c.badStatement);
    if (c.badSmallFile) {
      WriteFile(tree_ / (db_ + "/b.sql"),
                WithTrailer("SET NAMES utf8mb4;\nDROP TABLE IF EXISTS `b`;\n"
                            "CREATE TABLE `b` (`id` int NOT NULL PRIMARY KEY);\n"
                            "INSERT INTO `b` VALUES\n  (1),\n  ('two');\n"));
    }
    std::vector<std::string> failures;
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      otherServer().Exec("DROP DATABASE IF EXISTS " + quoteIdent(db_));
      std::filesystem::remove(tree_ / ".last_import.digests");
      CommandResult r = ImportTree(otherServer(), tree_.path(), {"-j", threads, "--partial"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(LinesStartingWith(r.err, "Import failed:").size(), 1u) << r.err;
      failures.push_back(failureText(r.err));
      EXPECT_FALSE(exists(tree_ / ".last_import"));
      if (c.badStatement != 0) {
        // Every statement before the failing one ran and was committed.
        EXPECT_EQ(std::stoi(otherServer().Value(
                      "SELECT COUNT(*) FROM " + db_ + ".big WHERE id <= " +
                      std::to_string((c.badStatement - 1) * kRowsPerStatement))),
                  (c.badStatement - 1) * kRowsPerStatement);
      }
    }
    EXPECT_EQ(failures[0], failures[1]);
    EXPECT_NE(failures[0].find(c.badSmallFile ? "b.sql: statement 4" : "big.sql: statement 1705"),
              std::string::npos)
        << failures[0];
  }
}

TEST_F(ParallelImportTest, ASignalStopsEverySessionAndARerunCompletes) {
  makeTree(
      {"CREATE DATABASE par_imp; USE par_imp;"
       "CREATE TABLE a (id INT PRIMARY KEY); INSERT INTO a SELECT seq FROM seq_1_to_20000;"
       "CREATE TABLE b (id INT PRIMARY KEY); INSERT INTO b VALUES (1), (2);"});
  ASSERT_EQ(ImportTree(otherServer(), tree_.path(), {"-q"}).status, 0);
  const auto source = Checksums(otherServer(), db_);

  // b's DROP TABLE waits while another session's transaction has read it.
  auto holder = otherServer().Connect();
  auto session = holder->OpenSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->Exec("START TRANSACTION; SELECT * FROM par_imp.b"));
  CommandResult result;
  std::thread run([&] {
    result = ImportTree(otherServer(), tree_.path(), {"-j", "4", "--partial", "-q"});
  });
  bool waiting = waitFor([] {
    return otherServer().Value(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
               "WHERE INFO LIKE 'DROP TABLE IF EXISTS `b`%'") == "1";
  });
  pid_t pid = findProcess(tree_.path());
  EXPECT_TRUE(waiting && pid > 0);
  if (pid > 0) ::kill(pid, SIGINT);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*session)->Exec("COMMIT"));
  run.join();

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Import failed: interrupted (SIGINT)\n");
  EXPECT_FALSE(exists(tree_ / ".last_import"));
  // No session sent anything after the signal: b was dropped by the
  // statement in flight and not created again.
  EXPECT_EQ(otherServer().Value("SELECT COUNT(*) FROM information_schema.TABLES "
                                "WHERE TABLE_SCHEMA = 'par_imp' AND TABLE_NAME = 'b'"),
            "0");

  CommandResult rerun = ImportTree(otherServer(), tree_.path(), {"-j", "4", "--partial", "-q"});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(Checksums(otherServer(), db_), source);
  EXPECT_TRUE(exists(tree_ / ".last_import"));
}

}  // namespace
}  // namespace corvane
