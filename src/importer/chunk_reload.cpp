// The partial reload of a chunked table (see tree/chunk_file.h) whose
// definition and ranges are as the last import loaded them: the rows of each
// changed chunk's range are deleted, all of them before any chunk's rows are
// inserted (a unique value that moved from one chunk to another cannot
// collide), with the table's triggers dropped for the while so that neither
// the deletes nor the inserts fire them; the database's triggers file runs
// after (see planDatabase). Deleting a range and loading its chunk again
// gives the same rows, so a run that fails part-way is mended by the next.
#include <filesystem>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "importer/importer.h"
#include "tree/chunk_file.h"
#include "tree/names.h"

namespace corvane::importer {
bool Importer::sameChunksLoaded(const std::string& name, const std::string& tableFile,
                                const std::vector<std::string>& chunks) const {
  const std::string dir = tree::databaseDirName(name);
  const std::string prefix = dir + "/" + tableFile + ".chunk-";
  std::vector<std::string> loaded;
  for (auto it = recorded_.lower_bound(prefix);
       it != recorded_.end() && it->first.starts_with(prefix); ++it) {
    loaded.push_back(it->first.substr(dir.size() + 1));
  }
  return loaded == chunks;  // both in byte order
}

Status Importer::reloadChunks(const std::string& name, const DatabasePlan& plan) {
  Worker& w = mainWorker();
  const std::string dir = databaseDir(name);
  for (const auto& [tableFile, chunks] : plan.chunkReloads) {
    if (chunks.empty()) continue;
    const std::string table = tree::tableNameFromFile(tableFile);
    verboseLog("  Reloading {} chunk(s) of table: {}", chunks.size(), printableName(table));
    // The triggers of the table, gone until the triggers file runs again.
    auto triggers = db_.QueryColumn(
        "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS "
        "WHERE EVENT_OBJECT_SCHEMA = ? AND EVENT_OBJECT_TABLE = ?",
        {name, table});
    if (!triggers) return Wrapped(printableName(tableFile) + ": ", triggers.error());
    for (const std::string& trigger : *triggers) {
      CORVANE_TRY(exec(w, "DROP TRIGGER IF EXISTS " + quoteIdent(trigger)));
    }
    // The bounds are in UTC (TIMESTAMP keys), as the chunk files set it.
    std::string deletes = "SET @corvane_saved_time_zone = @@time_zone, time_zone = '+00:00'";
    for (const std::string& chunk : chunks) {
      auto heading = tree::readChunkHeading((std::filesystem::path(dir) / chunk).string());
      if (!heading) return Fail(printableName(chunk) + ": not a chunk file's heading");
      tree::ChunkKey key;
      for (const std::string& column : heading->keyColumns) key.columns.push_back({column, ""});
      const auto& range = heading->range;
      deletes += fmt::format(";DELETE FROM {} WHERE {}", quoteIdent(table),
                             tree::rangeCondition(key, range.from ? &*range.from : nullptr,
                                                  range.toBefore ? &*range.toBefore : nullptr));
    }
    deletes += ";SET time_zone = @corvane_saved_time_zone";
    if (auto st = exec(w, deletes); !st)
      return Wrapped(printableName(tableFile) + ": ", st.error());
    for (const std::string& chunk : chunks) {
      noteLoaded(name, chunk);
      if (auto st = execFile((std::filesystem::path(dir) / chunk).string()); !st) {
        return Wrapped(printableName(chunk) + ": ", st.error());
      }
    }
  }
  return Ok();
}

}  // namespace corvane::importer
