// The export's manifest (tree/manifest.h): marked unfinished before the run
// replaces its first file, written with the files the run left once it ends.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "exporter/position_file.h"
#include "progress/run_record.h"
#include "tree/chunk_file.h"
#include "tree/listing.h"
#include "tree/trailer.h"

namespace corvane::exporter {

Status Exporter::startManifest() {
  const std::string top = topDir();
  // An unreadable earlier manifest only warns, and the run goes on without its entries; a missing
  // one (an empty result) is silent.
  auto previous = tree::readManifest(top);
  if (!previous) {
    tracker().Warn(
        "Warning: the earlier {} cannot be used ({}); databases not exported now lose their "
        "entries",
        tree::kManifestName, printableText(previous.error().message()));
  } else if (*previous) {
    previousManifest_ = std::move(**previous);
  }
  // The entries stay for the databases this run does not export; until the
  // run ends, the manifest tells that the tree is being written.
  tree::Manifest unfinished;
  // Starting from the earlier manifest keeps the entries of databases this run does not export;
  // without one, the unfinished manifest starts empty.
  if (previousManifest_) unfinished = previousManifest_->manifest;
  // lockTree removes _position.sql just before calling this, so its earlier entry no longer names
  // a file.
  unfinished.topFiles.erase(kPositionFileName);
  unfinished.unfinished = tree::manifestTime(std::time(nullptr));
  if (auto st = tree::writeManifest(top, unfinished, nullptr); !st) {
    return Wrapped("marking the manifest unfinished: ", st.error());
  }
  return Ok();
}

// The stat happens outside keptMutex_, which guards only keptFiles_. A missing or non-regular
// table file is not recorded as kept in the run record, but it still enters keptFiles_.
void Exporter::noteKeptTable(const std::string& database, const std::string& table, bool gone) {
  if (!gone) {
    const std::string file = tree::tableFileName(table);
    struct stat st {};
    if (lstat((databaseDir(database) + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      progress::RunRecord::NoteFile(database, file, progress::FileFate::kKept, st.st_size);
    }
  }
  std::lock_guard lock(keptMutex_);
  if (gone) {
    // A table first noted as kept and then found gone loses its entry, so manifestEntries no
    // longer lists its file.
    keptFiles_[database].erase(tree::tableFileName(table));
  } else {
    keptFiles_[database].insert(tree::tableFileName(table));
  }
}

Result<tree::ManifestDatabase> Exporter::manifestEntries(const std::string& name) {
  const std::string dir = databaseDir(name);
  // Only non-directories named *.sql and chunk files of a table are considered.
  auto files = tree::listEntries(dir, [](std::string_view file, const struct stat& st) {
    return !S_ISDIR(st.st_mode) && (file.ends_with(".sql") || tree::chunkTableFile(file));
  });
  if (!files) return std::unexpected(files.error());
  tree::ManifestDatabase entries;
  auto kept = keptFiles_.find(name);
  for (const std::string& file : *files) {
    // A chunk file is kept with its table's file.
    const std::string owner = tree::chunkTableFile(file).value_or(file);
    const std::string path = dir + "/" + file;
    // A file committed during this run gets its new digest. Otherwise the file's entry is made
    // only when its table was noted as kept, and then from the hash already stored in the file.
    // Files that are neither are left out.
    if (auto digest = recorder_->digestOf(path)) {
      entries.files.emplace(file, std::move(*digest));
    } else if (kept != keptFiles_.end() && kept->second.contains(owner)) {
      // Left as it was: an excluded table's, or one that changed during the
      // export.
      if (auto existing = tree::readExistingHash(path)) entries.files.emplace(file, existing->hex);
    }
  }
  return entries;
}

Status Exporter::finishManifest(const std::vector<std::string>& names) {
  // Without the lock, lockTree and so startManifest never ran, and nothing was written: the
  // earlier manifest stays as it was.
  if (!lock_ || !recorder_) return Ok();  // nothing was written
  const std::string top = topDir();
  std::map<std::string, tree::ManifestDatabase, std::less<>> exported;
  for (const std::string& name : names) {
    struct stat st {};
    // A database without a directory gets no entry in exported.
    if (stat(databaseDir(name).c_str(), &st) != 0) continue;  // nothing written for it
    auto entries = manifestEntries(name);
    if (!entries) return Wrapped("listing " + printableName(name) + ": ", entries.error());
    // Keyed by directory name, not by database name.
    exported[tree::databaseDirName(name)] = std::move(*entries);
  }
  auto dirs = tree::listDatabaseDirs(top);
  if (!dirs) return std::unexpected(dirs.error());
  // Directories with no .sql files, or whose listing fails, are dropped from the list handed to
  // mergeManifest.
  std::erase_if(*dirs, [&](const std::string& dir) {
    auto files = tree::listSqlFiles((std::filesystem::path(top) / dir).string());
    return !files || files->empty();
  });
  // The flag tells whether the run chose every database, that is, no databases were named.
  tree::Manifest manifest =
      tree::mergeManifest(std::move(exported), *dirs, databases_.empty(),
                          previousManifest_ ? &previousManifest_->manifest : nullptr);
  manifest.end = tree::manifestTime(std::time(nullptr));
  const std::string position = top + "/" + kPositionFileName;
  // _position.sql is listed only if this run committed it.
  if (auto digest = recorder_->digestOf(position)) {
    manifest.topFiles.emplace(kPositionFileName, std::move(*digest));
  }
  const tree::StoredManifest* previous =
      previousManifest_ ? &*previousManifest_ : static_cast<const tree::StoredManifest*>(nullptr);
  if (auto st = tree::writeManifest(top, manifest, previous); !st) {
    return Wrapped("writing the manifest: ", st.error());
  }
  verboseLog("Wrote {}", tree::kManifestName);
  return Ok();
}

}  // namespace corvane::exporter
