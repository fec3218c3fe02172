#include "exporter/literal.h"

#include <cfloat>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvane::exporter {
namespace {

using namespace std::string_view_literals;

struct LiteralCase {
  std::string_view typeName;
  std::optional<std::string_view> value;
  std::string want;
};

TEST(FormatValueTest, Literals) {
  const LiteralCase cases[] = {
      // NULL whatever the type.
      {"VARCHAR", std::nullopt, "NULL"},
      {"INT", std::nullopt, "NULL"},
      {"BIT", std::nullopt, "NULL"},
      {"BLOB", std::nullopt, "NULL"},
      {"", std::nullopt, "NULL"},
      // Empty is not NULL.
      {"VARCHAR", ""sv, "''"},
      {"TEXT", ""sv, "''"},
      {"INT", ""sv, ""},
      // BIT: big-endian bytes in binary digits, no leading zeros.
      {"BIT", "\x01"sv, "b'1'"},
      {"BIT", "\x00"sv, "b'0'"},
      {"BIT", ""sv, "b'0'"},
      {"BIT", "\x00\x05"sv, "b'101'"},
      {"BIT", "\x80\x00"sv, "b'1000000000000000'"},
      {"BIT", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "b'" + std::string(64, '1') + "'"},
      // Hex kind: uppercase digits; an empty value as X''.
      {"VARBINARY", "\x0A\xFF"sv, "0x0AFF"},
      {"BINARY", "\x00\x01"sv, "0x0001"},
      {"TINYBLOB", "a"sv, "0x61"},
      {"MEDIUMBLOB", "'"sv, "0x27"},
      {"LONGBLOB", "\\"sv, "0x5C"},
      {"BLOB", ""sv, "X''"},
      {"VARBINARY", ""sv, "X''"},
      // Bare kind: the bytes unchanged.
      {"INT", "-42"sv, "-42"},
      {"TINYINT", "7"sv, "7"},
      {"SMALLINT", "-300"sv, "-300"},
      {"MEDIUMINT", "42"sv, "42"},
      {"INTEGER", "1"sv, "1"},
      {"BIGINT", "-9223372036854775808"sv, "-9223372036854775808"},
      {"DECIMAL", "12.50"sv, "12.50"},
      {"NUMERIC", "-0.001"sv, "-0.001"},
      {"FLOAT", "1.1"sv, "1.1"},
      {"DOUBLE", "1e308"sv, "1e308"},
      {"YEAR", "2024"sv, "2024"},
      // Unsigned integers are quoted: the names carry a prefix.
      {"UNSIGNED INT", "42"sv, "'42'"},
      {"UNSIGNED BIGINT", "18446744073709551615"sv, "'18446744073709551615'"},
      // Everything else is quoted.
      {"DATE", "2024-01-31"sv, "'2024-01-31'"},
      {"DATETIME", "2024-01-31 23:59:59.5"sv, "'2024-01-31 23:59:59.5'"},
      {"JSON", R"({"a": [1]})"sv, R"('{"a": [1]}')"},
      {"", "x"sv, "'x'"},
      {"INT UNSIGNED", "1"sv, "'1'"},
      {"BIGINTEGER", "1"sv, "'1'"},
      {"IN", "1"sv, "'1'"},
      {"VARCHAR", "O'Brien"sv, R"('O\'Brien')"},
      {"VARCHAR", "C:\\dir\n"sv, R"('C:\\dir\n')"},
      {"TEXT",
       "a\0b\nc\rd\x1A"
       "e'f\\g"sv,
       R"('a\0b\nc\rd\Ze\'f\\g')"},
      {"VARCHAR", "\"\t\b%_ é ü"sv, "'\"\t\b%_ é ü'"},
      // Bytes that are not UTF-8 are copied, not replaced.
      {"GEOMETRY", "\xF0\x3F"sv, "'\xF0\x3F'"},
      {"VARCHAR", "a\xC3"sv, "'a\xC3'"},
      {"GEOMETRY", "\x00\x00\x00\x00\x01\x01\x00\x00\x00\xFF\xFE"sv,
       "'\\0\\0\\0\\0\x01\x01\\0\\0\\0\xFF\xFE'"},
      // Type names match whole, without regard to case.
      {"int", "5"sv, "5"},
      {"Decimal", "1.0"sv, "1.0"},
      {"bit", "\x03"sv, "b'11'"},
      {"varBinary", "\xAB"sv, "0xAB"},
      {"mediumblob", ""sv, "X''"},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.typeName << ", value "
                                    << (c.value ? testing::PrintToString(*c.value) : "NULL"));
    EXPECT_EQ(formatValue(c.typeName, c.value), c.want);
    EXPECT_EQ(formatValue(c.typeName, c.value), [&] {
      std::string out;
      appendLiteral(literalKind(c.typeName), c.value, out);
      return out;
    }());
  }
}

TEST(FormatValueTest, AppendsToOutput) {
  std::string row = "(";
  formatValue("INT", "1"sv, row);
  row += ", ";
  formatValue("VARCHAR", "it's"sv, row);
  row += ", ";
  formatValue("BLOB", "\x01"sv, row);
  row += ", ";
  formatValue("BIT", std::nullopt, row);
  row += ")";
  EXPECT_EQ(row, R"((1, 'it\'s', 0x01, NULL))");

  std::string text = "x";
  escapeSQLString("\n", text);
  EXPECT_EQ(text, "x\\n");
}

// Every byte that needs a backslash is found wherever it stands in a text
// (texts are scanned in blocks of bytes), also next to bytes that differ
// from it only in one bit and beside other escapes.
TEST(EscapeSQLStringTest, EveryPositionAndNeighbour) {
  const std::string_view escaped[] = {"\\0"sv, "\\n"sv, "\\r"sv, "\\Z"sv, "\\'"sv, "\\\\"sv};
  const char special[] = {'\0', '\n', '\r', '\x1A', '\'', '\\'};
  // Near misses of the bytes above, and bytes with the high bit set.
  const std::string plain =
      std::string("\x01\x0B\x0C\x1B\x1E&()[]\x80\x8A\xA7\xDC\xFF") + "abcXYZ09";
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (size_t k = 0; k < std::size(special); ++k) {
        std::string text, want;
        for (size_t i = 0; i < length; ++i) {
          char c = plain[(i * 7 + length) % plain.size()];
          if (i == at) {
            text += special[k];
            want += escaped[k];
          } else if (i == at + 3) {
            // A second escape close by, often in the same block.
            text += '\'';
            want += "\\'";
          } else {
            text += c;
            want += c;
          }
        }
        EXPECT_EQ(escapeSQLString(text), want) << "length " << length << ", at " << at;
      }
    }
  }
  EXPECT_EQ(escapeSQLString(std::string(37, 'q')), std::string(37, 'q'));
  EXPECT_EQ(escapeSQLString(""), "");
}

TEST(ShortestFloatTextTest, Cases) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"1.100000023841858", "1.1"},
      {"16777216", "16777216"},
      {"16777217", "16777216"},  // not a float: rounds to 2^24
      {"0.10000000149011612", "0.1"},
      {"123.45600128173828", "123.456"},
      {"-2.5", "-2.5"},
      {"0", "0"},
      {"-0", "-0"},
      {"1.401298464324817e-45", "1e-45"},  // the smallest denormal
      {"1.1754942106924411e-38", "1.1754942e-38"},
      {"1e-46", "0"},
      // FLT_MAX: its shortest float text 3.4028235e+38 is above FLT_MAX as a
      // double, which the server refuses.
      {"3.4028234663852886e38", "3.4028234663852886e+38"},
      {"-3.4028234663852886e38", "-3.4028234663852886e+38"},
      {"3.4028235e38", "3.4028234663852886e+38"},
      // The one float whose shortest text, 7.038531e-26, rounds to the next
      // float when read as a double first, as the server reads it.
      {"7.038530691851209e-26", "7.038530691851209e-26"},
      // Not a finite number: unchanged.
      {"", ""},
      {"abc", "abc"},
      {"1.5x", "1.5x"},
      {"1e400", "1e400"},
      {"1e39", "1e39"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortestFloatText(c.in), c.want) << "input " << c.in;
  }
}

TEST(ShortestFloatTextTest, LargestFloatReadsBackWithinRange) {
  std::string text = shortestFloatText("3.4028234663852886e38");
  double asDouble = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), asDouble);
  ASSERT_EQ(result.ec, std::errc());
  EXPECT_LE(asDouble, FLT_MAX);
  EXPECT_EQ(static_cast<float>(asDouble), FLT_MAX);
}

}  // namespace
}  // namespace corvane::exporter
