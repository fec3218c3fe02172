// Choosing tables by name patterns.
#include "dbutil/table_pattern.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A pattern must match the whole text: "*" also matches an empty run, so "audit_*" takes "audit_",
// while "*.bak" fails on "t.bak.old". The empty pattern matches only the empty text.
TEST(GlobMatch, Cases) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"audit_*", "audit_log", true},
      {"audit_*", "audit_", true},
      {"audit_*", "xaudit_log", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "aéc", true},  // ? is one character, not one byte
      {"*log*", "changelog_2024", true},
      {"*.bak", "t.bak.old", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"Orders", "orders", false},  // names compare exactly
  };
  for (const Case& c : cases) {
    // The pattern and text go into the failure message because the loop has no per-case trace.
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

// A pattern without a dot matches its table name in any database; with a dot, the part before it
// must match the database name. So "s*.t?" takes shop's "t1" but not "t12", because ? stands for
// exactly one character.
TEST(TablePattern, DatabasePartIsOptional) {
  auto p = parseTablePatterns({"app.audit_*", "orders", "s*.t?"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(anyMatches(*p, "app", "audit_2024"));
  EXPECT_FALSE(anyMatches(*p, "crm", "audit_2024"));
  EXPECT_TRUE(anyMatches(*p, "crm", "orders"));
  EXPECT_TRUE(anyMatches(*p, "shop", "t1"));
  EXPECT_FALSE(anyMatches(*p, "shop", "t12"));

  // A dot with nothing on one side fails to parse, and so does the empty string. The next
  // assertion pins the exact wording for an empty table part.
  for (const char* bad : {"app.", ".t", ""}) {
    auto e = TablePattern::Parse(bad);
    EXPECT_FALSE(e) << bad;
  }
  EXPECT_EQ(TablePattern::Parse("app.").error().message(), "pattern \"app.\": empty table part");
}

}  // namespace
}  // namespace corvane
