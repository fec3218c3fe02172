// The import and the tree's manifest (tree/manifest.h): a tree that
// contradicts it is refused, files it does not list are passed over, and a
// partial run prunes the tables it no longer lists.
#include <filesystem>

#include "dbutil/text.h"
#include "importer/importer.h"
#include "tree/names.h"

namespace corvane::importer {

Status Importer::checkTreeManifest(const std::vector<std::string>& names) {
  tree::ManifestCheck check = tree::checkManifest(inputDir_.empty() ? "." : inputDir_, names);
  if (check.problems.empty()) {
    manifest_ = std::move(check.manifest);
    return Ok();
  }
  std::string lines;
  for (const std::string& line : check.problems) lines += "\n  " + line;
  if (!force_) {
    return Fail(
        "the tree does not match the manifest of its last export, nothing was sent to the "
        "server (run corvane verify; --force loads the files that are there):" +
        lines);
  }
  tracker().Warn(
      "Warning: the tree does not match the manifest of its last export; --force "
      "loads the files that are there:{}",
      lines);
  return Ok();
}

bool Importer::notExported(const std::string& database) const {
  if (!manifest_) return false;
  const tree::ManifestDatabase* entry = manifest_->database(tree::databaseDirName(database));
  return entry != nullptr && entry->dropped;
}

bool Importer::manifestLists(const std::string& database, const std::string& file) const {
  if (!manifest_) return true;
  const tree::ManifestDatabase* entry = manifest_->database(tree::databaseDirName(database));
  if (entry == nullptr) return true;  // no files of its own (a listed one would be refused)
  return !entry->dropped && entry->files.contains(file);
}

Status Importer::pruneTables(const std::vector<std::string>& names) {
  if (!partial_ || !manifest_) return Ok();
  for (const std::string& name : names) {
    const tree::ManifestDatabase* entry = manifest_->database(tree::databaseDirName(name));
    if (entry == nullptr || entry->dropped) continue;
    // The table files an earlier partial run loaded, by "<directory>/<file>".
    const std::string prefix = tree::databaseDirName(name) + "/";
    std::vector<std::string> gone;
    for (auto it = recorded_.lower_bound(prefix);
         it != recorded_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
      std::string file = it->first.substr(prefix.size());
      if (file.find('/') != file.npos || file.starts_with('_')) continue;
      if (!entry->files.contains(file)) gone.push_back(std::move(file));
    }
    for (const std::string& file : gone) {
      const std::string table = tree::tableNameFromFile(file);
      const std::string label = printableName(name) + "." + printableName(table);
      if (!prune_) {
        tracker().Warn(
            "Warning: table {} was dropped on the source (its file {} is no longer part of the "
            "last export); --prune drops it here",
            label, printableName(file));
        continue;
      }
      Worker& w = mainWorker();
      CORVANE_TRY(exec(w, "SET FOREIGN_KEY_CHECKS=0"));
      if (auto st = exec(w, "DROP TABLE IF EXISTS " + qualifiedName(name, table)); !st) {
        return Wrapped("pruning table " + label + ": ", st.error());
      }
      CORVANE_TRY(exec(w, "SET FOREIGN_KEY_CHECKS=1"));
      tracker().Warn("Pruned table {}: dropped on the source (no longer part of the last export)",
                     label);
      // Loaded no more: its digest line goes, so the next run does not prune
      // it again.
      recorded_.erase(prefix + file);
      forgotten_.insert(prefix + file);
    }
  }
  return Ok();
}

}  // namespace corvane::importer
