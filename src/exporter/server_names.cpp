// Names as the server has them: under lower_case_table_names=1 the server
// stores database and table names in lower case and lowers every name it is
// given; under 2 it keeps the case a database was created with and compares
// names in lower case.
#include <algorithm>
#include <cstdlib>

#include "dbutil/text.h"
#include "exporter/exporter.h"

namespace corvane::exporter {

Result<int> Exporter::lowerCaseTableNames() {
  if (lowerCaseTableNames_ < 0) {
    std::string value;
    if (auto st = db_.QueryRow("SELECT @@lower_case_table_names", value); !st) {
      return Wrapped("reading lower_case_table_names: ", st.error());
    }
    lowerCaseTableNames_ = std::atoi(value.c_str());
  }
  return lowerCaseTableNames_;
}

Result<std::string> Exporter::serverDatabaseName(const std::string& name, int lowerCase) {
  // The name the server lists whose lower case is that of `name`; the
  // account may not see it.
  auto listed = db_.QueryColumn(
      "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA "
      "WHERE LOWER(SCHEMA_NAME) = LOWER(?) COLLATE utf8mb4_bin",
      {name});
  if (!listed) return Wrapped("looking up database " + quoteText(name) + ": ", listed.error());
  if (std::find(listed->begin(), listed->end(), name) != listed->end()) return name;
  if (!listed->empty()) return listed->front();
  if (lowerCase != 1) return name;
  auto lowered = db_.QueryColumn("SELECT LOWER(?)", {name});
  if (!lowered) return Wrapped("looking up database " + quoteText(name) + ": ", lowered.error());
  return lowered->empty() ? name : lowered->front();
}

Result<std::vector<std::string>> Exporter::serverDatabaseNames(
    const std::vector<std::string>& given) {
  auto lowerCase = lowerCaseTableNames();
  if (!lowerCase) return std::unexpected(lowerCase.error());
  if (*lowerCase == 0) return given;
  std::vector<std::string> names;
  for (const std::string& name : given) {
    auto resolved = serverDatabaseName(name, *lowerCase);
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved != name) {
      verboseLog("Database {} is {} on the server", printableName(name), printableName(*resolved));
    }
    // Two names given for one database: it is exported once.
    if (std::find(names.begin(), names.end(), *resolved) == names.end()) {
      names.push_back(std::move(*resolved));
    }
  }
  return names;
}

Status Exporter::lowerExcludePatterns() {
  if (exclude_.empty()) return Ok();
  auto lowerCase = lowerCaseTableNames();
  if (!lowerCase) return std::unexpected(lowerCase.error());
  // The server's database and table names are in lower case.
  if (*lowerCase != 1) return Ok();
  for (TablePattern& pattern : exclude_) {
    auto lowered = db_.QueryColumn("SELECT LOWER(?)", {pattern.text()});
    if (!lowered) return Wrapped("--exclude " + quoteText(pattern.text()) + ": ", lowered.error());
    if (lowered->empty() || lowered->front() == pattern.text()) continue;
    auto parsed = TablePattern::Parse(lowered->front());
    if (!parsed) return Wrapped("--exclude " + quoteText(pattern.text()) + ": ", parsed.error());
    pattern = std::move(*parsed);
  }
  return Ok();
}

}  // namespace corvane::exporter
