// The routines file `_routines.sql`: functions, packages and procedures, each
// dropped and re-created under the SQL mode and in the context it was
// defined with (see exporter/delimited_file.h for the layout).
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

// The catalogue compares schema names without regard to letter case; the
// collation makes the comparison byte for byte.
constexpr std::string_view kListRoutines =
    "SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES "
    "WHERE ROUTINE_SCHEMA = ? COLLATE utf8mb4_nopad_bin "
    "ORDER BY ROUTINE_TYPE, ROUTINE_NAME";

struct Routine {
  std::string name;
  std::string rtype;  // ROUTINE_TYPE as listed
};

Result<std::vector<Routine>> listRoutines(dbutil::Database& db, const std::string& database) {
  auto rows = db.Query(kListRoutines, {database});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Routine> routines;
  while (rows->Next()) {
    Routine r;
    CORVANE_TRY(rows->Scan(r.name, r.rtype));
    routines.push_back(std::move(r));
  }
  CORVANE_TRY(rows->Err());
  return routines;
}

// The SHOW CREATE statement that reads a routine of this type. Packages (made
// under sql_mode ORACLE) are read in any session mode; every type the
// catalogue may add besides these is tried as a function.
std::string_view showCreateFor(std::string_view rtype) {
  if (rtype == "PROCEDURE") return "SHOW CREATE PROCEDURE";
  if (rtype == "PACKAGE") return "SHOW CREATE PACKAGE";
  if (rtype == "PACKAGE BODY") return "SHOW CREATE PACKAGE BODY";
  return "SHOW CREATE FUNCTION";
}

// The six columns of SHOW CREATE: name, sql_mode, the CREATE statement (NULL
// for an account that may not see the body), the client character set, the
// connection collation and the database collation it was created with. A
// routine created in another client character set than utf8mb4 is read again
// in that one (see needsRawText).
Result<DelimitedBlock> readRoutine(dbutil::Database& db, const std::string& database,
                                   const Routine& r, const std::string& currentCollation) {
  const std::string show =
      fmt::format("{} {}", showCreateFor(r.rtype), qualifiedName(database, r.name));
  std::optional<std::string> name, statement;
  std::string mode;
  ObjectContext context;
  auto st = db.QueryRow(show, name, mode, statement, context.client, context.connection,
                        context.databaseCollation);
  if (st && needsRawText(context)) {
    st = db.QueryRow(rawTextQuery(show), name, mode, statement, context.client, context.connection,
                     context.databaseCollation);
  }
  if (st && !statement) st = Fail("no definition (NULL)");
  Result<ContextStatements> statements =
      st ? contextStatements(context, currentCollation) : Result<ContextStatements>{};
  if (st && !statements) st = std::unexpected(statements.error());
  if (!st) {
    return Wrapped(fmt::format("SHOW CREATE {} {}: ", r.rtype, quoteText(r.name)), st.error());
  }
  return DelimitedBlock{
      .label = fmt::format("{}: {}", r.rtype, tree::commentName(r.name)),
      .dropStatement = fmt::format("DROP {} IF EXISTS {}", r.rtype, quoteIdent(r.name)),
      .sqlMode = std::move(mode),
      .definition = stripDefiner(*statement),
      .contextBefore = std::move(statements->before),
      .contextAfter = std::move(statements->after),
  };
}

}  // namespace

Status Exporter::exportRoutines(const std::string& database, const std::string& dir) {
  auto routines = listRoutines(db_, database);
  if (!routines) return std::unexpected(routines.error());
  if (routines->empty()) return Ok();
  auto collation = currentDatabaseCollation(db_, database);
  if (!collation) return std::unexpected(collation.error());
  std::vector<std::string> names;
  for (const Routine& r : *routines) names.push_back(r.name);

  return writeDelimitedFile(dir + "/_routines.sql", "Routines", database, names, [&](size_t i) {
    const Routine& r = (*routines)[i];
    verboseLog("  Routine ({}): {}", printableName(r.rtype), printableName(r.name));
    return readRoutine(db_, database, r, *collation);
  });
}

}  // namespace corvane::exporter
