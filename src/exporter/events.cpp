// The events file `_events.sql`: each event dropped and re-created under the
// SQL mode and time zone it was defined with (see exporter/delimited_file.h
// for the layout).
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "exporter/delimited_file.h"
#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

constexpr std::string_view kListEvents =
    "SELECT EVENT_NAME FROM information_schema.EVENTS "
    "WHERE EVENT_SCHEMA = ? COLLATE utf8mb4_nopad_bin ORDER BY EVENT_NAME";

// The seven columns of SHOW CREATE EVENT: name, sql_mode, time_zone, the
// CREATE statement, and three character set and collation columns.
Result<DelimitedBlock> readEvent(dbutil::Database& db, const std::string& database,
                                 const std::string& name) {
  std::optional<std::string> shown, statement, charset, collation, dbCollation;
  std::string mode, zone;
  auto st = db.QueryRow("SHOW CREATE EVENT " + qualifiedName(database, name), shown, mode, zone,
                        statement, charset, collation, dbCollation);
  if (st && !statement) st = Fail("no definition (NULL)");
  if (!st) return Wrapped(fmt::format("SHOW CREATE EVENT {}: ", quoteText(name)), st.error());
  return DelimitedBlock{
      .label = fmt::format("EVENT: `{}`", name),
      .dropStatement = "DROP EVENT IF EXISTS " + quoteIdent(name),
      .sqlMode = std::move(mode),
      .definition = stripDefiner(*statement),
      .timeZone = std::move(zone),
  };
}

}  // namespace

Status Exporter::exportEvents(const std::string& database, const std::string& dir) {
  auto events = db_.QueryColumn(kListEvents, {database});
  if (!events) return std::unexpected(events.error());
  if (events->empty()) return Ok();
  for (const std::string& name : *events) CORVANE_TRY(checkDelimitedName("event", name));

  return writeDelimitedFile(
      dir + "/_events.sql", "Events", database, events->size(),
      [&](size_t i) {
        verboseLog("  Event: {}", printableName((*events)[i]));
        return readEvent(db_, database, (*events)[i]);
      },
      /*timeZones=*/true);
}

}  // namespace corvane::exporter
