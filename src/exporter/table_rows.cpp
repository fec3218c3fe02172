#include "exporter/table_rows.h"

#include <algorithm>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/chunk_key.h"
#include "exporter/literal.h"

namespace corvane::exporter {
namespace {

constexpr size_t kBatchRows = 500;
constexpr size_t kBatchBytes = 1024 * 1024;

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

// Whether `value`, a row's period end read in UTC, is the end of time that
// marks a current row: that of MariaDB before 11.5, or of 11.5 and later.
bool isEndOfTime(std::string_view value) {
  return value == "2038-01-19 03:14:07.999999" || value == "2106-02-07 06:28:15.999999";
}

// Collects row texts and writes them as INSERT statements.
class BatchWriter {
 public:
  BatchWriter(const TextSink& write, std::string head) : write_(write), head_(std::move(head)) {}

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
  // The bytes written so far.
  uint64_t written() const { return written_; }
  // Whether no row waits to be written.
  bool empty() const { return rows_ == 0; }

  void flush() {
    if (rows_ == 0) return;
    write_(head_);
    write_(block_);
    write_(");\n");
    written_ += head_.size() + block_.size() + 3;
    // As the import sends it: without the line feeds around it and the ";".
    largest_ = std::max(largest_, head_.size() - 1 + block_.size() + 1);
    block_.assign("  (");
    rows_ = 0;
    bytes_ = 0;
  }

 private:
  const TextSink& write_;
  std::string head_;  // "\nINSERT INTO `t` (`a`, `b`) VALUES\n"
  std::string block_ = "  (";
  size_t rows_ = 0;
  size_t bytes_ = 0;  // of the row texts, without the separators
  size_t rowStart_ = 0;
  size_t largest_ = 0;
  uint64_t written_ = 0;
};

}  // namespace

Status writeRows(dbutil::Transaction& tx, const RowsSpec& spec, const TextSink& write,
                 const std::function<bool()>& ok, size_t& largest, uint64_t cutBytes,
                 const CutHook& cut) {
  const std::vector<CatalogueColumn>& columns = *spec.columns;
  const std::string& table = spec.table;
  const bool history = spec.history;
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
  // After those: the key's values, for the cuts.
  const size_t keyAt = selected;
  if (spec.key != nullptr) {
    for (const tree::KeyColumn& k : spec.key->columns) select += ", " + keyValueExpression(k);
    selected += spec.key->columns.size();
  }
  select += " FROM " + qualifiedName(spec.database, table);
  if (history) select += " FOR SYSTEM_TIME ALL";
  if (!spec.condition.empty()) select += " WHERE " + spec.condition;
  if (!spec.order.empty()) select += " ORDER BY " + spec.order;

  auto rows = tx.Query(select);
  if (!rows) return std::unexpected(rows.error());
  auto types = rows->ColumnTypes();
  if (!types) return std::unexpected(types.error());
  if (types->size() != selected) {
    return Fail("the table's columns changed while it was read");
  }

  std::vector<LiteralKind> kinds;
  for (const auto& t : *types) kinds.push_back(literalKind(t.typeName));

  BatchWriter batch(write, "\nINSERT INTO " + quoteIdent(table) + " (" + names + ") VALUES\n");
  uint64_t cutAt = cutBytes;  // the bytes written at which the next cut comes
  while (rows->Next()) {
    auto all = rows->Values();
    if (cut && cutBytes > 0 && batch.empty() && batch.written() >= cutAt) {
      tree::KeyValue key;
      for (size_t i = 0; i < spec.key->columns.size(); ++i) {
        const auto& value = all[keyAt + i];
        if (!value) return Fail("a key value of the table is NULL");
        key.push_back(tree::keyLiteral(spec.key->columns[i], *value));
      }
      CORVANE_TRY(cut(key));
      cutAt = batch.written() + cutBytes;
    }
    std::string& rowText = batch.beginRow();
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
    if (!ok()) return Ok();  // the write error is reported when the file is committed
    CORVANE_TRY(checkInterrupted());
    // Another reader of the run failed: this file is not committed.
    if (stopRequested()) return Fail("stopped");
  }
  CORVANE_TRY(rows->Err());
  batch.flush();
  largest = batch.largest();
  return Ok();
}

bool hasTimestamp(const std::vector<CatalogueColumn>& columns) {
  for (const auto& c : columns) {
    if (c.dataType == "timestamp") return true;
  }
  return false;
}

}  // namespace corvane::exporter
