// The import of one database directory: which files run, in which order,
// and the statements around them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "dbutil/text.h"
#include "importer/importer.h"
#include "tree/chunk_file.h"
#include "tree/listing.h"
#include "tree/names.h"
#include "tree/verify.h"

namespace corvane::importer {
namespace {

constexpr std::string_view kSqlSuffix = ".sql";

std::string joinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// Whether a table file creates a sequence: the statement after its DROP TABLE
// is CREATE SEQUENCE. Only the file's head is read.
bool createsSequence(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  std::string head(64 * 1024, '\0');
  ssize_t n = pread(fd, head.data(), head.size(), 0);
  close(fd);
  if (n <= 0) return false;
  head.resize(static_cast<size_t>(n));
  return head.find("\nCREATE SEQUENCE ") != std::string::npos;
}

}  // namespace

bool Importer::tableChosen(const std::string& database, const std::string& name) const {
  return tables_.empty() || anyMatches(tables_, database, tree::tableNameFromFile(name));
}

bool Importer::databaseChanged(const std::string& name, const std::vector<std::string>& files) {
  // With a manifest, only the files it lists count.
  if (!manifest_ && anyChanged(databaseDir(name), lastImport_)) return true;
  if (!haveRecorded_ && !manifest_) return false;
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& file) { return shouldImport(name, file); });
}

bool Importer::DatabasePlan::runs(std::string_view name) const {
  if (skip != Skip::kNo) return false;
  if (name == "_schema.sql") return true;
  if (name == "_routines.sql") return routines;
  if (name == "_views.sql") return views;
  if (name == "_triggers.sql") return triggers;
  if (name == "_events.sql") return events;
  if (auto table = tree::chunkTableFile(name)) {
    if (auto reload = chunkReloads.find(*table); reload != chunkReloads.end()) {
      return std::find(reload->second.begin(), reload->second.end(), name) != reload->second.end();
    }
    return std::find(chunks.begin(), chunks.end(), name) != chunks.end();
  }
  return std::find(tables.begin(), tables.end(), name) != tables.end();
}

Result<Importer::DatabasePlan> Importer::planDatabase(const std::string& name) {
  const std::string dir = databaseDir(name);
  const bool dropsDatabase = drop_ && !partial_;
  DatabasePlan plan;
  // The ".sql" entries that are not directories, each with its own type.
  std::vector<std::pair<std::string, mode_t>> entries;
  auto listed = tree::listEntries(dir, [&](std::string_view entry, const struct stat& st) {
    if (!(entry.ends_with(kSqlSuffix) || tree::chunkTableFile(entry)) || S_ISDIR(st.st_mode)) {
      return false;
    }
    entries.emplace_back(entry, st.st_mode);
    return true;
  });
  if (!listed) {
    // Nothing can be restored from it: it must not be dropped. Otherwise the
    // import meets the trouble where it always did (USE, or the listing).
    if (dropsDatabase) {
      return Fail("no _schema.sql in " + printableName(dir) + ": nothing was dropped");
    }
    plan.listing = std::move(listed).error();
    return plan;
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [file, mode] : entries) {
    // A link may lead out of the tree, a FIFO blocks, a device never ends.
    if (!S_ISREG(mode)) return Fail(printableName(name + "/" + file) + ": not a regular file");
    // A file the last export did not write is not the source's content.
    (manifestLists(name, file) ? plan.files : plan.passedOver).push_back(file);
  }
  if (notExported(name)) {
    plan.skip = DatabasePlan::Skip::kNotExported;
    return plan;
  }
  auto has = [&](std::string_view file) {
    return std::binary_search(plan.files.begin(), plan.files.end(), file);
  };

  if (partial_ && !databaseChanged(name, plan.files)) {
    plan.skip = DatabasePlan::Skip::kUnchanged;
    return plan;
  }
  if (!partial_ && databases_.empty() && plan.files.empty()) {
    // Not a database (lost+found, say): a database's directory holds its
    // _schema.sql at least.
    plan.skip = DatabasePlan::Skip::kNoSqlFiles;
    return plan;
  }
  if (dropsDatabase && !has("_schema.sql")) {
    return Fail("no _schema.sql in " + printableName(dir) + ": nothing was dropped");
  }

  // The chunk files of each table file.
  std::map<std::string, std::vector<std::string>, std::less<>> chunksOf;
  for (const std::string& file : plan.files) {
    if (auto table = tree::chunkTableFile(file)) chunksOf[*table].push_back(file);
  }
  for (const std::string& file : plan.files) {
    if (file.starts_with('_') || tree::chunkTableFile(file) || !tableChosen(name, file)) continue;
    // A chunked table is loaded whole when any of its files changed.
    auto chunks = chunksOf.find(file);
    const bool changed =
        shouldImport(name, file) ||
        (chunks != chunksOf.end() && std::ranges::any_of(chunks->second, [&](const std::string& c) {
           return shouldImport(name, c);
         }));
    if (changed && partial_ && chunks != chunksOf.end() && !shouldImport(name, file) &&
        sameChunksLoaded(name, file, chunks->second)) {
      // Its definition and ranges are as loaded: only its changed chunks.
      auto& changedChunks = plan.chunkReloads[file];
      for (const std::string& c : chunks->second) {
        if (shouldImport(name, c)) changedChunks.push_back(c);
      }
    } else if (changed) {
      plan.tables.push_back(file);
      if (chunks != chunksOf.end()) {
        plan.chunks.insert(plan.chunks.end(), chunks->second.begin(), chunks->second.end());
      }
    } else {
      ++plan.unchanged;
    }
  }
  // A table may take its default from a sequence: sequences come first.
  auto firstOther = std::stable_partition(
      plan.tables.begin(), plan.tables.end(),
      [&](const std::string& file) { return createsSequence(joinPath(dir, file)); });
  plan.sequenceFiles = static_cast<size_t>(firstOther - plan.tables.begin());
  if (!tables_.empty()) {
    // Only the chosen tables: their triggers went with DROP TABLE.
    plan.triggers = !plan.tables.empty() && has("_triggers.sql");
  } else {
    // Loading a table file drops the table and with it its triggers.
    plan.routines = has("_routines.sql") && shouldImport(name, "_routines.sql");
    plan.views = has("_views.sql") && shouldImport(name, "_views.sql");
    // A chunk's reload drops its table's triggers for the while.
    plan.triggers = has("_triggers.sql") &&
                    (shouldImport(name, "_triggers.sql") ||
                     (partial_ && (!plan.tables.empty() || !plan.chunkReloads.empty())));
    plan.events = has("_events.sql") && shouldImport(name, "_events.sql");
  }

  // The check against the trailers, when asked for, says more.
  for (const std::string& file : plan.files) {
    if (!verify_ && plan.runs(file) && tree::isCutShort(joinPath(dir, file))) {
      return Fail(printableName(name + "/" + file) +
                  ": cut short (it was written by an export but has no trailer); run corvane "
                  "verify");
    }
  }
  return plan;
}

Status Importer::importDatabase(const std::string& name, const DatabasePlan& plan) {
  const std::string dir = databaseDir(name);
  if (plan.skip == DatabasePlan::Skip::kUnchanged) {
    tracker().Log("  {}: no changes since last import, skipping", printableName(name));
    return Ok();
  }
  if (plan.skip == DatabasePlan::Skip::kNoSqlFiles) {
    tracker().Log("  {}: no .sql files, skipping", printableName(name));
    return Ok();
  }
  if (plan.skip == DatabasePlan::Skip::kNotExported) {
    tracker().Warn(
        "  Skipping database {}: not part of the last export (the database no longer exists on "
        "the source)",
        printableName(name));
    return Ok();
  }
  for (const std::string& file : plan.passedOver) {
    tracker().Warn(
        "  Skipping {}: not part of the last export (the object no longer exists on the source)",
        printableName(file));
  }
  Worker& w = mainWorker();
  // Until its USE, the files run in no database of their own.
  w.database.clear();
  if (drop_ && !partial_) {
    verboseLog("  Dropping database: {}", printableName(name));
    // A foreign key of another database may refer to a table of this one.
    CORVANE_TRY(exec(w, "SET FOREIGN_KEY_CHECKS=0"));
    if (auto st = exec(w, "DROP DATABASE IF EXISTS " + quoteIdent(name)); !st) {
      return Wrapped("drop database: ", st.error());
    }
  }
  noteLoaded(name, "_schema.sql");
  if (auto st = execFile(joinPath(dir, "_schema.sql")); !st) {
    return Wrapped("_schema.sql: ", st.error());
  }
  if (auto st = selectDatabase(w, name); !st) {
    return Wrapped("USE " + printableName(name) + ": ", st.error());
  }
  CORVANE_TRY(exec(w, "SET FOREIGN_KEY_CHECKS=0"));
  if (plan.listing) return std::unexpected(*plan.listing);

  if (partial_) {
    tracker().Log("  {}: {} table(s) changed, {} unchanged", printableName(name),
                  plan.tables.size() + plan.chunkReloads.size(), plan.unchanged);
  }
  if (threads_ > 1) {
    // The files that create sequences first, then the others, each group
    // spread over the sessions.
    const auto firstOther = plan.tables.begin() + static_cast<ptrdiff_t>(plan.sequenceFiles);
    std::vector<std::string> sequences(plan.tables.begin(), firstOther);
    std::vector<std::string> others(firstOther, plan.tables.end());
    if (!plan.tables.empty()) CORVANE_TRY(prepareSessions(name));
    if (!sequences.empty()) CORVANE_TRY(loadTablesInParallel(name, sequences));
    if (!others.empty()) CORVANE_TRY(loadTablesInParallel(name, others));
    // The rows of chunked tables, once their definitions ran.
    if (!plan.chunks.empty()) CORVANE_TRY(loadTablesInParallel(name, plan.chunks));
  } else {
    for (const std::string& file : plan.tables) {
      verboseLog("  Loading table: {}",
                 printableName(std::string_view(file).substr(0, file.size() - 4)));
      noteLoaded(name, file);
      if (auto st = execFile(joinPath(dir, file)); !st) {
        return Wrapped(printableName(file) + ": ", st.error());
      }
    }
    for (const std::string& file : plan.chunks) {
      verboseLog("  Loading chunk: {}", printableName(file));
      noteLoaded(name, file);
      if (auto st = execFile(joinPath(dir, file)); !st) {
        return Wrapped(printableName(file) + ": ", st.error());
      }
    }
  }
  CORVANE_TRY(reloadChunks(name, plan));
  // A view may call a stored function: routines come before views.
  if (plan.routines) CORVANE_TRY(runDelimited(name, "_routines.sql"));
  return exec(w, "SET FOREIGN_KEY_CHECKS=1");
}

Status Importer::importObjects(const std::string& name, const DatabasePlan& plan) {
  if (plan.skip != DatabasePlan::Skip::kNo || !(plan.triggers || plan.events)) return Ok();
  verboseLog("Importing triggers and events: {}", printableName(name));
  if (auto st = selectDatabase(mainWorker(), name); !st) {
    return Wrapped("USE " + printableName(name) + ": ", st.error());
  }
  if (plan.triggers) CORVANE_TRY(runDelimited(name, "_triggers.sql"));
  if (plan.events) CORVANE_TRY(runDelimited(name, "_events.sql"));
  return Ok();
}

Status Importer::runDelimited(const std::string& name, const std::string& file) {
  verboseLog("  Loading {}", file);
  noteLoaded(name, file);
  if (auto st = execDelimiterFile(joinPath(databaseDir(name), file)); !st) {
    return Wrapped(file + ": ", st.error());
  }
  return Ok();
}

Status Importer::verifyFiles(const std::vector<std::string>& databases,
                             const std::vector<DatabasePlan>& plans) {
  // The files importDatabase, importViews and importObjects load.
  std::map<std::string, const DatabasePlan*, std::less<>> planOf;
  for (size_t i = 0; i < databases.size(); ++i) planOf.emplace(databases[i], &plans[i]);
  auto loads = [&](const std::string& database, const std::string& file) {
    auto it = planOf.find(database);
    return it != planOf.end() && it->second->runs(file);
  };
  tree::VerifyOptions options{
      .chosen = loads, .quiet = quiet_, .printProblems = false, .console = console_};
  if (usersRun_) options.topFiles.emplace_back(kUsersFile);
  auto report = tree::VerifyTree(inputDir_, databases, options);
  if (!report) return std::unexpected(std::move(report).error());
  if (report->problems.empty()) {
    tracker().Log("Verified the files to load: {}", report->summary());
    return Ok();
  }
  std::string lines;
  for (const std::string& line : report->problems) lines += "\n" + line;
  return Fail("verifying the files to load (" + report->summary() +
              "): nothing was sent to the server" + lines);
}

}  // namespace corvane::importer
