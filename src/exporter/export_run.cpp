// The export run: choosing the databases and exporting each one into its
// directory of the backup tree.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "dbutil/text.h"
#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

const std::set<std::string, std::less<>>& systemDatabases() {
  static const std::set<std::string, std::less<>> names = {
      "information_schema", "performance_schema", "mysql", "sys", "mariadb"};
  return names;
}

// Creates `dir` and its missing parents with mode 0755 (before the umask).
Status makeDirectories(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(SystemError("mkdir " + path, errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(SystemError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + dir + ": not a directory");
  return Ok();
}

}  // namespace

Exporter::Exporter(dbutil::Database& db, std::string outputDir, std::vector<std::string> databases,
                   bool noData, bool verbose, bool quiet, std::FILE* console)
    : db_(db),
      outputDir_(std::move(outputDir)),
      databases_(std::move(databases)),
      noData_(noData),
      verbose_(verbose),
      quiet_(quiet),
      console_(console) {}

progress::Tracker& Exporter::tracker() {
  if (!tracker_) tracker_ = std::make_unique<progress::Tracker>(0, quiet_, console_);
  return *tracker_;
}

Status Exporter::Run() {
  tracker_ = std::make_unique<progress::Tracker>(0, quiet_, console_);
  auto names = resolveDatabases();
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    tracker().Log("Exporting database: {}", name);
    if (auto st = exportDatabase(name); !st) {
      return Wrapped("exporting database " + quoteText(name) + ": ", st.error());
    }
  }
  return Ok();
}

Result<std::vector<std::string>> Exporter::resolveDatabases() {
  if (!databases_.empty()) return databases_;
  auto rows = db_.Query("SHOW DATABASES");
  if (!rows) return Wrapped("SHOW DATABASES: ", rows.error());
  std::vector<std::string> names;
  while (rows->Next()) {
    std::string name;
    CORVANE_TRY(rows->Scan(name));
    if (!systemDatabases().contains(name)) names.push_back(std::move(name));
  }
  CORVANE_TRY(rows->Err());
  return names;
}

Status Exporter::writeSchemaFile(const std::string& name, const std::string& dir) {
  // The catalogue compares names without regard to case; keep the exact one.
  auto rows = db_.Query(
      "SELECT SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME "
      "FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
      {name});
  if (!rows) return std::unexpected(rows.error());
  std::string charsetClause;
  while (rows->Next()) {
    std::string schema, charset, collation;
    CORVANE_TRY(rows->Scan(schema, charset, collation));
    if (schema == name) {
      charsetClause = " DEFAULT CHARACTER SET " + charset + " COLLATE " + collation;
    }
  }
  CORVANE_TRY(rows->Err());
  rows->Release();

  auto file = HashedFile::Create(dir + "/_schema.sql");
  if (!file) return std::unexpected(file.error());
  (*file)->Print("-- Schema for database `{}`\n\nCREATE DATABASE IF NOT EXISTS {}{};\n", name,
                 quoteIdent(name), charsetClause);
  return (*file)->Commit();
}

Status Exporter::exportDatabase(const std::string& name) {
  if (!isUsableDatabaseName(name)) {
    return Fail("database name " + quoteText(name) +
                " cannot be used as a directory name (empty, \".\", \"..\", or holds a slash or "
                "line break)");
  }
  std::string dir = (std::filesystem::path(outputDir_) / name).lexically_normal().string();
  CORVANE_TRY(makeDirectories(dir));
  CORVANE_TRY(writeSchemaFile(name, dir));

  // The directory entries of the files written here are flushed once, at the end.
  DirectorySyncBatch dirSync;
  auto tables = getBaseTableNames(name);
  if (!tables) return std::unexpected(tables.error());
  std::erase_if(*tables, [&](const TableEntry& table) {
    if (!anyMatches(exclude_, name, table.name)) return false;
    verboseLog("  Excluded: {}", table.name);
    return true;
  });
  auto columns = getTableColumns(name);
  if (!columns) return std::unexpected(columns.error());
  columns_ = std::move(*columns);

  auto tx = db_.BeginSnapshot();
  if (!tx) return Wrapped("begin snapshot transaction: ", tx.error());
  // Rolls back on every way out; does nothing after the commit.
  struct RollbackGuard {
    dbutil::Transaction& tx;
    ~RollbackGuard() { tx.Rollback(); }
  } guard{**tx};

  const size_t n = tables->size();
  for (size_t i = 0; i < n; ++i) {
    const TableEntry& table = (*tables)[i];
    tracker().Status("  table {} ({}/{})", table.name, i + 1, n);
    verboseLog("  Table: {}", table.name);
    if (auto st = exportTable(**tx, name, table, dir); !st) {
      return Wrapped("table " + quoteText(table.name) + ": ", st.error());
    }
  }
  tracker().Flush();
  if (auto st = (*tx)->Commit(); !st) return Wrapped("commit snapshot transaction: ", st.error());

  if (auto st = exportViews(name, dir); !st) return Wrapped("views: ", st.error());
  if (auto st = exportRoutines(name, dir); !st) return Wrapped("routines: ", st.error());
  if (auto st = exportTriggers(name, dir); !st) return Wrapped("triggers: ", st.error());
  if (auto st = exportEvents(name, dir); !st) return Wrapped("events: ", st.error());
  columns_.clear();
  return dirSync.Finish();
}

}  // namespace corvane::exporter
