// Grouping names that a server ignoring letter case would make one, with a
// folding given character by character.
#include "importer/letter_case.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvane::importer {
namespace {

TEST(LetterCase, GroupsOfNamesThatFoldAlike) {
  // As a server might answer: Ä → ä, İ → i; ẞ stays.
  const std::map<std::string, std::string> lower = {
      {"C", "c"}, {"A", "a"}, {"S", "s"}, {"E", "e"}, {"\xc3\x84", "\xc3\xa4"}, {"\xc4\xb0", "i"}};
  auto fold = [&](std::string_view name) { return foldName(name, lower); };
  using Groups = std::vector<std::vector<std::string>>;
  struct Case {
    std::vector<std::string> names;
    Groups want;
  } cases[] = {
      {{"Case", "case", "other", "CASE"}, {{"Case", "case", "CASE"}}},
      {{"b\xc3\x84", "B\xc3\xa4", "b\xc3\xa4", "i", "\xc4\xb0"},
       {{"b\xc3\x84", "b\xc3\xa4"}, {"i", "\xc4\xb0"}}},
      {{"\xe1\xba\x9e", "\xc3\x9f", "a\xff", "A\xff"}, {{"a\xff", "A\xff"}}},
      {{"x", "y"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(namesThatMerge(c.names, fold), c.want) << c.names[0];

  // Each character once; bytes that are no valid UTF-8, and characters of
  // four bytes, are not asked about.
  EXPECT_EQ(nameCharacters({"aÄa",
                            "\xff"
                            "b",
                            "\xf0\x9f\x98\x80Ä"}),
            (std::vector<std::string>{"a", "\xc3\x84", "b"}));
  EXPECT_EQ(quotedList({"a"}), "\"a\"");
  EXPECT_EQ(quotedList({"a", "b\n"}), "\"a\" and \"b\\n\"");
  EXPECT_EQ(quotedList({"a", "b", "c"}), "\"a\", \"b\" and \"c\"");
}

}  // namespace
}  // namespace corvane::importer
