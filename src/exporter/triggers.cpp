// The triggers file `_triggers.sql`: every trigger dropped and re-created
// under the SQL mode and in the context it was defined with (see exporter/delimited_file.h for
// the layout).
#include <algorithm>
#include <charconv>
#include <map>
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

// A trigger lives in the database of its table: the first condition lets the
// catalogue open only that database, the second compares the name byte for
// byte, where the catalogue's own comparison ignores letter case.
constexpr std::string_view kListTriggers =
    "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER "
    "FROM information_schema.TRIGGERS "
    "WHERE EVENT_OBJECT_SCHEMA = ? AND TRIGGER_SCHEMA = ? COLLATE utf8mb4_nopad_bin "
    "ORDER BY TRIGGER_NAME";

struct Trigger {
  std::string name;
  std::string group;  // table, timing and event: the triggers that fire together
  long long actionOrder = 0;
};

// Triggers of one table, timing and event fire in the order they were created
// in (the server keeps no FOLLOWS or PRECEDES clause in their text). Within
// each such group the triggers take the group's places in name order sorted
// by their firing order, so that re-creating them in file order fires them as
// before; triggers of different groups keep their name order.
void keepFiringOrder(std::vector<Trigger>& triggers) {
  std::map<std::string, std::vector<size_t>> places;
  for (size_t i = 0; i < triggers.size(); ++i) places[triggers[i].group].push_back(i);
  std::vector<Trigger> ordered(triggers.size());
  for (auto& [group, slots] : places) {
    std::vector<size_t> byOrder = slots;
    std::stable_sort(byOrder.begin(), byOrder.end(), [&](size_t a, size_t b) {
      return triggers[a].actionOrder < triggers[b].actionOrder;
    });
    for (size_t k = 0; k < slots.size(); ++k) ordered[slots[k]] = std::move(triggers[byOrder[k]]);
  }
  triggers = std::move(ordered);
}

Result<std::vector<Trigger>> listTriggers(dbutil::Database& db, const std::string& database) {
  auto rows = db.Query(kListTriggers, {database, database});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Trigger> triggers;
  while (rows->Next()) {
    Trigger t;
    std::string table, timing, event, order;
    CORVANE_TRY(rows->Scan(t.name, table, timing, event, order));
    t.group = table + '\0' + timing + '\0' + event;
    std::from_chars(order.data(), order.data() + order.size(), t.actionOrder);
    triggers.push_back(std::move(t));
  }
  CORVANE_TRY(rows->Err());
  keepFiringOrder(triggers);
  return triggers;
}

// The seven columns of SHOW CREATE TRIGGER: name, sql_mode, the CREATE
// statement, the client character set, the connection collation and the
// database collation it was created with, and the time of creation. A trigger
// created in another client character set than utf8mb4 is read again in that
// one (see needsRawText).
Result<DelimitedBlock> readTrigger(dbutil::Database& db, const std::string& database,
                                   const std::string& trigger,
                                   const std::string& currentCollation) {
  const std::string show = "SHOW CREATE TRIGGER " + qualifiedName(database, trigger);
  std::optional<std::string> name, statement, created;
  std::string mode;
  ObjectContext context;
  auto st = db.QueryRow(show, name, mode, statement, context.client, context.connection,
                        context.databaseCollation, created);
  if (st && needsRawText(context)) {
    st = db.QueryRow(rawTextQuery(show), name, mode, statement, context.client, context.connection,
                     context.databaseCollation, created);
  }
  if (st && !statement) st = Fail("no definition (NULL)");
  Result<ContextStatements> statements =
      st ? contextStatements(context, currentCollation) : Result<ContextStatements>{};
  if (st && !statements) st = std::unexpected(statements.error());
  if (!st) return Wrapped("SHOW CREATE TRIGGER " + quoteText(trigger) + ": ", st.error());
  return DelimitedBlock{
      .label = "Trigger: " + tree::commentName(trigger),
      .dropStatement = "DROP TRIGGER IF EXISTS " + quoteIdent(trigger),
      .sqlMode = std::move(mode),
      .definition = stripDefiner(*statement),
      .contextBefore = std::move(statements->before),
      .contextAfter = std::move(statements->after),
  };
}

}  // namespace

Status Exporter::exportTriggers(const std::string& database, const std::string& dir) {
  auto triggers = listTriggers(db_, database);
  if (!triggers) return std::unexpected(triggers.error());
  if (triggers->empty()) return Ok();
  auto collation = currentDatabaseCollation(db_, database);
  if (!collation) return std::unexpected(collation.error());
  std::vector<std::string> names;
  for (const Trigger& t : *triggers) names.push_back(t.name);

  return writeDelimitedFile(dir + "/_triggers.sql", "Triggers", database, names, [&](size_t i) {
    const std::string& name = names[i];
    verboseLog("  Trigger: {}", printableName(name));
    return readTrigger(db_, database, name, *collation);
  });
}

}  // namespace corvane::exporter
