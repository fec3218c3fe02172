// Literals of chunk bounds: what the export writes, and what it accepts back
// from a tree before it puts a bound into a statement.
#include "tree/chunk_range.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::tree {
namespace {

// keyLiteral writes a bound in a form chosen by the column's type, and isKeyLiteral accepts only
// text in exactly that form, so a bound read back from a tree carries nothing else into a
// statement.
TEST(ChunkRangeTest, LiteralsReadBackOnlyInTheirOwnForms) {
  const KeyColumn number{.name = "id", .dataType = "bigint"};
  const KeyColumn decimal{.name = "d", .dataType = "decimal"};
  const KeyColumn text{
      .name = "s", .dataType = "varchar", .charset = "utf8mb4", .collation = "utf8mb4_general_ci"};
  const KeyColumn bytes{.name = "b", .dataType = "varbinary"};
  const KeyColumn date{.name = "d", .dataType = "date"};
  const KeyColumn time{.name = "t", .dataType = "time"};
  const KeyColumn stamp{.name = "t", .dataType = "timestamp"};

  // Text becomes its bytes in uppercase hex between the column's charset introducer and its
  // collation, so quotes and backslashes need no escaping.
  EXPECT_EQ(keyLiteral(text, "O'k\\"), "_utf8mb4 X'4F276B5C' COLLATE utf8mb4_general_ci");
  // Binary values, NUL and 0xFF bytes included, become a bare hex literal of the same bytes.
  EXPECT_EQ(keyLiteral(bytes, std::string("\0\xff", 2)), "X'00FF'");
  // Temporal values are quoted as they come, with their fractional seconds.
  EXPECT_EQ(keyLiteral(stamp, "2024-01-31 10:00:00.123456"), "'2024-01-31 10:00:00.123456'");

  struct Case {
    const KeyColumn& column;
    std::string text;
    bool accepted;
  };
  // Integers are accepted from the signed 64-bit minimum to the unsigned maximum; exponents, empty
  // text and trailing SQL are not. Hex must be uppercase and of even length, under the column's
  // own charset and collation. Dates allow the zero date, times allow negative hours and a shorter
  // fraction, and timestamps need a space and at most six fraction digits.
  const Case cases[] = {
      {number, "-9223372036854775808", true},
      {number, "18446744073709551615", true},
      {number, "1; DROP TABLE t", false},
      {number, "1 OR 1", false},
      {number, "", false},
      {number, "1e5", false},
      {decimal, "-0.500", true},
      {decimal, "1.", false},
      {text, "_utf8mb4 X'' COLLATE utf8mb4_general_ci", true},
      {text, "_utf8mb4 X'4F27' COLLATE utf8mb4_general_ci", true},
      {text, "_utf8mb4 X'4F27' COLLATE utf8mb4_bin", false},
      {text, "_latin1 X'4F27' COLLATE utf8mb4_general_ci", false},
      {text, "_utf8mb4 X'4F2' COLLATE utf8mb4_general_ci", false},
      {text, "_utf8mb4 X'4f27' COLLATE utf8mb4_general_ci", false},
      {text, "_utf8mb4 X'41' OR 1=1 OR X'' COLLATE utf8mb4_general_ci", false},
      {text, "'abc'", false},
      {bytes, "X'00FF'", true},
      {bytes, "X''", true},
      {bytes, "0x00FF", false},
      {bytes, "X'00FF' OR 1", false},
      {date, "'0000-00-00'", true},
      {date, "'2024-02-29'", true},
      {date, "'2024-02-29' OR '1'", false},
      {date, "'2024-2-29'", false},
      {time, "'-838:59:59.000000'", true},
      {time, "'12:30:00.5'", true},
      {time, "'12:30'", false},
      {stamp, "'2024-01-31 10:00:00.123456'", true},
      {stamp, "'2024-01-31 10:00:00.1234567'", false},
      {stamp, "'2024-01-31T10:00:00'", false},
      {stamp, "'2024-01-31 10:00:00'')", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isKeyLiteral(c.column, c.text), c.accepted) << c.column.dataType << ": " << c.text;
  }
  // Float and enum bounds are refused, even for values that look plain.
  EXPECT_FALSE(isKeyLiteral(KeyColumn{.name = "f", .dataType = "float"}, "1.5"));
  EXPECT_FALSE(isKeyLiteral(KeyColumn{.name = "e", .dataType = "enum"}, "'a'"));
}

TEST(ChunkRangeTest, RangesOfACompositeKeyAreLexicographic) {
  const ChunkKey key{
      .index = "PRIMARY",
      .columns = {{.name = "a", .dataType = "int"}, {.name = "b", .dataType = "int"}}};
  const KeyValue from = {"1", "5"}, to = {"3", "0"};
  // The lower bound is included and the upper excluded, compared column by column: with from (1,
  // 5) and to (3, 0), rows (1, 5) and (2, 9) fall inside, while (1, 4) and (3, 0) fall outside.
  EXPECT_EQ(rangeCondition(key, &from, &to),
            "(`a` > 1 OR (`a` = 1 AND `b` >= 5)) AND (`a` < 3 OR (`a` = 3 AND `b` < 0))");
  // A missing bound drops its half of the condition; with neither, the condition is TRUE and
  // matches every row.
  EXPECT_EQ(rangeCondition(key, nullptr, &to), "(`a` < 3 OR (`a` = 3 AND `b` < 0))");
  EXPECT_EQ(rangeCondition(key, nullptr, nullptr), "TRUE");
  // keyOrder lists the quoted key columns in the order the comparison above uses them.
  EXPECT_EQ(keyOrder(key), "`a`, `b`");
}

}  // namespace
}  // namespace corvane::tree
