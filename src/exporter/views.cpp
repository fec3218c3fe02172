// The views file `_views.sql`: one CREATE OR REPLACE statement per view, each
// view after the views it selects from and in the context it was created in;
// views the server cannot use are left out with a warning.
#include <string>
#include <vector>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/delimited_file.h"
#include "exporter/exporter.h"
#include "exporter/object_context.h"
#include "exporter/view_order.h"
#include "tree/names.h"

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

// The server's error for a view that names a table, column or function that
// is gone, or that its definer or invoker may not use.
constexpr unsigned kInvalidView = 1356;

// Client errors (lost connection and the like) are numbered from 2000.
constexpr unsigned kFirstClientError = 2000;

}  // namespace

// A view the server cannot use (see kInvalidView) would stop a restore at its
// CREATE statement, before the views and triggers behind it: it is left out
// with a warning. Other refusals of the server leave the view in (a definer
// that is gone does not matter to a restore, which leaves the definer out);
// a lost connection stops the export.
Result<bool> Exporter::checkUsable(const std::string& database, const std::string& view) {
  auto st = db_.Exec("SHOW COLUMNS FROM " + qualifiedName(database, view));
  if (st) return true;
  const unsigned number = st.error().serverNumber();
  if (number == kInvalidView) {
    tracker().Warn("warning: database {}: view {} is left out of _views.sql: {}",
                   quoteText(database), quoteText(view), st.error().message());
    return false;
  }
  if (number == 0 || number >= kFirstClientError) {
    return Wrapped("SHOW COLUMNS FROM " + quoteText(view) + ": ", st.error());
  }
  return true;
}

Status Exporter::exportViews(const std::string& database, const std::string& dir) {
  auto listed = db_.QueryColumn(kListViews, {database, database});
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return Ok();

  // Every definition is read before the order can be known. `statements`
  // hold the definitions as utf8mb4 text for the order; `texts` as the file
  // holds them, in the view's own client character set.
  std::vector<std::string> names, statements, texts;
  std::vector<ContextStatements> contexts;
  for (const std::string& name : *listed) {
    CORVANE_TRY(checkInterrupted());
    verboseLog("  View: {}", printableName(name));
    auto usable = checkUsable(database, name);
    if (!usable) return std::unexpected(usable.error());
    if (!*usable) continue;
    const std::string show = "SHOW CREATE VIEW " + qualifiedName(database, name);
    std::string view, statement;
    ObjectContext context;
    auto st = db_.QueryRow(show, view, statement, context.client, context.connection);
    std::string text = statement;
    if (st && needsRawText(context)) {
      st = db_.QueryRow(rawTextQuery(show), view, text, context.client, context.connection);
    }
    Result<ContextStatements> set =
        st ? contextStatements(context, "") : Result<ContextStatements>{};
    if (st && !set) st = std::unexpected(set.error());
    if (!st) return Wrapped("SHOW CREATE VIEW " + quoteText(name) + ": ", st.error());
    // Refused before the file is made: the earlier file stays.
    if (auto ends = checkStatementEnds(replacingStatement(text), /*table=*/false); !ends) {
      return Wrapped("view " + quoteText(name) + ": ", ends.error());
    }
    names.push_back(name);
    statements.push_back(std::move(statement));
    texts.push_back(std::move(text));
    contexts.push_back(std::move(*set));
  }

  auto file = tree::HashedFile::Create(dir + "/_views.sql");
  if (!file) return std::unexpected(file.error());
  (*file)->Print("-- Views for database {}\n\nSET NAMES utf8mb4;\n\n", tree::commentName(database));
  // Each view is a block of its own that sets its context and the file's
  // back, so that any block runs alone behind the header.
  for (size_t i : orderViews(database, names, statements)) {
    (*file)->Print("-- View: {}\n", tree::commentName(names[i]));
    if (!contexts[i].before.empty()) (*file)->Print("{};\n", contexts[i].before);
    (*file)->Print("{};\n", replacingStatement(texts[i]));
    if (!contexts[i].after.empty()) (*file)->Print("{};\n", contexts[i].after);
    (*file)->Write("\n");
  }
  return (*file)->Commit();
}

}  // namespace corvane::exporter
