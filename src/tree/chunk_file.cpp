/*
 * Names chunk files and writes their headings, then reads those headings back. chunkTableFile
 * undoes the form of chunkFileName: it strips the mark and the 16 hex digits and checks that what
 * is left is a table file's name. chunkHeading writes six lines, and parseChunkHeading reads them
 * back in the same fixed order, with each bound as comma-separated key literals. readChunkHeading
 * feeds parseChunkHeading the start of a file.
 */
#include "tree/chunk_file.h"

#include <fstream>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "tree/names.h"
#include "tree/trailer.h"

namespace corvane::tree {
namespace {

constexpr std::string_view kChunkMark = ".chunk-";
// The number of hex digits of the SHA-256 kept in a name; chunkTableFile checks for exactly this
// many after the mark.
constexpr size_t kNameDigits = 16;

constexpr std::string_view kTableLine = "-- Chunk of table: ";
constexpr std::string_view kDatabaseLine = "-- Database: ";
constexpr std::string_view kKeyLine = "-- Key: ";
constexpr std::string_view kFromLine = "-- From (included): (";
constexpr std::string_view kFirstLine = "-- From: the first row";
constexpr std::string_view kToLine = "-- To (not included): (";
constexpr std::string_view kLastLine = "-- To: the last row";

std::string joined(const KeyValue& value) {
  std::string out;
  for (const std::string& literal : value) {
    if (!out.empty()) out += ", ";
    out += literal;
  }
  return out;
}

// The next line of `text` from `at` (without its line feed), moving `at`
// past it; nothing at the end.
std::optional<std::string_view> nextLine(std::string_view text, size_t& at) {
  // A last line with no line feed after it is not returned, so a heading must end with the feed of
  // its blank line.
  const size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

// "`a`, `b``c`" into its names; nothing when it is not that form.
std::optional<std::vector<std::string>> parseNames(std::string_view s) {
  std::vector<std::string> names;
  size_t at = 0;
  while (true) {
    auto name = readQuotedIdent(s, at);
    // An empty name fails, as does text that readQuotedIdent cannot read; "`a`, `b`" gives a and
    // b.
    if (!name || name->empty()) return std::nullopt;
    names.push_back(std::move(*name));
    if (at == s.size()) return names;
    // Only ", " may separate names; any other text after a name fails the whole line.
    if (s.substr(at, 2) != ", ") return std::nullopt;
    at += 2;
  }
}

// "(lit, lit)" after the line's head, into its literals.
std::optional<KeyValue> parseBound(std::string_view inner) {
  if (!inner.ends_with(")")) return std::nullopt;
  inner.remove_suffix(1);
  KeyValue value;
  size_t at = 0;
  while (true) {
    // Splitting on ", " is unambiguous because none of the forms isAnyKeyLiteral accepts contains
    // ", ".
    const size_t comma = inner.find(", ", at);
    const std::string_view literal =
        inner.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (!isAnyKeyLiteral(literal)) return std::nullopt;
    value.emplace_back(literal);
    if (comma == std::string_view::npos) return value;
    at = comma + 2;
  }
}

}  // namespace

std::string chunkFileName(std::string_view tableFile, const std::optional<KeyValue>& from) {
  std::string bound;
  if (from) {
    // Each literal is followed by a line feed, so the bound (5, 7) hashes "5\n7\n", while the
    // first chunk hashes the empty text.
    for (const std::string& literal : *from) bound += literal + "\n";
  }
  return std::string(tableFile) + std::string(kChunkMark) + sha256Hex(bound).substr(0, kNameDigits);
}

std::optional<std::string> chunkTableFile(std::string_view name) {
  if (name.size() < kChunkMark.size() + kNameDigits) return std::nullopt;
  const std::string_view digits = name.substr(name.size() - kNameDigits);
  const std::string_view front = name.substr(0, name.size() - kNameDigits);
  if (!front.ends_with(kChunkMark)) return std::nullopt;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const std::string_view table = front.substr(0, front.size() - kChunkMark.size());
  // Size 4 rejects a bare ".sql", and a leading "_" rejects the tree's own files, so a name built
  // on "_position.sql" maps to nothing.
  if (!table.ends_with(".sql") || table.size() == 4 || table.starts_with("_")) {
    return std::nullopt;
  }
  return std::string(table);
}

std::string chunkHeading(std::string_view table, std::string_view database,
                         const std::vector<std::string>& keyColumns, const ChunkRange& range) {
  std::string names;
  for (const std::string& c : keyColumns) {
    if (!names.empty()) names += ", ";
    names += quoteIdent(c);
  }
  std::string out = fmt::format("{}{}\n{}{}\n{}{}\n", kTableLine, commentName(table), kDatabaseLine,
                                commentName(database), kKeyLine, names);
  // A missing bound writes its fixed line instead, so the first and the last chunks read back with
  // from or toBefore left empty.
  out += range.from ? fmt::format("{}{})\n", kFromLine, joined(*range.from))
                    : std::string(kFirstLine) + "\n";
  out += range.toBefore ? fmt::format("{}{})\n", kToLine, joined(*range.toBefore))
                        : std::string(kLastLine) + "\n";
  return out + "\n";
}

std::optional<ChunkHeading> parseChunkHeading(std::string_view text) {
  size_t at = 0;
  auto table = nextLine(text, at);
  auto database = nextLine(text, at);
  auto key = nextLine(text, at);
  auto from = nextLine(text, at);
  auto to = nextLine(text, at);
  auto blank = nextLine(text, at);
  // nextLine leaves at in place once it finds no line, so a blank line that is present proves that
  // all five lines before it exist and may be dereferenced.
  if (!blank || !blank->empty() || !table->starts_with(kTableLine) ||
      !database->starts_with(kDatabaseLine) || !key->starts_with(kKeyLine)) {
    return std::nullopt;
  }
  ChunkHeading heading;
  auto names = parseNames(key->substr(kKeyLine.size()));
  if (!names) return std::nullopt;
  heading.keyColumns = std::move(*names);
  if (from->starts_with(kFromLine)) {
    heading.range.from = parseBound(from->substr(kFromLine.size()));
    if (!heading.range.from) return std::nullopt;
  } else if (*from != kFirstLine) {
    return std::nullopt;
  }
  if (to->starts_with(kToLine)) {
    heading.range.toBefore = parseBound(to->substr(kToLine.size()));
    if (!heading.range.toBefore) return std::nullopt;
  } else if (*to != kLastLine) {
    return std::nullopt;
  }
  // A bound needs one literal per key column, because rangeCondition indexes a bound by column
  // position.
  for (const auto* bound : {&heading.range.from, &heading.range.toBefore}) {
    if (*bound && (*bound)->size() != heading.keyColumns.size()) return std::nullopt;
  }
  return heading;
}

std::optional<ChunkHeading> readChunkHeading(const std::string& path) {
  // The most of a chunk file that its heading can take.
  constexpr size_t kHeadingBytes = 64 * 1024;
  // An unopenable or short file just yields fewer bytes (none when it is unreadable), and a
  // heading cut off at 64 KiB lacks its blank line; both parse to nothing.
  std::ifstream in(path, std::ios::binary);
  std::string head(kHeadingBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return parseChunkHeading(head);
}

}  // namespace corvane::tree
