// A Database that passes everything to a real one, except that it spoils the
// n-th statement whose text contains a given piece, also among the statements
// of its snapshot transactions and sessions: the statement fails as if the connection was
// lost (or with another server error, see FailWith), or (for a SHOW CREATE of
// a routine or trigger) its definition comes back NULL. It records the
// one-row statements it was given.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbutil/database.h"

namespace corvane::testing {

class FaultyDatabase : public dbutil::Database {
 public:
  enum class Fault { kLostConnection, kNullDefinition };

  // Spoils the `nth` (from 1) statement that contains `piece`.
  FaultyDatabase(dbutil::Database& real, std::string piece, int nth = 1,
                 Fault fault = Fault::kLostConnection)
      : real_(real), piece_(std::move(piece)), nth_(nth), fault_(fault) {}

  // The error a failing statement returns instead of the lost connection.
  void FailWith(unsigned number, std::string sqlState, std::string message) {
    error_ = Error::Server(number, std::move(sqlState), std::move(message));
  }

  // A failing statement of a session also rolls back the session's
  // transaction first, as the server does on a deadlock.
  void RollBackOnFailure() { rollBack_ = true; }
  // Only statements a session sends while its transaction is open count
  // (SELECT @@in_transaction is asked first), so that the failing one
  // always meets uncommitted rows.
  void OnlyInTransaction() { inTransaction_ = true; }

  Result<dbutil::Rows> Query(std::string_view sql, std::vector<std::string> params) override {
    if (hit(sql)) return failure();
    return real_.Query(sql, std::move(params));
  }
  Result<std::vector<std::optional<std::string>>> QueryRowValues(std::string_view sql) override {
    {
      std::lock_guard lock(sentMu_);  // an export of several sessions calls from their threads
      sent.emplace_back(sql);
    }
    if (!hit(sql)) return real_.QueryRowValues(sql);
    if (fault_ == Fault::kLostConnection) return failure();
    auto values = real_.QueryRowValues(sql);
    if (values && values->size() >= 3) (*values)[2].reset();  // the definition column
    return values;
  }
  Status Exec(std::string_view sql) override {
    if (hit(sql)) return failure();
    return real_.Exec(sql);
  }
  Result<std::unique_ptr<dbutil::Transaction>> BeginSnapshot() override {
    auto tx = real_.BeginSnapshot();
    if (!tx) return std::unexpected(std::move(tx).error());
    return std::make_unique<FaultyTransaction>(*this, std::move(*tx));
  }
  Result<std::unique_ptr<dbutil::Transaction>> BeginConsistentSnapshot() override {
    auto tx = real_.BeginConsistentSnapshot();
    if (!tx) return std::unexpected(std::move(tx).error());
    return std::make_unique<FaultyTransaction>(*this, std::move(*tx));
  }
  // The session's statements are spoiled like the handle's own.
  Result<std::unique_ptr<dbutil::Session>> OpenSession() override {
    auto session = real_.OpenSession();
    if (!session) return std::unexpected(session.error());
    return std::make_unique<FaultySession>(*this, std::move(*session));
  }
  void LimitOpen(int n) override { real_.LimitOpen(n); }
  void Close() override { real_.Close(); }

  std::vector<std::string> sent;  // the one-row statements, in order

 private:
  // A snapshot transaction whose statements are spoiled like the database's.
  class FaultyTransaction : public dbutil::Transaction {
   public:
    FaultyTransaction(FaultyDatabase& db, std::unique_ptr<dbutil::Transaction> real)
        : db_(db), real_(std::move(real)) {}
    Result<dbutil::Rows> Query(std::string_view sql) override {
      if (db_.hit(sql)) return db_.failure();
      return real_->Query(sql);
    }
    Status Exec(std::string_view sql) override {
      if (db_.hit(sql)) return db_.failure();
      return real_->Exec(sql);
    }
    Status Commit() override { return real_->Commit(); }
    void Rollback() override { real_->Rollback(); }

   private:
    FaultyDatabase& db_;
    std::unique_ptr<dbutil::Transaction> real_;
  };

  // A session whose statements are spoiled like the database's.
  class FaultySession : public dbutil::Session {
   public:
    FaultySession(FaultyDatabase& owner, std::unique_ptr<dbutil::Session> real)
        : owner_(owner), real_(std::move(real)) {}
    Status Exec(std::string_view sql) override {
      if (owner_.inTransaction_ && sql.find(owner_.piece_) != std::string_view::npos) {
        auto open = real_->QueryRowValues("SELECT @@in_transaction");
        if (!open || open->empty() || (*open)[0].value_or("") != "1") return real_->Exec(sql);
      }
      if (owner_.hit(sql)) {
        if (owner_.rollBack_) (void)real_->Exec("ROLLBACK");
        return owner_.failure();
      }
      return real_->Exec(sql);
    }
    Result<std::vector<std::optional<std::string>>> QueryRowValues(std::string_view sql) override {
      if (owner_.hit(sql)) return owner_.failure();
      return real_->QueryRowValues(sql);
    }
    std::optional<std::string> CurrentDatabase() const override { return real_->CurrentDatabase(); }

   private:
    FaultyDatabase& owner_;
    std::unique_ptr<dbutil::Session> real_;
  };

  bool hit(std::string_view sql) {
    if (sql.find(piece_) == std::string_view::npos) return false;
    return ++seen_ == nth_;
  }
  std::unexpected<Error> failure() const { return std::unexpected(error_); }

  dbutil::Database& real_;
  std::string piece_;
  int nth_;
  Fault fault_;
  std::atomic<int> seen_ = 0;
  bool rollBack_ = false;
  bool inTransaction_ = false;
  std::mutex sentMu_;
  Error error_ = Error::Server(2013, "HY000", "Lost connection to server during query");
};

}  // namespace corvane::testing
