// A Database that passes everything to a real one, except that it fails the
// n-th statement whose text contains a given piece, as a server might.
#pragma once

#include <string>

#include "dbutil/database.h"

namespace corvane::testing {

class FaultyDatabase : public dbutil::Database {
 public:
  // Fails the `nth` (from 1) statement that contains `piece`.
  FaultyDatabase(dbutil::Database& real, std::string piece, int nth)
      : real_(real), piece_(std::move(piece)), nth_(nth) {}

  Result<dbutil::Rows> Query(std::string_view sql, std::vector<std::string> params) override {
    if (hit(sql)) return fail();
    return real_.Query(sql, std::move(params));
  }
  Result<std::vector<std::optional<std::string>>> QueryRowValues(std::string_view sql) override {
    if (hit(sql)) return fail();
    return real_.QueryRowValues(sql);
  }
  Status Exec(std::string_view sql) override {
    if (hit(sql)) return fail();
    return real_.Exec(sql);
  }
  Result<std::unique_ptr<dbutil::Transaction>> BeginSnapshot() override {
    return real_.BeginSnapshot();
  }
  void LimitOpen(int n) override { real_.LimitOpen(n); }
  void Close() override { real_.Close(); }

  int hits() const { return seen_; }

 private:
  bool hit(std::string_view sql) {
    if (sql.find(piece_) == std::string_view::npos) return false;
    return ++seen_ == nth_;
  }
  static std::unexpected<Error> fail() {
    return std::unexpected(Error::Server(2013, "HY000", "Lost connection to server during query"));
  }

  dbutil::Database& real_;
  std::string piece_;
  int nth_;
  int seen_ = 0;
};

}  // namespace corvane::testing
