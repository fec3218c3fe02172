// The files of a large table written as chunks: its table file holds its
// definition, and each chunk file the rows of one range of its key (see
// tree/chunk_range.h).
//
// A chunk file is named after its table's file: "<table file>.chunk-" and
// the first 16 hex digits of the SHA-256 of its lower bound's literals (one
// per line; nothing for the first chunk). The name does not end in ".sql",
// so no table file can have it, and it sorts right after its table's file.
// A chunk keeps its name for as long as its lower bound stays, whatever
// happens to the chunks around it.
//
// Its heading says which table and range it holds:
//
//   -- Chunk of table: `orders`
//   -- Database: `shop`
//   -- Key: `id`
//   -- From (included): (1000001)          or   -- From: the first row
//   -- To (not included): (2000001)        or   -- To: the last row
//
// with a bound's literals in parentheses, separated by ", ".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree/chunk_range.h"

namespace corvane::tree {

// The range of one chunk: no lower bound for the first, no upper bound for
// the last.
struct ChunkRange {
  std::optional<KeyValue> from;
  std::optional<KeyValue> toBefore;
};

// The name of the chunk file of table file `tableFile` whose range starts at
// `from` (nothing: the first chunk).
std::string chunkFileName(std::string_view tableFile, const std::optional<KeyValue>& from);

// The name of the table file whose chunk file is `name`; nothing when `name`
// is not a chunk file's.
std::optional<std::string> chunkTableFile(std::string_view name);

// The heading of a chunk file, ending in a blank line.
std::string chunkHeading(std::string_view table, std::string_view database,
                         const std::vector<std::string>& keyColumns, const ChunkRange& range);

// What a chunk file's heading says.
struct ChunkHeading {
  std::vector<std::string> keyColumns;
  ChunkRange range;
};

// The heading at the start of `text`; nothing when it is not one that
// chunkHeading writes, or a bound holds anything but key literals (see
// isAnyKeyLiteral) or not one per key column.
std::optional<ChunkHeading> parseChunkHeading(std::string_view text);

// The heading of the chunk file at `path` (see parseChunkHeading); nothing
// when it cannot be read or is not one.
std::optional<ChunkHeading> readChunkHeading(const std::string& path);

}  // namespace corvane::tree
