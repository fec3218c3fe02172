// The client operations on one connection (dbutil/query.h): statements run
// and results read with Connector/C, as text rows or through a prepared
// statement's bound buffers.
#include "dbutil/query.h"

#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "dbutil/column_type.h"
#include "dbutil/interrupt.h"

namespace corvane::dbutil {
namespace {

// Reads the number, state and message from the statement handle rather than from the connection,
// for failures of prepare, bind, execute and fetch.
Error stmtError(MYSQL_STMT* st) {
  return Error::Server(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// Refuses a text before anything is sent: one of exactly kMaxStatementBytes bytes fails, and one
// byte shorter passes.
Status checkSize(std::string_view sql) {
  if (sql.size() >= kMaxStatementBytes) {
    return Fail(
        fmt::format("statement of {} bytes not sent: statements must be shorter than {} bytes",
                    sql.size(), kMaxStatementBytes));
  }
  return Ok();
}

// Reads and drops every further result of a multi-statement text.
Status drainResults(MYSQL* m) {
  // mysql_next_result gives 0 when another result is ready, -1 when none is left, and a positive
  // value on error. Each further result is read and freed before the connection takes a new
  // command.
  while (mysql_more_results(m)) {
    int status = mysql_next_result(m);
    if (status > 0) return std::unexpected(clientError(m));
    if (status < 0) break;
    if (MYSQL_RES* res = mysql_use_result(m)) {
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      return std::unexpected(clientError(m));
    }
  }
  return Ok();
}

std::vector<ColumnType> describeFields(MYSQL_RES* res) {
  std::vector<ColumnType> out;
  // A statement that returned no result set has no columns.
  if (res == nullptr) return out;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    out.push_back({std::string(f.name, f.name_length),
                   columnTypeName(f.type, (f.flags & UNSIGNED_FLAG) != 0, f.charsetnr == 63)});
  }
  return out;
}

// Rows of a plain query, read with mysql_use_result.
class TextRows final : public RowSource {
 public:
  // The value slots are sized once from the column count. With a null result (a statement without
  // rows) they stay empty, and next() returns false at once.
  TextRows(Lease lease, MYSQL_RES* res) : lease_(lease), res_(res) {
    if (res_) values_.resize(mysql_num_fields(res_));
  }
  ~TextRows() override { release(); }

  bool next() override {
    if (res_ == nullptr || done_) return false;
    MYSQL_ROW row = mysql_fetch_row(res_);
    if (row == nullptr) {
      done_ = true;
      // A null row comes both after the last row and on a read error. Only the connection's error
      // number tells them apart, and the error is kept for error().
      if (mysql_errno(lease_.m) != 0) error_ = clientError(lease_.m);
      return false;
    }
    unsigned long* lengths = mysql_fetch_lengths(res_);
    // Each value is built from its pointer and length, so bytes after a NUL are kept. A null
    // pointer is SQL NULL, not an empty string.
    for (size_t i = 0; i < values_.size(); ++i) {
      if (row[i] == nullptr) {
        values_[i].reset();
      } else {
        values_[i].emplace(row[i], lengths[i]);
      }
    }
    return true;
  }
  std::span<const Value> row() const override { return values_; }
  Status error() const override {
    if (error_) return std::unexpected(*error_);
    return Ok();
  }
  Result<std::vector<ColumnType>> columnTypes() override { return describeFields(res_); }
  void release() override {
    // giveBack sets lease_.m to null, so a second release, such as the destructor's after an
    // explicit call, does nothing.
    if (lease_.m == nullptr) return;
    if (res_ != nullptr) {
      // Freeing a result that is still streaming reads and discards every
      // remaining row. On a stop request the server ends the query first, so
      // that only the rows already sent are left to read.
      if (!done_ && stopRequested()) lease_.endQuery();
      mysql_free_result(res_);
    }
    res_ = nullptr;
    (void)drainResults(lease_.m);
    lease_.giveBack();
  }

 private:
  Lease lease_;
  MYSQL_RES* res_;
  std::vector<Value> values_;
  bool done_ = false;
  std::optional<Error> error_;
};

// Rows of a prepared statement with bound parameters.
class StmtRows final : public RowSource {
 public:
  StmtRows(Lease lease, MYSQL_STMT* st, MYSQL_RES* meta) : lease_(lease), st_(st), meta_(meta) {
    size_t n = meta_ ? mysql_num_fields(meta_) : 0;
    binds_.resize(n);
    buffers_.resize(n);
    lengths_.resize(n);
    nulls_.resize(n);
    errors_.resize(n);
    values_.resize(n);
    // Each column starts with a 256-byte buffer. A longer value is fetched again at full length in
    // next(), and the buffer keeps that larger size for later rows.
    for (size_t i = 0; i < n; ++i) buffers_[i].resize(256);
  }
  ~StmtRows() override { release(); }

  // Points each column's bind at its current buffer and at its length, null and truncation slots.
  // It must run again after any buffer is resized, since the resize can move the data.
  Status bind() {
    for (size_t i = 0; i < binds_.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      b = MYSQL_BIND{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers_[i].data();
      b.buffer_length = buffers_[i].size();
      b.length = &lengths_[i];
      b.is_null = &nulls_[i];
      b.error = &errors_[i];
    }
    // With no columns nothing is bound, and next() returns false.
    if (!binds_.empty() && mysql_stmt_bind_result(st_, binds_.data()) != 0) {
      return std::unexpected(stmtError(st_));
    }
    return Ok();
  }

  bool next() override {
    if (st_ == nullptr || done_ || binds_.empty()) return false;
    int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    // A return of 1 is a fetch error: it ends the rows and is kept for error().
    if (rc == 1) {
      done_ = true;
      error_ = stmtError(st_);
      return false;
    }
    bool rebind = false;
    for (size_t i = 0; i < binds_.size(); ++i) {
      // On MYSQL_DATA_TRUNCATED, a non-NULL column with its error flag set was cut to its buffer
      // while lengths_ holds the full length. The buffer grows to that length and the column is
      // read again from offset 0. For example, a 1000-byte value in a 256-byte buffer gets a
      // 1000-byte buffer and is refetched whole.
      if (rc == MYSQL_DATA_TRUNCATED && errors_[i] && !nulls_[i]) {
        buffers_[i].resize(lengths_[i]);
        // A copy of the bind carries the new buffer into the refetch. The result binding itself is
        // renewed by bind() after the loop.
        MYSQL_BIND b = binds_[i];
        b.buffer = buffers_[i].data();
        b.buffer_length = buffers_[i].size();
        if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0) != 0) {
          done_ = true;
          error_ = stmtError(st_);
          return false;
        }
        rebind = true;
      }
      if (nulls_[i]) {
        values_[i].reset();
      } else {
        values_[i].emplace(buffers_[i].data(), lengths_[i]);
      }
    }
    // Once any buffer moved, the binding is renewed so later fetches write into the new buffers.
    // If that fails, this row, whose values are already set, is still returned, and the rows end
    // after it.
    if (rebind) {
      if (auto st = bind(); !st) {
        done_ = true;
        error_ = st.error();
      }
    }
    return true;
  }
  std::span<const Value> row() const override { return values_; }
  Status error() const override {
    if (error_) return std::unexpected(*error_);
    return Ok();
  }
  Result<std::vector<ColumnType>> columnTypes() override { return describeFields(meta_); }
  void release() override {
    // Metadata, pending rows and the statement are all freed before the lease goes back. A null
    // st_ makes later calls do nothing.
    if (st_ == nullptr) return;
    if (meta_ != nullptr) mysql_free_result(meta_);
    mysql_stmt_free_result(st_);
    mysql_stmt_close(st_);
    st_ = nullptr;
    meta_ = nullptr;
    lease_.giveBack();
  }

 private:
  Lease lease_;
  MYSQL_STMT* st_;
  MYSQL_RES* meta_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  std::vector<Value> values_;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace

// Keeps the connection's error number, so Error::server() and the pool's check for a lost
// connection can read it.
Error clientError(MYSQL* m) {
  return Error::Server(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// The first row of a result; the rest is dropped.
Result<std::vector<std::optional<std::string>>> firstRow(Rows& rows) {
  // No row can mean an empty result or a read error. The error is returned first, and only a clean
  // end gives "query returned no rows".
  if (!rows.Next()) {
    CORVANE_TRY(rows.Err());
    return Fail("query returned no rows");
  }
  std::vector<std::optional<std::string>> out;
  for (const Value& v : rows.Values()) {
    // A NULL column stays nullopt, distinct from an empty string.
    out.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
  }
  return out;
}

// Runs one or more statements and drops their rows.
Status runStatements(MYSQL* m, std::string_view sql) {
  CORVANE_TRY(checkSize(sql));
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::unexpected(clientError(m));
  // The first result is freed here, and drainResults handles any that follow.
  if (MYSQL_RES* res = mysql_use_result(m)) {
    mysql_free_result(res);
  } else if (mysql_field_count(m) != 0) {
    return std::unexpected(clientError(m));
  }
  return drainResults(m);
}

// Starts a plain query on a leased connection; the rows own the lease.
Result<Rows> textQuery(Lease lease, std::string_view sql) {
  // Every failure before the Rows exist gives the lease back here. After that, TextRows owns the
  // lease and gives it back on release.
  auto fail = [&](Error e) {
    lease.giveBack();
    return std::unexpected(std::move(e));
  };
  if (auto st = checkSize(sql); !st) return fail(st.error());
  if (mysql_real_query(lease.m, sql.data(), sql.size()) != 0) return fail(clientError(lease.m));
  MYSQL_RES* res = mysql_use_result(lease.m);
  if (res == nullptr && mysql_field_count(lease.m) != 0) return fail(clientError(lease.m));
  return Rows(std::make_unique<TextRows>(lease, res));
}

Result<Rows> preparedQuery(Lease lease, std::string_view sql,
                           const std::vector<std::string>& params) {
  MYSQL_STMT* st = mysql_stmt_init(lease.m);
  auto fail = [&](Error e) {
    // The statement is closed before its connection's lease goes back.
    if (st) mysql_stmt_close(st);
    lease.giveBack();
    return std::unexpected(std::move(e));
  };
  if (st == nullptr) return fail(clientError(lease.m));
  if (auto ok = checkSize(sql); !ok) return fail(ok.error());
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return fail(stmtError(st));
  // The counts are compared before binding, so too few or too many values are refused with both
  // numbers, e.g. "statement takes 2 parameters, 1 given".
  if (mysql_stmt_param_count(st) != params.size()) {
    return fail(Error::Msg(fmt::format("statement takes {} parameters, {} given",
                                       mysql_stmt_param_count(st), params.size())));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    lengths[i] = params[i].size();
    binds[i] = MYSQL_BIND{};
    // Every parameter is sent as a string, pointing into params for the length of this call.
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(params[i].data());
    binds[i].buffer_length = params[i].size();
    binds[i].length = &lengths[i];
  }
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fail(stmtError(st));
  if (mysql_stmt_execute(st) != 0) return fail(stmtError(st));
  // A statement without a result set gives null metadata, and StmtRows then has no columns.
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  auto rows = std::make_unique<StmtRows>(lease, st, meta);
  CORVANE_TRY(rows->bind());  // on failure the rows release the statement and lease
  return Rows(std::move(rows));
}

}  // namespace corvane::dbutil
