#include "tree/names.h"

#include <string>
#include <string_view>

#include "dbutil/text.h"

namespace corvane::tree {
namespace {

constexpr std::string_view kSqlSuffix = ".sql";

bool hasNoPathBreakers(std::string_view name) {
  return !name.empty() && name.find_first_of("/\n\r") == std::string_view::npos;
}

}  // namespace

bool isUsableDatabaseName(std::string_view name) {
  return hasNoPathBreakers(name) && name != "." && name != "..";
}

bool isUsableTableName(std::string_view name) { return hasNoPathBreakers(name); }

std::string unusableDatabaseNameMessage(std::string_view name) {
  return "database name " + quoteText(name) +
         " cannot be used as a directory name (empty, \".\", \"..\", or holds a slash or line "
         "break)";
}

std::string tableFileName(std::string_view table) {
  std::string out;
  if (table.starts_with('_')) {
    out = "@5F";
    table.remove_prefix(1);
  } else if (table.starts_with('@')) {
    out = "@40";
    table.remove_prefix(1);
  }
  out += table;
  out += kSqlSuffix;
  return out;
}

std::string tableNameFromFile(std::string_view fileName) {
  if (fileName.ends_with(kSqlSuffix)) fileName.remove_suffix(kSqlSuffix.size());
  if (fileName.starts_with("@5F")) return "_" + std::string(fileName.substr(3));
  if (fileName.starts_with("@40")) return "@" + std::string(fileName.substr(3));
  return std::string(fileName);
}

}  // namespace corvane::tree
