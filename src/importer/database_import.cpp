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

#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "importer/importer.h"
#include "importer/verify.h"

namespace corvane::importer {
namespace {

constexpr std::string_view kSqlSuffix = ".sql";

std::string joinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Whether a table file creates a sequence: the statement after its DROP TABLE
// is CREATE SEQUENCE. Only the file's head is read.
bool createsSequence(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head(64 * 1024, '\0');
  ssize_t n = pread(fd, head.data(), head.size(), 0);
  close(fd);
  if (n <= 0) return false;
  head.resize(static_cast<size_t>(n));
  return head.find("\nCREATE SEQUENCE ") != std::string::npos;
}

// The files of a database directory other than its table files that an
// import runs.
bool isObjectFile(std::string_view name) {
  return name == "_schema.sql" || name == "_routines.sql" || name == "_views.sql" ||
         name == "_triggers.sql" || name == "_events.sql";
}

}  // namespace

namespace {

// The names of the entries of `dir` (without "." and "..") for which `keep`
// holds, given the entry's own metadata (links not followed), sorted in byte
// order. Entries whose metadata cannot be read are left out.
Result<std::vector<std::string>> listEntries(
    const std::string& dir, const std::function<bool(std::string_view, const struct stat&)>& keep) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Fail(SystemError("open " + dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    struct stat st {};
    if (name != "." && name != ".." &&
        fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && keep(name, st)) {
      names.emplace_back(name);
    }
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return Fail(SystemError("readdir " + dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> listSqlFiles(const std::string& dir) {
  return listEntries(dir, [](std::string_view name, const struct stat& st) {
    return name.ends_with(kSqlSuffix) && !S_ISDIR(st.st_mode);
  });
}

Result<std::vector<std::string>> listDatabaseDirs(const std::string& inputDir) {
  auto names = listEntries(
      inputDir, [](std::string_view, const struct stat& st) { return S_ISDIR(st.st_mode); });
  if (!names) return Wrapped("reading input directory: ", std::move(names).error());
  return names;
}

bool Importer::tableChosen(const std::string& database, const std::string& name) const {
  return tables_.empty() || anyMatches(tables_, database, exporter::tableNameFromFile(name));
}

bool Importer::databaseChanged(const std::string& name) {
  if (anyChanged(databaseDir(name), lastImport_)) return true;
  if (!haveRecorded_) return false;
  auto files = listSqlFiles(databaseDir(name));
  if (!files) return true;
  return std::any_of(files->begin(), files->end(),
                     [&](const std::string& file) { return shouldImport(name, file); });
}

Status Importer::importDatabase(const std::string& name) {
  const std::string dir = databaseDir(name);
  database_.clear();
  if (partial_ && !databaseChanged(name)) {
    tracker().Log("  {}: no changes since last import, skipping", name);
    return Ok();
  }
  if (drop_ && !partial_) {
    verboseLog("  Dropping database: {}", name);
    if (auto st = exec("DROP DATABASE IF EXISTS " + quoteIdent(name)); !st) {
      return Wrapped("drop database: ", st.error());
    }
  }
  noteLoaded(name, "_schema.sql");
  if (auto st = execFile(joinPath(dir, "_schema.sql")); !st) {
    return Wrapped("_schema.sql: ", st.error());
  }
  if (auto st = selectDatabase(name); !st) {
    return Wrapped("USE " + name + ": ", st.error());
  }
  CORVANE_TRY(exec("SET FOREIGN_KEY_CHECKS=0"));

  auto files = listSqlFiles(dir);
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> load;
  int unchanged = 0;
  for (const std::string& file : *files) {
    if (file.starts_with('_') || !tableChosen(name, file)) continue;
    if (shouldImport(name, file)) {
      load.push_back(file);
    } else {
      ++unchanged;
    }
  }
  // A table may take its default from a sequence: sequences come first.
  std::stable_partition(load.begin(), load.end(), [&](const std::string& file) {
    return createsSequence(joinPath(dir, file));
  });
  if (partial_) {
    tracker().Log("  {}: {} table(s) changed, {} unchanged", name, load.size(), unchanged);
  }
  for (const std::string& file : load) {
    verboseLog("  Loading table: {}", std::string_view(file).substr(0, file.size() - 4));
    noteLoaded(name, file);
    if (auto st = execFile(joinPath(dir, file)); !st) return Wrapped(file + ": ", st.error());
  }

  if (!tables_.empty()) {
    // Only the chosen tables: their triggers went with DROP TABLE.
    if (!load.empty()) {
      verboseLog("  Loading {}", "_triggers.sql");
      noteLoaded(name, "_triggers.sql");
      std::string path = joinPath(dir, "_triggers.sql");
      if (auto st = execDelimiterFile(path); !st) return Wrapped("_triggers.sql: ", st.error());
    }
  } else {
    CORVANE_TRY(runObjectFiles(name, !load.empty()));
  }
  return exec("SET FOREIGN_KEY_CHECKS=1");
}

Status Importer::runObjectFiles(const std::string& name, bool tablesLoaded) {
  const std::string dir = databaseDir(name);
  // A view may call a stored function: routines come before views.
  auto runDelimited = [&](const std::string& file, bool always) -> Status {
    std::string path = joinPath(dir, file);
    if (!exists(path) || !(always || shouldImport(name, file))) return Ok();
    verboseLog("  Loading {}", file);
    noteLoaded(name, file);
    if (auto st = execDelimiterFile(path); !st) return Wrapped(file + ": ", st.error());
    return Ok();
  };
  CORVANE_TRY(runDelimited("_routines.sql", false));
  if (shouldImport(name, "_views.sql")) {
    noteLoaded(name, "_views.sql");
    if (auto st = execFile(joinPath(dir, "_views.sql")); !st) {
      return Wrapped("_views.sql: ", st.error());
    }
  }
  // Loading a table file drops the table and with it its triggers.
  CORVANE_TRY(runDelimited("_triggers.sql", partial_ && tablesLoaded));
  return runDelimited("_events.sql", false);
}

Status Importer::verifyFiles(const std::vector<std::string>& databases) {
  // The files importDatabase and runObjectFiles load; whether a partial run
  // enters a database is worked out once per database.
  std::map<std::string, bool, std::less<>> entered;
  auto loads = [&](const std::string& database, const std::string& file) {
    if (!tables_.empty()) return runsFile(database, file);
    if (file.starts_with('_') && !isObjectFile(file)) return false;
    if (!partial_) return true;
    auto [it, fresh] = entered.try_emplace(database, false);
    if (fresh) it->second = databaseChanged(database);
    if (!it->second) return false;
    if (file == "_schema.sql" || shouldImport(database, file)) return true;
    if (file != "_triggers.sql") return false;
    // Loaded after any table file, whose DROP TABLE took its triggers.
    auto files = listSqlFiles(databaseDir(database));
    return files && std::any_of(files->begin(), files->end(), [&](const std::string& f) {
             return !f.starts_with('_') && shouldImport(database, f);
           });
  };
  auto report = VerifyTree(
      inputDir_, databases,
      VerifyOptions{.chosen = loads, .quiet = quiet_, .printProblems = false, .console = console_});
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
