// A large table written as chunks (see tree/chunk_file.h): its definition
// file, and a chunk file per range of its key.
//
// The first export of a table cuts its ranges as it reads the table in key
// order: a new chunk begins at the first statement after each `chunkSize`
// bytes. Later exports read the ranges back from the chunk files' headings
// and read each range again, so that a chunk whose rows did not change keeps
// its bytes and time. Before that, a run of neighbouring chunks that each
// stayed under a quarter of the size becomes one; after, a chunk that grew
// past twice the size is cut again. Chunk files that the run no longer
// writes are removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "exporter/chunk_key.h"
#include "exporter/exporter.h"
#include "exporter/table_rows.h"
#include "tree/chunk_file.h"
#include "tree/listing.h"
#include "tree/temporary.h"

namespace corvane::exporter {
namespace {

struct OldChunk {
  std::string name;
  tree::ChunkRange range;
  uint64_t size = 0;
};

// Whether a heading's key and bounds are those of `key`.
bool fitsKey(const tree::ChunkHeading& heading, const tree::ChunkKey& key) {
  if (heading.keyColumns.size() != key.columns.size()) return false;
  for (size_t i = 0; i < key.columns.size(); ++i) {
    if (heading.keyColumns[i] != key.columns[i].name) return false;
  }
  for (const auto* bound : {&heading.range.from, &heading.range.toBefore}) {
    if (!*bound) continue;
    for (size_t i = 0; i < key.columns.size(); ++i) {
      if (!tree::isKeyLiteral(key.columns[i], (**bound)[i])) return false;
    }
  }
  return true;
}

// The chunks in key order, when they make one chain from the first row to
// the last; nothing otherwise.
std::optional<std::vector<OldChunk>> chainOf(const std::vector<OldChunk>& chunks) {
  std::map<tree::KeyValue, size_t> byFrom;
  std::optional<size_t> first;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i].range.from) {
      if (first) return std::nullopt;
      first = i;
    } else if (!byFrom.emplace(*chunks[i].range.from, i).second) {
      return std::nullopt;
    }
  }
  if (!first) return std::nullopt;
  std::vector<OldChunk> chain;
  for (size_t at = *first;;) {
    chain.push_back(chunks[at]);
    if (chain.size() > chunks.size()) return std::nullopt;
    if (!chunks[at].range.toBefore) break;
    auto next = byFrom.find(*chunks[at].range.toBefore);
    if (next == byFrom.end()) return std::nullopt;
    at = next->second;
  }
  if (chain.size() != chunks.size()) return std::nullopt;
  return chain;
}

// The ranges to read: the chain's, with each run of two or more neighbours
// that stayed under `small` bytes made one.
std::vector<tree::ChunkRange> plannedRanges(const std::vector<OldChunk>& chain, uint64_t small) {
  std::vector<tree::ChunkRange> ranges;
  for (size_t i = 0; i < chain.size();) {
    size_t end = i + 1;
    if (chain[i].size < small) {
      while (end < chain.size() && chain[end].size < small) ++end;
    }
    ranges.push_back({.from = chain[i].range.from, .toBefore = chain[end - 1].range.toBefore});
    i = end;
  }
  return ranges;
}

// The statements around a chunk's rows.
struct Frame {
  std::string before;
  std::string after;
};

Frame chunkFrame(bool utc) {
  Frame f{"SET NAMES utf8mb4;\nSET FOREIGN_KEY_CHECKS=0;\n", "\nSET FOREIGN_KEY_CHECKS=1;\n"};
  if (utc) {
    f.before += "SET @corvane_saved_time_zone = @@time_zone, time_zone = '+00:00';\n";
    f.after += "SET time_zone = @corvane_saved_time_zone;\n";
  }
  return f;
}

}  // namespace

Result<std::map<std::string, std::vector<std::string>>> Exporter::oldChunkFiles(
    const std::string& dir) {
  std::lock_guard lock(chunkFilesMutex_);
  if (auto known = chunkFiles_.find(dir); known != chunkFiles_.end()) return known->second;
  auto names = tree::listEntries(dir, [](std::string_view name, const struct stat& st) {
    return S_ISREG(st.st_mode) && tree::chunkTableFile(name).has_value();
  });
  if (!names) return std::unexpected(names.error());
  std::map<std::string, std::vector<std::string>> byTable;
  for (std::string& name : *names) byTable[*tree::chunkTableFile(name)].push_back(std::move(name));
  chunkFiles_[dir] = byTable;
  return byTable;
}

Status Exporter::removeChunkFiles(const std::string& dir, const std::string& tableFile,
                                  const std::set<std::string>& keep) {
  auto old = oldChunkFiles(dir);
  if (!old) return std::unexpected(old.error());
  auto it = old->find(tableFile);
  if (it == old->end()) return Ok();
  for (const std::string& name : it->second) {
    if (keep.contains(name)) continue;
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(SystemError("remove " + path, errno));
    }
    verboseLog("  Removed chunk file {}", printableName(name));
  }
  return Ok();
}

bool Exporter::partlyWritten(const std::string& database, const std::string& table) {
  std::lock_guard lock(chunkFilesMutex_);
  return partlyWritten_.contains({database, table});
}

Result<bool> Exporter::exportChunkedTable(dbutil::Transaction& tx, const std::string& database,
                                          const TableEntry& table, const std::string& dir,
                                          const std::vector<CatalogueColumn>& columns,
                                          const std::string& create,
                                          const std::function<Status()>& beforeCommit) {
  auto key = readChunkKey(db_, database, table.name);
  if (!key) return std::unexpected(key.error());
  if (!*key) return false;
  const std::string tableFile = tree::tableFileName(table.name);

  // The ranges of the chunks the tree holds, when they fit the key.
  std::optional<std::vector<OldChunk>> chain;
  auto old = oldChunkFiles(dir);
  if (!old) return std::unexpected(old.error());
  if (auto files = old->find(tableFile); files != old->end()) {
    std::vector<OldChunk> chunks;
    bool fits = true;
    for (const std::string& name : files->second) {
      const std::string path = dir + "/" + name;
      auto heading = tree::readChunkHeading(path);
      struct stat st {};
      if (!heading || !fitsKey(*heading, **key) ||
          tree::chunkFileName(tableFile, heading->range.from) != name ||
          ::stat(path.c_str(), &st) != 0) {
        fits = false;
        break;
      }
      chunks.push_back({name, heading->range, static_cast<uint64_t>(st.st_size)});
    }
    if (fits) chain = chainOf(chunks);
    if (!chain) {
      verboseLog("  The chunk files of table {} do not fit its key: it is cut again",
                 printableName(table.name));
    }
  }
  if (!chain) {
    auto lengths = db_.QueryColumn(
        "SELECT COALESCE(DATA_LENGTH, 0) FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
        {database, table.name});
    if (!lengths) return std::unexpected(lengths.error());
    const std::string length = lengths->empty() ? "0" : lengths->front();
    if (std::strtoull(length.c_str(), nullptr, 10) <= chunkSize_) return false;
  }

  // From the definition file on, the table's files are being replaced: a
  // failure cannot leave its earlier files as they were.
  auto failed = [&](const Error& error) -> Result<bool> {
    std::lock_guard lock(chunkFilesMutex_);
    partlyWritten_.emplace(database, table.name);
    return std::unexpected(Error::Wrap(
        "some of its files were rewritten before the error, so the table cannot be kept as it "
        "was: ",
        error));
  };

  // The definition file.
  {
    auto created = tree::HashedFile::Create(dir + "/" + tableFile);
    if (!created) return std::unexpected(created.error());
    tree::HashedFile& file = **created;
    const bool zoned = create.find(" STARTS TIMESTAMP'") != std::string::npos;
    file.Print(
        "-- Table: {}\n-- Database: {}\n-- Rows: in the chunk files that follow this file\n\n",
        tree::commentName(table.name), tree::commentName(database));
    const Frame frame = chunkFrame(zoned);
    file.Write(frame.before);
    file.Print("\nDROP TABLE IF EXISTS {};\n{};\n", quoteIdent(table.name), create);
    file.Write(frame.after);
    if (beforeCommit) CORVANE_TRY(beforeCommit());
    CORVANE_TRY(file.Commit());
  }

  const Frame frame = chunkFrame(hasTimestamp(columns));
  std::vector<std::string> keyNames;
  for (const tree::KeyColumn& c : (*key)->columns) keyNames.push_back(c.name);
  std::set<std::string> written;
  size_t largest = 0;
  RowsSpec spec{.database = database, .table = table.name, .columns = &columns};
  spec.order = tree::keyOrder(**key);

  // Writes one chunk of a known range, as `bodyWriter` gives its rows.
  auto writeChunk = [&](const tree::ChunkRange& range,
                        const std::function<Status(tree::HashedFile&)>& body) -> Status {
    const std::string name = tree::chunkFileName(tableFile, range.from);
    auto created = tree::HashedFile::Create(dir + "/" + name);
    if (!created) return std::unexpected(created.error());
    tree::HashedFile& file = **created;
    file.Write(tree::chunkHeading(table.name, database, keyNames, range));
    file.Write(frame.before);
    CORVANE_TRY(body(file));
    file.Write(frame.after);
    if (beforeCommit) CORVANE_TRY(beforeCommit());
    CORVANE_TRY(file.Commit());
    written.insert(name);
    return Ok();
  };

  // Reads `whole` in key order and writes it as chunks of about chunkSize_
  // bytes: each piece's rows go to a scratch file until the next cut tells
  // its upper bound, which its heading needs.
  auto cutRange = [&](const tree::ChunkRange& whole) -> Status {
    // Named as a temporary file of the table's file, which a later run
    // removes when this one is killed.
    const std::string scratchPath = tree::temporaryPath(dir + "/" + tableFile);
    std::FILE* scratch = std::fopen(scratchPath.c_str(), "w+");
    if (scratch == nullptr) return std::unexpected(SystemError("create " + scratchPath, errno));
    struct Closer {
      std::FILE* f;
      std::string path;
      ~Closer() {
        std::fclose(f);
        ::unlink(path.c_str());
      }
    } closer{scratch, scratchPath};
    bool scratchOk = true;
    auto copyScratch = [&](tree::HashedFile& file) -> Status {
      if (std::fflush(scratch) != 0 || std::fseek(scratch, 0, SEEK_SET) != 0) {
        return std::unexpected(SystemError("read " + scratchPath, errno));
      }
      std::string buffer(1 << 20, '\0');
      while (size_t n = std::fread(buffer.data(), 1, buffer.size(), scratch)) {
        file.Write(std::string_view(buffer.data(), n));
      }
      if (std::ferror(scratch)) return std::unexpected(SystemError("read " + scratchPath, EIO));
      if (std::fseek(scratch, 0, SEEK_SET) != 0 || ::ftruncate(fileno(scratch), 0) != 0) {
        return std::unexpected(SystemError("truncate " + scratchPath, errno));
      }
      return Ok();
    };
    std::optional<tree::KeyValue> from = whole.from;
    RowsSpec cutSpec = spec;
    cutSpec.condition = tree::rangeCondition(**key, whole.from ? &*whole.from : nullptr,
                                             whole.toBefore ? &*whole.toBefore : nullptr);
    cutSpec.key = &**key;
    CORVANE_TRY(writeRows(
        tx, cutSpec,
        [&](std::string_view text) {
          scratchOk = scratchOk && std::fwrite(text.data(), 1, text.size(), scratch) == text.size();
        },
        [&] { return scratchOk; }, largest, chunkSize_,
        [&](const tree::KeyValue& next) -> Status {
          Status st = writeChunk({.from = from, .toBefore = next}, copyScratch);
          from = next;
          return st;
        }));
    if (!scratchOk) return std::unexpected(SystemError("write " + scratchPath, EIO));
    return writeChunk({.from = from, .toBefore = whole.toBefore}, copyScratch);
  };

  Status rows = [&]() -> Status {
    if (!chain) return cutRange({});
    for (const tree::ChunkRange& range : plannedRanges(*chain, chunkSize_ / 4)) {
      uint64_t bytes = 0;
      RowsSpec rangeSpec = spec;
      rangeSpec.condition = tree::rangeCondition(**key, range.from ? &*range.from : nullptr,
                                                 range.toBefore ? &*range.toBefore : nullptr);
      CORVANE_TRY(writeChunk(range, [&](tree::HashedFile& file) {
        return writeRows(
            tx, rangeSpec,
            [&](std::string_view text) {
              bytes += text.size();
              file.Write(text);
            },
            [&] { return file.ok(); }, largest);
      }));
      // A chunk that grew past twice the size is cut again.
      if (bytes > 2 * chunkSize_) CORVANE_TRY(cutRange(range));
    }
    return Ok();
  }();
  if (!rows) return failed(rows.error());
  if (auto st = removeChunkFiles(dir, tableFile, written); !st) return failed(st.error());
  warnIfTooLarge(database, table.name, largest);
  return true;
}

}  // namespace corvane::exporter
