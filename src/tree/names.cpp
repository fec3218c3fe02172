#include "tree/names.h"

#include <string>
#include <string_view>

#include "dbutil/text.h"

namespace corvane::tree {
namespace {

constexpr std::string_view kSqlSuffix = ".sql";
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool hasNoPathBreakers(std::string_view name) {
  return !name.empty() && name.find_first_of("/\n\r") == std::string_view::npos;
}

// Whether `name` is written escaped: it cannot be a path component as it is,
// or it ends in a space (which the server refuses, but a directory made by
// hand in its data directory may still show), the mark of an escaped name.
bool needsEscape(std::string_view name, bool database) {
  bool usable = hasNoPathBreakers(name) && (!database || (name != "." && name != ".."));
  return !name.empty() && (!usable || name.ends_with(' '));
}

void appendEscape(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  out += '@';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// The escaped form of `name` (see names.h), its space at the end included.
std::string escapedName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool first = i == 0 && (c == '_' || c == '.');
    bool last = i + 1 == name.size() && c == ' ';
    if (first || last || c == '@' || c == '/' || c == '\n' || c == '\r') {
      appendEscape(out, c);
    } else {
      out += c;
    }
  }
  out += ' ';
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name back from an escaped form without its space at the end; an "@"
// that is not followed by two capital hex digits stays as it is.
std::string unescapedName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

bool isUsableDatabaseName(std::string_view name) {
  return hasNoPathBreakers(name) && name != "." && name != "..";
}

bool isUsableTableName(std::string_view name) { return hasNoPathBreakers(name); }

std::string unusableDatabaseNameMessage(std::string_view name) {
  return "database name " + quoteText(name) + " cannot be used as a directory name (empty)";
}

std::string databaseDirName(std::string_view database) {
  if (!needsEscape(database, true)) return std::string(database);
  return escapedName(database);
}

std::string databaseNameFromDir(std::string_view dirName) {
  if (!dirName.ends_with(' ')) return std::string(dirName);
  dirName.remove_suffix(1);
  return unescapedName(dirName);
}

std::string tableFileName(std::string_view table) {
  std::string out;
  if (needsEscape(table, false)) {
    out = escapedName(table);
  } else {
    if (table.starts_with('_')) {
      out = "@5F";
      table.remove_prefix(1);
    } else if (table.starts_with('@')) {
      out = "@40";
      table.remove_prefix(1);
    }
    out += table;
  }
  out += kSqlSuffix;
  return out;
}

std::string tableNameFromFile(std::string_view fileName) {
  if (fileName.ends_with(kSqlSuffix)) fileName.remove_suffix(kSqlSuffix.size());
  if (fileName.ends_with(' ')) return unescapedName(fileName.substr(0, fileName.size() - 1));
  if (fileName.starts_with("@5F")) return "_" + std::string(fileName.substr(3));
  if (fileName.starts_with("@40")) return "@" + std::string(fileName.substr(3));
  return std::string(fileName);
}

std::string commentName(std::string_view name) {
  if (name.find_first_of("\n\r") == std::string_view::npos) return "`" + std::string(name) + "`";
  std::string out = "`";
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "`";
}

}  // namespace corvane::tree
