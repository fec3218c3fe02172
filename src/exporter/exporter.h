// The export: turns the databases of one server into the backup tree.
//
// The tree holds one directory per database with `_schema.sql`, one file per
// table (see tableFileName), and `_views.sql`, `_routines.sql` and
// `_triggers.sql` and `_events.sql` where the database has such objects.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/database.h"
#include "dbutil/error.h"
#include "dbutil/pool.h"
#include "dbutil/table_pattern.h"
#include "progress/tracker.h"
#include "tree/hashed_file.h"
#include "tree/lock.h"
#include "tree/manifest.h"
#include "tree/names.h"

namespace corvane::exporter {

struct SnapshotTable;
class ServerSnapshot;

// The most server sessions that read tables at once (--threads).
inline constexpr int kMaxThreads = 64;
// The longest wait for the backup lock, in seconds: the server's own limit
// for lock_wait_timeout.
inline constexpr int kMaxLockWaitTimeout = 31536000;
// While a consistent run waits for the backup lock, the writes that the
// stage it waits at blocks (to tables without transactions, then changes of
// definitions, then every commit) wait behind it: a few seconds.
inline constexpr int kDefaultLockWaitTimeout = 5;
// While the lock is held every commit on the server waits.
inline constexpr int kDefaultMaxLockTime = 120;

// A table as the catalogue lists it.
struct TableEntry {
  std::string name;
  std::string type;      // TABLE_TYPE: "BASE TABLE", "SYSTEM VERSIONED" or "SEQUENCE"
  std::string engine{};  // ENGINE, e.g. "InnoDB"; "" when the catalogue gives none
};

// Whether a table of storage engine `engine` (matched without regard to
// case) holds no rows of its own: its rows live in other tables (MERGE,
// OQGRAPH), on other servers (FEDERATED, FederatedX, CONNECT, SPIDER, SPHINX)
// or nowhere (BLACKHOLE). Such a table's file gets its definition and no
// rows, and the export never reads it: a read would go elsewhere, and an
// import would insert the rows there.
bool rowsLiveElsewhere(std::string_view engine);

// A column of a table as the catalogue describes it.
struct CatalogueColumn {
  std::string name;
  std::string dataType;  // lower case, e.g. "int", "float", "timestamp"
  bool generated = false;
  std::string charset{};  // CHARACTER_SET_NAME; "" for a column without one
};

// `options` with the session settings of the export's connections: the time
// zone +00:00 (TIMESTAMP values are read as UTC text), the empty SQL mode (so
// that SHOW CREATE gives backticks and every option whatever the server's
// default mode) and a net_write_timeout of an hour (so that a stall of the
// export's disk does not cut a table's rows off).
dbutil::ConnectOptions exportConnectOptions(dbutil::ConnectOptions options);

// An error when `definition`, a CREATE TABLE (`table`) or CREATE VIEW
// statement as the export writes it, holds ";" followed by a line feed: the
// import cuts the file into statements there. The server shows line feeds
// raw only in names, so the message names the first name that holds the pair,
// up to its ";" and then "…", with what it names (column, index, constraint,
// partition, or just name): `its definition holds ";" and a line feed inside
// a name (column "a;…"), which a restore would cut apart`.
Status checkStatementEnds(std::string_view definition, bool table);

// The statement text with its first DEFINER=user@host clause removed.
std::string stripDefiner(std::string_view statement);

// What an export run does. The defaults are those of `corvane export` without
// flags; a new setting is a new field whose default keeps today's behaviour.
// Every field has a default initializer (`{}` too), so that a caller names
// only the fields it sets: `{.outputDir = dir, .quiet = true}`.
struct ExportOptions {
  // The tree's top directory; created when missing.
  std::string outputDir = "./backup";
  // The databases to export, in this order; empty: every database on the
  // server but its own system databases, in the server's order.
  std::vector<std::string> databases{};
  // The tables to leave out: they get no file and their existing files stay
  // as they are.
  std::vector<TablePattern> exclude{};
  // Writes the schema only: table files without INSERT statements.
  bool noData = false;
  // Logs a line per table, view, routine, trigger and event written, and per
  // table left out.
  bool verbose = false;
  // No progress or log lines; warnings are still printed.
  bool quiet = false;
  // Where the progress, log and warning lines go (not owned).
  std::FILE* console = stderr;
  // Server sessions that read tables at once, 1 to kMaxThreads; above 1 the
  // run is consistent.
  int threads = 1;
  // Reads every database in one snapshot of the whole server and writes
  // _position.sql (see Exporter::Run).
  bool consistent = false;
  // Seconds a consistent run waits for the backup lock, all its stages
  // together.
  int lockWaitTimeout = kDefaultLockWaitTimeout;
  // Seconds a consistent run may hold the backup lock; past them the server
  // ends it (see exporter/snapshot.h) and the run fails.
  int maxLockTime = kDefaultMaxLockTime;
  // Writes the accounts, roles and grants to `_users.sql` at the tree's top
  // (see exporter/users.h) before the databases; a consistent run reads the
  // accounts before its snapshot and writes them once the snapshot is taken.
  bool users = false;
  // Writes the history rows of system-versioned tables too, with their
  // period columns, in a file that sets system_versioning_insert_history
  // around its rows (MariaDB 10.11 and later); without it only the current
  // rows, and the import makes new period values.
  bool history = false;
  // Writes a table whose data is larger than this many bytes, and that has
  // a key that can bound chunks, as a definition file and chunk files of
  // about this size (exporter/chunked_table.cpp); 0: every table in one file.
  uint64_t chunkSize = 0;
};

struct AccountStatements;  // exporter/users.h
class AccountPrivileges;   // exporter/visibility.h

class Exporter {
 public:
  Exporter(dbutil::Database& db, ExportOptions options);
  ~Exporter();

  // Exports every chosen database, one after the other. The first error ends
  // the run. Just before the directory of the first database whose name can
  // be used is made, the output directory is created and locked (see
  // tree::TreeLock) until the Exporter is destroyed; a tree locked by another
  // process ends the run before anything is written. A signal
  // recorded by dbutil/interrupt.h stops the run at the next row or file,
  // which is then not written, with the error "interrupted (<signal>)".
  //
  // A consistent run (`consistent`, or `threads` above 1) first takes one
  // snapshot of the whole server (exporter/snapshot.h), before anything is
  // written; then `threads` sessions read the tables of every database,
  // largest first, each inside that snapshot, and every file's bytes are
  // those a run of one session writes. Tables without transactions are read
  // while the backup lock still holds commits. A table changed after the
  // snapshot is skipped with a warning; with none skipped, _position.sql is
  // written last. Every run removes an earlier _position.sql before it
  // replaces its first file.
  Status Run();

  // The steps of the run; public for tests.
  // The databases of the run: the named ones as the server has them (see
  // serverDatabaseNames), or every database the server lists but its own.
  Result<std::vector<std::string>> resolveDatabases();
  Status exportDatabase(const std::string& name);
  Status writeSchemaFile(const std::string& name, const std::string& dir);
  Result<std::vector<TableEntry>> getBaseTableNames(const std::string& database);
  // The stored columns of every table of the database, by table name, in
  // ordinal order; generated columns are left out.
  Result<std::map<std::string, std::vector<CatalogueColumn>, std::less<>>> getTableColumns(
      const std::string& database);
  // `beforeCommit`, when given, runs before the file is committed; its
  // failure keeps the earlier file.
  Status exportTable(dbutil::Transaction& tx, const std::string& database, const TableEntry& table,
                     const std::string& dir, const std::function<Status()>& beforeCommit = {});
  Result<std::string> getCreateTable(const std::string& database, const std::string& table);
  // Writes the table as its definition file and its chunk files when it is
  // to be chunked (exporter/chunked_table.cpp): true when it was; false when
  // its one file is to be written as usual.
  Result<bool> exportChunkedTable(dbutil::Transaction& tx, const std::string& database,
                                  const TableEntry& table, const std::string& dir,
                                  const std::vector<CatalogueColumn>& columns,
                                  const std::string& create,
                                  const std::function<Status()>& beforeCommit);
  // The chunk files that `dir` held when the run first looked, by the name
  // of their table's file.
  Result<std::map<std::string, std::vector<std::string>>> oldChunkFiles(const std::string& dir);
  // Whether a chunked table's files were partly rewritten before its export
  // failed: its earlier files cannot be kept as they were (see
  // skipChangedTable).
  bool partlyWritten(const std::string& database, const std::string& table);
  // Removes the chunk files that `dir` held for table file `tableFile`,
  // but those in `keep`.
  Status removeChunkFiles(const std::string& dir, const std::string& tableFile,
                          const std::set<std::string>& keep);
  Status exportViews(const std::string& database, const std::string& dir);
  // Whether the server can use the view; warns when it cannot (views.cpp).
  Result<bool> checkUsable(const std::string& database, const std::string& view);
  Status exportRoutines(const std::string& database, const std::string& dir);
  Status exportTriggers(const std::string& database, const std::string& dir);
  Status exportEvents(const std::string& database, const std::string& dir);

  // The accounts file (exporter/users.cpp): every account read first, and a
  // failure to read them ends the run before anything is written.
  Result<std::vector<AccountStatements>> readAccounts();
  Status exportUsers();
  // Writes `_users.sql` from accounts read before.
  Status writeUsersFile(const std::vector<AccountStatements>& accounts);
  // Warnings for what the account may not see (exporter/visibility.cpp): a
  // line per kind of object of the database that the catalogue may list only
  // in part, and per named database that the server does not list.
  Status warnHiddenObjects(const std::string& database);
  Status warnUnlistedDatabases(const std::vector<std::string>& names);

 private:
  // A log line through the tracker when verbose output is on.
  template <class... Args>
  void verboseLog(fmt::format_string<Args...> format, Args&&... args) {
    if (verbose_) tracker().Log(format, std::forward<Args>(args)...);
  }
  // The run's tracker (made on first use when a step is called on its own).
  progress::Tracker& tracker();
  // Warns when a table's largest INSERT statement (`largest` bytes) is more
  // than the server's max_allowed_packet takes.
  void warnIfTooLarge(const std::string& database, const std::string& table, size_t largest);
  // Run without the tracker's set-up and the interruption's error.
  Status exportAll();
  // The server's lower_case_table_names, read once.
  Result<int> lowerCaseTableNames();
  // The databases `given` by the names the server has for them
  // (exporter/server_names.cpp): under lower_case_table_names 1 or 2, the
  // name the server lists that equals a given one in lower case (the given
  // one itself when listed); with none listed, under 1 the name in lower
  // case. A database named twice comes once.
  Result<std::vector<std::string>> serverDatabaseNames(const std::vector<std::string>& given);
  Result<std::string> serverDatabaseName(const std::string& name, int lowerCase);
  // Under lower_case_table_names=1, the --exclude patterns in lower case,
  // as the server's names are.
  Status lowerExcludePatterns();
  // Creates the tree's top directory and locks it, once; removes an earlier
  // _position.sql.
  Status lockTree();
  // The tree's top directory ("." for an empty name).
  std::string topDir() const;
  // The directory of database `name` in the tree.
  std::string databaseDir(const std::string& name) const;
  // The warnings for objects the account cannot see, then the database's
  // views, routines, triggers and events files ("views: ..." and so on on an
  // error).
  Status exportObjects(const std::string& name, const std::string& dir);
  // Makes the database's directory, removes temporary files that ended runs
  // left there and writes its _schema.sql.
  Status prepareDatabaseDir(const std::string& name, const std::string& dir);
  // The consistent run over the databases `names`; `accounts`, when given,
  // are written to `_users.sql` once the snapshot is taken.
  Status exportConsistent(const std::vector<std::string>& names,
                          const std::vector<AccountStatements>* accounts);
  // Reads the tables `jobs` on the snapshot's readers, one thread each;
  // `notOnePoint` gets the tables skipped because they changed. With
  // `endReaders`, each reader's transaction is committed as soon as no table
  // is left for it (an idle session could meet the server's wait_timeout).
  Status readTables(ServerSnapshot& snapshot, const std::vector<const SnapshotTable*>& jobs,
                    size_t first, size_t total, bool endReaders,
                    std::vector<std::string>& notOnePoint);
  // Reads the server's max_allowed_packet once.
  void readMaxAllowedPacket();
  // The warning for a table skipped because it changed during the export
  // (`why`: the server's error, or what the catalogue told).
  // `gone`: the table no longer exists, so its earlier file is not part of
  // the tree's content.
  void warnChangedTable(const std::string& database, const std::string& table,
                        const std::string& why, bool gone);
  // Whether `error` tells that its table changed during the export: it no
  // longer exists, or its definition changed after the snapshot began; if
  // so, warns and returns true.
  bool skipChangedTable(const std::string& database, const std::string& table, const Error& error);

  // The manifest (exporter/export_manifest.cpp). Reads the earlier one and
  // marks it unfinished, keeping its entries, before the first file is
  // replaced.
  Status startManifest();
  // Writes the manifest of the finished run over the databases `names`.
  Status finishManifest(const std::vector<std::string>& names);
  // The files of database `name` that the run wrote or left in place.
  Result<tree::ManifestDatabase> manifestEntries(const std::string& name);
  // Notes a table whose earlier file the run leaves in place (excluded, or
  // changed during the export); `gone`: it no longer exists, its file is not
  // listed.
  void noteKeptTable(const std::string& database, const std::string& table, bool gone);

  dbutil::Database& db_;
  std::string outputDir_;
  std::vector<std::string> databases_;
  std::vector<TablePattern> exclude_;
  bool noData_;
  bool verbose_;
  bool quiet_;
  std::FILE* console_;
  int threads_;
  bool consistent_;
  int lockWaitTimeout_;
  int maxLockTime_;
  std::unique_ptr<progress::Tracker> tracker_;
  int64_t maxAllowedPacket_ = -1;  // the server's, read on first use; 0: unknown
  int lowerCaseTableNames_ = -1;   // the server's, read on first use
  // The columns of the tables of the databases being exported, by database
  // and table.
  std::map<std::string, std::map<std::string, std::vector<CatalogueColumn>, std::less<>>,
           std::less<>>
      columns_;
  std::optional<tree::TreeLock> lock_;
  bool users_ = false;
  bool history_ = false;
  uint64_t chunkSize_ = 0;
  // The chunk files of each database directory as the run found them.
  std::mutex chunkFilesMutex_;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> chunkFiles_;
  // The chunked tables whose export failed after some of their files were
  // rewritten, by database and table.
  std::set<std::pair<std::string, std::string>> partlyWritten_;
  // The account's privileges, read before the first database's objects.
  std::unique_ptr<AccountPrivileges> privileges_;
  // The files committed during the run, and the manifest found when it began.
  std::unique_ptr<tree::CommitRecorder> recorder_;
  std::optional<tree::StoredManifest> previousManifest_;
  std::mutex keptMutex_;
  std::map<std::string, std::set<std::string>, std::less<>> keptFiles_;  // guarded by keptMutex_
  // The databases named with -d that the server does not list.
  std::set<std::string, std::less<>> unlisted_;
};

}  // namespace corvane::exporter
