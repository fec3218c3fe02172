// Patterns that choose tables by name: "db.table" or "table", where "*"
// stands for any run of characters and "?" for any one character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"

namespace corvane {

// Whether `text` matches the glob `pattern` as a whole ("*" any run of
// characters, "?" any one character; characters are UTF-8 code points).
bool globMatch(std::string_view pattern, std::string_view text);

class TablePattern {
 public:
  // "app.audit_*" chooses tables of the database "app" (split at the first
  // dot); "audit_*" chooses tables of every database. Errors name an empty
  // part.
  static Result<TablePattern> Parse(std::string_view text);

  bool matches(std::string_view database, std::string_view table) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string database_;  // empty: every database
  std::string table_;
};

// Parses every pattern; the first malformed one is the error.
Result<std::vector<TablePattern>> parseTablePatterns(const std::vector<std::string>& texts);

// Whether any of `patterns` matches.
bool anyMatches(const std::vector<TablePattern>& patterns, std::string_view database,
                std::string_view table);

}  // namespace corvane
