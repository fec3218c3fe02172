// The views pass without a server: a views file cut into its blocks, the
// names a view reads, and the order of the views of several databases.
#include "importer/views_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "importer/statements.h"

namespace corvane::importer {
namespace {

// The export's layout is fed one statement at a time, numbered from 1 in file order, so each block
// keeps its statements' positions; the backquoted `-- View:` text inside a string literal must not
// open a third block.
TEST(ViewsFileParts, BlocksBeginAtTheirViewLine) {
  // As the export writes it, and with a view whose block sets and restores
  // a context around its statement.
  const std::string file =
      "-- Views for database `d`\n\nSET NAMES utf8mb4;\n\n"
      "-- View: `a`\nCREATE OR REPLACE VIEW `d`.`a` AS select 1 AS `x`;\n\n"
      "-- View: `we`ird`\nSET @saved = @@collation_connection, collation_connection = "
      "'latin1_bin';\nCREATE OR REPLACE VIEW `d`.`we``ird` AS select '-- View: `no`' AS `y`;\n"
      "SET collation_connection = @saved;\n\n"
      "-- HASH sha256: 00\n";
  ViewsFileParts parts;
  int number = 0;
  for (const std::string& s : splitStatements(file)) addViewsFileStatement(parts, s, ++number);

  // Only what comes before the first view line lands in the header: here the comment lines
  // together with SET NAMES, as statement 1.
  ASSERT_EQ(parts.header.size(), 1u);
  EXPECT_EQ(parts.header[0].text, "-- Views for database `d`\n\nSET NAMES utf8mb4");
  ASSERT_EQ(parts.blocks.size(), 2u);
  EXPECT_EQ(parts.blocks[0].name, "a");
  ASSERT_EQ(parts.blocks[0].statements.size(), 1u);
  // Block statement numbers are file positions: header 1, view a 2, then the we`ird block's SET,
  // CREATE and restoring SET as 3, 4 and 5.
  EXPECT_EQ(parts.blocks[0].statements[0].number, 2);
  // The name comes from the view line, not from the CREATE statement, whose doubled backtick
  // spells it differently.
  EXPECT_EQ(parts.blocks[1].name, "we`ird");
  ASSERT_EQ(parts.blocks[1].statements.size(), 3u);
  EXPECT_EQ(parts.blocks[1].statements[2].number, 5);
  EXPECT_EQ(parts.blocks[1].statements[2].text, "SET collation_connection = @saved");

  // A hand-made file: no blocks, every statement in the header.
  ViewsFileParts handMade;
  // With no view line anywhere, no block is ever opened, so every statement stays in the header in
  // the order given.
  addViewsFileStatement(handMade, "-- Views\nCREATE VIEW v AS SELECT 1", 1);
  addViewsFileStatement(handMade, "CREATE VIEW w AS SELECT * FROM v", 2);
  EXPECT_TRUE(handMade.blocks.empty());
  EXPECT_EQ(handMade.header.size(), 2u);
}

// A name is taken only from a `-- View:` line among the comment lines before the statement; a
// trailing line, an unquoted name, an empty name or the header's comment yields none.
TEST(ViewLineName, OnlyALeadingCommentLine) {
  struct Case {
    std::string statement;
    std::optional<std::string> want;
  } cases[] = {
      {"-- View: `v`\nCREATE VIEW v AS SELECT 1", "v"},
      {"-- a note\n\n-- View: `ä b`\nCREATE VIEW x AS SELECT 1", "ä b"},
      {"CREATE VIEW v AS SELECT 1\n-- View: `v`", std::nullopt},
      {"-- View: v\nCREATE VIEW v AS SELECT 1", std::nullopt},
      {"-- View: ``\nSELECT 1", std::nullopt},
      {"-- Views for database `d`\nSET NAMES utf8mb4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(viewLineName(c.statement), c.want) << c.statement;
}

TEST(QualifiedNamesIn, PairsOutsideLiteralsAndComments) {
  using Names = std::vector<QualifiedName>;
  struct Case {
    std::string sql;
    Names want;
  } cases[] = {
      {"select `a`.`x` AS `x` from `db1`.`v` join `d``2`.`t``q`",
       {{"a", "x"}, {"db1", "v"}, {"d`2", "t`q"}}},
      // A column of a qualified table: only its first two parts.
      {"select `db`.`t`.`c` AS `c` from `db`.`t`", {{"db", "t"}, {"db", "t"}}},
      {"select 'it\\'s `no`.`pe`', \"`no`.`pe`\", 'a''`no`.`pe`' from `d`.`v`", {{"d", "v"}}},
      {"-- View: `it's`\nselect 1 from `d`.`v` # `no`.`pe`\n", {{"d", "v"}}},
      {"select /* `no`.`pe` */ 1 from /*!50001 `d`.`v` */", {{"d", "v"}}},
      // Not the server's spelling of a qualified name.
      {"select 1 from `d` . `v`, `d`", {}},
      {"select 'open `d`.`v`", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(qualifiedNamesIn(c.sql), c.want) << c.sql;
}

// Indices of the nodes in load order: a view comes after any view it reads, matched by database
// and name, and otherwise keeps its given place.
TEST(OrderViewNodes, ReadsFirstTiesInGivenOrder) {
  using Order = std::vector<size_t>;
  auto node = [](std::string db, std::string name, std::vector<QualifiedName> reads) {
    return ViewNode{.database = std::move(db), .name = std::move(name), .reads = std::move(reads)};
  };
  struct Case {
    const char* what;
    std::vector<ViewNode> nodes;
    Order want;
  } cases[] = {
      {"no reads of other views: as given",
       {node("a", "v1", {{"a", "t"}}), node("a", "v2", {}), node("b", "w", {{"a", "t"}})},
       {0, 1, 2}},
      {"back and forth between two databases",
       {node("a", "base", {{"a", "t"}}), node("a", "over_b", {{"b", "vb"}}),
        node("a", "top", {{"c", "vc"}}), node("b", "vb", {{"a", "base"}}),
        node("c", "vc", {{"a", "over_b"}})},
       {0, 3, 1, 4, 2}},
      {"the same name in another database is another view",
       {node("a", "v", {{"b", "v"}}), node("b", "v", {{"a", "x"}}), node("c", "v", {})},
       {1, 0, 2}},
      {"a whole hand-made file defines nothing by name, and reads",
       {node("a", "", {{"b", "w"}}), node("b", "w", {})},
       {1, 0}},
      {"a circle (a hand-made tree): every node once, the first unplaced first",
       {node("a", "x", {{"a", "y"}}), node("a", "y", {{"a", "x"}}), node("a", "z", {{"a", "x"}}),
        node("a", "self", {{"a", "self"}})},
       {3, 0, 1, 2}},
  };
  // In the circle case the view that reads only itself is placed first, then x, the first unplaced
  // node of the circle, then y and z.
  for (const Case& c : cases) EXPECT_EQ(orderViewNodes(c.nodes), c.want) << c.what;
}

}  // namespace
}  // namespace corvane::importer
