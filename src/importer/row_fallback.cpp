// The row-by-row fallback: a multi-row INSERT that the server refused is sent
// again one row at a time, so that the rows that fit go in and the first row
// that does not is named.
#include <fmt/format.h>

#include "dbutil/text.h"
#include "importer/importer.h"
#include "importer/statements.h"

namespace corvane::importer {
namespace {

constexpr std::string_view kRowSeparator = "),\n  (";
constexpr std::string_view kValues = "VALUES";

// The position of the first "VALUES", letters in any case, or npos.
size_t findValuesKeyword(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (startsWithWord(s.substr(i), kValues)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> splitInsertRows(std::string_view text) {
  std::vector<std::string_view> rows;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(kRowSeparator, start);
    std::string_view row = trimSpace(text.substr(start, at - start));
    if (row.starts_with('(')) row.remove_prefix(1);
    if (row.ends_with(')')) row.remove_suffix(1);
    rows.push_back(row);
    if (at == std::string_view::npos) return rows;
    start = at + kRowSeparator.size();
  }
}

Status Importer::execInsertRowByRow(std::string_view statement, int number) {
  return execInsertRowByRow(mainWorker(), statement, number);
}

Status Importer::execInsertRowByRow(Worker& w, std::string_view statement, int number) {
  size_t at = findValuesKeyword(statement);
  if (at == std::string_view::npos) return runStatement(w, statement, number);
  const size_t end = at + kValues.size();
  std::string_view head = trimSpace(statement.substr(0, end));
  std::vector<std::string_view> rows = splitInsertRows(statement.substr(end));

  std::string sql;
  for (size_t k = 0; k < rows.size(); ++k) {
    sql.assign(head);
    sql += "\n  (";
    sql += rows[k];
    sql += ')';
    if (auto st = runStatement(w, sql, number); !st) {
      return Wrapped("", st.error(),
                     fmt::format("\n--- Failed at row {} of {} ---\n{}", k + 1, rows.size(),
                                 printableText(firstChars(rows[k], 500))));
    }
  }
  return Ok();
}

}  // namespace corvane::importer
