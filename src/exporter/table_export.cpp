// The table files: a header, DROP and CREATE statements, and the rows
// (exporter/table_rows.h); large tables as chunks (exporter/chunked_table.cpp).
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "exporter/literal.h"
#include "exporter/table_rows.h"

namespace corvane::exporter {
namespace {

// The columns of one table: for a table that the listing of the whole
// database did not show yet.
Result<std::vector<CatalogueColumn>> tableColumns(dbutil::Database& db, const std::string& database,
                                                  const std::string& table) {
  // Lists one table's columns in their ordinal order, for a table missing from the per-database
  // listing in columns_; unlike getTableColumns, it does not compare the returned schema name
  // against the one asked for.
  auto rows = db.Query(
      "SELECT COLUMN_NAME, DATA_TYPE, IS_GENERATED, COALESCE(CHARACTER_SET_NAME, '') "
      "FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {database, table});
  if (!rows) return std::unexpected(rows.error());
  std::vector<CatalogueColumn> columns;
  while (rows->Next()) {
    CatalogueColumn c;
    std::string generated;
    CORVANE_TRY(rows->Scan(c.name, c.dataType, generated, c.charset));
    // Any IS_GENERATED value other than "NEVER" marks a column the server computes, so it is left
    // out of the column list and the restore has the server compute it again.
    c.generated = generated != "NEVER";
    if (!c.generated) columns.push_back(std::move(c));
  }
  CORVANE_TRY(rows->Err());
  return columns;
}

// Whether a CREATE TABLE statement holds a time that the server reads in the
// session's time zone: the start of the partitions of PARTITION BY
// SYSTEM_TIME INTERVAL, shown as STARTS TIMESTAMP'...'. (The defaults of
// TIMESTAMP columns come with those columns.)
bool holdsZonedTime(std::string_view create) {
  // The leading space and the quote right after TIMESTAMP match the text as SHOW CREATE TABLE
  // prints it; another spacing would not be found.
  return create.find(" STARTS TIMESTAMP'") != std::string_view::npos;
}

// The columns that hold the period of a system-versioned table, as its
// CREATE TABLE statement names them; row_start and row_end when the server
// made them (they are then not shown). Nothing when the period is kept in
// transaction ids, whose history the server does not take back.
std::optional<std::vector<CatalogueColumn>> periodColumns(std::string_view create) {
  const size_t rowStart = create.find(" GENERATED ALWAYS AS ROW START");
  if (rowStart != std::string_view::npos) {
    // The row-start column's definition runs from the line feed before it to the marker, so only
    // that column's type is examined. Example: "  `trx_start` bigint(20) unsigned GENERATED ALWAYS
    // AS ROW START" contains "` bigint(" and yields nullopt.
    const size_t line = create.rfind('\n', rowStart);
    const std::string_view definition =
        create.substr(line == std::string_view::npos ? 0 : line, rowStart - line);
    if (definition.find("` bigint(") != std::string_view::npos) return std::nullopt;
  }
  constexpr std::string_view kPeriod = "PERIOD FOR SYSTEM_TIME (";
  std::vector<CatalogueColumn> columns;
  // Reads the two backticked names in "PERIOD FOR SYSTEM_TIME (`s`, `e`)". Start comes before end,
  // so the end column is always the last one appended, which writeRows relies on when it tests the
  // last value for the end of time.
  if (size_t at = create.find(kPeriod); at != std::string_view::npos) {
    at += kPeriod.size();
    auto start = readQuotedIdent(create, at);
    if (start && create.substr(at).starts_with(", ")) at += 2;
    auto end = readQuotedIdent(create, at);
    if (start && end) {
      // Both are typed timestamp so that hasTimestamp sees them and the file is read and written
      // in UTC.
      columns.push_back({.name = *start, .dataType = "timestamp"});
      columns.push_back({.name = *end, .dataType = "timestamp"});
      return columns;
    }
  }
  // With no PERIOD clause shown, the server made the columns itself, and they keep these names.
  columns.push_back({.name = "row_start", .dataType = "timestamp"});
  columns.push_back({.name = "row_end", .dataType = "timestamp"});
  return columns;
}

// A sequence: its CREATE SEQUENCE statement and, with data, its next value.
Status writeSequence(dbutil::Database& db, dbutil::Transaction& tx, tree::HashedFile& file,
                     const std::string& database, const std::string& name, bool noData) {
  std::string shownName, create;
  CORVANE_TRY(
      db.QueryRow("SHOW CREATE SEQUENCE " + qualifiedName(database, name), shownName, create));
  file.Print("{};\n", create);
  if (noData) return Ok();
  auto rows =
      tx.Query("SELECT next_not_cached_value, cycle_count FROM " + qualifiedName(database, name));
  if (!rows) return std::unexpected(rows.error());
  std::string next, cycles;
  // A missing row is first checked for a query error, so that a failed read is reported as that
  // error and not as a missing state row.
  if (!rows->Next()) {
    CORVANE_TRY(rows->Err());
    return Fail("the sequence has no state row");
  }
  CORVANE_TRY(rows->Scan(next, cycles));
  // SETVAL with is_used 0 makes the next NEXTVAL after the restore return `next` itself, and
  // `cycles` carries over the cycle count.
  file.Print("\nSELECT SETVAL({}, {}, 0, {});\n", quoteIdent(name), next, cycles);
  return Ok();
}

}  // namespace

bool rowsLiveElsewhere(std::string_view engine) {
  static constexpr std::string_view kEngines[] = {
      "MRG_MyISAM", "FEDERATED", "FEDERATEDX", "CONNECT",
      "SPIDER",     "SPHINX",    "OQGRAPH",    "BLACKHOLE",
  };
  // Only ASCII letters are upper-cased, on both sides. ranges::equal also requires the same
  // length, so "spider" matches SPIDER but "spider2" matches nothing.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::ranges::any_of(kEngines, [&](std::string_view e) {
    return std::ranges::equal(e, engine, {}, upper, upper);
  });
}

Result<std::vector<TableEntry>> Exporter::getBaseTableNames(const std::string& database) {
  auto rows = db_.Query(
      "SELECT TABLE_NAME, TABLE_TYPE, COALESCE(ENGINE, '') FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = ? "
      "AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED', 'SEQUENCE') ORDER BY TABLE_NAME",
      {database});
  if (!rows) return std::unexpected(rows.error());
  std::vector<TableEntry> tables;
  while (rows->Next()) {
    TableEntry t;
    CORVANE_TRY(rows->Scan(t.name, t.type, t.engine));
    tables.push_back(std::move(t));
  }
  CORVANE_TRY(rows->Err());
  return tables;
}

Result<std::map<std::string, std::vector<CatalogueColumn>, std::less<>>> Exporter::getTableColumns(
    const std::string& database) {
  auto rows = db_.Query(
      "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, DATA_TYPE, IS_GENERATED, "
      "COALESCE(CHARACTER_SET_NAME, '') FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? "
      "ORDER BY TABLE_NAME, ORDINAL_POSITION",
      {database});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::vector<CatalogueColumn>, std::less<>> out;
  while (rows->Next()) {
    std::string schema, table, generated;
    CatalogueColumn c;
    CORVANE_TRY(rows->Scan(schema, table, c.name, c.dataType, generated, c.charset));
    // The catalogue may compare names without regard to letter case.
    if (schema != database) continue;
    std::vector<CatalogueColumn>& columns = out[table];
    c.generated = generated != "NEVER";
    if (!c.generated) columns.push_back(std::move(c));
  }
  CORVANE_TRY(rows->Err());
  return out;
}

void Exporter::readMaxAllowedPacket() {
  // A negative value means not read yet, so the query runs at most once per Exporter. A failed
  // query or a NULL result stores 0, which turns off the warning in warnIfTooLarge.
  if (maxAllowedPacket_ >= 0) return;
  // The server takes statements up to max_allowed_packet - 2 bytes.
  auto values = db_.QueryRowValues("SELECT @@max_allowed_packet");
  maxAllowedPacket_ = values && !values->empty() && (*values)[0]
                          ? std::strtoll((*values)[0]->c_str(), nullptr, 10)
                          : 0;
}

void Exporter::warnIfTooLarge(const std::string& database, const std::string& table,
                              size_t largest) {
  readMaxAllowedPacket();
  // Example: with max_allowed_packet 16777216, a 16777215-byte statement exceeds 16777214 and
  // warns. A value of 0 or no rows (largest 0) never warns.
  if (maxAllowedPacket_ <= 0 || static_cast<int64_t>(largest) <= maxAllowedPacket_ - 2) return;
  tracker().Warn(
      "Warning: table {} of database {} has an INSERT statement of {} bytes, more than this "
      "server's max_allowed_packet ({} bytes); its file is written, but restoring it needs a "
      "larger max_allowed_packet on the target server",
      quoteText(table), quoteText(database), largest, maxAllowedPacket_);
}

Result<std::string> Exporter::getCreateTable(const std::string& database,
                                             const std::string& table) {
  std::string shownName, create;
  CORVANE_TRY(
      db_.QueryRow("SHOW CREATE TABLE " + qualifiedName(database, table), shownName, create));
  return create;
}

Status Exporter::exportTable(dbutil::Transaction& tx, const std::string& database,
                             const TableEntry& table, const std::string& dir,
                             const std::function<Status()>& beforeCommit) {
  auto created = tree::HashedFile::Create(dir + "/" + tree::tableFileName(table.name));
  if (!created) return std::unexpected(created.error());
  tree::HashedFile& file = **created;

  const bool sequence = table.type == "SEQUENCE";
  std::vector<CatalogueColumn> columns;
  if (!sequence) {
    const std::vector<CatalogueColumn>* known = nullptr;
    // Reuses the columns already listed for the whole database when that listing holds this table,
    // and otherwise lists them with one query.
    if (auto db = columns_.find(database); db != columns_.end()) {
      if (auto t = db->second.find(table.name); t != db->second.end()) known = &t->second;
    }
    if (known != nullptr) {
      columns = *known;
    } else {
      auto listed = tableColumns(db_, database, table.name);
      if (!listed) return std::unexpected(listed.error());
      columns = std::move(*listed);
    }
  }
  std::string create;
  if (!sequence) {
    auto shown = getCreateTable(database, table.name);
    if (!shown) return std::unexpected(shown.error());
    // A ";" followed by a line feed inside a name fails the table before anything is written to
    // its file.
    CORVANE_TRY(checkStatementEnds(*shown, /*table=*/true));
    create = std::move(*shown);
  }
  // With history, the rows of every time and their period columns.
  bool history = false;
  // History is only written when rows are written at all. Tables whose rows live elsewhere are
  // never read, so they never get it.
  if (history_ && !noData_ && table.type == "SYSTEM VERSIONED" &&
      !rowsLiveElsewhere(table.engine)) {
    if (auto period = periodColumns(create)) {
      history = true;
      // The period columns go after the catalogue columns, so the row end is the last value of
      // each row.
      columns.insert(columns.end(), period->begin(), period->end());
    } else {
      tracker().Warn(
          "Warning: table {} of database {} keeps its period in transaction ids: its history "
          "rows are not written, only its current rows",
          quoteText(table.name), quoteText(database));
    }
  }
  // A table with history is never chunked. When exportChunkedTable returns false, the table falls
  // through and is written whole below.
  if (chunkSize_ > 0 && !sequence && !history && !noData_ && !rowsLiveElsewhere(table.engine)) {
    auto chunked = exportChunkedTable(tx, database, table, dir, columns, create, beforeCommit);
    if (!chunked) return std::unexpected(chunked.error());
    if (*chunked) return Ok();
  }
  // TIMESTAMP values, and times in the definition, are read in UTC.
  const bool utc = hasTimestamp(columns) || holdsZonedTime(create);
  size_t largest = 0;

  file.Print("-- Table: {}\n-- Database: {}\n\n", tree::commentName(table.name),
             tree::commentName(database));
  file.Write("SET NAMES utf8mb4;\nSET FOREIGN_KEY_CHECKS=0;\n");
  // The session's zone is saved in a user variable before it is changed, and the same variable
  // restores it in the trailer, so the file leaves the importing session as it found it.
  if (utc) file.Write("SET @corvane_saved_time_zone = @@time_zone, time_zone = '+00:00';\n");
  if (history) {
    file.Write(
        "SET @corvane_saved_insert_history = @@system_versioning_insert_history, "
        "system_versioning_insert_history = 1;\n");
  }
  // The DROP comes before the CREATE so that a restore replaces an existing table of that name.
  file.Print("\nDROP TABLE IF EXISTS {};\n", quoteIdent(table.name));
  if (sequence) {
    CORVANE_TRY(writeSequence(db_, tx, file, database, table.name, noData_));
  } else {
    file.Print("{};\n", create);
    // A table whose rows live elsewhere is not read: its definition only.
    if (!noData_ && !rowsLiveElsewhere(table.engine)) {
      const RowsSpec spec{
          .database = database, .table = table.name, .columns = &columns, .history = history};
      CORVANE_TRY(writeRows(
          tx, spec, [&](std::string_view text) { file.Write(text); }, [&] { return file.ok(); },
          largest));
    }
  }
  file.Write("\nSET FOREIGN_KEY_CHECKS=1;\n");
  if (utc) file.Write("SET time_zone = @corvane_saved_time_zone;\n");
  if (history)
    file.Write("SET system_versioning_insert_history = @corvane_saved_insert_history;\n");
  // A failure in beforeCommit returns before Commit(), so the file is not committed.
  if (beforeCommit) CORVANE_TRY(beforeCommit());
  CORVANE_TRY(file.Commit());
  // A table written whole has no chunks.
  CORVANE_TRY(removeChunkFiles(dir, tree::tableFileName(table.name), {}));
  // The warning comes only after the file is committed. largest stays 0 for sequences, for tables
  // without data, and for tables whose rows live elsewhere, so those never warn.
  warnIfTooLarge(database, table.name, largest);
  return Ok();
}

}  // namespace corvane::exporter
