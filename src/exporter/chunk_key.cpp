/*
 * Finds the key that chunks a table by reading its unique indexes and their columns from the
 * information schema. It marks an index unusable when any column is a prefix, nullable, generated,
 * has a line break in its name, or has a type that cannot bound chunks. A primary key decides
 * alone; otherwise the usable unique key with the fewest columns wins. keyValueExpression reads a
 * key column, cast to binary when it holds characters.
 */
#include "exporter/chunk_key.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "dbutil/text.h"

namespace corvane::exporter {

Result<std::optional<tree::ChunkKey>> readChunkKey(dbutil::Database& db,
                                                   const std::string& database,
                                                   const std::string& table) {
  auto rows = db.Query(
      "SELECT s.TABLE_SCHEMA, s.TABLE_NAME, s.INDEX_NAME, s.COLUMN_NAME, "
      "COALESCE(s.SUB_PART, ''), c.DATA_TYPE, c.IS_NULLABLE, c.IS_GENERATED, "
      "COALESCE(c.CHARACTER_SET_NAME, ''), COALESCE(c.COLLATION_NAME, '') "
      "FROM information_schema.STATISTICS s JOIN information_schema.COLUMNS c "
      "ON c.TABLE_SCHEMA = s.TABLE_SCHEMA AND c.TABLE_NAME = s.TABLE_NAME "
      "AND c.COLUMN_NAME = s.COLUMN_NAME "
      "WHERE s.TABLE_SCHEMA = ? AND s.TABLE_NAME = ? AND s.NON_UNIQUE = 0 "
      "ORDER BY s.INDEX_NAME, s.SEQ_IN_INDEX",
      {database, table});
  if (!rows) return std::unexpected(rows.error());
  struct Candidate {
    tree::ChunkKey key;
    bool usable = true;
  };
  // Keyed by index name, so ties on column count go to the name that sorts first, since only a
  // strictly shorter key replaces the best.
  std::map<std::string, Candidate> candidates;
  while (rows->Next()) {
    std::string schema, name, index, subPart, nullable, generated;
    tree::KeyColumn c;
    CORVANE_TRY(rows->Scan(schema, name, index, c.name, subPart, c.dataType, nullable, generated,
                           c.charset, c.collation));
    // The catalogue may compare names without regard to letter case.
    if (schema != database || name != table) continue;
    // Rows arrive ordered by index and then SEQ_IN_INDEX, so each key's columns are appended in
    // key order.
    Candidate& candidate = candidates[index];
    candidate.key.index = index;
    // The type is lowered before isChunkableType sees it.
    std::ranges::transform(c.dataType, c.dataType.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // A name with a line break could not be written on the chunks' Key line.
    if (!subPart.empty() || nullable != "NO" || generated != "NEVER" ||
        c.name.find_first_of("\n\r") != std::string::npos || !tree::isChunkableType(c.dataType)) {
      candidate.usable = false;
    }
    candidate.key.columns.push_back(std::move(c));
  }
  CORVANE_TRY(rows->Err());
  if (auto primary = candidates.find("PRIMARY"); primary != candidates.end()) {
    if (primary->second.usable) return std::optional<tree::ChunkKey>(primary->second.key);
    // An unusable primary key yields nothing; no other unique key is tried.
    return std::optional<tree::ChunkKey>();
  }
  const Candidate* best = nullptr;
  for (const auto& [index, candidate] : candidates) {
    if (!candidate.usable) continue;
    if (best == nullptr || candidate.key.columns.size() < best->key.columns.size()) {
      best = &candidate;
    }
  }
  if (best == nullptr) return std::optional<tree::ChunkKey>();
  return std::optional<tree::ChunkKey>(best->key);
}

std::string keyValueExpression(const tree::KeyColumn& column) {
  const std::string name = quoteIdent(column.name);
  return tree::isCharacterKey(column) ? "CAST(" + name + " AS BINARY)" : name;
}

}  // namespace corvane::exporter
