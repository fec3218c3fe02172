/*
 * Parses table patterns and matches database and table names against them, comparing one UTF-8
 * code point at a time. Parse splits a pattern at its first dot into a database glob and a table
 * glob, matches runs globMatch on each part, and parseTablePatterns and anyMatches apply these
 * over a list.
 */
#include "dbutil/table_pattern.h"

#include "dbutil/text.h"

namespace corvane {
namespace {

// The length of the character at the start of `s` (an invalid byte is one).
size_t charLength(std::string_view s) {
  size_t n = utf8SequenceLength(s);
  // A byte that starts no valid sequence is stepped over alone, so the matching loop always
  // advances.
  return n == 0 ? 1 : n;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) {
  // Iterative matching with one saved star position: linear in practice.
  size_t p = 0, t = 0;
  // starP is the pattern position just after the last star, and starT is where the text run
  // swallowed by that star ends so far.
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
      continue;
    }
    if (p < pattern.size()) {
      size_t tl = charLength(text.substr(t));
      if (pattern[p] == '?') {
        ++p;
        t += tl;
        continue;
      }
      size_t pl = charLength(pattern.substr(p));
      if (pattern.substr(p, pl) == text.substr(t, tl)) {
        p += pl;
        t += tl;
        continue;
      }
    }
    // On a mismatch the last star swallows one more character and matching resumes after it.
    // Example: "a*c" against "abc": 'a' matches, the star is saved with starT 1, 'c' fails on 'b',
    // starT becomes 2, then 'c' matches and the pattern is used up.
    if (starP == std::string_view::npos) return false;
    p = starP;
    starT += charLength(text.substr(starT));
    t = starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<TablePattern> TablePattern::Parse(std::string_view text) {
  TablePattern out;
  out.text_ = text;
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    out.table_ = text;
  } else {
    out.database_ = text.substr(0, dot);
    out.table_ = text.substr(dot + 1);
    // Only the first dot splits, so "a.b.c" gives database "a" and table "b.c". ".x" fails here
    // and "x." fails on the table part.
    if (out.database_.empty()) return Fail("pattern " + quoteText(text) + ": empty database part");
  }
  if (out.table_.empty()) return Fail("pattern " + quoteText(text) + ": empty table part");
  return out;
}

bool TablePattern::matches(std::string_view database, std::string_view table) const {
  return (database_.empty() || globMatch(database_, database)) && globMatch(table_, table);
}

Result<std::vector<TablePattern>> parseTablePatterns(const std::vector<std::string>& texts) {
  std::vector<TablePattern> out;
  for (const std::string& text : texts) {
    auto p = TablePattern::Parse(text);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

bool anyMatches(const std::vector<TablePattern>& patterns, std::string_view database,
                std::string_view table) {
  for (const TablePattern& p : patterns) {
    if (p.matches(database, table)) return true;
  }
  return false;
}

}  // namespace corvane
