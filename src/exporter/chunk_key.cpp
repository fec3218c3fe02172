#include "exporter/chunk_key.h"

#include <algorithm>
#include <map>

#include "dbutil/text.h"
#include "exporter/literal.h"

namespace corvane::exporter {
namespace {

enum class KeyForm { kNumber, kCharacters, kBytes, kDate, kTime, kDateTime };

std::optional<KeyForm> formOf(std::string_view dataType) {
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
  for (++at; at < s.size() && isDigit(s[at]); ++at) ++n;
  return n >= 1 && n <= 6;
}

// "-123", "123.450": what the server prints for integers and decimals.
bool isNumber(std::string_view s) {
  size_t at = 0;
  if (at < s.size() && s[at] == '-') ++at;
  const size_t first = at;
  while (at < s.size() && isDigit(s[at])) ++at;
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
    if (at >= s.size() || s[at++] != ' ') return false;
  } else {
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
  return hex.size() % 2 == 0 && std::ranges::all_of(hex, isHexDigit);
}

void appendHexDigits(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

// The condition that a key is at least (or, with `upper`, below) `bound`,
// from column `i` on.
std::string boundCondition(const ChunkKey& key, const KeyValue& bound, size_t i, bool upper) {
  const std::string column = quoteIdent(key.columns[i].name);
  const std::string& value = bound[i];
  if (i + 1 == key.columns.size()) return column + (upper ? " < " : " >= ") + value;
  return "(" + column + (upper ? " < " : " > ") + value + " OR (" + column + " = " + value +
         " AND " + boundCondition(key, bound, i + 1, upper) + "))";
}

}  // namespace

bool isChunkableType(std::string_view dataType) { return formOf(dataType).has_value(); }

Result<std::optional<ChunkKey>> readChunkKey(dbutil::Database& db, const std::string& database,
                                             const std::string& table) {
  auto rows = db.Query(
      "SELECT s.TABLE_SCHEMA, s.TABLE_NAME, s.INDEX_NAME, s.COLUMN_NAME, "
      "COALESCE(s.SUB_PART, ''), c.DATA_TYPE, c.IS_NULLABLE, c.IS_GENERATED, "
      "COALESCE(c.CHARACTER_SET_NAME, ''), COALESCE(c.COLLATION_NAME, '') "
      "FROM information_schema.STATISTICS s JOIN information_schema.COLUMNS c "
      "ON c.TABLE_SCHEMA = s.TABLE_SCHEMA AND c.TABLE_NAME = s.TABLE_NAME "
      "AND c.COLUMN_NAME = s.COLUMN_NAME "
      "WHERE s.TABLE_SCHEMA = ? AND s.TABLE_NAME = ? AND s.NON_UNIQUE = 0 "
      "ORDER BY s.INDEX_NAME, s.SEQ_IN_INDEX",
      {database, table});
  if (!rows) return std::unexpected(rows.error());
  struct Candidate {
    ChunkKey key;
    bool usable = true;
  };
  std::map<std::string, Candidate> candidates;
  while (rows->Next()) {
    std::string schema, name, index, subPart, nullable, generated;
    KeyColumn c;
    CORVANE_TRY(rows->Scan(schema, name, index, c.name, subPart, c.dataType, nullable, generated,
                           c.charset, c.collation));
    // The catalogue may compare names without regard to letter case.
    if (schema != database || name != table) continue;
    Candidate& candidate = candidates[index];
    candidate.key.index = index;
    std::ranges::transform(c.dataType, c.dataType.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (!subPart.empty() || nullable != "NO" || generated != "NEVER" ||
        !isChunkableType(c.dataType)) {
      candidate.usable = false;
    }
    candidate.key.columns.push_back(std::move(c));
  }
  CORVANE_TRY(rows->Err());
  if (auto primary = candidates.find("PRIMARY"); primary != candidates.end()) {
    if (primary->second.usable) return std::optional<ChunkKey>(primary->second.key);
    return std::optional<ChunkKey>();
  }
  const Candidate* best = nullptr;
  for (const auto& [index, candidate] : candidates) {
    if (!candidate.usable) continue;
    if (best == nullptr || candidate.key.columns.size() < best->key.columns.size()) {
      best = &candidate;
    }
  }
  if (best == nullptr) return std::optional<ChunkKey>();
  return std::optional<ChunkKey>(best->key);
}

std::string keyValueExpression(const KeyColumn& column) {
  const std::string name = quoteIdent(column.name);
  return formOf(column.dataType) == KeyForm::kCharacters ? "CAST(" + name + " AS BINARY)" : name;
}

std::string keyLiteral(const KeyColumn& column, std::string_view value) {
  std::string out;
  switch (formOf(column.dataType).value_or(KeyForm::kBytes)) {
    case KeyForm::kNumber:
      return std::string(value);
    case KeyForm::kCharacters:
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

std::string rangeCondition(const ChunkKey& key, const KeyValue* from, const KeyValue* toBefore) {
  std::string out;
  if (from != nullptr) out = boundCondition(key, *from, 0, /*upper=*/false);
  if (toBefore != nullptr) {
    if (!out.empty()) out += " AND ";
    out += boundCondition(key, *toBefore, 0, /*upper=*/true);
  }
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

}  // namespace corvane::exporter
