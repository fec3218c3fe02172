// Running single files of a tree against the server: statement numbers,
// excerpts, progress counts and the row-by-row fallback's limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "importer/importer.h"
#include "support/faulty_database.h"
#include "support/test_server.h"

namespace corvane::importer {
namespace {

using corvane::testing::FaultyDatabase;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// The fixture gives each test an empty imp_files database and one connection to it, and runs
// single files through an Importer built over that connection or over a wrapper around it.
class ImportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sharedServer().Exec("DROP DATABASE IF EXISTS imp_files; CREATE DATABASE imp_files");
    db_ = sharedServer().Connect();
  }

  // An importer of the tree in `dir_` whose session has imp_files selected.
  std::unique_ptr<Importer> importer(dbutil::Database& db) {
    auto imp =
        std::make_unique<Importer>(db, ImportOptions{.inputDir = dir_.path(), .quiet = true});
    // The USE runs through execFile on the same importer, so the session that runs the test's
    // later files already has imp_files selected. EXPECT is used here because gtest's ASSERT
    // macros only work in void functions.
    WriteFile(dir_ / "use.sql", "USE imp_files;\n");
    EXPECT_TRUE(imp->execFile(dir_ / "use.sql"));
    return imp;
  }

  TempDir dir_;
  // Tests either pass this connection straight to the importer or wrap it first, as FaultyDatabase
  // does.
  std::unique_ptr<dbutil::Database> db_;
};

TEST_F(ImportFilesTest, FailingStatementIsNumberedAndShownCutAt500Characters) {
  auto imp = importer(*db_);
  std::string bad = "SELECT * FROM no_such_table WHERE x = '" + std::string(600, 'y') + "'";
  // Comment-only and empty pieces get no number: the header with SET NAMES is statement 1, CREATE
  // is 2, the first INSERT is 3 and the bad SELECT is 4.
  WriteFile(dir_ / "t.sql",
            "-- Table: `t`\n\nSET NAMES utf8mb4;\nCREATE TABLE t (id INT);\n"
            "-- a comment-only piece;\n;\nINSERT INTO t VALUES (1);\n" +
                bad + ";\nINSERT INTO t VALUES (2);\n");
  auto st = imp->execFile(dir_ / "t.sql");
  ASSERT_FALSE(st);
  // The bad statement is 39 + 600 + 1 = 640 characters long, and only its first 500 appear after
  // the excerpt line.
  EXPECT_EQ(st.error().message(),
            "statement 4: Error 1146 (42S02): Table 'imp_files.no_such_table' doesn't exist\n"
            "--- SQL (first 500 chars) ---\n" +
                bad.substr(0, 500));
  EXPECT_EQ(st.error().serverNumber(), 1146u);
  // The run stops at the failing statement, so the INSERT of 2 after it never runs.
  EXPECT_EQ(sharedServer().Column("SELECT id FROM imp_files.t"), std::vector<std::string>{"1"});
}

TEST_F(ImportFilesTest, ControlCharactersOfTheExcerptAreEscaped) {
  auto imp = importer(*db_);
  WriteFile(dir_ / "t.sql", "SELECT '\x1b[2J\rforged\a',\n\t'x' FROM no_such_table;\n");
  auto st = imp->execFile(dir_ / "t.sql");
  ASSERT_FALSE(st);
  // ESC, CR and BEL are written as \x followed by two hex digits, while the newline and the tab
  // are kept as they are.
  EXPECT_TRUE(st.error().message().ends_with(
      "\n--- SQL (first 500 chars) ---\nSELECT '\\x1b[2J\\x0dforged\\x07',\n\t'x' FROM "
      "no_such_table"))
      << st.error().message();
}

TEST_F(ImportFilesTest, LostConnectionIsNotRetriedRowByRow) {
  FaultyDatabase faulty(*db_, "INSERT INTO t", 1);
  auto imp = importer(faulty);
  WriteFile(dir_ / "t.sql",
            "CREATE TABLE t (id INT);\nINSERT INTO t (id) VALUES\n  (1),\n  (2);\n");
  auto st = imp->execFile(dir_ / "t.sql");
  ASSERT_FALSE(st);
  // A lost connection (error 2013) is reported at once, with the whole multi-row INSERT as the
  // excerpt, and not under a "Failed at row" heading.
  EXPECT_EQ(st.error().message(),
            "statement 2: Error 2013 (HY000): Lost connection to server during query\n"
            "--- SQL (first 500 chars) ---\nINSERT INTO t (id) VALUES\n  (1),\n  (2)");
  EXPECT_TRUE(sharedServer().Column("SELECT id FROM imp_files.t").empty());
}

TEST_F(ImportFilesTest, RowFallbackLoadsTheGoodRowsAndNamesTheBadOne) {
  auto imp = importer(*db_);
  std::string longText(600, 'z');
  WriteFile(dir_ / "t.sql",
            "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(3));\n"
            "INSERT INTO t (id, v) VALUES\n  (1,'a'),\n  (2,'" +
                longText + "'),\n  (3,'c');\n");
  auto st = imp->execFile(dir_ / "t.sql");
  ASSERT_FALSE(st);
  // The three-row INSERT fails, is sent again one row at a time, and stops at row 2. The values
  // shown are "2,'" (3 characters) plus 497 z's, which is 500 in all.
  EXPECT_EQ(st.error().message(),
            "statement 2: Error 1406 (22001): Data too long for column 'v' at row 1\n"
            "--- Failed at row 2 of 3 ---\n2,'" +
                longText.substr(0, 497));
  EXPECT_TRUE(isStrictModeError(st.error()));
  // Row 1 was inserted before the bad row, and row 3 after it was never sent.
  EXPECT_EQ(sharedServer().Column("SELECT id FROM imp_files.t"), std::vector<std::string>{"1"});

  // A statement without VALUES is sent once more, unchanged.
  WriteFile(dir_ / "s.sql", "INSERT INTO t SELECT 1, 'dup';\n");
  st = imp->execFile(dir_ / "s.sql");
  ASSERT_FALSE(st);
  // This message has neither a row section nor an SQL excerpt.
  EXPECT_EQ(st.error().message(),
            "statement 1: Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
}

TEST_F(ImportFilesTest, DelimiterFileNumbersPiecesAndHonoursItsDelimiterLines) {
  auto imp = importer(*db_);
  WriteFile(dir_ / "_routines.sql",
            "-- Routines for database `imp_files`\n\nSET NAMES utf8mb4;\n\nDELIMITER $$\n\n"
            "-- FUNCTION: `f`\nDROP FUNCTION IF EXISTS `f`$$\n"
            "DELIMITER ;;\nCREATE FUNCTION `f`() RETURNS TEXT RETURN '$$'\n;;\nDELIMITER $$\n"
            "-- PROCEDURE: `p`\nDROP PROCEDURE IF EXISTS `p`$$\n"
            "CREATE PROCEDURE `p`() BEGIN SELECT nope FROM nowhere_at_all; END$$\n"
            "CREATE PROCEDURE `p`( BROKEN$$\nDELIMITER ;\n\n-- TAIL\n-- HASH sha256: 00\n");
  // execDelimiterFile is used for files that contain DELIMITER lines.
  auto st = imp->execDelimiterFile(dir_ / "_routines.sql");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("statement 5: Error 1064 (42000): "))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(
      "\n--- SQL (first 500 chars) ---\nCREATE PROCEDURE `p`( BROKEN"));
  // f was created under the ;; delimiter, so the "$$" inside its quoted text did not end the
  // statement, and it stays created although a later statement of the file failed.
  EXPECT_EQ(sharedServer().Value("SELECT imp_files.f()"), "$$");
}

}  // namespace
}  // namespace corvane::importer
