// The client operations through which the export and the import talk to the
// server. `Database` is an interface so that tests can put a fault-injecting
// wrapper in front of the real connection pool (dbutil/pool.h).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"

namespace corvane::dbutil {

// Statement texts of this size or larger are refused before anything is sent.
// It is the largest max_allowed_packet a server accepts, so that the server's
// own setting decides which statements are too large.
inline constexpr size_t kMaxStatementBytes = 1024u * 1024 * 1024;

// One column of a result: its name and its database type name (see
// columnTypeName in dbutil/column_type.h).
struct ColumnType {
  std::string name;
  std::string typeName;
};

// A value as the server sent it: absent for NULL, otherwise its bytes.
// The bytes stay valid until the next call to Next() or Release().
using Value = std::optional<std::string_view>;

// Where the rows of a result come from. Implemented by the pool and by tests.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Advances to the next row: true while there is one; false at the end or
  // when reading failed (see error()).
  virtual bool next() = 0;
  // The current row's values, in column order.
  virtual std::span<const Value> row() const = 0;
  // The failure that ended the reading early, if any.
  virtual Status error() const = 0;
  virtual Result<std::vector<ColumnType>> columnTypes() = 0;
  // Gives the connection back; called once, also before the end.
  virtual void release() = 0;
};

// A streamed result. Rows are read one at a time; the whole result is never
// held in memory. Releases its connection when destroyed.
class Rows {
 public:
  explicit Rows(std::unique_ptr<RowSource> source) : source_(std::move(source)) {}
  Rows(Rows&&) = default;
  Rows& operator=(Rows&&) = default;
  ~Rows() { Release(); }

  bool Next() { return source_ && source_->next(); }
  std::span<const Value> Values() const { return source_->row(); }

  // Copies the current row into the destinations, one per column:
  // std::string (a NULL is an error) or std::optional<std::string>.
  template <class... Dest>
  Status Scan(Dest&... dests) const {
    return scanValues(Values(), dests...);
  }

  // The error that ended the reading early, if any.
  Status Err() const { return source_ ? source_->error() : Ok(); }
  Result<std::vector<ColumnType>> ColumnTypes() { return source_->columnTypes(); }
  // Gives the connection back; releasing a second time does nothing.
  void Release() {
    if (source_) {
      source_->release();
      source_.reset();
    }
  }

  template <class... Dest>
  static Status scanValues(std::span<const Value> values, Dest&... dests) {
    if (values.size() != sizeof...(Dest)) {
      return Fail("expected " + std::to_string(sizeof...(Dest)) + " columns, got " +
                  std::to_string(values.size()));
    }
    size_t i = 0;
    Status st;
    ((st = st ? scanOne(values[i++], dests) : st), ...);
    return st;
  }

 private:
  static Status scanOne(const Value& v, std::string& dest) {
    if (!v) return Fail("unexpected NULL value");
    dest.assign(*v);
    return Ok();
  }
  static Status scanOne(const Value& v, std::optional<std::string>& dest) {
    if (v) {
      dest.emplace(*v);
    } else {
      dest.reset();
    }
    return Ok();
  }

  std::unique_ptr<RowSource> source_;
};

// A read-only snapshot transaction pinned to one connection.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // Query without parameters on the transaction's connection.
  virtual Result<Rows> Query(std::string_view sql) = 0;
  // Runs statements on the transaction's connection (session settings).
  virtual Status Exec(std::string_view sql) = 0;
  // Sends COMMIT and gives the connection back.
  virtual Status Commit() = 0;
  // Sends ROLLBACK while the transaction is open; nothing after a commit or
  // an earlier roll back.
  virtual void Rollback() = 0;
};

// One connection kept for one caller: every statement reaches the same server
// session, so what a statement sets (SQL mode, current database, time zone,
// foreign-key checks) holds for the statements after it. A lost connection is
// never replaced: every later statement fails. Gives the connection back to
// the handle when destroyed.
class Session {
 public:
  virtual ~Session() = default;
  // Runs one or more statements separated by semicolons; rows are dropped.
  // Stops at the first failing statement and returns its error.
  virtual Status Exec(std::string_view sql) = 0;
  // Runs a statement and returns its first row; further rows are dropped.
  virtual Result<std::vector<std::optional<std::string>>> QueryRowValues(std::string_view sql) = 0;
  // The session's current database as the server last reported it (the
  // client library follows USE statements), or nothing when none is chosen.
  virtual std::optional<std::string> CurrentDatabase() const = 0;
};

// The database handle.
class Database {
 public:
  virtual ~Database() = default;

  // Runs a query and streams its rows. Without parameters the text is sent as
  // it is; with parameters it is prepared and the values are bound to its `?`
  // placeholders, never spliced into the text.
  virtual Result<Rows> Query(std::string_view sql, std::vector<std::string> params = {}) = 0;

  // Runs a statement and returns its first row; further rows are dropped.
  // A result without rows is an error.
  virtual Result<std::vector<std::optional<std::string>>> QueryRowValues(std::string_view sql) = 0;

  // Runs one or more statements separated by semicolons; rows are dropped.
  // Stops at the first failing statement and returns its error.
  virtual Status Exec(std::string_view sql) = 0;

  // SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; START TRANSACTION READ ONLY.
  virtual Result<std::unique_ptr<Transaction>> BeginSnapshot() = 0;

  // SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; START TRANSACTION WITH
  // CONSISTENT SNAPSHOT, READ ONLY: the snapshot is taken at once, not at
  // the first read, so that readers started while commits are blocked all
  // see the same point.
  virtual Result<std::unique_ptr<Transaction>> BeginConsistentSnapshot() = 0;

  // Takes one connection for the caller alone (see Session).
  virtual Result<std::unique_ptr<Session>> OpenSession() = 0;

  // From now on at most `n` connections are open at once.
  virtual void LimitOpen(int n) = 0;

  // Closes the idle connections; connections in use close when released.
  virtual void Close() = 0;

  // Runs a statement and copies its first row into the destinations, one per
  // column (std::string, or std::optional<std::string> where NULL is allowed).
  template <class... Dest>
  Status QueryRow(std::string_view sql, Dest&... dests) {
    auto values = QueryRowValues(sql);
    if (!values) return std::unexpected(std::move(values).error());
    std::vector<Value> views(values->begin(), values->end());
    return Rows::scanValues(std::span<const Value>(views), dests...);
  }

  // Runs a query of one column and returns its values, in the order given.
  Result<std::vector<std::string>> QueryColumn(std::string_view sql,
                                               std::vector<std::string> params = {}) {
    auto rows = Query(sql, std::move(params));
    if (!rows) return std::unexpected(std::move(rows).error());
    std::vector<std::string> values;
    while (rows->Next()) {
      std::string value;
      CORVANE_TRY(rows->Scan(value));
      values.push_back(std::move(value));
    }
    CORVANE_TRY(rows->Err());
    return values;
  }
};

}  // namespace corvane::dbutil
