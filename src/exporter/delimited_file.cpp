#include "exporter/delimited_file.h"

#include <fmt/format.h>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/literal.h"
#include "tree/hashed_file.h"
#include "tree/names.h"

namespace corvane::exporter {
namespace {

constexpr std::string_view kTerminator = "$$";

// True when `terminator` behind `definition` first occurs where it was put.
bool endsOnlyAtEnd(std::string_view definition, std::string_view terminator) {
  std::string text(definition);
  text.append(terminator);
  return text.find(terminator) == definition.size();
}

}  // namespace

std::string delimiterFor(std::string_view definition) {
  for (std::string_view candidate : {kTerminator, std::string_view(";;"), std::string_view("//")}) {
    if (endsOnlyAtEnd(definition, candidate)) return std::string(candidate);
  }
  // Ends: each "//" of the definition is followed by one run of digits, which
  // rules out finitely many n.
  for (size_t n = 1;; ++n) {
    std::string candidate = "//" + std::to_string(n);
    if (endsOnlyAtEnd(definition, candidate)) return candidate;
  }
}

std::string delimitedFileHeader(std::string_view title, std::string_view database, bool timeZones) {
  return fmt::format(
      "-- {} for database {}\n\nSET NAMES utf8mb4;\n"
      "SET @corvane_saved_sql_mode = @@SESSION.sql_mode;\n{}\nDELIMITER $$\n\n",
      title, tree::commentName(database),
      timeZones ? "SET @corvane_saved_time_zone = @@SESSION.time_zone;\n" : "");
}

std::string formatDelimitedBlock(const DelimitedBlock& block) {
  std::string zone;
  if (!block.timeZone.empty()) zone = ", time_zone = '" + escapeSQLString(block.timeZone) + "'";
  std::string out = fmt::format("-- {}\nSET SESSION sql_mode = '{}'{};\n{}$$\n", block.label,
                                escapeSQLString(block.sqlMode), zone, block.dropStatement);
  const std::string delimiter = delimiterFor(block.definition);
  if (delimiter == kTerminator) {
    fmt::format_to(std::back_inserter(out), "{}$$\n\n", block.definition);
  } else {
    fmt::format_to(std::back_inserter(out), "DELIMITER {0}\n{1}{0}\nDELIMITER $$\n\n", delimiter,
                   block.definition);
  }
  return out;
}

std::string delimitedFileFooter(bool timeZones) {
  if (timeZones) {
    return "SET SESSION sql_mode = @corvane_saved_sql_mode, time_zone = "
           "@corvane_saved_time_zone$$\nDELIMITER ;\n";
  }
  return "SET SESSION sql_mode = @corvane_saved_sql_mode$$\nDELIMITER ;\n";
}

Status checkDelimitedName(std::string_view kind, std::string_view name) {
  if (name.find_first_of("\n\r") == std::string_view::npos &&
      name.find(kTerminator) == std::string_view::npos) {
    return Ok();
  }
  return Fail(fmt::format("{} {}: the name contains a line feed, a carriage return or \"$$\"", kind,
                          quoteText(name)));
}

Status writeDelimitedFile(const std::string& path, std::string_view title,
                          std::string_view database, size_t count,
                          const std::function<Result<DelimitedBlock>(size_t)>& readBlock,
                          bool timeZones) {
  auto file = tree::HashedFile::Create(path);
  if (!file) return std::unexpected(file.error());
  (*file)->Write(delimitedFileHeader(title, database, timeZones));
  for (size_t i = 0; i < count; ++i) {
    CORVANE_TRY(checkInterrupted());
    auto block = readBlock(i);
    if (!block) return std::unexpected(block.error());  // not committed: the old file stays
    (*file)->Write(formatDelimitedBlock(*block));
  }
  (*file)->Write(delimitedFileFooter(timeZones));
  return (*file)->Commit();
}

}  // namespace corvane::exporter
