// Cutting statement files, delimiter files and INSERT rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dbutil/database.h"
#include "importer/file_reader.h"
#include "importer/statements.h"
#include "support/scratch_dir.h"

namespace corvane::importer {
namespace {

using Pieces = std::vector<std::pair<int, std::string>>;

// Collects each (number, text) pair that forEachStatement hands to the callback, in order. A
// failed status is reported through EXPECT, and the pieces gathered so far are still returned.
Pieces streamStatements(const std::string& path) {
  Pieces out;
  auto st = forEachStatement(path, [&](std::string_view s, int n) {
    out.emplace_back(n, std::string(s));
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// Same as streamStatements, but through forEachDelimitedStatement, which obeys DELIMITER lines.
Pieces streamDelimited(const std::string& path) {
  Pieces out;
  auto st = forEachDelimitedStatement(path, [&](std::string_view s, int n) {
    out.emplace_back(n, std::string(s));
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(IsOnlyComments, Cases) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", true},
      {"  \n\t\n", true},
      {"-- a\n--b\n   -- c  ", true},
      {"-- a\nSELECT 1", false},
      {"# not a comment line", false},
      {"/* nor this */", false},
      {"-- a\r\n-- b\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isOnlyComments(c.text), c.want) << c.text;
}

// Per the cases, a statement ends only at ";" followed directly by a line feed, and that separator
// is dropped. Comment-only pieces are dropped, while comments before a statement stay in its text.
TEST(SplitStatements, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"-- only\n\n-- comments\n", {}},
      // Header comments stay at the head of the first statement; the trailer is dropped.
      {"-- Table: `t`\n\nSET NAMES utf8mb4;\nSELECT 1;\n\n-- TAIL\n-- HASH sha256: ab\n",
       {"-- Table: `t`\n\nSET NAMES utf8mb4", "SELECT 1"}},
      // No line feed after the last semicolon: it stays in the statement.
      {"SELECT 1;\nSELECT 2;", {"SELECT 1", "SELECT 2;"}},
      // Carriage returns: no ";\n" at all.
      {"SELECT 1;\r\nSELECT 2;\r\n", {"SELECT 1;\r\nSELECT 2;"}},
      // Two statements on one line stay one text.
      {"SELECT 1; SELECT 2;\n", {"SELECT 1; SELECT 2"}},
      {"INSERT INTO t VALUES ('a;\\nb');\n", {"INSERT INTO t VALUES ('a;\\nb')"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitStatements(c.text), c.want) << c.text;
}

TEST(ForEachStatement, StreamsTheSameStatementsAsTheWholeText) {
  testing::ScratchDir dir;
  // Statements that straddle the reader's chunks, a ";" that ends one chunk
  // with its line feed in the next, comment-only pieces and the trailer.
  std::string text = "-- header\n\nSET NAMES utf8mb4;\n";
  // The text is laid out against the reader's chunk size, so the streaming path must join text
  // across reads.
  const size_t chunk = FileReader::kChunkSize;
  // The 23 bytes before the padding, the 4 after it and the padding of chunk - L - 40 bytes leave
  // the text at chunk - 13 bytes, whatever its length L before.
  text += "INSERT INTO t VALUES ('" + std::string(chunk - text.size() - 40, 'x') + "');\n";
  // From chunk - 13 bytes, 12 y's bring the text to chunk - 1. The ";" then sits at index chunk -
  // 1 and its "\n" at index chunk.
  text += std::string(chunk - 1 - text.size() % chunk, 'y') + ";\n-- c\n;\n";
  // One statement three chunks long has to be carried across several reads.
  text += "INSERT INTO t VALUES\n  (" + std::string(3 * chunk, 'z') + ");\n";
  text += "SELECT 'last';\n\n-- TAIL\n-- HASH sha256: 00\n";
  ASSERT_EQ(text.find(";\n", chunk - 10), chunk - 1);  // the separator meets the chunk boundary
  std::string path = dir.write("t.sql", text);

  Pieces got = streamStatements(path);
  // splitStatements on the whole text is the reference. Streaming must give the same pieces,
  // numbered 1, 2, ... with nothing skipped in the count.
  std::vector<std::string> want = splitStatements(text);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, static_cast<int>(i + 1));
    EXPECT_EQ(got[i].second, want[i]) << "statement " << i + 1;
  }
}

// The five names with a leading "_" are optional: when absent, forEachStatement succeeds without
// calling back. streamStatements also expects success here.
TEST(ForEachStatement, MissingOptionalFileRunsNothingAndOtherErrorsAreReturned) {
  testing::ScratchDir dir;
  for (const char* optional :
       {"_schema.sql", "_views.sql", "_routines.sql", "_triggers.sql", "_events.sql"}) {
    EXPECT_TRUE(streamStatements(dir / optional).empty()) << optional;
  }
  // Gives the error message, or "no error" when the call succeeds.
  auto fails = [](const std::string& path) {
    auto st = forEachStatement(path, [](std::string_view, int) { return Ok(); });
    return st ? std::string("no error") : st.error().message();
  };
  // A table file that is not there is not taken for loaded.
  EXPECT_EQ(fails(dir / "missing.sql"),
            "open " + dir.path() + "/missing.sql: No such file or directory");
  // A directory is refused as "not a regular file", not with the system's open error.
  EXPECT_EQ(fails(dir.path()), "open " + dir.path() + ": not a regular file");
  // Neither a symbolic link (it may lead out of the tree) nor a FIFO (the
  // open would block) is read.
  std::string target = dir.write("real.sql", "SELECT 1;\n");
  std::filesystem::create_symlink(target, dir / "link.sql");
  // A link named like an optional file is refused too. Only absence is allowed for optional names,
  // not other file kinds.
  std::filesystem::create_symlink(target, dir / "_views.sql");
  ASSERT_EQ(mkfifo((dir / "fifo.sql").c_str(), 0600), 0);
  for (const char* name : {"link.sql", "_views.sql", "fifo.sql"}) {
    EXPECT_EQ(fails(dir / name), "open " + dir / name + ": not a regular file") << name;
  }
}

// The callback's error ends the walk and is returned with its message unchanged. Statement 3 is
// never handed over.
TEST(ForEachStatement, StopsAtTheFirstErrorOfTheCallback) {
  testing::ScratchDir dir;
  dir.write("t.sql", "SELECT 1;\nSELECT 2;\nSELECT 3;\n");
  std::vector<int> seen;
  auto st = forEachStatement(dir / "t.sql", [&](std::string_view, int n) -> Status {
    seen.push_back(n);
    if (n == 2) return Fail("refused");
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// Per the cases, the keyword matches in any case and must be the whole first word. Spaces, tabs
// and a trailing "\r" are trimmed. An empty result means the line sets no terminator, including a
// bare keyword.
TEST(DelimiterLineTerminator, Cases) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"DELIMITER $$", "$$"},      {"DELIMITER ;", ";"},
      {"  delimiter //  ", "//"},  {"Delimiter\t;;\r", ";;"},
      {"DELIMITER", ""},           {"DELIMITER   ", ""},
      {"delimiter_count = 1", ""}, {"SET x = 1; DELIMITER $$", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(delimiterLineTerminator(c.line), c.want) << c.line;
}

// The expected pieces show how the file is cut. DELIMITER lines are removed, so their line feeds
// stay behind. Text before the first one is not cut at its ";" ends and opens the first "$$"
// piece. The terminator is stripped from each piece's end. A "$$" inside a string under ";;" stays
// text. The final "DELIMITER ;" and the trailer give no piece.
TEST(ForEachDelimitedStatement, PiecesOfAnExportedFile) {
  testing::ScratchDir dir;
  std::string text =
      "-- Routines for database `d`\n\nSET NAMES utf8mb4;\n"
      "SET @corvane_saved_sql_mode = @@SESSION.sql_mode;\n\nDELIMITER $$\n\n"
      "-- PROCEDURE: `p`\nSET SESSION sql_mode = '';\nDROP PROCEDURE IF EXISTS `p`$$\n"
      "CREATE PROCEDURE `p`()\nBEGIN\n  SELECT 1;\nEND$$\n\n"
      "-- PROCEDURE: `q`\nSET SESSION sql_mode = '';\nDROP PROCEDURE IF EXISTS `q`$$\n"
      "DELIMITER ;;\nCREATE PROCEDURE `q`()\nSELECT '$$'\n;;\nDELIMITER $$\n\n"
      "SET SESSION sql_mode = @corvane_saved_sql_mode$$\nDELIMITER ;\n"
      "\n-- TAIL\n-- HASH sha256: 00\n";
  std::string path = dir.write("_routines.sql", text);
  Pieces got = streamDelimited(path);
  Pieces want = {
      {1,
       "-- Routines for database `d`\n\nSET NAMES utf8mb4;\nSET @corvane_saved_sql_mode = "
       "@@SESSION.sql_mode;\n\n\n-- PROCEDURE: `p`\nSET SESSION sql_mode = '';\nDROP PROCEDURE IF "
       "EXISTS `p`"},
      {2, "CREATE PROCEDURE `p`()\nBEGIN\n  SELECT 1;\nEND"},
      {3, "-- PROCEDURE: `q`\nSET SESSION sql_mode = '';\nDROP PROCEDURE IF EXISTS `q`"},
      {4, "CREATE PROCEDURE `q`()\nSELECT '$$'"},
      {5, "SET SESSION sql_mode = @corvane_saved_sql_mode"},
  };
  EXPECT_EQ(got, want);
}

// The DELIMITER line is recognised despite its "\r". The comment-only piece and the blank piece
// are skipped but still counted, so the DROP is number 3, and the line breaks around it are
// trimmed.
TEST(ForEachDelimitedStatement, NumbersCountSkippedPiecesAndKeepCarriageReturns) {
  testing::ScratchDir dir;
  std::string path = dir.write("_triggers.sql",
                               "DELIMITER $$\r\n-- only a comment$$\r\n$$\r\nDROP TRIGGER x$$\r\n");
  EXPECT_EQ(streamDelimited(path), (Pieces{{3, "DROP TRIGGER x"}}));

  // Only delimiter lines and comments yield no piece. An absent _routines.sql is optional and
  // yields none, but an absent name outside the optional set fails.
  dir.write("_triggers.sql", "DELIMITER $$\n-- c\n\nDELIMITER ;\n");
  EXPECT_TRUE(streamDelimited(path).empty());
  EXPECT_TRUE(streamDelimited(dir / "_routines.sql").empty());
  EXPECT_FALSE(
      forEachDelimitedStatement(dir / "missing.sql", [](std::string_view, int) { return Ok(); }));
}

// A DELIMITER line is the client's command only between statements; inside
// a statement's text (a comment or a string literal over several lines) it
// is text of that statement.
TEST(ForEachDelimitedStatement, DelimiterLineOnlyBetweenStatements) {
  // In the last two cases no DELIMITER line is read, and pieces still end at "$$". An unclosed
  // quote or block comment keeps the DELIMITER line inside it as text.
  struct Case {
    std::string text;
    Pieces want;
  } cases[] = {
      {"DELIMITER $$\nCREATE PROCEDURE p()\nBEGIN\n/* fields:\ndelimiter between fields is a "
       "comma */\nSELECT 1;\nEND$$\nDELIMITER ;\n",
       {{1,
         "CREATE PROCEDURE p()\nBEGIN\n/* fields:\ndelimiter between fields is a comma "
         "*/\nSELECT 1;\nEND"}}},
      {"DELIMITER $$\nCREATE FUNCTION f() RETURNS TEXT RETURN 'a\ndelimiter ;\nb'$$\n",
       {{1, "CREATE FUNCTION f() RETURNS TEXT RETURN 'a\ndelimiter ;\nb'"}}},
      {"DELIMITER $$\nSELECT `x\ndelimiter ;\n`$$\n", {{1, "SELECT `x\ndelimiter ;\n`"}}},
      // Comments before a DELIMITER line, as hand-made files have them.
      {"-- header\n/* note */ # more\nDELIMITER ;;\nSELECT 1;;\n-- next\nDELIMITER //\nSELECT "
       "2//\n",
       {{1, "-- header\n/* note */ # more\nSELECT 1"}, {2, "-- next\nSELECT 2"}}},
      // Before the first DELIMITER line, statements end at ";" for the client.
      {"SET @a = 'x;';\nSET @b = 1;\nDELIMITER ;;\nSELECT 1;;\n",
       {{1, "SET @a = 'x;';\nSET @b = 1;\nSELECT 1"}}},
      {"SET @a = 'x;\nDELIMITER ;;\n';;\n$$\n", {{1, "SET @a = 'x;\nDELIMITER ;;\n';;"}}},
      {"/* open\nDELIMITER ;;\n*/ SELECT 1$$\n", {{1, "/* open\nDELIMITER ;;\n*/ SELECT 1"}}},
  };
  testing::ScratchDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(streamDelimited(dir.write("_routines.sql", c.text)), c.want) << c.text;
  }
}

// Per the cases, the tail after VALUES is cut only at "),\n  (". The opening "(" with what
// precedes it and the closing ")" are removed, so " (1),(2)" stays one row. An empty tail gives
// one empty row.
TEST(SplitInsertRows, Cases) {
  struct Case {
    std::string tail;
    std::vector<std::string> want;
  } cases[] = {
      {"\n  (1,'a'),\n  (2,'b'),\n  (3,NULL)", {"1,'a'", "2,'b'", "3,NULL"}},
      {"\n  (1)", {"1"}},
      {"", {""}},
      // A separator inside a value cuts it too: the rows then fail on the server.
      {"\n  ('x),\n  (y')", {"'x", "y'"}},
      {" (1),(2)", {"1),(2"}},
  };
  for (const Case& c : cases) {
    // The views point into c.tail, so they are copied to strings while the case is still alive.
    std::vector<std::string_view> got = splitInsertRows(c.tail);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << c.tail;
  }
}

// Which refusals go row by row, which are about space, and how the space
// error names its table.
TEST(RefusedStatement, RowDataAndSpaceErrors) {
  // Per the cases, row-data refusals go by error number (1062, 1406, 4025), whatever the message
  // says. Space errors are 1114 and 1021, and 1030 or 1026 only when the message names error 28 or
  // errno 122 as a whole number. So "error 280" does not count, and lock errors and a lost
  // connection are neither.
  struct Case {
    unsigned number;
    std::string message;
    bool rowData;
    bool space;
  };
  const std::vector<Case> cases = {
      {1062, "Duplicate entry 'error 28 x' for key 'PRIMARY'", true, false},
      {1406, "Data too long for column 'v' at row 1", true, false},
      {4025, "CONSTRAINT `c` failed for `d`.`t`", true, false},
      {1114, "The table 'sbtest1' is full", false, true},
      {1021, "Disk full (./d/t.ibd); waiting for someone to free some space...", false, true},
      {1030, "Got error 28 \"No space left on device\" from storage engine InnoDB", false, true},
      {1026, "Error writing file './d/t.ibd' (errno: 122 \"Disk quota exceeded\")", false, true},
      {1030, "Got error 280 \"Unknown error 280\" from storage engine InnoDB", false, false},
      {1030, "Got error 1 \"Operation not permitted\" from storage engine InnoDB", false, false},
      {1205, "Lock wait timeout exceeded; try restarting transaction", false, false},
      {1206, "The total number of locks exceeds the lock table size", false, false},
      {2013, "Lost connection to server during query", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The classifiers must see the server error through the "statement 5: " wrapper.
    Error e = Error::Wrap("statement 5: ", Error::Server(c.number, "HY000", c.message));
    EXPECT_EQ(isRowDataError(e), c.rowData);
    EXPECT_EQ(isOutOfSpace(e), c.space);
  }
  // An error without a server error number is never out of space, even if its text names error 28.
  EXPECT_FALSE(isOutOfSpace(Error::Msg("Got error 28 from storage engine")));

  // Per the cases, the INSERT target is named with doubled backticks undone, in any case and after
  // IGNORE. For other statements, the file's base name without ".sql" is used.
  EXPECT_EQ(statementTable("INSERT INTO `sb``t1` (`id`) VALUES\n  (1)", "/b/d/x.sql"), "sb`t1");
  EXPECT_EQ(statementTable("insert ignore into `t` VALUES (1)", "/b/d/x.sql"), "t");
  EXPECT_EQ(statementTable("CREATE TABLE `t` (a int)", "/b/d/orders.sql"), "orders");
}

}  // namespace
}  // namespace corvane::importer
