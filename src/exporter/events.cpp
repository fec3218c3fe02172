// The events file `_events.sql`: each event dropped and re-created under the
// SQL mode, time zone and context it was defined with (see exporter/delimited_file.h
// for the layout).
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "exporter/delimited_file.h"
#include "exporter/exporter.h"
#include "exporter/object_context.h"
#include "tree/names.h"

namespace corvane::exporter {
namespace {

constexpr std::string_view kListEvents =
    "SELECT EVENT_NAME FROM information_schema.EVENTS "
    "WHERE EVENT_SCHEMA = ? COLLATE utf8mb4_nopad_bin ORDER BY EVENT_NAME";

// The seven columns of SHOW CREATE EVENT: name, sql_mode, time_zone, the
// CREATE statement, the client character set, the connection collation and
// the database collation it was created with. An event created in another
// client character set than utf8mb4 is read again in that one (see
// needsRawText).
Result<DelimitedBlock> readEvent(dbutil::Database& db, const std::string& database,
                                 const std::string& name, const std::string& currentCollation) {
  const std::string show = "SHOW CREATE EVENT " + qualifiedName(database, name);
  std::optional<std::string> shown, statement;
  std::string mode, zone;
  ObjectContext context;
  auto st = db.QueryRow(show, shown, mode, zone, statement, context.client, context.connection,
                        context.databaseCollation);
  if (st && needsRawText(context)) {
    st = db.QueryRow(rawTextQuery(show), shown, mode, zone, statement, context.client,
                     context.connection, context.databaseCollation);
  }
  if (st && !statement) st = Fail("no definition (NULL)");
  Result<ContextStatements> statements =
      st ? contextStatements(context, currentCollation) : Result<ContextStatements>{};
  if (st && !statements) st = std::unexpected(statements.error());
  if (!st) return Wrapped(fmt::format("SHOW CREATE EVENT {}: ", quoteText(name)), st.error());
  return DelimitedBlock{
      .label = "EVENT: " + tree::commentName(name),
      .dropStatement = "DROP EVENT IF EXISTS " + quoteIdent(name),
      .sqlMode = std::move(mode),
      .definition = stripDefiner(*statement),
      .timeZone = std::move(zone),
      .contextBefore = std::move(statements->before),
      .contextAfter = std::move(statements->after),
  };
}

}  // namespace

Status Exporter::exportEvents(const std::string& database, const std::string& dir) {
  auto events = db_.QueryColumn(kListEvents, {database});
  if (!events) return std::unexpected(events.error());
  if (events->empty()) return Ok();
  auto collation = currentDatabaseCollation(db_, database);
  if (!collation) return std::unexpected(collation.error());

  return writeDelimitedFile(
      dir + "/_events.sql", "Events", database, *events,
      [&](size_t i) {
        verboseLog("  Event: {}", printableName((*events)[i]));
        return readEvent(db_, database, (*events)[i], *collation);
      },
      /*timeZones=*/true);
}

}  // namespace corvane::exporter
