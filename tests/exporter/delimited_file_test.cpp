/*
 * Tests the writer of delimited SQL files. delimiterFor and fileTerminator choose a terminator
 * from the sequence $$, ;;, //, //1, //2 that no text can cut short. The header and footer save
 * and restore session settings around the file, and formatDelimitedBlock renders one object as a
 * commented DROP and CREATE pair. writeDelimitedFile asks a callback for each name's block by
 * index and appends a hash trailer. The fixture runs it in a fresh temporary directory to check
 * the exact output, and that a failing callback leaves an existing file untouched.
 */
#include "exporter/delimited_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::exporter {
namespace {

// A candidate is rejected when the definition holds it, or when appending it would make it appear
// before the end, as with a$ followed by $$; the first candidate that survives is returned.
TEST(DelimiterForTest, Cases) {
  struct Case {
    std::string definition;
    std::string want;
  } cases[] = {
      {"CREATE PROCEDURE `p`()\nSELECT 1", "$$"},
      {"CREATE PROCEDURE `p`()\nBEGIN\n  SELECT 1;\n  SELECT 2;\nEND", "$$"},
      {"CREATE PROCEDURE `p`()\nSELECT '$$'", ";;"},
      {"CREATE FUNCTION `f`() RETURNS int RETURN a$", ";;"},  // "$" + "$$" cuts one early
      {"SELECT '$$'; SELECT ';;'", "//"},
      {"BEGIN SELECT '$$'; END;", "//"},  // ";" + ";;" cuts one early
      {"SELECT '$$', ';;', '//'", "//1"},
      {"SELECT '$$;;//1//'", "//2"},
      {"SELECT '$$;;//1'//", "//2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delimiterFor(c.definition), c.want) << c.definition;
  }
}

TEST(DelimitedFileTest, HeaderAndFooter) {
  EXPECT_EQ(delimitedFileHeader("Routines", "sh`op"),
            "-- Routines for database `sh`op`\n"
            "\n"
            "SET NAMES utf8mb4;\n"
            "SET @corvane_saved_sql_mode = @@SESSION.sql_mode;\n"
            "\n"
            "DELIMITER $$\n"
            "\n");
  EXPECT_EQ(delimitedFileFooter(),
            "SET SESSION sql_mode = @corvane_saved_sql_mode$$\n"
            "DELIMITER ;\n");
}

TEST(DelimitedFileTest, Blocks) {
  DelimitedBlock plain{"PROCEDURE: `p`", "DROP PROCEDURE IF EXISTS `p`",
                       "STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION",
                       "CREATE PROCEDURE `p`()\nBEGIN\n  SELECT 1;\nEND"};
  // The SET of sql_mode is single-quoted and ends with a plain semicolon, while DROP and CREATE
  // end with the file terminator, here $$.
  EXPECT_EQ(formatDelimitedBlock(plain),
            "-- PROCEDURE: `p`\n"
            "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION';\n"
            "DROP PROCEDURE IF EXISTS `p`$$\n"
            "CREATE PROCEDURE `p`()\nBEGIN\n  SELECT 1;\nEND$$\n"
            "\n");

  DelimitedBlock dollars{"Trigger: `t`", "DROP TRIGGER IF EXISTS `t`", "",
                         "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.s = '$$'"};
  // A definition holding $$ gets its own DELIMITER switch to ;; and a switch back to $$, so the
  // file terminator is the same after the block.
  EXPECT_EQ(formatDelimitedBlock(dollars),
            "-- Trigger: `t`\n"
            "SET SESSION sql_mode = '';\n"
            "DROP TRIGGER IF EXISTS `t`$$\n"
            "DELIMITER ;;\n"
            "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.s = '$$';;\n"
            "DELIMITER $$\n"
            "\n");

  DelimitedBlock quotedMode{"FUNCTION: `f`", "DROP FUNCTION IF EXISTS `f`", "A'B\\C",
                            "CREATE FUNCTION `f`() RETURNS int RETURN 1"};
  // Both the quote and the backslash in the mode are escaped with a backslash, so A'B\C becomes
  // 'A\'B\\C'.
  EXPECT_EQ(formatDelimitedBlock(quotedMode),
            "-- FUNCTION: `f`\n"
            "SET SESSION sql_mode = 'A\\'B\\\\C';\n"
            "DROP FUNCTION IF EXISTS `f`$$\n"
            "CREATE FUNCTION `f`() RETURNS int RETURN 1$$\n"
            "\n");
}

// A name that holds "$$" moves the whole file to a terminator that no name
// holds; a body that holds the file's terminator gets one of its own.
TEST(DelimitedFileTest, TerminatorOfNames) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"a$b`c d", "p;;", "q//"}, "$$"},
      {{"x", "p$$1"}, ";;"},
      {{"p$$1", "q;;"}, "//"},
      {{"p$$1;;//"}, "//1"},
      {{"$$", ";;", "//1", "//", "//2"}, "//3"},
  };
  // fileTerminator returns the first candidate found in none of the names; in the last case every
  // earlier one appears in some name, so it reaches //3.
  for (const Case& c : cases) EXPECT_EQ(fileTerminator(c.names), c.want) << c.names.front();

  // Given the file terminator, delimiterFor keeps it when the text does not hold it and otherwise
  // moves to a later candidate, here ;; to // and // to //1.
  EXPECT_EQ(delimiterFor("SELECT '$$'", ";;"), ";;");
  EXPECT_EQ(delimiterFor("SELECT ';;'", ";;"), "//");
  EXPECT_EQ(delimiterFor("SELECT ';;', '//'", "//"), "//1");
}

// An object made in another context sets it behind its DROP and sets the
// file's back behind its CREATE, each ended by the file's terminator.
TEST(DelimitedFileTest, BlockWithContextAndAnotherTerminator) {
  DelimitedBlock block{.label = "FUNCTION: `f$$`",
                       .dropStatement = "DROP FUNCTION IF EXISTS `f$$`",
                       .sqlMode = "",
                       .definition = "CREATE FUNCTION `f$$`() RETURNS int RETURN ';;'",
                       .contextBefore = "ALTER DATABASE COLLATE latin1_swedish_ci;\nSET x = 1",
                       .contextAfter = "SET NAMES utf8mb4"};
  // Both context parts end with the file terminator ;; and sit outside the DELIMITER // switch,
  // which only the CREATE needs because it holds ;;.
  EXPECT_EQ(formatDelimitedBlock(block, ";;"),
            "-- FUNCTION: `f$$`\n"
            "SET SESSION sql_mode = '';\n"
            "DROP FUNCTION IF EXISTS `f$$`;;\n"
            "ALTER DATABASE COLLATE latin1_swedish_ci;\nSET x = 1;;\n"
            "DELIMITER //\n"
            "CREATE FUNCTION `f$$`() RETURNS int RETURN ';;'//\n"
            "DELIMITER ;;\n"
            "SET NAMES utf8mb4;;\n"
            "\n");
  // Passing true adds a saved time_zone to the header, and the given terminator replaces $$ in the
  // DELIMITER line.
  EXPECT_EQ(delimitedFileHeader("Events", "d", true, ";;"),
            "-- Events for database `d`\n\nSET NAMES utf8mb4;\n"
            "SET @corvane_saved_sql_mode = @@SESSION.sql_mode;\n"
            "SET @corvane_saved_time_zone = @@SESSION.time_zone;\n\nDELIMITER ;;\n\n");
  EXPECT_EQ(delimitedFileFooter(false, ";;"),
            "SET SESSION sql_mode = @corvane_saved_sql_mode;;\nDELIMITER ;\n");
}

class WriteDelimitedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-delim-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place, so tmpl holds the unique directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/_routines.sql";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // The same index always yields the same block, so the callback's output and the expected text
  // come from identical data.
  static DelimitedBlock block(size_t i) {
    std::string name = "p" + std::to_string(i);
    return {"PROCEDURE: `" + name + "`", "DROP PROCEDURE IF EXISTS `" + name + "`", "",
            "CREATE PROCEDURE `" + name + "`() SELECT " + std::to_string(i)};
  }

  std::string dir_;
  std::string path_;
};

TEST_F(WriteDelimitedFileTest, WritesHeaderBlocksFooter) {
  auto st = writeDelimitedFile(path_, "Routines", "db", {"p0", "p1"},
                               [](size_t i) -> Result<DelimitedBlock> { return block(i); });
  ASSERT_TRUE(st) << st.error().message();
  const std::string want = delimitedFileHeader("Routines", "db") + formatDelimitedBlock(block(0)) +
                           formatDelimitedBlock(block(1)) + delimitedFileFooter() +
                           "\n-- TAIL\n-- HASH sha256: ";
  std::string got = read(path_);
  EXPECT_EQ(got.substr(0, want.size()), want);
  // The trailer prefix is followed by exactly 65 more characters: 64 for the digest and one more.
  EXPECT_EQ(got.size(), want.size() + 64 + 1);
}

TEST_F(WriteDelimitedFileTest, FailureLeavesOldFile) {
  { std::ofstream(path_) << "old content\n"; }
  // A fixed, distinctive modification time lets the test detect any rewrite of the file, even one
  // that kept its content.
  struct timespec old[2] = {{1000000000, 123}, {1000000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old, 0), 0);

  int calls = 0;
  auto st = writeDelimitedFile(path_, "Routines", "db", {"p0", "p1", "p2"},
                               [&](size_t i) -> Result<DelimitedBlock> {
                                 ++calls;
                                 if (i == 1) return Fail("SHOW CREATE PROCEDURE \"p1\": injected");
                                 return block(i);
                               });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SHOW CREATE PROCEDURE \"p1\": injected");
  // The writer stops at the first failing index and returns that callback's error message
  // unchanged.
  EXPECT_EQ(calls, 2);  // nothing is read behind the failure
  EXPECT_EQ(read(path_), "old content\n");
  struct stat sb;
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(sb.st_mtim.tv_nsec, 123);
  EXPECT_EQ(files(), std::vector<std::string>{"_routines.sql"});  // no temporary file left
}

}  // namespace
}  // namespace corvane::exporter
