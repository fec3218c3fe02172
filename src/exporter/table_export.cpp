// The table files: a header, DROP and CREATE statements, and the rows as
// multi-row INSERT statements of at most 500 rows (or about 1 MiB of text).
//
// Rows are carried exactly: the columns are named (INVISIBLE columns are
// included, generated ones left out, as the server computes them), FLOAT
// values are read at full precision and written as the shortest text that
// reads back as the same float, and TIMESTAMP values are read and written in
// UTC with the file setting the session time zone around them.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "exporter/literal.h"

namespace corvane::exporter {
namespace {

constexpr size_t kBatchRows = 500;
constexpr size_t kBatchBytes = 1024 * 1024;

// The columns of one table: for a table that the listing of the whole
// database did not show yet.
Result<std::vector<CatalogueColumn>> tableColumns(dbutil::Database& db, const std::string& database,
                                                  const std::string& table) {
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
    c.generated = generated != "NEVER";
    if (!c.generated) columns.push_back(std::move(c));
  }
  CORVANE_TRY(rows->Err());
  return columns;
}

// The character sets in which a stored value may not come back the same
// after a conversion to utf8mb4 and back, as measured on MariaDB 10.11 over
// every byte and every pair of bytes (and 8F followed by a pair): bytes the
// set leaves undefined become "?", and characters that two codes share come
// back as one of them (cp932 ED40 as FA5C, eucjpms 8FA2B7 as A1C1).
bool conversionLoses(std::string_view charset) {
  static constexpr std::string_view kLossy[] = {
      "armscii8", "ascii",  "big5",    "cp1250", "cp1251", "cp1256", "cp1257",
      "cp932",    "dec8",   "eucjpms", "euckr",  "gb2312", "gbk",    "geostd8",
      "greek",    "hebrew", "hp8",     "sjis",   "swe7",   "tis620", "ujis",
  };
  return std::ranges::find(kLossy, charset) != std::end(kLossy);
}

// For a column whose character set loses values in the conversion: the
// expression that gives NULL where the value survives, and otherwise its
// stored bytes (a string) or its number (ENUM, SET).
std::string unconvertedValue(const CatalogueColumn& c) {
  const std::string name = quoteIdent(c.name);
  const bool numbered = c.dataType == "enum" || c.dataType == "set";
  return "IF(CAST(CONVERT(CONVERT(" + name + " USING utf8mb4) USING " + c.charset +
         ") AS BINARY) <=> CAST(" + name + " AS BINARY), NULL, " +
         (numbered ? name + " + 0" : "CAST(" + name + " AS BINARY)") + ")";
}

bool hasTimestamp(const std::vector<CatalogueColumn>& columns) {
  for (const auto& c : columns) {
    if (c.dataType == "timestamp") return true;
  }
  return false;
}

// Whether a CREATE TABLE statement holds a time that the server reads in the
// session's time zone: the start of the partitions of PARTITION BY
// SYSTEM_TIME INTERVAL, shown as STARTS TIMESTAMP'...'. (The defaults of
// TIMESTAMP columns come with those columns.)
bool holdsZonedTime(std::string_view create) {
  return create.find(" STARTS TIMESTAMP'") != std::string_view::npos;
}

// The backquoted name at `at` in `text` (doubled backquotes inside), moving
// `at` past it; nothing when there is none.
std::optional<std::string> quotedName(std::string_view text, size_t& at) {
  if (at >= text.size() || text[at] != '`') return std::nullopt;
  std::string name;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != '`') {
      name.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '`') {
      name.push_back('`');
      ++i;
    } else {
      at = i + 1;
      return name;
    }
  }
  return std::nullopt;
}

// The columns that hold the period of a system-versioned table, as its
// CREATE TABLE statement names them; row_start and row_end when the server
// made them (they are then not shown). Nothing when the period is kept in
// transaction ids, whose history the server does not take back.
std::optional<std::vector<CatalogueColumn>> periodColumns(std::string_view create) {
  const size_t rowStart = create.find(" GENERATED ALWAYS AS ROW START");
  if (rowStart != std::string_view::npos) {
    const size_t line = create.rfind('\n', rowStart);
    const std::string_view definition =
        create.substr(line == std::string_view::npos ? 0 : line, rowStart - line);
    if (definition.find("` bigint(") != std::string_view::npos) return std::nullopt;
  }
  constexpr std::string_view kPeriod = "PERIOD FOR SYSTEM_TIME (";
  std::vector<CatalogueColumn> columns;
  if (size_t at = create.find(kPeriod); at != std::string_view::npos) {
    at += kPeriod.size();
    auto start = quotedName(create, at);
    if (start && create.substr(at).starts_with(", ")) at += 2;
    auto end = quotedName(create, at);
    if (start && end) {
      columns.push_back({.name = *start, .dataType = "timestamp"});
      columns.push_back({.name = *end, .dataType = "timestamp"});
      return columns;
    }
  }
  columns.push_back({.name = "row_start", .dataType = "timestamp"});
  columns.push_back({.name = "row_end", .dataType = "timestamp"});
  return columns;
}

// Whether `value`, a row's period end read in UTC, is the end of time that
// marks a current row: that of MariaDB before 11.5, or of 11.5 and later.
bool isEndOfTime(std::string_view value) {
  return value == "2038-01-19 03:14:07.999999" || value == "2106-02-07 06:28:15.999999";
}

// Collects row texts and writes them as INSERT statements.
class BatchWriter {
 public:
  BatchWriter(tree::HashedFile& file, std::string head) : file_(file), head_(std::move(head)) {}

  // Starts a row: its values are appended to the text returned, then
  // endRow() is called.
  std::string& beginRow() {
    if (rows_ > 0) block_ += "),\n  (";
    rowStart_ = block_.size();
    return block_;
  }
  // Ends the row; writes the batch when it is full.
  void endRow() {
    ++rows_;
    bytes_ += block_.size() - rowStart_;
    if (rows_ >= kBatchRows || bytes_ >= kBatchBytes) flush();
  }

  // The size of the largest INSERT statement written.
  size_t largest() const { return largest_; }

  void flush() {
    if (rows_ == 0) return;
    file_.Write(head_);
    file_.Write(block_);
    file_.Write(");\n");
    // As the import sends it: without the line feeds around it and the ";".
    largest_ = std::max(largest_, head_.size() - 1 + block_.size() + 1);
    block_.assign("  (");
    rows_ = 0;
    bytes_ = 0;
  }

 private:
  tree::HashedFile& file_;
  std::string head_;  // "\nINSERT INTO `t` (`a`, `b`) VALUES\n"
  std::string block_ = "  (";
  size_t rows_ = 0;
  size_t bytes_ = 0;  // of the row texts, without the separators
  size_t rowStart_ = 0;
  size_t largest_ = 0;
};

// Writes the rows; `largest` gets the size of the largest INSERT statement.
Status writeTableData(dbutil::Transaction& tx, tree::HashedFile& file, const std::string& database,
                      const std::string& table, const std::vector<CatalogueColumn>& columns,
                      bool history, size_t& largest) {
  std::string select = "SELECT ";
  std::string names;
  std::vector<bool> isFloat;
  for (size_t i = 0; i < columns.size(); ++i) {
    const CatalogueColumn& c = columns[i];
    if (i > 0) {
      select += ", ";
      names += ", ";
    }
    isFloat.push_back(c.dataType == "float");
    select += isFloat.back() ? "CAST(" + quoteIdent(c.name) + " AS DOUBLE)" : quoteIdent(c.name);
    names += quoteIdent(c.name);
  }
  // A table of generated columns only still has rows: INSERT INTO t () VALUES ().
  if (columns.empty()) select += "NULL";
  // After the columns: for each column whose value may not survive the
  // conversion to utf8mb4, its value where it does not.
  std::vector<size_t> unconverted(columns.size(), 0);  // 0: none, else index in the row
  size_t selected = std::max<size_t>(columns.size(), 1);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!conversionLoses(columns[i].charset)) continue;
    select += ", " + unconvertedValue(columns[i]);
    unconverted[i] = selected++;
  }
  select += " FROM " + qualifiedName(database, table);
  if (history) select += " FOR SYSTEM_TIME ALL";

  auto rows = tx.Query(select);
  if (!rows) return std::unexpected(rows.error());
  auto types = rows->ColumnTypes();
  if (!types) return std::unexpected(types.error());
  if (types->size() != selected) {
    return Fail("the table's columns changed while it was read");
  }

  std::vector<LiteralKind> kinds;
  for (const auto& t : *types) kinds.push_back(literalKind(t.typeName));

  BatchWriter batch(file, "\nINSERT INTO " + quoteIdent(table) + " (" + names + ") VALUES\n");
  while (rows->Next()) {
    std::string& rowText = batch.beginRow();
    auto all = rows->Values();
    auto values = all.first(columns.size());
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) rowText += ", ";
      if (isFloat[i] && values[i]) {
        rowText += shortestFloatText(*values[i]);
      } else if (history && i + 1 == values.size() && values[i] && isEndOfTime(*values[i])) {
        // A current row: the server gives it its own end of time, which
        // servers with wider TIMESTAMPs (11.5 and later) place elsewhere.
        rowText += "DEFAULT";
      } else if (unconverted[i] != 0 && all[unconverted[i]]) {
        // The stored bytes in the column's character set, or the number
        // of the ENUM or SET value.
        const std::string_view raw = *all[unconverted[i]];
        if (columns[i].dataType == "enum" || columns[i].dataType == "set") {
          rowText += raw;
        } else {
          rowText += "_" + columns[i].charset + " ";
          appendLiteral(LiteralKind::kHex, raw, rowText);
        }
      } else {
        appendLiteral(kinds[i], values[i], rowText);
      }
    }
    batch.endRow();
    if (!file.ok()) return Ok();  // the write error is reported when the file is committed
    CORVANE_TRY(checkInterrupted());
    // Another reader of the run failed: this file is not committed.
    if (stopRequested()) return Fail("stopped");
  }
  CORVANE_TRY(rows->Err());
  batch.flush();
  largest = batch.largest();
  return Ok();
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
  if (!rows->Next()) {
    CORVANE_TRY(rows->Err());
    return Fail("the sequence has no state row");
  }
  CORVANE_TRY(rows->Scan(next, cycles));
  file.Print("\nSELECT SETVAL({}, {}, 0, {});\n", quoteIdent(name), next, cycles);
  return Ok();
}

}  // namespace

bool rowsLiveElsewhere(std::string_view engine) {
  static constexpr std::string_view kEngines[] = {
      "MRG_MyISAM", "FEDERATED", "FEDERATEDX", "CONNECT",
      "SPIDER",     "SPHINX",    "OQGRAPH",    "BLACKHOLE",
  };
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
    CORVANE_TRY(checkStatementEnds(*shown, /*table=*/true));
    create = std::move(*shown);
  }
  // With history, the rows of every time and their period columns.
  bool history = false;
  if (history_ && !noData_ && table.type == "SYSTEM VERSIONED" &&
      !rowsLiveElsewhere(table.engine)) {
    if (auto period = periodColumns(create)) {
      history = true;
      columns.insert(columns.end(), period->begin(), period->end());
    } else {
      tracker().Warn(
          "Warning: table {} of database {} keeps its period in transaction ids: its history "
          "rows are not written, only its current rows",
          quoteText(table.name), quoteText(database));
    }
  }
  // TIMESTAMP values, and times in the definition, are read in UTC.
  const bool utc = hasTimestamp(columns) || holdsZonedTime(create);
  size_t largest = 0;

  file.Print("-- Table: {}\n-- Database: {}\n\n", tree::commentName(table.name),
             tree::commentName(database));
  file.Write("SET NAMES utf8mb4;\nSET FOREIGN_KEY_CHECKS=0;\n");
  if (utc) file.Write("SET @corvane_saved_time_zone = @@time_zone, time_zone = '+00:00';\n");
  if (history) {
    file.Write(
        "SET @corvane_saved_insert_history = @@system_versioning_insert_history, "
        "system_versioning_insert_history = 1;\n");
  }
  file.Print("\nDROP TABLE IF EXISTS {};\n", quoteIdent(table.name));
  if (sequence) {
    CORVANE_TRY(writeSequence(db_, tx, file, database, table.name, noData_));
  } else {
    file.Print("{};\n", create);
    // A table whose rows live elsewhere is not read: its definition only.
    if (!noData_ && !rowsLiveElsewhere(table.engine)) {
      CORVANE_TRY(writeTableData(tx, file, database, table.name, columns, history, largest));
    }
  }
  file.Write("\nSET FOREIGN_KEY_CHECKS=1;\n");
  if (utc) file.Write("SET time_zone = @corvane_saved_time_zone;\n");
  if (history)
    file.Write("SET system_versioning_insert_history = @corvane_saved_insert_history;\n");
  if (beforeCommit) CORVANE_TRY(beforeCommit());
  CORVANE_TRY(file.Commit());
  warnIfTooLarge(database, table.name, largest);
  return Ok();
}

}  // namespace corvane::exporter
