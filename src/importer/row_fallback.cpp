// The row-by-row fallback: a multi-row INSERT that the server refused is sent
// again one row at a time, so that the rows that fit go in and the first row
// that does not is named.
#include <cctype>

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

// Whether `message` names OS error `code` as the server reports one:
// "Got error 28 ..." (1030), "(errno: 28 ...)" (1026 and kin).
bool namesOsError(std::string_view message, std::string_view code) {
  for (std::string_view lead : {"error ", "errno: ", "errno "}) {
    for (size_t at = message.find(lead); at != std::string_view::npos;
         at = message.find(lead, at + 1)) {
      std::string_view rest = message.substr(at + lead.size());
      if (rest.starts_with(code) &&
          (rest.size() == code.size() ||
           !std::isdigit(static_cast<unsigned char>(rest[code.size()])))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool isRowDataError(const Error& error) {
  switch (error.serverNumber()) {
    case 1048:  // a column cannot be NULL
    case 1062:  // duplicate entry
    case 1022:  // duplicate key
    case 1169:  // duplicate unique value
    case 1586:  // duplicate entry for a named key
    case 1557:  // duplicate foreign key entry
    case 1064:  // a syntax error: the text of a damaged row
    case 1136:  // a row's value count differs from the columns'
    case 1264:  // out-of-range value
    case 1265:  // data truncated
    case 1292:  // incorrect or truncated value
    case 1300:  // invalid character string
    case 1364:  // a column without a default is missing
    case 1365:  // division by zero
    case 1366:  // incorrect value for a column
    case 1367:  // illegal value for a type
    case 1406:  // data too long for a column
    case 1411:  // incorrect value for a function
    case 1416:  // no geometry object from the data
    case 1451:  // a referenced row
    case 1452:  // no referenced row
    case 1216:  // no referenced row (older form)
    case 1217:  // a referenced row (older form)
    case 1526:  // no partition for the value
    case 1644:  // a trigger's SIGNAL
    case 1690:  // a value out of range
    case 1748:  // a row outside the given partitions
    case 1906:  // a value for a generated column
    case 4025:  // a CHECK constraint
      return true;
    default:
      return false;
  }
}

bool isOutOfSpace(const Error& error) {
  const ServerError* server = error.server();
  if (server == nullptr) return false;
  switch (server->number) {
    case 1114:  // the table is full
    case 1021:  // disk full
      return true;
    case 1004:  // can't create a file
    case 1005:  // can't create a table
    case 1006:  // can't create a database
    case 1025:  // error on rename
    case 1026:  // error writing a file
    case 1030:  // error from the storage engine
    case 1180:  // error during COMMIT
    case 1296:  // error from another part of the server
    case 1878:  // temporary file write failure
      // ENOSPC and EDQUOT.
      return namesOsError(server->message, "28") || namesOsError(server->message, "122");
    default:
      return false;
  }
}

std::string statementTable(std::string_view statement, std::string_view path) {
  std::string_view rest = trimSpace(statement);
  for (std::string_view word : {"INSERT", "REPLACE", "IGNORE", "INTO"}) {
    if (startsWithWord(rest, word)) rest = trimSpace(rest.substr(word.size()));
  }
  if (rest.starts_with('`')) {
    std::string name;
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] != '`') {
        name += rest[i];
      } else if (i + 1 < rest.size() && rest[i + 1] == '`') {
        name += '`';
        ++i;
      } else {
        return name;
      }
    }
  }
  // The file's name without ".sql".
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(".sql")) name.remove_suffix(4);
  return std::string(name);
}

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

Status Importer::execInsertRowByRow(Worker& w, std::string_view statement, int number, bool keep) {
  size_t at = findValuesKeyword(statement);
  if (at == std::string_view::npos) return runStatement(w, statement, number, keep);
  const size_t end = at + kValues.size();
  std::string_view head = trimSpace(statement.substr(0, end));
  std::vector<std::string_view> rows = splitInsertRows(statement.substr(end));

  std::string sql;
  for (size_t k = 0; k < rows.size(); ++k) {
    sql.assign(head);
    sql += "\n  (";
    sql += rows[k];
    sql += ')';
    if (auto st = runStatement(w, sql, number, keep); !st) {
      return Wrapped("", st.error(),
                     fmt::format("\n--- Failed at row {} of {} ---\n{}", k + 1, rows.size(),
                                 printableText(firstChars(rows[k], 500))));
    }
  }
  return Ok();
}

}  // namespace corvane::importer
