// The last-import marker of partial mode, the trailer digests kept beside it,
// and the tests that decide which files a partial run loads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "importer/importer.h"
#include "progress/run_record.h"
#include "tree/chunk_file.h"
#include "tree/names.h"
#include "tree/replace_file.h"
#include "tree/temporary.h"
#include "tree/trailer.h"

namespace corvane::importer {
namespace {

using tree::kDigestHexLength;

// The digest recorded for a file without a trailer whose loading began and
// did not complete; it is no file's digest.
const std::string kUnknownDigest(kDigestHexLength, '0');

// The whole content of a small file, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  auto content = tree::readSmallFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// "<database's directory>/<file>", or the name alone for a file at the
// tree's top.
std::string digestKey(std::string_view database, std::string_view name) {
  if (database.empty()) return std::string(name);
  return fmt::format("{}/{}", tree::databaseDirName(database), name);
}

// A key can stand on a line of the digests file.
bool isRecordableKey(std::string_view key) { return key.find_first_of("\n\r") == key.npos; }

// Whether a key read from the digests file is "<database>/<file>" inside the
// tree: a usable database name and a ".sql" file name, neither holding a
// slash nor being "." or ".."; or the accounts file at the top.
bool isTreeKey(std::string_view key) {
  if (key == kUsersFile) return true;
  size_t slash = key.find('/');
  if (slash == key.npos) return false;
  std::string_view file = key.substr(slash + 1);
  return tree::isUsableDatabaseName(key.substr(0, slash)) && tree::isUsableDatabaseName(file) &&
         (file.ends_with(".sql") || tree::chunkTableFile(file));
}

// "<digest> <database>/<file>" per line; lines that are not such are passed over.
std::map<std::string, std::string, std::less<>> parseDigests(std::string_view rest) {
  std::map<std::string, std::string, std::less<>> digests;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == rest.npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > kDigestHexLength + 1 && line[kDigestHexLength] == ' ' &&
        tree::isLowerHexDigest(line.substr(0, kDigestHexLength)) &&
        isTreeKey(line.substr(kDigestHexLength + 1))) {
      digests.insert_or_assign(std::string(line.substr(kDigestHexLength + 1)),
                               std::string(line.substr(0, kDigestHexLength)));
    }
  }
  return digests;
}

// An exclusive flock() on the tree's top directory while the digests file is
// read and replaced, so that imports of other databases of the tree that run
// at the same time keep each other's lines. Where the file system refuses
// it, the rewrite goes on without.
class DigestsRewrite {
 public:
  explicit DigestsRewrite(const std::string& top)
      : fd_(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DigestsRewrite() {
    if (fd_ >= 0) close(fd_);
  }
  DigestsRewrite(const DigestsRewrite&) = delete;
  DigestsRewrite& operator=(const DigestsRewrite&) = delete;

 private:
  int fd_;
};

Status writeDigests(const std::string& path,
                    const std::map<std::string, std::string, std::less<>>& digests) {
  std::string lines;
  for (const auto& [key, hex] : digests) lines += fmt::format("{} {}\n", hex, key);
  return tree::replaceFile(path, lines, 0644);
}

}  // namespace

std::string Importer::lastImportPath() const {
  return (std::filesystem::path(inputDir_) / kMarkerName).lexically_normal().string();
}

std::string Importer::digestsPath() const {
  return (std::filesystem::path(inputDir_) / kDigestsName).lexically_normal().string();
}

Instant Importer::readLastImport() {
  lastImport_ = Instant{};
  auto content = readSmallFile(lastImportPath());
  if (!content) return Instant{};
  auto parsed = parseRfc3339(trimSpace(*content));
  if (!parsed || parsed->isZero()) return Instant{};

  recorded_.clear();
  auto digests = readSmallFile(digestsPath());
  haveRecorded_ = digests.has_value();
  if (digests) recorded_ = parseDigests(*digests);
  lastImport_ = *parsed;
  return lastImport_;
}

std::map<std::string, std::string, std::less<>> Importer::digestsToKeep() const {
  // Read again: an import of other databases of the tree may have changed
  // the file since this run read it. Without a marker nothing carries over.
  std::map<std::string, std::string, std::less<>> digests;
  if (lastImport_.isZero()) return digests;
  auto text = readSmallFile(digestsPath());
  if (!text) return digests;
  for (auto& [key, hex] : parseDigests(*text)) {
    if (forgotten_.contains(key)) continue;
    if (std::any_of(droppedDatabases_.begin(), droppedDatabases_.end(),
                    [&](const std::string& prefix) { return key.starts_with(prefix); })) {
      continue;
    }
    struct stat st {};
    std::string path = (std::filesystem::path(inputDir_) / key).string();
    if (stat(path.c_str(), &st) == 0) digests.emplace(key, std::move(hex));
  }
  return digests;
}

Status Importer::writeLastImport() {
  // The temporary files of the marker and the digests that a killed run left
  // at the top: only those of ended processes, as another import of the tree
  // may be about to rename its own. Failing to remove one costs nothing.
  const std::string top = inputDir_.empty() ? "." : inputDir_;
  for (std::string_view target : {kMarkerName, kDigestsName}) {
    auto removed = tree::removeLeftTemporaryFiles(top, target, true);
    if (!removed) continue;
    for (const std::string& file : *removed) {
      verboseLog("Removed temporary file of an earlier run: {}", printableName(file));
    }
  }
  // Digests of files loaded now replace the recorded ones; the others carry
  // over while their file still exists.
  {
    DigestsRewrite rewrite(top);
    std::map<std::string, std::string, std::less<>> digests = digestsToKeep();
    for (const auto& [key, hex] : loaded_) digests.insert_or_assign(key, hex);
    CORVANE_TRY(writeDigests(digestsPath(), digests));
  }
  // Only a partial run moves the marker: a run of some databases or tables
  // has not loaded what changed in the others.
  if (!partial_) return Ok();
  return tree::replaceFile(lastImportPath(), formatRfc3339Nano(start_) + "\n", 0644);
}

Status Importer::forgetFilesToLoad(const std::vector<std::string>& names,
                                   const std::vector<DatabasePlan>& plans) {
  std::set<std::string, std::less<>> toLoad;
  std::vector<std::string> dropped;
  // Files without a trailer have no line to remove: they get the line that
  // no trailer matches, so that they count as changed (see shouldImport).
  std::vector<std::string> unknown;
  auto forget = [&](std::string_view database, const std::string& file) {
    std::string key = digestKey(database, file);
    if (!isRecordableKey(key)) return;
    std::string path =
        database.empty()
            ? (std::filesystem::path(inputDir_) / file).string()
            : (std::filesystem::path(databaseDir(std::string(database))) / file).string();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !tree::readExistingHash(path)) unknown.push_back(key);
    toLoad.insert(std::move(key));
  };
  for (size_t i = 0; i < names.size(); ++i) {
    const DatabasePlan& plan = plans[i];
    if (plan.skip != DatabasePlan::Skip::kNo) continue;
    // DROP DATABASE removes what every file of it made.
    const bool dropsDatabase = drop_ && !partial_;
    if (dropsDatabase) dropped.push_back(digestKey(names[i], ""));
    // The schema file runs also when it is not listed.
    forget(names[i], "_schema.sql");
    for (const std::string& file : plan.files) {
      if (dropsDatabase || plan.runs(file)) forget(names[i], file);
    }
  }
  if (usersRun_) forget("", std::string(kUsersFile));
  if (toLoad.empty()) return Ok();
  forgotten_ = std::move(toLoad);
  droppedDatabases_ = std::move(dropped);
  DigestsRewrite rewrite(inputDir_.empty() ? "." : inputDir_);
  std::map<std::string, std::string, std::less<>> digests = digestsToKeep();
  for (std::string& key : unknown) digests.insert_or_assign(std::move(key), kUnknownDigest);
  if (auto st = writeDigests(digestsPath(), digests); !st) {
    return Wrapped("writing " + std::string(kDigestsName) + " before loading: ", st.error());
  }
  return Ok();
}

bool Importer::shouldImport(const std::string& database, const std::string& name) {
  if (!partial_) return true;
  std::string path = (std::filesystem::path(databaseDir(database)) / name).string();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return true;
  if (lastImport_.before(st.st_mtim)) return true;
  // A file that reached the tree late carries an old time; its trailer tells.
  if (!haveRecorded_) return false;
  auto trailer = tree::readExistingHash(path);
  auto it = recorded_.find(digestKey(database, name));
  // A file without a trailer has a line only while a run that was to load
  // it has not completed.
  if (!trailer) return it != recorded_.end();
  return it == recorded_.end() || it->second != trailer->hex;
}

void Importer::noteLoaded(const std::string& database, const std::string& name) {
  // The run's record counts the file as sent from here on, also when the run
  // fails in it.
  const std::string top = inputDir_.empty() ? "." : inputDir_;
  const std::string path =
      (std::filesystem::path(database.empty() ? top : databaseDir(database)) / name).string();
  struct stat st {};
  progress::RunRecord::NoteFile(database, name, progress::FileFate::kLoaded,
                                lstat(path.c_str(), &st) == 0 ? st.st_size : 0);
  if (!recordsDigests_) return;
  std::string key = digestKey(database, name);
  if (!isRecordableKey(key)) return;
  auto trailer =
      tree::readExistingHash((std::filesystem::path(databaseDir(database)) / name).string());
  if (trailer) {
    loaded_.insert_or_assign(std::move(key), std::move(trailer->hex));
  } else {
    loaded_.erase(key);
    recorded_.erase(key);
  }
}

bool anyChanged(const std::string& dir, const Instant& since) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return true;
  bool changed = false;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".sql")) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (since.before(st.st_mtim)) {
      changed = true;
      break;
    }
  }
  closedir(d);
  return changed;
}

}  // namespace corvane::importer
