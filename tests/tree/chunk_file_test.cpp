// Chunk files: their names, and the heading that says which range they hold,
// read back only when it is exactly what the export writes.
#include "tree/chunk_file.h"

#include <string>

#include <gtest/gtest.h>

#include "tree/names.h"

namespace corvane::tree {
namespace {

// A first chunk has no lower bound (std::nullopt); every later chunk is named from its lower
// bound, and both kinds carry the table file's name before the ".chunk-" part.
TEST(ChunkFileTest, NamesBelongToTheirTableAndNoTableFileHasThem) {
  const std::string table = tableFileName("orders");
  const std::string first = chunkFileName(table, std::nullopt);
  const std::string later = chunkFileName(table, KeyValue{"1000001"});
  EXPECT_TRUE(first.starts_with("orders.sql.chunk-")) << first;
  // Worked: "orders.sql.chunk-" is 17 characters, so with the 16 that follow, each chunk name of
  // this table is 33 characters long.
  EXPECT_EQ(first.size(), std::string("orders.sql.chunk-").size() + 16);
  EXPECT_NE(first, later);
  // The name depends on the lower bound alone.
  EXPECT_EQ(later, chunkFileName(table, KeyValue{"1000001"}));
  // The bounds (1, 2) and (12) have the same digits once joined, yet must name different files, so
  // the split between key columns counts in the name.
  EXPECT_NE(chunkFileName(table, KeyValue{"1", "2"}), chunkFileName(table, KeyValue{"12"}));
  // A chunk name sorts after its table's own file and does not end in ".sql", so it is not taken
  // for a table file.
  EXPECT_GT(first, table);
  EXPECT_FALSE(first.ends_with(".sql"));

  EXPECT_EQ(chunkTableFile(later), "orders.sql");
  const std::string odd = tableFileName("_a\nb ");
  // chunkTableFile leads from a chunk name back to its table file, also for a table name with odd
  // characters.
  EXPECT_EQ(chunkTableFile(chunkFileName(odd, std::nullopt)), odd);
  for (const std::string name :
       {"orders.sql", "orders.sql.chunk-", "orders.sql.chunk-0123456789abcdeF",
        "orders.sql.chunk-0123456789abcde", "_schema.sql.chunk-0123456789abcdef",
        ".sql.chunk-0123456789abcdef", "orders.chunk-0123456789abcdef"}) {
    // Refused: no suffix, an empty, 15-character or uppercase suffix, the "_schema.sql" file, an
    // empty table name, and a name without ".sql".
    EXPECT_FALSE(chunkTableFile(name).has_value()) << name;
  }
}

TEST(ChunkFileTest, HeadingsReadBackOnlyAsWritten) {
  const ChunkRange middle{.from = KeyValue{"7", "_utf8mb4 X'4142' COLLATE utf8mb4_general_ci"},
                          .toBefore = KeyValue{"9", "X''"}};
  // Key column names have an inner backtick doubled; bounds are written as parenthesised literal
  // lists, the upper one excluded, and a blank line closes the heading.
  const std::string text = chunkHeading("or`ders", "shop", {"a", "b`c"}, middle);
  EXPECT_EQ(text,
            "-- Chunk of table: `or`ders`\n-- Database: `shop`\n-- Key: `a`, `b``c`\n"
            "-- From (included): (7, _utf8mb4 X'4142' COLLATE utf8mb4_general_ci)\n"
            "-- To (not included): (9, X'')\n\n");
  // A statement after the closing blank line does not disturb parsing.
  auto back = parseChunkHeading(text + "SET NAMES utf8mb4;\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keyColumns, (std::vector<std::string>{"a", "b`c"}));
  EXPECT_EQ(back->range.from, middle.from);
  EXPECT_EQ(back->range.toBefore, middle.toBefore);

  // A default range has neither bound; it is written in the first-row and last-row forms, which
  // read back as empty bounds.
  auto whole = parseChunkHeading(chunkHeading("t", "d", {"id"}, {}));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->range.from);
  EXPECT_FALSE(whole->range.toBefore);

  const std::string head = "-- Chunk of table: `t`\n-- Database: `d`\n-- Key: `id`\n";
  for (const std::string& bad : {
           head + "-- From (included): (1); DROP TABLE t; --)\n-- To: the last row\n\n",
           head + "-- From (included): (1 OR 1)\n-- To: the last row\n\n",
           head + "-- From (included): (1, 2)\n-- To: the last row\n\n",
           head + "-- From (included): ('2024-01-01' OR '1')\n-- To: the last row\n\n",
           head + "-- From (included): (_utf8mb4 X'41' COLLATE x; DROP)\n-- To: the last row\n\n",
           head + "-- From: the first row\n-- To: the last row\n",
           head + "-- From: the first row\n-- To (not included): ()\n\n",
           std::string("-- Chunk of table: `t`\n-- Database: `d`\n-- Key: id\n"
                       "-- From: the first row\n-- To: the last row\n\n"),
           std::string("-- Table: `t`\n"),
       }) {
    // Each heading differs from what chunkHeading writes: extra SQL or operators, two values for a
    // one-column key, no closing blank line, an empty bound, an unquoted key column, or another
    // heading. Each is refused as a whole, not partly read.
    EXPECT_FALSE(parseChunkHeading(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvane::tree
