// The key that cuts a large table into chunks (see tree/chunk_range.h): the
// primary key, or else a unique key over NOT NULL columns, whose columns can
// all bound chunks. Keys over a prefix of a column or a generated column
// leave the table in one file.
#pragma once

#include <optional>
#include <string>

#include "dbutil/database.h"
#include "dbutil/error.h"
#include "tree/chunk_range.h"

namespace corvane::exporter {

// The key that chunks `database`.`table`: nothing when it has no key that
// can (see above).
Result<std::optional<tree::ChunkKey>> readChunkKey(dbutil::Database& db,
                                                   const std::string& database,
                                                   const std::string& table);

// The expression that reads a key column for its literal: the column, or
// its stored bytes for a character column.
std::string keyValueExpression(const tree::KeyColumn& column);

}  // namespace corvane::exporter
