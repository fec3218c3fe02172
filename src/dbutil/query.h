// The client side of a pooled connection, on MariaDB Connector/C: running
// statements and reading their rows, as text or from a prepared statement
// with bound parameters. For the pool (dbutil/pool.cpp) alone; callers use
// the Database of dbutil/database.h.
#pragma once

#include <mariadb/mysql.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/database.h"
#include "dbutil/error.h"

namespace corvane::dbutil {

class Pool;

// A connection on loan: given back to its pool when done, or, for a
// transaction's connection, kept by the transaction (pool == nullptr). Its
// methods are defined with the pool.
struct Lease {
  Pool* pool = nullptr;
  MYSQL* m = nullptr;
  Pool* home = nullptr;  // the pool that opened the connection
  void giveBack();
  // Ends the statement that the connection runs, through `home` (see
  // Pool::endQuery); nothing without one.
  void endQuery();
};

// The last error of the connection, with the server's number and state.
Error clientError(MYSQL* m);

// Runs one or more statements and drops their rows.
Status runStatements(MYSQL* m, std::string_view sql);

// Starts a plain query on a leased connection; the rows own the lease.
Result<Rows> textQuery(Lease lease, std::string_view sql);

// Starts a prepared statement with `params` bound as strings on a leased
// connection; the rows own the lease.
Result<Rows> preparedQuery(Lease lease, std::string_view sql,
                           const std::vector<std::string>& params);

// The first row of a result; the rest is dropped.
Result<std::vector<std::optional<std::string>>> firstRow(Rows& rows);

}  // namespace corvane::dbutil
