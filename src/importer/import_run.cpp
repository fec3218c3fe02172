// The import run: choosing the databases of the tree, the progress total,
// relaxed mode, and the strict-mode hint on failure.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "importer/importer.h"
#include "progress/run_record.h"
#include "tree/chunk_file.h"
#include "tree/listing.h"
#include "tree/names.h"

namespace corvane::importer {
namespace {

constexpr std::string_view kStrictModeHint =
    "\n\nHint: this looks like a strict SQL mode error (e.g. an invalid ENUM value\n"
    "or out-of-range number that the source server stored with strict mode off).\n"
    "Re-run with --relaxed to disable strict mode during import, which sets\n"
    "SESSION sql_mode='' \u2014 the same approach mysqldump uses by default.";

// How long a statement of the import waits for a table's metadata lock
// (DROP TABLE of a table another session reads) before it fails with 1205.
constexpr int kLockWaitSeconds = 300;

// Modes under which the files' text would be read or stored otherwise than
// the export wrote it: quoting, escapes, operators, empty strings, and the
// compatibility modes with the options they imply.
constexpr std::string_view kForeignModes[] = {
    "NO_BACKSLASH_ESCAPES",
    "ANSI_QUOTES",
    "PIPES_AS_CONCAT",
    "EMPTY_STRING_IS_NULL",
    "IGNORE_SPACE",
    "REAL_AS_FLOAT",
    "HIGH_NOT_PRECEDENCE",
    "ANSI",
    "ORACLE",
    "MSSQL",
    "DB2",
    "MAXDB",
    "POSTGRESQL",
    "MYSQL323",
    "MYSQL40",
    "NO_KEY_OPTIONS",
    "NO_TABLE_OPTIONS",
    "NO_FIELD_OPTIONS",
    "SIMULTANEOUS_ASSIGNMENT",
};
constexpr std::string_view kKeepZero = "NO_AUTO_VALUE_ON_ZERO";

}  // namespace

std::string importSqlMode(std::string_view serverMode, bool relaxed) {
  std::string mode;
  if (!relaxed) {
    while (!serverMode.empty()) {
      size_t comma = serverMode.find(',');
      std::string_view name = trimSpace(serverMode.substr(0, comma));
      serverMode = comma == serverMode.npos ? std::string_view() : serverMode.substr(comma + 1);
      // Mode names are words of capital letters, digits and "_"; anything
      // else is not passed on.
      bool word = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (!word || name == kKeepZero ||
          std::find(std::begin(kForeignModes), std::end(kForeignModes), name) !=
              std::end(kForeignModes)) {
        continue;
      }
      mode += name;
      mode += ',';
    }
  }
  return mode + std::string(kKeepZero);
}

bool isStrictModeError(const Error& error) {
  switch (error.serverNumber()) {
    case 1264:  // out-of-range value
    case 1265:  // data truncated
    case 1292:  // incorrect or truncated value
    case 1366:  // incorrect value for a column
    case 1406:  // data too long for a column
      return true;
    default:
      return false;
  }
}

Importer::Importer(dbutil::Database& db, ImportOptions options)
    : db_(db),
      inputDir_(std::move(options.inputDir)),
      databases_(std::move(options.databases)),
      tables_(std::move(options.tables)),
      drop_(options.drop),
      verbose_(options.verbose),
      quiet_(options.quiet),
      relaxed_(options.relaxed),
      partial_(options.partial),
      verify_(options.verify),
      console_(options.console),
      threads_(std::clamp(options.threads, 1, kMaxThreads)),
      users_(options.users),
      force_(options.force),
      prune_(options.prune) {}

Importer::~Importer() = default;

progress::Tracker& Importer::tracker() {
  if (!tracker_) tracker_ = std::make_unique<progress::Tracker>(0, quiet_, console_);
  return *tracker_;
}

Importer::Worker& Importer::mainWorker() {
  if (workers_.empty()) workers_.push_back(std::make_unique<Worker>());
  return *workers_.front();
}

Result<dbutil::Session*> Importer::session(Worker& w) {
  if (!w.session) {
    auto opened = db_.OpenSession();
    if (!opened) return std::unexpected(opened.error());
    dbutil::Session& opening = **opened;
    auto serverMode = opening.QueryRowValues("SELECT @@SESSION.sql_mode");
    if (!serverMode) return std::unexpected(serverMode.error());
    std::string mode = importSqlMode(
        serverMode->empty() ? std::string() : (*serverMode)[0].value_or(""), relaxed_);
    // Rows are committed in groups rather than one statement at a time; see
    // finishFile. The files' TIMESTAMP columns say what they mean: without
    // explicit defaults the server would give them defaults of its own.
    CORVANE_TRY(opening.Exec(
        fmt::format("SET SESSION sql_mode = '{}', autocommit = 0, lock_wait_timeout = {}, "
                    "explicit_defaults_for_timestamp = 1",
                    mode, kLockWaitSeconds)));
    if (auto v = (*opened)->QueryRowValues("SELECT @@max_allowed_packet"); v && !v->empty()) {
      w.maxAllowedPacket = std::strtoll((*v)[0].value_or("0").c_str(), nullptr, 10);
    }
    w.session = std::move(*opened);
  }
  return w.session.get();
}

Status Importer::exec(Worker& w, std::string_view sql) {
  // A stop asked for by a signal is taken before the next statement.
  CORVANE_TRY(checkInterrupted());
  return execAlways(w, sql);
}

Status Importer::execAlways(Worker& w, std::string_view sql) {
  auto s = session(w);
  if (!s) return std::unexpected(s.error());
  return (*s)->Exec(sql);
}

Status Importer::commitEvery(Worker& w, size_t statementBytes) {
  w.uncommitted += statementBytes;
  if (w.uncommitted < kCommitBytes) return Ok();
  w.uncommitted = 0;
  if (auto st = execAlways(w, "COMMIT"); !st) return Wrapped("COMMIT: ", st.error());
  w.pendingSinceCommit = false;
  return Ok();
}

Status Importer::finishFile(Worker& w, Status st) {
  w.uncommitted = 0;
  // Also after a stop was asked for: the rows sent so far stay.
  Status committed = execAlways(w, "COMMIT");
  if (committed) w.pendingSinceCommit = false;
  if (!st) return st;
  if (!committed) return Wrapped("COMMIT: ", committed.error());
  return Ok();
}

std::string Importer::databaseDir(const std::string& name) const {
  return (std::filesystem::path(inputDir_) / tree::databaseDirName(name))
      .lexically_normal()
      .string();
}

Status Importer::Run() {
  Status st = importAll();
  // Whatever a stop asked for by a signal cut short, the run ends for that.
  if (!st && interruptSignal() != 0) return checkInterrupted();
  return st;
}

Status Importer::importAll() {
  // Files changed from here on are newer than the marker this run records.
  if (start_.isZero()) start_ = Instant::now();
  if (!treeLock_) {
    auto lock = tree::TreeLock::AcquireShared(inputDir_.empty() ? "." : inputDir_);
    if (!lock) return std::unexpected(lock.error());
    treeLock_ = std::move(*lock);
  }
  auto names = resolveDatabases();
  if (!names) return std::unexpected(names.error());
  // Where a marker exists, every run keeps it true (see forgetFilesToLoad).
  lastImport_ = readLastImport();
  recordsDigests_ = partial_ || !lastImport_.isZero();
  CORVANE_TRY(checkTreeManifest(*names));
  CORVANE_TRY(checkTablePatterns(*names));
  // Every database directory is looked over before anything is sent.
  std::vector<DatabasePlan> plans;
  for (const std::string& name : *names) {
    auto plan = planDatabase(name);
    if (!plan) return Wrapped("importing database " + quoteText(name) + ": ", plan.error());
    plans.push_back(std::move(*plan));
  }
  if (users_) CORVANE_TRY(planUsers());
  if (verify_) CORVANE_TRY(verifyFiles(*names, plans));
  CORVANE_TRY(checkLetterCase(*names, plans));

  int64_t total = computeTotalBytes(*names);
  if (usersRun_) {
    struct stat st {};
    const std::string top = inputDir_.empty() ? "." : inputDir_;
    if (lstat((std::filesystem::path(top) / kUsersFile).c_str(), &st) == 0) total += st.st_size;
  }
  tracker_ = std::make_unique<progress::Tracker>(total, quiet_, console_);
  struct CloseTracker {
    progress::Tracker& t;
    ~CloseTracker() { t.Close(); }
  } closeTracker{*tracker_};

  if (names->empty()) {
    // A wrong --input, or a tree still being copied: a partial run records no
    // marker, which would pass over the files that arrive with older times.
    tracker().Warn("warning: no database directories in {}", printableName(inputDir_));
    if (!usersRun_) return Ok();
    return importUsers();
  }

  if (partial_) {
    if (lastImport_.isZero()) {
      tracker().Log("Partial import: no previous marker found \u2014 importing everything");
    } else {
      tracker().Log("Partial import: importing files modified after {}",
                    formatRfc3339(lastImport_));
    }
    if (drop_) {
      tracker().Log(
          "Partial + drop: each changed table will be dropped individually (no DROP DATABASE)");
    }
  }
  if (relaxed_) {
    // The connections of the run's sessions, and no others.
    db_.LimitOpen(threads_);
    // The session sets its mode when it opens.
    if (auto st = session(mainWorker()); !st)
      return Wrapped("setting relaxed sql_mode: ", st.error());
    tracker().Log("Relaxed mode: strict SQL mode disabled for this import session.");
  }

  CORVANE_TRY(lockDatabases(*names, plans));
  if (recordsDigests_) {
    if (auto st = forgetFilesToLoad(*names, plans); !st) {
      if (partial_) return st;
      // A restore from a read-only copy of a tree goes on: refusing it for
      // the sake of a later partial run would cost more on a bad day.
      tracker().Warn(
          "warning: {}; a later import --partial of this tree may not load again what this "
          "run leaves unfinished",
          st.error().message());
      recordsDigests_ = false;
    }
  }

  noteSkippedFiles(*names, plans);
  auto failed = [&](const std::string& name, const Error& error) {
    Error e = Error::Wrap("importing database " + quoteText(name) + ": ", error);
    if (!relaxed_ && isStrictModeError(error)) {
      e = Error::Wrap("", std::move(e), std::string(kStrictModeHint));
    }
    return Fail(std::move(e));
  };
  // Views, triggers and events may use the tables of any database: they come
  // after every database's tables.
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    tracker().Log("Importing database: {}", printableName(name));
    progress::DatabaseScope databaseScope(name);
    if (auto st = importDatabase(name, plans[i]); !st) return failed(name, st.error());
  }
  std::string viewsOf;
  if (auto st = importViews(*names, plans, viewsOf); !st) return failed(viewsOf, st.error());
  for (size_t i = 0; i < names->size(); ++i) {
    progress::DatabaseScope databaseScope((*names)[i]);
    if (auto st = importObjects((*names)[i], plans[i]); !st) return failed((*names)[i], st.error());
  }
  CORVANE_TRY(pruneTables(*names));
  if (users_) CORVANE_TRY(importUsers());
  if (recordsDigests_) {
    if (auto st = writeLastImport(); !st)
      return Wrapped("writing .last_import marker: ", st.error());
  }
  return Ok();
}

Result<std::vector<std::string>> Importer::resolveDatabases() {
  for (const std::string& name : databases_) {
    if (name.empty()) return Fail(tree::unusableDatabaseNameMessage(name));
  }
  if (!databases_.empty()) return databases_;
  return tree::listDatabaseNames(inputDir_);
}

void Importer::noteSkippedFiles(const std::vector<std::string>& names,
                                const std::vector<DatabasePlan>& plans) {
  for (size_t i = 0; i < names.size(); ++i) {
    const DatabasePlan& plan = plans[i];
    using Skip = DatabasePlan::Skip;
    if (plan.skip != Skip::kNo && plan.skip != Skip::kUnchanged) continue;
    progress::RunRecord::NoteDatabase(names[i]);
    for (const std::string& file : plan.files) {
      if (plan.runs(file)) continue;
      struct stat st {};
      const std::string path = (std::filesystem::path(databaseDir(names[i])) / file).string();
      progress::RunRecord::NoteFile(names[i], file, progress::FileFate::kSkipped,
                                    lstat(path.c_str(), &st) == 0 ? st.st_size : 0);
    }
  }
}

int64_t Importer::computeTotalBytes(const std::vector<std::string>& names) {
  int64_t total = 0;
  for (const std::string& name : names) {
    std::string dir = databaseDir(name);
    auto files = tree::listTreeFiles(dir);
    if (!files) continue;
    for (const std::string& file : *files) {
      struct stat st {};
      std::string path = (std::filesystem::path(dir) / file).string();
      if (runsFile(name, file) && lstat(path.c_str(), &st) == 0) total += st.st_size;
    }
  }
  return total;
}

bool Importer::runsFile(const std::string& database, const std::string& name) {
  if (!manifestLists(database, name) || notExported(database)) return false;
  // A chunk file runs with its table (see planDatabase).
  if (auto table = tree::chunkTableFile(name)) {
    return runsFile(database, *table) ||
           (tableChosen(database, *table) && shouldImport(database, name));
  }
  if (tables_.empty()) return shouldImport(database, name);
  if (name == "_schema.sql") return true;
  if (!name.starts_with('_')) return tableChosen(database, name);
  if (name != "_triggers.sql") return false;
  auto files = tree::listSqlFiles(databaseDir(database));
  return files && std::any_of(files->begin(), files->end(), [&](const std::string& f) {
           return !f.starts_with('_') && tableChosen(database, f);
         });
}

Status Importer::checkTablePatterns(const std::vector<std::string>& databases) {
  std::vector<bool> matched(tables_.size(), false);
  for (const std::string& name : databases) {
    auto files = tree::listSqlFiles(databaseDir(name));
    if (!files) continue;
    for (const std::string& file : *files) {
      if (file.starts_with('_') || !manifestLists(name, file)) continue;
      std::string table = tree::tableNameFromFile(file);
      for (size_t i = 0; i < tables_.size(); ++i) {
        if (tables_[i].matches(name, table)) matched[i] = true;
      }
    }
  }
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (!matched[i]) {
      return Fail("--tables " + quoteText(tables_[i].text()) +
                  " matches no table file in the chosen databases");
    }
  }
  return Ok();
}

}  // namespace corvane::importer
