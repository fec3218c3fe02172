// The rows of a table as INSERT statements of at most 500 rows (or about
// 1 MiB of text), read in one snapshot transaction.
//
// Rows are carried exactly: the columns are named (INVISIBLE columns are
// included, generated ones left out, as the server computes them), FLOAT
// values are read at full precision and written as the shortest text that
// reads back as the same float, and TIMESTAMP values are read and written in
// UTC with the file setting the session time zone around them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/database.h"
#include "dbutil/error.h"
#include "exporter/exporter.h"
#include "tree/chunk_range.h"

namespace corvane::exporter {

// Which rows of which table writeRows reads, and in which order.
struct RowsSpec {
  std::string database;
  std::string table;
  const std::vector<CatalogueColumn>* columns = nullptr;
  // The rows of every time, with their period columns last.
  bool history = false;
  std::string condition{};  // WHERE; empty for every row
  std::string order{};      // ORDER BY; empty for the server's order
  // A key whose values are read too, for the cuts; none without cuts.
  const tree::ChunkKey* key = nullptr;
};

using TextSink = std::function<void(std::string_view)>;
// Called before the first row of each new piece, with that row's key.
using CutHook = std::function<Status(const tree::KeyValue&)>;

// Writes the rows that `spec` selects through `write`; stops quietly once
// `ok` is false (the sink reports its error itself). `largest` gets the size
// of the largest INSERT statement. With `cut`, each time `cutBytes` more
// bytes were written, `cut` is called before the next row and the rows from
// then on go to the next piece (a cut falls between statements).
Status writeRows(dbutil::Transaction& tx, const RowsSpec& spec, const TextSink& write,
                 const std::function<bool()>& ok, size_t& largest, uint64_t cutBytes = 0,
                 const CutHook& cut = {});

// The TIMESTAMP columns make the file set UTC around the rows.
bool hasTimestamp(const std::vector<CatalogueColumn>& columns);

}  // namespace corvane::exporter
