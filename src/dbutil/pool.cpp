#include "dbutil/pool.h"

#include <mariadb/errmsg.h>
#include <mariadb/mysql.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "dbutil/column_type.h"
#include "dbutil/interrupt.h"

namespace corvane::dbutil {
namespace {

Error clientError(MYSQL* m) {
  return Error::Server(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

Error stmtError(MYSQL_STMT* st) {
  return Error::Server(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// Errors after which the connection cannot be used again.
bool isConnectionLost(unsigned number) {
  return number == CR_SERVER_GONE_ERROR || number == CR_SERVER_LOST ||
         number == CR_SERVER_LOST_EXTENDED || number == CR_COMMANDS_OUT_OF_SYNC;
}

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

// The first row of a result; the rest is dropped.
Result<std::vector<std::optional<std::string>>> firstRow(Rows& rows) {
  if (!rows.Next()) {
    CORVANE_TRY(rows.Err());
    return Fail("query returned no rows");
  }
  std::vector<std::optional<std::string>> out;
  for (const Value& v : rows.Values()) {
    out.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
  }
  return out;
}

}  // namespace

class Pool;

// A connection on loan: given back to its pool when done, or, for a
// transaction's connection, kept by the transaction (pool == nullptr).
struct Lease {
  Pool* pool = nullptr;
  MYSQL* m = nullptr;
  Pool* home = nullptr;  // the pool that opened the connection
  void giveBack();
};

class Pool final : public Database {
 public:
  explicit Pool(ConnectOptions options) : options_(std::move(options)) {}
  ~Pool() override { Close(); }

  Result<MYSQL*> acquire();
  void release(MYSQL* m);

  Result<Rows> Query(std::string_view sql, std::vector<std::string> params) override;
  Result<std::vector<std::optional<std::string>>> QueryRowValues(std::string_view sql) override;
  Status Exec(std::string_view sql) override;
  Result<std::unique_ptr<Transaction>> BeginSnapshot() override;
  Result<std::unique_ptr<Session>> OpenSession() override;
  void LimitOpen(int n) override;
  void Close() override;

  // Ends the statement that the session `threadId` runs (KILL QUERY), from a
  // connection of its own; the session stays open. Errors are dropped: the
  // caller then reads the rest of the result as it would have anyway.
  void endQuery(unsigned long threadId);

 private:
  Result<MYSQL*> openConnection();

  ConnectOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MYSQL*> idle_;
  int open_ = 0;
  int limit_ = 0;  // 0: no limit
  bool closed_ = false;
};

void Lease::giveBack() {
  if (pool != nullptr && m != nullptr) pool->release(m);
  m = nullptr;
}

// Runs one or more statements and drops their rows.
Status runStatements(MYSQL* m, std::string_view sql) {
  CORVANE_TRY(checkSize(sql));
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::unexpected(clientError(m));
  if (MYSQL_RES* res = mysql_use_result(m)) {
    mysql_free_result(res);
  } else if (mysql_field_count(m) != 0) {
    return std::unexpected(clientError(m));
  }
  return drainResults(m);
}

namespace {

// Rows of a plain query, read with mysql_use_result.
class TextRows final : public RowSource {
 public:
  TextRows(Lease lease, MYSQL_RES* res) : lease_(lease), res_(res) {
    if (res_) values_.resize(mysql_num_fields(res_));
  }
  ~TextRows() override { release(); }

  bool next() override {
    if (res_ == nullptr || done_) return false;
    MYSQL_ROW row = mysql_fetch_row(res_);
    if (row == nullptr) {
      done_ = true;
      if (mysql_errno(lease_.m) != 0) error_ = clientError(lease_.m);
      return false;
    }
    unsigned long* lengths = mysql_fetch_lengths(res_);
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
    if (lease_.m == nullptr) return;
    if (res_ != nullptr) {
      // Freeing a result that is still streaming reads and discards every
      // remaining row. On a stop request the server ends the query first, so
      // that only the rows already sent are left to read.
      if (!done_ && interruptSignal() != 0 && lease_.home != nullptr) {
        lease_.home->endQuery(mysql_thread_id(lease_.m));
      }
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
    for (size_t i = 0; i < n; ++i) buffers_[i].resize(256);
  }
  ~StmtRows() override { release(); }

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
    if (rc == 1) {
      done_ = true;
      error_ = stmtError(st_);
      return false;
    }
    bool rebind = false;
    for (size_t i = 0; i < binds_.size(); ++i) {
      if (rc == MYSQL_DATA_TRUNCATED && errors_[i] && !nulls_[i]) {
        buffers_[i].resize(lengths_[i]);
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

// Starts a plain query on a leased connection; the rows own the lease.
Result<Rows> textQuery(Lease lease, std::string_view sql) {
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
    if (st) mysql_stmt_close(st);
    lease.giveBack();
    return std::unexpected(std::move(e));
  };
  if (st == nullptr) return fail(clientError(lease.m));
  if (auto ok = checkSize(sql); !ok) return fail(ok.error());
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return fail(stmtError(st));
  if (mysql_stmt_param_count(st) != params.size()) {
    return fail(Error::Msg(fmt::format("statement takes {} parameters, {} given",
                                       mysql_stmt_param_count(st), params.size())));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    lengths[i] = params[i].size();
    binds[i] = MYSQL_BIND{};
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(params[i].data());
    binds[i].buffer_length = params[i].size();
    binds[i].length = &lengths[i];
  }
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fail(stmtError(st));
  if (mysql_stmt_execute(st) != 0) return fail(stmtError(st));
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  auto rows = std::make_unique<StmtRows>(lease, st, meta);
  CORVANE_TRY(rows->bind());  // on failure the rows release the statement and lease
  return Rows(std::move(rows));
}

class SnapshotTransaction final : public Transaction {
 public:
  SnapshotTransaction(Pool* pool, MYSQL* m) : pool_(pool), m_(m) {}
  ~SnapshotTransaction() override { Rollback(); }

  Result<Rows> Query(std::string_view sql) override {
    if (m_ == nullptr) return Fail("transaction is no longer open");
    return textQuery(Lease{nullptr, m_, pool_}, sql);
  }
  Status Exec(std::string_view sql) override {
    if (m_ == nullptr) return Fail("transaction is no longer open");
    return runStatements(m_, sql);
  }
  Status Commit() override {
    if (m_ == nullptr) return Fail("transaction is no longer open");
    Status st = runStatements(m_, "COMMIT");
    finish();
    return st;
  }
  void Rollback() override {
    if (m_ == nullptr) return;
    (void)runStatements(m_, "ROLLBACK");
    finish();
  }

 private:
  void finish() {
    pool_->release(m_);
    m_ = nullptr;
  }

  Pool* pool_;
  MYSQL* m_;
};

// A connection kept by one caller until destroyed.
class PinnedSession final : public Session {
 public:
  PinnedSession(Pool* pool, MYSQL* m) : pool_(pool), m_(m) {}
  ~PinnedSession() override { pool_->release(m_); }

  Status Exec(std::string_view sql) override { return runStatements(m_, sql); }
  Result<std::vector<std::optional<std::string>>> QueryRowValues(std::string_view sql) override {
    auto rows = textQuery(Lease{nullptr, m_, pool_}, sql);
    if (!rows) return std::unexpected(rows.error());
    return firstRow(*rows);
  }
  std::optional<std::string> CurrentDatabase() const override {
    const char* db = nullptr;
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SCHEMA, &db) != 0 || db == nullptr) {
      return std::nullopt;
    }
    return std::string(db);
  }

 private:
  Pool* pool_;
  MYSQL* m_;
};

}  // namespace

Result<MYSQL*> Pool::openConnection() {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Fail("out of memory");
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const bool tcp = options_.socket.empty();
  if (tcp) {
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  }
  const char* host = tcp ? options_.host.c_str() : nullptr;
  const char* db = options_.database.empty() ? nullptr : options_.database.c_str();
  const char* socket = tcp ? nullptr : options_.socket.c_str();
  unsigned port = tcp ? static_cast<unsigned>(options_.port) : 0;
  if (mysql_real_connect(m, host, options_.user.c_str(), options_.password.c_str(), db, port,
                         socket, CLIENT_MULTI_STATEMENTS) == nullptr) {
    Error e = clientError(m);
    mysql_close(m);
    return std::unexpected(std::move(e));
  }
  if (tcp) {
    int one = 1;
    setsockopt(mysql_get_socket(m), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  std::string setup = "SET NAMES utf8mb4";
  if (!options_.timeZone.empty()) {
    setup += "; SET time_zone = '" + options_.timeZone + "'";
  }
  // The server's limits for runaway queries do not apply to a whole table's
  // rows or a large restore.
  setup += "; SET SESSION max_statement_time = 0";
  if (options_.sqlMode) setup += ", sql_mode = '" + *options_.sqlMode + "'";
  if (options_.netWriteTimeout != 0) {
    setup += fmt::format(", net_write_timeout = {}", options_.netWriteTimeout);
  }
  if (auto st = runStatements(m, setup); !st) {
    mysql_close(m);
    return std::unexpected(st.error());
  }
  return m;
}

Result<MYSQL*> Pool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail("database handle is closed");
    if (!idle_.empty()) {
      MYSQL* m = idle_.back();
      idle_.pop_back();
      return m;
    }
    if (limit_ == 0 || open_ < limit_) break;
    cv_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto m = openConnection();
  if (!m) {
    lock.lock();
    --open_;
    cv_.notify_one();
  }
  return m;
}

void Pool::release(MYSQL* m) {
  std::unique_lock lock(mu_);
  bool overLimit = limit_ != 0 && open_ > limit_;
  if (closed_ || overLimit || isConnectionLost(mysql_errno(m))) {
    mysql_close(m);
    --open_;
  } else {
    idle_.push_back(m);
  }
  cv_.notify_one();
}

Result<Rows> Pool::Query(std::string_view sql, std::vector<std::string> params) {
  auto m = acquire();
  if (!m) return std::unexpected(m.error());
  if (params.empty()) return textQuery(Lease{this, *m, this}, sql);
  return preparedQuery(Lease{this, *m, this}, sql, params);
}

Result<std::vector<std::optional<std::string>>> Pool::QueryRowValues(std::string_view sql) {
  auto rows = Query(sql, {});
  if (!rows) return std::unexpected(rows.error());
  return firstRow(*rows);
}

Result<std::unique_ptr<Session>> Pool::OpenSession() {
  auto m = acquire();
  if (!m) return std::unexpected(m.error());
  return std::make_unique<PinnedSession>(this, *m);
}

Status Pool::Exec(std::string_view sql) {
  auto m = acquire();
  if (!m) return std::unexpected(m.error());
  Status st = runStatements(*m, sql);
  release(*m);
  return st;
}

Result<std::unique_ptr<Transaction>> Pool::BeginSnapshot() {
  auto m = acquire();
  if (!m) return std::unexpected(m.error());
  for (const char* sql :
       {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", "START TRANSACTION READ ONLY"}) {
    if (auto st = runStatements(*m, sql); !st) {
      release(*m);
      return std::unexpected(st.error());
    }
  }
  return std::make_unique<SnapshotTransaction>(this, *m);
}

void Pool::endQuery(unsigned long threadId) {
  auto m = openConnection();
  if (!m) return;
  (void)runStatements(*m, fmt::format("KILL QUERY {}", threadId));
  mysql_close(*m);
}

void Pool::LimitOpen(int n) {
  std::lock_guard lock(mu_);
  limit_ = n;
  while (limit_ != 0 && open_ > limit_ && !idle_.empty()) {
    mysql_close(idle_.back());
    idle_.pop_back();
    --open_;
  }
}

void Pool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (MYSQL* m : idle_) mysql_close(m);
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
}

Result<std::unique_ptr<Database>> Connect(const ConnectOptions& options) {
  if (options.socket.empty() && (options.port < 0 || options.port > 65535)) {
    return Fail(fmt::format("connection settings: port {} is out of range", options.port));
  }
  if (options.timeZone.find_first_of("'\\") != std::string::npos) {
    return Fail("connection settings: invalid time zone " + options.timeZone);
  }
  if (options.sqlMode && options.sqlMode->find_first_of("'\\") != std::string::npos) {
    return Fail("connection settings: invalid SQL mode " + *options.sqlMode);
  }
  static const int libraryReady = mysql_library_init(0, nullptr, nullptr);
  if (libraryReady != 0) return Fail("connection settings: the client library failed to start");
  auto pool = std::make_unique<Pool>(options);
  auto m = pool->acquire();
  if (!m) {
    pool->Close();
    return Wrapped("ping: ", m.error());
  }
  if (mysql_ping(*m) != 0) {
    Error e = clientError(*m);
    mysql_close(*m);
    pool->Close();
    return Wrapped("ping: ", std::move(e));
  }
  pool->release(*m);
  return std::unique_ptr<Database>(std::move(pool));
}

}  // namespace corvane::dbutil
