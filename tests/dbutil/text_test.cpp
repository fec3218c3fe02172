// Identifier quoting, quoted names in messages, trimming, and the error chain.
#include <gtest/gtest.h>

#include "dbutil/error.h"
#include "dbutil/text.h"

namespace corvane {
namespace {

// quoteIdent doubles each backtick inside the name and then wraps the name in backticks, so "``"
// becomes six backticks. qualifiedName quotes the database and the table separately and joins them
// with a dot.
TEST(TextTest, QuoteIdentDoublesBackticks) {
  EXPECT_EQ(quoteIdent("t"), "`t`");
  EXPECT_EQ(quoteIdent("we`ird"), "`we``ird`");
  EXPECT_EQ(quoteIdent("``"), "``````");
  EXPECT_EQ(qualifiedName("d`b", "t"), "`d``b`.`t`");
}

// The expected strings work like this: a double quote or backslash gets a backslash, and newline,
// CR and tab get letter escapes. Valid UTF-8 is kept as is, while NUL, DEL and bytes outside any
// valid sequence become \xNN.
TEST(TextTest, QuoteTextEscapesLikeAGoQuotedString) {
  const std::pair<std::string, std::string> cases[] = {
      {"shop", "\"shop\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\r\t", "\"line\\nfeed\\r\\t\""},
      {"naïve 😀", "\"naïve 😀\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\x7f", "\"\\x7f\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoteText(in), out) << in;
}

TEST(TextTest, PrintableEscapesControlCharacters) {
  struct Case {
    std::string in, text, name;
  };
  const Case cases[] = {
      {"shop", "shop", "shop"},
      {"naïve 😀 a\\b \"q\"", "naïve 😀 a\\b \"q\"", "naïve 😀 a\\b \"q\""},
      {"tab\there", "tab\there", "tab\there"},
      {"two\nlines", "two\nlines", "two\\x0alines"},
      {"\x1b[2Jgone\r\a", "\\x1b[2Jgone\\x0d\\x07", "\\x1b[2Jgone\\x0d\\x07"},
      {std::string("nul\0\x7f", 5), "nul\\x00\\x7f", "nul\\x00\\x7f"},
      {"c1 \u009b csi", "c1 \\u009b csi", "c1 \\u009b csi"},
      {"raw \x9b \xff", "raw \\x9b \xff", "raw \\x9b \xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printableText(c.in), c.text) << c.in;
    EXPECT_EQ(printableName(c.in), c.name) << c.in;
  }
}

// Trimming covers Unicode white space on both ends, not only ASCII. An all-space input yields "",
// and a byte that does not decode is kept rather than dropped.
TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \n", "a b"},
      {"\t\r\v\f x", "x"},
      {"\u00a0\u2003x\u3000", "x"},  // no-break space, em space, ideographic space
      {"", ""},
      {" \n ", ""},
      {"\xff ", "\xff"},  // a byte that is no valid sequence is kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimSpace(in), out) << in;
}

// The count is in code points: two characters of "éüé" are four bytes. A byte that does not decode
// counts as one character.
TEST(TextTest, FirstCharsCountsCodePoints) {
  EXPECT_EQ(firstChars("abcdef", 3), "abc");
  EXPECT_EQ(firstChars("éüé", 2), "éü");
  EXPECT_EQ(firstChars("ab", 5), "ab");
  // The literal is split so that the hex escape \xfe does not swallow the following "a" as another
  // hex digit.
  EXPECT_EQ(firstChars("\xff\xfe"
                       "a",
                       2),
            "\xff\xfe");
}

// Server builds "Error N (STATE): text" and drops the parenthesis when the SQLSTATE is empty. Wrap
// adds a prefix and a suffix around its cause's message; server() and serverNumber() reach the
// server error through every level of wrapping. A chain without a server error gives nullptr and
// 0.
TEST(ErrorTest, WrappingKeepsTheServerErrorReachable) {
  Error server = Error::Server(1366, "22007", "Incorrect string value");
  EXPECT_EQ(server.message(), "Error 1366 (22007): Incorrect string value");
  EXPECT_EQ(Error::Server(2013, "", "Lost").message(), "Error 2013: Lost");

  Error wrapped = Error::Wrap("importing database \"x\": ",
                              Error::Wrap("statement 3: ", server, "\n--- SQL ---"));
  EXPECT_EQ(wrapped.message(),
            "importing database \"x\": statement 3: Error 1366 (22007): Incorrect string "
            "value\n--- SQL ---");
  ASSERT_NE(wrapped.server(), nullptr);
  EXPECT_EQ(wrapped.server()->number, 1366u);
  EXPECT_EQ(wrapped.server()->sqlState, "22007");
  EXPECT_EQ(wrapped.serverNumber(), 1366u);
  ASSERT_NE(wrapped.cause(), nullptr);
  // There are two levels of Wrap, so cause()->cause() is the original server error.
  EXPECT_EQ(wrapped.cause()->cause()->message(), server.message());

  Error plain = Error::Wrap("x: ", Error::Msg("no server here"));
  EXPECT_EQ(plain.server(), nullptr);
  EXPECT_EQ(plain.serverNumber(), 0u);
}

}  // namespace
}  // namespace corvane
