// The export run: choosing the databases and exporting each one into its
// directory of the backup tree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "exporter/literal.h"
#include "exporter/position_file.h"
#include "exporter/users.h"
#include "exporter/visibility.h"
#include "progress/run_record.h"
#include "tree/chunk_file.h"
#include "tree/commit_batch.h"
#include "tree/listing.h"
#include "tree/temporary.h"

namespace corvane::exporter {
namespace {

// Server errors that tell that a listed table changed before its turn came:
// it no longer exists (ER_NO_SUCH_TABLE), or its definition changed after the
// snapshot began (ER_TABLE_DEF_CHANGED).
constexpr unsigned kNoSuchTable = 1146;
constexpr unsigned kTableDefinitionChanged = 1412;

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

// `statement` as a line of a file that the import cuts at ";" and a line
// feed: as it is, or, when a name in it holds that pair, run by EXECUTE
// IMMEDIATE from a text literal (which shows the line feed as "\n").
std::string wholeStatement(const std::string& statement) {
  if (statement.find(";\n") == std::string::npos) return statement;
  return "EXECUTE IMMEDIATE '" + escapeSQLString(statement) + "'";
}

}  // namespace

dbutil::ConnectOptions exportConnectOptions(dbutil::ConnectOptions options) {
  options.timeZone = "+00:00";
  options.sqlMode = "";
  options.netWriteTimeout = 3600;
  return options;
}

Exporter::Exporter(dbutil::Database& db, ExportOptions options)
    : db_(db),
      outputDir_(std::move(options.outputDir)),
      databases_(std::move(options.databases)),
      exclude_(std::move(options.exclude)),
      noData_(options.noData),
      verbose_(options.verbose),
      quiet_(options.quiet),
      console_(options.console),
      threads_(options.threads),
      consistent_(options.consistent || options.threads > 1),
      lockWaitTimeout_(options.lockWaitTimeout),
      maxLockTime_(options.maxLockTime),
      users_(options.users),
      history_(options.history),
      chunkSize_(options.chunkSize) {}

Exporter::~Exporter() = default;

progress::Tracker& Exporter::tracker() {
  if (!tracker_) tracker_ = std::make_unique<progress::Tracker>(0, quiet_, console_);
  return *tracker_;
}

Status Exporter::Run() {
  tracker_ = std::make_unique<progress::Tracker>(0, quiet_, console_);
  recorder_ = std::make_unique<tree::CommitRecorder>();
  Status st = exportAll();
  // Whatever a stop requested by a signal cut short, the run ends for that.
  if (!st && interruptSignal() != 0) return checkInterrupted();
  return st;
}

std::string Exporter::topDir() const { return outputDir_.empty() ? "." : outputDir_; }

Status Exporter::lockTree() {
  if (lock_) return Ok();
  const std::string top = topDir();
  CORVANE_TRY(makeDirectories(top));
  auto lock = tree::TreeLock::Acquire(top);
  if (!lock) return std::unexpected(lock.error());
  lock_ = std::move(*lock);
  // The files about to be replaced would no longer be of its point in time.
  auto removed = removePositionFile(top);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) verboseLog("Removed {} of an earlier run", kPositionFileName);
  return startManifest();
}

Status Exporter::exportAll() {
  CORVANE_TRY(checkInterrupted());
  auto names = resolveDatabases();
  if (!names) return std::unexpected(names.error());
  CORVANE_TRY(lowerExcludePatterns());
  if (!databases_.empty()) CORVANE_TRY(warnUnlistedDatabases(*names));
  if (consistent_) {
    // The accounts are read first, and written once the snapshot is taken:
    // a run that cannot take it writes nothing.
    std::optional<std::vector<AccountStatements>> accounts;
    if (users_) {
      auto read = readAccounts();
      if (!read) return Wrapped("exporting accounts: ", read.error());
      accounts = std::move(*read);
    }
    CORVANE_TRY(exportConsistent(*names, accounts ? &*accounts : nullptr));
    return finishManifest(*names);
  }
  if (users_) {
    if (auto st = exportUsers(); !st) return Wrapped("exporting accounts: ", st.error());
  }
  for (const std::string& name : *names) {
    CORVANE_TRY(checkInterrupted());
    // The tree is locked where the run first creates something in it: just
    // before the first usable database's directory is made. A run that
    // writes nothing creates nothing.
    if (!lock_ && !name.empty()) {
      if (auto st = makeDirectories(topDir()); !st) {
        return Wrapped("exporting database " + quoteText(name) + ": ", st.error());
      }
      CORVANE_TRY(lockTree());
    }
    tracker().Log("Exporting database: {}", printableName(name));
    progress::RunRecord::NoteDatabase(name);
    progress::DatabaseScope databaseScope(name);
    if (auto st = exportDatabase(name); !st) {
      return Wrapped("exporting database " + quoteText(name) + ": ", st.error());
    }
  }
  CORVANE_TRY(checkInterrupted());
  return finishManifest(*names);
}

void Exporter::warnChangedTable(const std::string& database, const std::string& table,
                                const std::string& why, bool gone) {
  noteKeptTable(database, table, gone);
  tracker().Warn(
      "Warning: table {} of database {} changed during the export ({}); its earlier file is "
      "kept",
      quoteText(table), quoteText(database), why);
}

bool Exporter::skipChangedTable(const std::string& database, const std::string& table,
                                const Error& error) {
  if (partlyWritten(database, table)) return false;
  const ServerError* server = error.server();
  if (server == nullptr ||
      (server->number != kNoSuchTable && server->number != kTableDefinitionChanged)) {
    return false;
  }
  warnChangedTable(database, table,
                   Error::Server(server->number, server->sqlState, server->message).message(),
                   server->number == kNoSuchTable);
  return true;
}

Result<std::vector<std::string>> Exporter::resolveDatabases() {
  if (!databases_.empty()) return serverDatabaseNames(databases_);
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
      "SELECT SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME, SCHEMA_COMMENT "
      "FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
      {name});
  if (!rows) return std::unexpected(rows.error());
  std::string charsetClause, comment;
  while (rows->Next()) {
    std::string schema, charset, collation;
    std::optional<std::string> schemaComment;
    CORVANE_TRY(rows->Scan(schema, charset, collation, schemaComment));
    if (schema == name) {
      charsetClause = " DEFAULT CHARACTER SET " + charset + " COLLATE " + collation;
      comment = schemaComment.value_or("");
    }
  }
  CORVANE_TRY(rows->Err());
  rows->Release();

  auto file = tree::HashedFile::Create(dir + "/_schema.sql");
  if (!file) return std::unexpected(file.error());
  (*file)->Print(
      "-- Schema for database {}\n\n{};\n", tree::commentName(name),
      wholeStatement("CREATE DATABASE IF NOT EXISTS " + quoteIdent(name) + charsetClause));
  // A statement of its own, so that a database the target already has gets
  // the comment too.
  if (!comment.empty()) {
    (*file)->Print("{};\n", wholeStatement("ALTER DATABASE " + quoteIdent(name) + " COMMENT '" +
                                           escapeSQLString(comment) + "'"));
  }
  return (*file)->Commit();
}

std::string Exporter::databaseDir(const std::string& name) const {
  return (std::filesystem::path(outputDir_) / tree::databaseDirName(name))
      .lexically_normal()
      .string();
}

Status Exporter::prepareDatabaseDir(const std::string& name, const std::string& dir) {
  CORVANE_TRY(makeDirectories(dir));
  auto removed = tree::removeLeftTemporaryFiles(dir, ".sql");
  if (!removed) return std::unexpected(removed.error());
  // Those of chunk files too (their names end in the chunk's digits).
  auto chunkTemporaries = tree::listEntries(dir, [](std::string_view file, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || !tree::isTemporaryNameOf(file, "")) return false;
    const size_t end = file.rfind('.', file.rfind('-'));
    return end != std::string_view::npos && tree::chunkTableFile(file.substr(1, end - 1));
  });
  if (!chunkTemporaries) return std::unexpected(chunkTemporaries.error());
  for (const std::string& file : *chunkTemporaries) {
    if (::unlink((dir + "/" + file).c_str()) == 0) removed->push_back(file);
  }
  for (const std::string& file : *removed) {
    verboseLog("  Removed temporary file of an earlier run: {}", printableName(file));
  }
  return writeSchemaFile(name, dir);
}

Status Exporter::exportObjects(const std::string& name, const std::string& dir) {
  CORVANE_TRY(warnHiddenObjects(name));
  if (auto st = exportViews(name, dir); !st) return Wrapped("views: ", st.error());
  if (auto st = exportRoutines(name, dir); !st) return Wrapped("routines: ", st.error());
  if (auto st = exportTriggers(name, dir); !st) return Wrapped("triggers: ", st.error());
  if (auto st = exportEvents(name, dir); !st) return Wrapped("events: ", st.error());
  return Ok();
}

Status Exporter::exportDatabase(const std::string& name) {
  if (name.empty()) return Fail(tree::unusableDatabaseNameMessage(name));
  const std::string dir = databaseDir(name);
  CORVANE_TRY(prepareDatabaseDir(name, dir));

  // The directory entries of the files written here are flushed once, at the
  // end; the table files are flushed and renamed in the background.
  tree::CommitBatch batch;
  auto tables = getBaseTableNames(name);
  if (!tables) return std::unexpected(tables.error());
  std::erase_if(*tables, [&](const TableEntry& table) {
    if (!anyMatches(exclude_, name, table.name)) return false;
    verboseLog("  Excluded: {}", printableName(table.name));
    noteKeptTable(name, table.name, false);
    return true;
  });
  auto columns = getTableColumns(name);
  if (!columns) return std::unexpected(columns.error());
  columns_[name] = std::move(*columns);

  auto tx = db_.BeginSnapshot();
  if (!tx) return Wrapped("begin snapshot transaction: ", tx.error());
  // Rolls back on every way out; does nothing after the commit.
  struct RollbackGuard {
    dbutil::Transaction& tx;
    ~RollbackGuard() { tx.Rollback(); }
  } guard{**tx};

  const size_t n = tables->size();
  for (size_t i = 0; i < n; ++i) {
    CORVANE_TRY(checkInterrupted());
    CORVANE_TRY(batch.Check());  // a table file before this one failed to settle
    const TableEntry& table = (*tables)[i];
    tracker().Status("  table {} ({}/{})", printableName(table.name), i + 1, n);
    verboseLog("  Table: {}", printableName(table.name));
    batch.HandOver("table " + quoteText(table.name) + ": ");
    if (auto st = exportTable(**tx, name, table, dir); !st) {
      CORVANE_TRY(batch.Wait());  // an earlier table's failure comes first
      // A table that changed under the export is skipped; its file stays.
      if (skipChangedTable(name, table.name, st.error())) continue;
      return Wrapped("table " + quoteText(table.name) + ": ", st.error());
    }
  }
  CORVANE_TRY(batch.Wait());
  tracker().Flush();
  if (auto st = (*tx)->Commit(); !st) return Wrapped("commit snapshot transaction: ", st.error());

  CORVANE_TRY(exportObjects(name, dir));
  columns_.erase(name);
  return batch.Finish();
}

}  // namespace corvane::exporter
