// The import: restores databases from a backup tree.
//
// In passes over the chosen databases, so that a view or trigger may use
// the tables of a database imported after its own: first, per database,
// `_schema.sql`, the table files (those that create a sequence first) and
// `_routines.sql`; then the views of every `_views.sql`, each after the views
// it reads, whatever their databases (see views_pass.h); then, per database,
// `_triggers.sql` and `_events.sql`. Before anything is sent, every chosen
// database directory is looked over (see planDatabase): a run refuses entries
// that are not regular files and files that an export wrote but that were
// cut short; and on a target that ignores letter case in names, a tree whose
// names differ only in case (see checkLetterCase).
// With one thread (the default) every statement of a run goes over one server
// session. With more, the table files of a database are spread over as many
// sessions, largest first, and a session left idle joins a file that another
// one reads and runs its next INSERT statements (see parallel_tables.cpp);
// everything else still runs on the first session. In partial mode only
// the files changed since the last successful partial run are loaded; that
// run is recorded in the marker `.last_import` at the tree's top, with the
// trailer digests of the files it loaded in `.last_import.digests`.
#pragma once

#include <cstdint>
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
#include "dbutil/table_pattern.h"
#include "importer/instant.h"
#include "progress/tracker.h"
#include "tree/lock.h"
#include "tree/manifest.h"

namespace corvane::importer {

// The marker's file name and that of the digests kept beside it.
inline constexpr std::string_view kMarkerName = ".last_import";
inline constexpr std::string_view kDigestsName = ".last_import.digests";

// True when the chain of `error` holds a server error that strict SQL mode
// raises for data (1264, 1265, 1292, 1366, 1406).
bool isStrictModeError(const Error& error);

// The SQL mode of the import session, given the server's default mode: in
// strict mode the default without the modes that change how the files' text
// is read or stored (NO_BACKSLASH_ESCAPES, ANSI_QUOTES, PIPES_AS_CONCAT,
// EMPTY_STRING_IS_NULL, the compatibility modes and the like), with
// NO_AUTO_VALUE_ON_ZERO added, so that a stored 0 stays 0; in relaxed mode
// NO_AUTO_VALUE_ON_ZERO alone.
std::string importSqlMode(std::string_view serverMode, bool relaxed);

// True when the directory holds a ".sql" file (not a directory) whose
// modification time is later than `since`; also when it cannot be listed.
bool anyChanged(const std::string& dir, const Instant& since);

// What an import run does. The defaults are those of `corvane import` without
// flags; a new setting is a new field whose default keeps today's behaviour.
// Every field has a default initializer (`{}` too), so that a caller names
// only the fields it sets: `{.inputDir = dir, .drop = true}`.
inline constexpr int kMaxThreads = 64;

struct ImportOptions {
  // The tree's top directory.
  std::string inputDir = "./backup";
  // The databases to import, in this order; empty: every database directory
  // of the tree (those without ".sql" files are passed over).
  std::vector<std::string> databases{};
  // When not empty, loads only the table files whose tables match one of
  // these, each database's `_schema.sql` before them and its `_triggers.sql`
  // after them; views and routines are not run. Every pattern must match a
  // table file of a chosen database. Not for partial mode.
  std::vector<TablePattern> tables{};
  // Drops each database before its files are loaded. Not in partial mode:
  // there only the changed tables are replaced, each by its own file.
  bool drop = false;
  // Logs a line per file loaded and per database dropped.
  bool verbose = false;
  // No progress or log lines; warnings are still printed.
  bool quiet = false;
  // Runs the session in the relaxed SQL mode (see importSqlMode), so that
  // data strict mode refuses is stored as the server adjusts it.
  bool relaxed = false;
  // Loads only the files changed since the last successful partial run and
  // records this run in the marker (see the head of this file).
  bool partial = false;
  // Before anything is sent to the server, checks every file the run is
  // about to load against its trailer (tree/verify.h); when any fails, the
  // run ends with an error naming them and sends nothing.
  bool verify = false;
  // The server sessions that load the table files of a database, from 1 to
  // kMaxThreads; with 1 every statement runs on one session, in file order.
  int threads = 1;
  // Where the progress, log and warning lines go (not owned).
  std::FILE* console = stderr;
  // Also runs the accounts file `_users.sql` at the tree's top, after every
  // database (grants name their tables and routines); a tree without one is
  // refused before anything is sent. In partial mode it runs when changed.
  bool users = false;
  // Loads the files that are there, as a tree without a manifest is loaded,
  // when the tree contradicts its manifest (tree/manifest.h); without it such
  // a tree is refused before anything is sent.
  bool force = false;
  // Partial mode: drops on the server the tables that an earlier partial run
  // loaded (their files are in the digests) and that the tree's manifest no
  // longer lists, as they were dropped on the source. Without it they are
  // named in a warning.
  bool prune = false;
};

// The accounts file's name at the tree's top.
inline constexpr std::string_view kUsersFile = "_users.sql";

class Importer {
 public:
  Importer(dbutil::Database& db, ImportOptions options);
  ~Importer();

  // Imports every chosen database, one after the other. The first error ends
  // the run; nothing done before it is undone. The run holds a shared lock on
  // the tree (see tree::TreeLock::AcquireShared) and ends at once, before
  // anything is sent, when an export writes it.
  Status Run();

  // What a run does with one database directory, worked out before anything
  // is sent.
  struct DatabasePlan {
    // kNotExported: the manifest tells that its database was dropped on the
    // source.
    enum class Skip { kNo, kUnchanged, kNoSqlFiles, kNotExported };
    Skip skip = Skip::kNo;           // when not kNo, nothing is sent for it
    std::vector<std::string> files;  // its ".sql" files (all regular), in byte order
    // Files the manifest does not list: never loaded (left out of `files`).
    std::vector<std::string> passedOver;
    std::optional<Error> listing;     // why the directory could not be listed
    std::vector<std::string> tables;  // the table files to load, in load order
    // The chunk files of the tables to load (tree/chunk_file.h), loaded after
    // every table file, in byte order.
    std::vector<std::string> chunks;
    // In a partial run: chunked tables whose definition and set of chunks
    // are unchanged, by table file, with their changed chunk files: only
    // those chunks' rows are reloaded (importer/chunk_reload.cpp).
    std::map<std::string, std::vector<std::string>> chunkReloads;
    size_t sequenceFiles = 0;  // how many of them (the first ones) create a sequence
    int unchanged = 0;         // table files a partial run passes over
    bool routines = false;
    bool views = false;
    bool triggers = false;
    bool events = false;
    // Whether the run loads the file `name` (a file of the directory).
    bool runs(std::string_view name) const;
  };

  // The steps of the run; public for tests.
  Result<std::vector<std::string>> resolveDatabases();
  int64_t computeTotalBytes(const std::vector<std::string>& names);
  // Notes in the run's record (progress/run_record.h) the databases of the
  // run and the files of each that it does not load.
  void noteSkippedFiles(const std::vector<std::string>& names,
                        const std::vector<DatabasePlan>& plans);
  // Lists the database directory and decides what the run does with it.
  // Errors (the run sends nothing then): "<database>/<file>: not a regular
  // file" for a ".sql" entry that is a symbolic link, FIFO, socket or device;
  // with a whole-database drop, "no _schema.sql in <dir>: nothing was
  // dropped"; "<database>/<file>: cut short (...)" for a file to load that
  // begins as the export's files begin but has no trailer (or is empty).
  Result<DatabasePlan> planDatabase(const std::string& name);
  // The first pass over a database: the drop, its schema, table files and
  // routines.
  Status importDatabase(const std::string& name, const DatabasePlan& plan);
  // The views of every database of the run (views_pass.cpp), after the first
  // pass and before the triggers and events: each view after the views it
  // reads, in its database or another. On failure `failedIn` names the
  // database of the views file.
  Status importViews(const std::vector<std::string>& names, const std::vector<DatabasePlan>& plans,
                     std::string& failedIn);
  // The last pass over a database: its triggers and events.
  Status importObjects(const std::string& name, const DatabasePlan& plan);
  // These run on the run's first session.
  Status execFile(const std::string& path);
  Status execInsertRowByRow(std::string_view statement, int number = 0);
  Status execDelimiterFile(const std::string& path);

  // The accounts file (importer/users.cpp): looked over with the database
  // directories, and run after them.
  Status planUsers();
  Status importUsers();

  // The last-import marker.
  std::string lastImportPath() const;
  std::string digestsPath() const;
  // The marker's instant, or the zero instant when there is no usable marker;
  // also kept as lastImport(). Reads the digests recorded beside it too.
  Instant readLastImport();
  // Records the digests of the files loaded, and (in partial mode) the run's
  // start as the new marker.
  Status writeLastImport();
  // Writes the digests file without the entries of the files `plans` load
  // (with a whole-database drop, of every file of the database), before the
  // run sends the first of them: a run that fails or is killed leaves them
  // unrecorded, so the next partial run loads them again. Partial runs do
  // this, and every run on a tree that has a marker.
  Status forgetFilesToLoad(const std::vector<std::string>& names,
                           const std::vector<DatabasePlan>& plans);
  // Takes the server's named lock of every database that `plans` load, on
  // the run's first session (see server_lock.h); fails at once, naming the
  // database, when another session holds one.
  Status lockDatabases(const std::vector<std::string>& names,
                       const std::vector<DatabasePlan>& plans);
  // Whether the file `name` of database directory `database` is to be loaded:
  // always outside partial mode; in partial mode when it is newer than the
  // marker, when its metadata cannot be read, when its trailer digest
  // differs from the one recorded for it, or when it has no trailer but a
  // recorded line (a run that was to load it did not complete).
  bool shouldImport(const std::string& database, const std::string& name);

  const Instant& lastImport() const { return lastImport_; }
  // Sets the instant the run counts as its start (taken by Run otherwise).
  void setStartInstant(const Instant& t) { start_ = t; }

 private:
  template <class... Args>
  void verboseLog(fmt::format_string<Args...> format, Args&&... args) {
    if (verbose_) tracker().Log(format, std::forward<Args>(args)...);
  }
  progress::Tracker& tracker();
  // The work of Run.
  Status importAll();

  // A statement a session sent since its last commit, kept to be sent again
  // when the server rolls the transaction back.
  struct SentStatement {
    std::string sql;
    int number = 0;  // its number in the current file
  };
  // One server session of the run and what the import keeps for it. The
  // first one runs everything but the table files' statements that other
  // sessions take; each is used by one thread at a time.
  struct Worker {
    std::unique_ptr<dbutil::Session> session;  // opened on first use, never replaced
    int64_t maxAllowedPacket = 0;     // the server's, read when the session opens; 0: unknown
    size_t uncommitted = 0;           // statement bytes sent since the last commit
    bool pendingSinceCommit = false;  // a statement ran since the last COMMIT
    // The statements that changed rows since the last commit, in the order
    // they ran (stale once pendingSinceCommit is false): at most one commit
    // group, as a statement after which the group commits is not kept.
    std::vector<SentStatement> sent;
    // Whether a statement since the last commit opened the transaction: the
    // statements before are not kept.
    bool sentInTransaction = false;
    std::string currentFile;  // the path of the file being run
    // The database whose files run now (after its USE), or empty; a file that
    // selects another one is followed by a USE of this one.
    std::string database;
    // With several sessions: it may hold uncommitted rows of a table file
    // (guarded by the scheduler's lock; see parallel_tables.cpp).
    bool holdsRows = false;
  };
  Worker& mainWorker();
  // The session of `w`, opened on first use.
  Result<dbutil::Session*> session(Worker& w);
  // Sends statements over the session; refuses once a stop was asked for.
  Status exec(Worker& w, std::string_view sql);
  // Sends statements also after a stop was asked for (the final commits).
  Status execAlways(Worker& w, std::string_view sql);
  // What a failed statement left of the session's transaction.
  enum class Aftermath {
    kStatementUndone,  // the server undid the statement alone (or nothing was sent)
    kTransactionLost,  // the server rolled back every statement since the last commit
    kConnectionGone,   // the session is gone, or its state cannot be read
  };
  Aftermath aftermath(Worker& w, const Error& error);
  // Runs statement `number` of the current file and, when `keep`, keeps it
  // for a resend. When it meets a lock (1205, 1213) and the server undid it
  // alone, it is run again, up to kRetries times. When the server rolled back
  // the transaction (for a lock or any other error), the statements kept
  // since the last commit are sent again, in order, so that every statement
  // before the failing one still goes in; then, for a lock, the failing one
  // is run again, the resends counting among its kRetries tries.
  Status runStatement(Worker& w, std::string_view sql, int number, bool keep = true);
  // Sends the statements `w` kept again after the server rolled back its
  // transaction, sharing the tries `retry` counts with the failing
  // statement `number`.
  Status resendKept(Worker& w, int number, int& retry);
  // Empties the statements `w` keeps (its transaction was committed).
  static void forgetSent(Worker& w);
  // Keeps a statement that ran, once the transaction is open (asked after
  // each statement until it is).
  void keepSent(Worker& w, std::string_view sql, int number);
  // Runs one statement of a statement file as execFile does: the row-by-row
  // fallback for an INSERT the server refused for a row's data, the error
  // text, the progress and the group commit. `unterminated` as
  // forEachStatement gives it.
  Status runFileStatement(Worker& w, std::string_view statement, int number, bool unterminated);
  // Runs a file through `body` (its statements) and finishFile, and selects
  // the database of the run again when the file selected another one.
  Status runFile(Worker& w, const std::string& path, const std::function<Status()>& body);
  Status execFile(Worker& w, const std::string& path);
  Status execInsertRowByRow(Worker& w, std::string_view statement, int number, bool keep = true);
  // "db/file" of a file of the tree, for warnings.
  std::string fileLabel(const std::string& path) const;
  // Selects `name` as the session's database for the files that follow.
  Status selectDatabase(Worker& w, std::string name);
  static constexpr int kRetries = 3;
  // Counts a statement's bytes towards the next commit, and commits once
  // enough have gone in since the last one.
  Status commitEvery(Worker& w, size_t statementBytes);
  // Ends a file: commits what its statements loaded, also when it failed, so
  // that the rows of every statement before a failing one stay. Returns the
  // file's error, else the commit's.
  Status finishFile(Worker& w, Status st);
  // Loads the table files `files` of the database `database` over the run's
  // sessions (parallel_tables.cpp). The first file that fails ends it: the
  // other sessions finish the statement they run, commit and take nothing
  // more; its error is returned, wrapped as importDatabase wraps a file's.
  Status loadTablesInParallel(const std::string& database, const std::vector<std::string>& files);
  // Opens the sessions beyond the first (once) and puts each in the state the
  // first one has when the table files of `database` begin.
  Status prepareSessions(const std::string& database);
  struct SharedFile;
  class TableScheduler;
  // Runs the table file of `job` on `w`, handing its INSERT statements to the
  // sessions that join it.
  Status runSharedFile(Worker& w, SharedFile& job, TableScheduler& scheduler);
  // Runs INSERT statements of the file of `job`, which another session reads.
  void helpSharedFile(Worker& w, SharedFile& job, TableScheduler& scheduler);
  // Before `w` takes an INSERT statement (locked): while a file's DROP or
  // CREATE waits, commits and waits for it; then counts `w` as holding rows.
  Status yieldToDefinitions(Worker& w, TableScheduler& scheduler,
                            std::unique_lock<std::mutex>& lock);
  // Counts the commit of `w`'s rows (locked).
  static void releasedRows(Worker& w, TableScheduler& scheduler);
  // `error` of a statement of `statementBytes` bytes, with a hint on raising
  // the server's max_allowed_packet when that is why it failed.
  // A statement that ends where its file ends without a ";" is not given the
  // hint: the file is damaged.
  Error packetHint(Error error, size_t statementBytes, int64_t maxAllowedPacket,
                   bool unterminated = false) const;
  static constexpr int64_t kMaxPacket = 1024 * 1024 * 1024;  // the server's largest setting
  std::string databaseDir(const std::string& name) const;
  // Whether the file `name` of the database runs in this run.
  bool runsFile(const std::string& database, const std::string& name);
  // Whether a table file is chosen by the table patterns (all are without).
  bool tableChosen(const std::string& database, const std::string& name) const;
  // An error naming the first table pattern that matches no table file.
  Status checkTablePatterns(const std::vector<std::string>& databases);
  // On a target that ignores letter case in names (lower_case_table_names
  // not 0), an error naming the databases, and the tables of a database,
  // whose names differ only in case (letter_case.cpp).
  Status checkLetterCase(const std::vector<std::string>& names,
                         const std::vector<DatabasePlan>& plans);
  // Checks the files the run loads from `databases` against their trailers.
  Status verifyFiles(const std::vector<std::string>& databases,
                     const std::vector<DatabasePlan>& plans);
  // Whether a partial run has anything to load in the database, whose files
  // (all, or those the manifest lists) are `files`.
  bool databaseChanged(const std::string& name, const std::vector<std::string>& files);
  // The manifest (importer/tree_manifest.cpp): checks the directories
  // `names` against it before anything is sent, refusing a tree that
  // contradicts it unless forced; keeps it for the plans.
  Status checkTreeManifest(const std::vector<std::string>& names);
  // Whether the manifest lets the run load the file (always without one).
  bool manifestLists(const std::string& database, const std::string& file) const;
  // Whether the manifest tells that the database was dropped on the source.
  bool notExported(const std::string& database) const;
  // Partial mode: warns of, or with prune drops, the tables an earlier run
  // loaded that the manifest no longer lists.
  Status pruneTables(const std::vector<std::string>& names);
  // Runs a delimiter file of the database, with its verbose line.
  Status runDelimited(const std::string& name, const std::string& file);
  // Reloads the changed chunks of the plan's chunkReloads (see there).
  Status reloadChunks(const std::string& name, const DatabasePlan& plan);
  // Whether the last import loaded exactly the chunk files `chunks` of
  // table file `tableFile` of database `name`.
  bool sameChunksLoaded(const std::string& name, const std::string& tableFile,
                        const std::vector<std::string>& chunks) const;
  // Reads the views files that the plans load, in the order of `names`.
  struct ViewsFile;
  Status readViewsFiles(const std::vector<std::string>& names,
                        const std::vector<DatabasePlan>& plans, std::vector<ViewsFile>& files,
                        std::string& failedIn);
  // Remembers the trailer digest of a file that is about to be loaded.
  void noteLoaded(const std::string& database, const std::string& name);
  // The digests file as it is now, less the lines of the files this run
  // loads or dropped, and of files no longer there; empty without a marker.
  std::map<std::string, std::string, std::less<>> digestsToKeep() const;

  dbutil::Database& db_;
  std::string inputDir_;
  std::vector<std::string> databases_;
  std::vector<TablePattern> tables_;
  bool drop_;
  bool verbose_;
  bool quiet_;
  bool relaxed_;
  bool partial_;
  bool verify_ = false;
  std::FILE* console_;
  std::unique_ptr<progress::Tracker> tracker_;
  Instant lastImport_;
  Instant start_;
  int threads_ = 1;
  static constexpr size_t kCommitBytes = 32 * 1024 * 1024;
  // The run's sessions: the first one always, the others for the table files.
  std::vector<std::unique_ptr<Worker>> workers_;
  // Trailer digests by "<database>/<file>": as recorded by the last partial
  // run (when its digests file was read), and of the files loaded now.
  bool haveRecorded_ = false;
  std::map<std::string, std::string, std::less<>> recorded_;
  std::map<std::string, std::string, std::less<>> loaded_;
  // Whether the run keeps the digests file: in partial mode, or where the
  // tree has a marker. Then, the files whose lines it removed before loading
  // and the "<database>/" of each database it drops.
  bool recordsDigests_ = false;
  std::set<std::string, std::less<>> forgotten_;
  std::vector<std::string> droppedDatabases_;
  // The shared lock on the tree, held for the whole run (when the tree has a
  // lock file): no export writes the tree while it is read.
  std::optional<tree::TreeLock> treeLock_;
  bool users_ = false;
  bool usersRun_ = false;  // the run loads the accounts file (see planUsers)
  bool force_ = false;
  bool prune_ = false;
  // The tree's manifest when it has one and the run follows it.
  std::optional<tree::Manifest> manifest_;
};

}  // namespace corvane::importer
