// The views file `_views.sql`: one CREATE OR REPLACE statement per view, each
// view after the views it selects from.
#include <string>
#include <vector>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "exporter/view_order.h"

namespace corvane::exporter {
namespace {

// The first condition lets the catalogue open only that database; the second
// compares the name byte for byte, where the catalogue's own comparison
// ignores letter case.
constexpr std::string_view kListViews =
    "SELECT TABLE_NAME FROM information_schema.VIEWS "
    "WHERE TABLE_SCHEMA = ? AND TABLE_SCHEMA = ? COLLATE utf8mb4_nopad_bin "
    "ORDER BY TABLE_NAME";

constexpr std::string_view kCreate = "CREATE";

// The view's statement as written to the file: OR REPLACE behind the leading
// CREATE (the server's text reads "CREATE ALGORITHM=... DEFINER=... SQL
// SECURITY ... VIEW ..."), and without the definer clause.
std::string replacingStatement(std::string_view statement) {
  std::string text(statement);
  if (text.starts_with(kCreate)) text.insert(kCreate.size(), " OR REPLACE");
  return stripDefiner(text);
}

}  // namespace

Status Exporter::exportViews(const std::string& database, const std::string& dir) {
  auto names = db_.QueryColumn(kListViews, {database, database});
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return Ok();
  for (const std::string& name : *names) {
    if (name.find_first_of("\n\r") != std::string::npos) {
      return Fail("view " + quoteText(name) + ": the name contains a line feed or carriage return");
    }
  }

  // Every definition is read before the order can be known.
  std::vector<std::string> statements;
  statements.reserve(names->size());
  for (const std::string& name : *names) {
    CORVANE_TRY(checkInterrupted());
    verboseLog("  View: {}", printableName(name));
    std::string view, statement, charset, collation;
    if (auto st = db_.QueryRow("SHOW CREATE VIEW " + qualifiedName(database, name), view, statement,
                               charset, collation);
        !st) {
      return Wrapped("SHOW CREATE VIEW " + quoteText(name) + ": ", st.error());
    }
    // Refused before the file is made: the earlier file stays.
    if (auto st = checkStatementEnds(replacingStatement(statement), /*table=*/false); !st) {
      return Wrapped("view " + quoteText(name) + ": ", st.error());
    }
    statements.push_back(std::move(statement));
  }

  auto file = tree::HashedFile::Create(dir + "/_views.sql");
  if (!file) return std::unexpected(file.error());
  (*file)->Print("-- Views for database {}\n\nSET NAMES utf8mb4;\n\n", tree::commentName(database));
  for (size_t i : orderViews(database, *names, statements)) {
    (*file)->Print("-- View: `{}`\n{};\n\n", (*names)[i], replacingStatement(statements[i]));
  }
  return (*file)->Commit();
}

}  // namespace corvane::exporter
