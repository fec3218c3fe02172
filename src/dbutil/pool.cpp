// The connection pool to one server (dbutil/pool.h): connections opened with
// the session settings, lent out and given back, a limit on how many are open,
// and the transactions and sessions that keep one connection. The statements
// themselves run through dbutil/query.h.
#include "dbutil/pool.h"

#include <mariadb/errmsg.h>
#include <mariadb/mysql.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "dbutil/query.h"
#include "dbutil/tls_gate.h"

namespace corvane::dbutil {
namespace {

// Errors after which the connection cannot be used again.
bool isConnectionLost(unsigned number) {
  return number == CR_SERVER_GONE_ERROR || number == CR_SERVER_LOST ||
         number == CR_SERVER_LOST_EXTENDED || number == CR_COMMANDS_OUT_OF_SYNC;
}

// Gives the TLS settings to a handle before it connects; nothing at all when
// TLS is not required. MYSQL_OPT_SSL_ENFORCE makes the library start TLS, but
// it refuses a server without TLS only when it also checks the name: the
// gate (dbutil/tls_gate.h) keeps every login of such a handle from sending
// anything derived from the password before TLS is up.
Status applyTlsSettings(MYSQL* m, const TlsOptions& tls, TlsGate& gate) {
  if (!tls.required) return Ok();
  my_bool on = 1;
  my_bool verify = tls.verifyServerCert ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  auto set = [m](mysql_option option, const std::string& value) {
    if (!value.empty()) mysql_optionsv(m, option, value.c_str());
  };
  set(MYSQL_OPT_SSL_CA, tls.ca);
  set(MYSQL_OPT_SSL_CAPATH, tls.caPath);
  set(MYSQL_OPT_SSL_CERT, tls.cert);
  set(MYSQL_OPT_SSL_KEY, tls.key);
  set(MYSQL_OPT_SSL_CRL, tls.crl);
  set(MYSQL_OPT_TLS_VERSION, tls.version);
  return gate.Arm(m);
}

}  // namespace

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
  Result<std::unique_ptr<Transaction>> BeginConsistentSnapshot() override;
  Result<std::unique_ptr<Session>> OpenSession() override;
  void LimitOpen(int n) override;
  void Close() override;

  // Ends the statement that the session `threadId` runs (KILL QUERY), from a
  // connection of its own; the session stays open. Errors are dropped: the
  // caller then reads the rest of the result as it would have anyway.
  void endQuery(unsigned long threadId);

 private:
  Result<MYSQL*> openConnection();
  Result<std::unique_ptr<Transaction>> beginTransaction(const char* start);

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

void Lease::endQuery() {
  if (home != nullptr) home->endQuery(mysql_thread_id(m));
}

namespace {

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
  TlsGate gate;
  if (auto st = applyTlsSettings(m, options_.tls, gate); !st) {
    mysql_close(m);
    return std::unexpected(st.error());
  }
  const char* host = tcp ? options_.host.c_str() : nullptr;
  const char* db = options_.database.empty() ? nullptr : options_.database.c_str();
  const char* socket = tcp ? nullptr : options_.socket.c_str();
  unsigned port = tcp ? static_cast<unsigned>(options_.port) : 0;
  if (mysql_real_connect(m, host, options_.user.c_str(), options_.password.c_str(), db, port,
                         socket, CLIENT_MULTI_STATEMENTS) == nullptr) {
    Error e = options_.tls.required ? gate.Refusal(clientError(m)) : clientError(m);
    mysql_close(m);
    return std::unexpected(std::move(e));
  }
  // The gate saw TLS up before the login went on; a session that is not
  // encrypted all the same is never used.
  if (options_.tls.required && mysql_get_ssl_cipher(m) == nullptr) {
    mysql_close(m);
    return Fail("TLS is required, but the connection is not encrypted");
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
  if (options_.sqlMode)
    setup += ", sql_mode = '" + *options_.sqlMode + "', sql_quote_show_create = 1";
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
  return beginTransaction("START TRANSACTION READ ONLY");
}

Result<std::unique_ptr<Transaction>> Pool::BeginConsistentSnapshot() {
  return beginTransaction("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

Result<std::unique_ptr<Transaction>> Pool::beginTransaction(const char* start) {
  auto m = acquire();
  if (!m) return std::unexpected(m.error());
  for (const char* sql : {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", start}) {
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
  if (auto st = CheckTlsSettings(options.tls, options.warn); !st) {
    return Wrapped("connection settings: ", st.error());
  }
  static const int libraryReady = mysql_library_init(0, nullptr, nullptr);
  if (libraryReady != 0) return Fail("connection settings: the client library failed to start");
  auto pool = std::make_unique<Pool>(options);
  auto m = pool->acquire();
  if (!m) {
    pool->Close();
    // corvane's own refusals (TLS, settings) stand as they are; the
    // library's and the server's are the first connection's.
    if (m.error().server() == nullptr) return std::unexpected(m.error());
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
