/*
 * Turns key values into SQL literals and range conditions for chunked reads, and checks that
 * literals read back from a heading have the shapes written. A column's data type picks its
 * KeyForm through formOf. keyLiteral writes that form's literal, isKeyLiteral checks a literal
 * against one column, and isAnyKeyLiteral accepts any form without knowing the column.
 * rangeCondition joins a lower and an upper bound, each expanded by boundCondition into a
 * comparison over the key's columns. keyOrder lists the key's quoted columns in key order.
 */
#include "tree/chunk_range.h"

#include <algorithm>
#include <map>
#include <optional>

#include "dbutil/text.h"

namespace corvane::tree {
namespace {

enum class KeyForm { kNumber, kCharacters, kBytes, kDate, kTime, kDateTime };

std::optional<KeyForm> formOf(std::string_view dataType) {
  // A type not listed here makes a column unchunkable; dataType must match a listed name exactly,
  // since find compares it byte for byte.
  static const std::map<std::string_view, KeyForm> kForms = {
      {"tinyint", KeyForm::kNumber},     {"smallint", KeyForm::kNumber},
      {"mediumint", KeyForm::kNumber},   {"int", KeyForm::kNumber},
      {"bigint", KeyForm::kNumber},      {"decimal", KeyForm::kNumber},
      {"year", KeyForm::kNumber},        {"char", KeyForm::kCharacters},
      {"varchar", KeyForm::kCharacters}, {"binary", KeyForm::kBytes},
      {"varbinary", KeyForm::kBytes},    {"date", KeyForm::kDate},
      {"time", KeyForm::kTime},          {"datetime", KeyForm::kDateTime},
      {"timestamp", KeyForm::kDateTime},
  };
  auto it = kForms.find(dataType);
  if (it == kForms.end()) return std::nullopt;
  return it->second;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Only upper-case A to F, the same digits that appendHexDigits writes.
bool isHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }

// Whether `s` is `count` digits from `at` on, moving `at` past them.
bool digits(std::string_view s, size_t& at, size_t count) {
  for (size_t i = 0; i < count; ++i, ++at) {
    if (at >= s.size() || !isDigit(s[at])) return false;
  }
  return true;
}

// "." and 1 to 6 digits at `at`, if there; moves `at` past them.
bool fraction(std::string_view s, size_t& at) {
  if (at == s.size() || s[at] != '.') return true;
  size_t n = 0;
  // A dot needs 1 to 6 digits after it: "10:00:00.5" passes, while "10:00:00." and seven digits
  // fail; no dot at all passes.
  for (++at; at < s.size() && isDigit(s[at]); ++at) ++n;
  return n >= 1 && n <= 6;
}

// "-123", "123.450": what the server prints for integers and decimals.
bool isNumber(std::string_view s) {
  size_t at = 0;
  if (at < s.size() && s[at] == '-') ++at;
  const size_t first = at;
  while (at < s.size() && isDigit(s[at])) ++at;
  // "-" alone, "" and ".5" fail here, and "1." fails below, as a dot needs at least one digit
  // after it.
  if (at == first) return false;
  if (at < s.size() && s[at] == '.') {
    const size_t dot = ++at;
    while (at < s.size() && isDigit(s[at])) ++at;
    if (at == dot) return false;
  }
  return at == s.size();
}

// The text of a date or time value as the server prints it: "2024-01-31",
// "-838:59:59.000000", "2024-01-31 10:00:00.123456".
bool isTimeText(KeyForm form, std::string_view s) {
  size_t at = 0;
  if (form == KeyForm::kDate || form == KeyForm::kDateTime) {
    if (!digits(s, at, 4) || at >= s.size() || s[at++] != '-' || !digits(s, at, 2) ||
        at >= s.size() || s[at++] != '-' || !digits(s, at, 2)) {
      return false;
    }
    if (form == KeyForm::kDate) return at == s.size();
    // A datetime takes exactly one space between its date and its time, then shares the time check
    // below.
    if (at >= s.size() || s[at++] != ' ') return false;
  } else {
    // A time's hours may be signed and take 2 or 3 digits, so "-838:59:59" passes and "8:00:00"
    // fails.
    if (at < s.size() && s[at] == '-') ++at;
    const size_t first = at;
    while (at < s.size() && isDigit(s[at]) && at - first < 3) ++at;
    if (at - first < 2) return false;
    if (at >= s.size() || s[at++] != ':' || !digits(s, at, 2) || at >= s.size() || s[at++] != ':' ||
        !digits(s, at, 2)) {
      return false;
    }
    return fraction(s, at) && at == s.size();
  }
  if (!digits(s, at, 2) || at >= s.size() || s[at++] != ':' || !digits(s, at, 2) ||
      at >= s.size() || s[at++] != ':' || !digits(s, at, 2)) {
    return false;
  }
  return fraction(s, at) && at == s.size();
}

// Whether `s` is X'...' with an even number of upper-case hex digits.
bool isHexLiteral(std::string_view s) {
  if (s.size() < 3 || !s.starts_with("X'") || !s.ends_with("'")) return false;
  const std::string_view hex = s.substr(2, s.size() - 3);
  // An odd count of hex digits fails, since each byte takes two; "X''" passes as the empty value.
  return hex.size() % 2 == 0 && std::ranges::all_of(hex, isHexDigit);
}

void appendHexDigits(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    // The high half of the byte comes first: the byte 0x4A gives "4A".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

// The condition that a key is at least (or, with `upper`, below) `bound`,
// from column `i` on.
std::string boundCondition(const ChunkKey& key, const KeyValue& bound, size_t i, bool upper) {
  const std::string column = quoteIdent(key.columns[i].name);
  const std::string& value = bound[i];
  // With key (a, b) and bound (1, 2), the lower bound gives "(`a` > 1 OR (`a` = 1 AND `b` >= 2))".
  // Only the last column compares with >=, which includes the bound row itself, while the upper
  // bound uses < throughout and so excludes it. Each call goes one column deeper, so bound needs
  // one literal per column.
  if (i + 1 == key.columns.size()) return column + (upper ? " < " : " >= ") + value;
  return "(" + column + (upper ? " < " : " > ") + value + " OR (" + column + " = " + value +
         " AND " + boundCondition(key, bound, i + 1, upper) + "))";
}

}  // namespace

bool isChunkableType(std::string_view dataType) { return formOf(dataType).has_value(); }

bool isCharacterKey(const KeyColumn& column) {
  return formOf(column.dataType) == KeyForm::kCharacters;
}

std::string keyLiteral(const KeyColumn& column, std::string_view value) {
  std::string out;
  // A type that formOf does not know is written as bytes.
  switch (formOf(column.dataType).value_or(KeyForm::kBytes)) {
    case KeyForm::kNumber:
      return std::string(value);
    case KeyForm::kCharacters:
      // Characters go as hex with the column's charset introducer and collation, so the server
      // compares them by the column's rules whatever bytes they hold.
      out = "_" + column.charset + " X'";
      appendHexDigits(value, out);
      return out + "' COLLATE " + column.collation;
    case KeyForm::kBytes:
      out = "X'";
      appendHexDigits(value, out);
      return out + "'";
    case KeyForm::kDate:
    case KeyForm::kTime:
    case KeyForm::kDateTime:
      // Date and time text is quoted as given; isTimeText checks this shape when the literal is
      // read back.
      return "'" + std::string(value) + "'";
  }
  return out;
}

bool isKeyLiteral(const KeyColumn& column, std::string_view text) {
  auto form = formOf(column.dataType);
  if (!form) return false;
  switch (*form) {
    case KeyForm::kNumber:
      return isNumber(text);
    case KeyForm::kCharacters: {
      const std::string head = "_" + column.charset + " ";
      const std::string tail = " COLLATE " + column.collation;
      // The size check keeps head and tail from overlapping in a short text before substr cuts the
      // part between them.
      if (column.charset.empty() || column.collation.empty() || !text.starts_with(head) ||
          !text.ends_with(tail) || text.size() < head.size() + tail.size()) {
        return false;
      }
      return isHexLiteral(text.substr(head.size(), text.size() - head.size() - tail.size()));
    }
    case KeyForm::kBytes:
      return isHexLiteral(text);
    case KeyForm::kDate:
    case KeyForm::kTime:
    case KeyForm::kDateTime:
      return text.size() >= 2 && text.front() == '\'' && text.back() == '\'' &&
             isTimeText(*form, text.substr(1, text.size() - 2));
  }
  return false;
}

bool isAnyKeyLiteral(std::string_view text) {
  if (isNumber(text) || isHexLiteral(text)) return true;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    return isTimeText(KeyForm::kDate, inner) || isTimeText(KeyForm::kTime, inner) ||
           isTimeText(KeyForm::kDateTime, inner);
  }
  auto isName = [](std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
      return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_';
    });
  };
  constexpr std::string_view kCollate = " COLLATE ";
  // The charset runs from after "_" to the first space, and the collation from after the last "
  // COLLATE ": "_utf8mb4 X'41' COLLATE utf8mb4_bin" splits into utf8mb4, X'41' and utf8mb4_bin.
  const size_t space = text.find(' ');
  const size_t collate = text.rfind(kCollate);
  if (!text.starts_with("_") || space == std::string_view::npos ||
      collate == std::string_view::npos || collate < space) {
    return false;
  }
  return isName(text.substr(1, space - 1)) &&
         isHexLiteral(text.substr(space + 1, collate - space - 1)) &&
         isName(text.substr(collate + kCollate.size()));
}

std::string rangeCondition(const ChunkKey& key, const KeyValue* from, const KeyValue* toBefore) {
  std::string out;
  if (from != nullptr) out = boundCondition(key, *from, 0, /*upper=*/false);
  if (toBefore != nullptr) {
    if (!out.empty()) out += " AND ";
    out += boundCondition(key, *toBefore, 0, /*upper=*/true);
  }
  // No bound on either side gives "TRUE", which matches every row.
  return out.empty() ? "TRUE" : out;
}

std::string keyOrder(const ChunkKey& key) {
  std::string out;
  for (const KeyColumn& c : key.columns) {
    if (!out.empty()) out += ", ";
    out += quoteIdent(c.name);
  }
  return out;
}

}  // namespace corvane::tree
