/*
 * Builds the SQL that recreates a stored object under the client character set, connection
 * collation and database collation it was created with. contextStatements produces paired
 * statements around the CREATE: the first set the object's context, the second bring back utf8mb4
 * and the database's current collation. currentDatabaseCollation reads that current collation from
 * the catalogue.
 */
#include "exporter/object_context.h"

#include <fmt/format.h>

#include "dbutil/text.h"

namespace corvane::exporter {
namespace {

constexpr std::string_view kFileCharset = "utf8mb4";
constexpr std::string_view kFileCollation = "utf8mb4_general_ci";

// Character set and collation names are plain words; anything else is not
// written into a statement.
Status checkWord(std::string_view what, std::string_view name) {
  // An empty name fails, and so does any byte other than an ASCII letter, digit or underscore,
  // because these names go into statements unquoted.
  bool plain = !name.empty();
  for (char c : name) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_');
  }
  if (plain) return Ok();
  return Fail(fmt::format("unexpected {} {}", what, quoteText(name)));
}

// The first condition lets the catalogue open only that database; the second
// compares the name byte for byte.
constexpr std::string_view kDatabaseCollation =
    "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
    "WHERE SCHEMA_NAME = ? AND SCHEMA_NAME = ? COLLATE utf8mb4_nopad_bin";

}  // namespace

Result<std::string> currentDatabaseCollation(dbutil::Database& db, const std::string& database) {
  auto rows = db.QueryColumn(kDatabaseCollation, {database, database});
  if (!rows) return Wrapped("the database's collation: ", rows.error());
  // No row means the name matched no database byte for byte.
  if (rows->empty()) return Fail("the database's collation: the database is not listed");
  return std::move(rows->front());
}

bool needsRawText(const ObjectContext& context) { return context.client != kFileCharset; }

std::string rawTextQuery(std::string_view show) {
  return fmt::format("SET STATEMENT character_set_results = binary FOR {}", show);
}

Result<ContextStatements> contextStatements(const ObjectContext& context,
                                            std::string_view currentCollation) {
  ContextStatements out;
  const bool names = context.client != kFileCharset || context.connection != kFileCollation;
  const bool database =
      !context.databaseCollation.empty() && context.databaseCollation != currentCollation;
  // Both names are checked before anything is written, so a failure returns no statements at all.
  if (database) {
    CORVANE_TRY(checkWord("database collation", context.databaseCollation));
    CORVANE_TRY(checkWord("database collation", currentCollation));
    out.before = fmt::format("ALTER DATABASE COLLATE {}", context.databaseCollation);
  }
  if (names) {
    CORVANE_TRY(checkWord("client character set", context.client));
    CORVANE_TRY(checkWord("connection collation", context.connection));
    if (!out.before.empty()) out.before += ";\n";
    out.before += fmt::format("SET character_set_client = {}, collation_connection = {}",
                              context.client, context.connection);
    out.after = "SET NAMES utf8mb4";
  }
  // The restore runs in reverse order of the setup. For example, client latin1 with database
  // collation utf8mb4_unicode_ci, where the current one is utf8mb4_general_ci, gives before "ALTER
  // DATABASE COLLATE utf8mb4_unicode_ci;\nSET character_set_client = latin1, ..." and after "SET
  // NAMES utf8mb4;\nALTER DATABASE COLLATE utf8mb4_general_ci".
  if (database) {
    if (!out.after.empty()) out.after += ";\n";
    out.after += fmt::format("ALTER DATABASE COLLATE {}", currentCollation);
  }
  return out;
}

}  // namespace corvane::exporter
