// The triggers file `_triggers.sql`: every trigger dropped and re-created
// under the SQL mode it was defined with (see exporter/delimited_file.h for
// the layout).
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "exporter/delimited_file.h"
#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

// A trigger lives in the database of its table: the first condition lets the
// catalogue open only that database, the second compares the name byte for
// byte, where the catalogue's own comparison ignores letter case.
constexpr std::string_view kListTriggers =
    "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS "
    "WHERE EVENT_OBJECT_SCHEMA = ? AND TRIGGER_SCHEMA = ? COLLATE utf8mb4_nopad_bin "
    "ORDER BY TRIGGER_NAME";

Result<std::vector<std::string>> listTriggers(dbutil::Database& db, const std::string& database) {
  auto rows = db.Query(kListTriggers, {database, database});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  while (rows->Next()) {
    std::string name;
    CORVANE_TRY(rows->Scan(name));
    names.push_back(std::move(name));
  }
  CORVANE_TRY(rows->Err());
  return names;
}

// The seven columns of SHOW CREATE TRIGGER: name, sql_mode, the CREATE
// statement, three character set and collation columns, and the time of
// creation.
Result<DelimitedBlock> readTrigger(dbutil::Database& db, const std::string& database,
                                   const std::string& trigger) {
  std::optional<std::string> name, statement, charset, collation, dbCollation, created;
  std::string mode;
  auto st = db.QueryRow("SHOW CREATE TRIGGER " + qualifiedName(database, trigger), name, mode,
                        statement, charset, collation, dbCollation, created);
  if (st && !statement) st = Fail("no definition (NULL)");
  if (!st) return Wrapped("SHOW CREATE TRIGGER " + quoteText(trigger) + ": ", st.error());
  return DelimitedBlock{
      .label = fmt::format("Trigger: `{}`", trigger),
      .dropStatement = "DROP TRIGGER IF EXISTS " + quoteIdent(trigger),
      .sqlMode = std::move(mode),
      .definition = stripDefiner(*statement),
  };
}

}  // namespace

Status Exporter::exportTriggers(const std::string& database, const std::string& dir) {
  auto triggers = listTriggers(db_, database);
  if (!triggers) return std::unexpected(triggers.error());
  if (triggers->empty()) return Ok();
  for (const std::string& name : *triggers) CORVANE_TRY(checkDelimitedName("trigger", name));

  return writeDelimitedFile(dir + "/_triggers.sql", "Triggers", database, triggers->size(),
                            [&](size_t i) {
                              const std::string& name = (*triggers)[i];
                              verboseLog("  Trigger: {}", name);
                              return readTrigger(db_, database, name);
                            });
}

}  // namespace corvane::exporter
