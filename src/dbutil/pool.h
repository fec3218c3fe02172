// The connection pool to one MariaDB server, built on MariaDB Connector/C.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dbutil/database.h"

namespace corvane::dbutil {

struct ConnectOptions {
  std::string host = "localhost";
  int port = 3306;
  std::string user = "root";
  std::string password;
  std::string database;  // empty: no default database
  std::string socket;    // when not empty, the transport; host and port are unused
  // When not empty, every connection sets this session time zone at login
  // (the export reads TIMESTAMP values as UTC text: "+00:00").
  std::string timeZone;
  // When set, every connection sets this session SQL mode at login (the
  // export: the empty mode, so that SHOW CREATE quotes names with backticks
  // and shows every option whatever the server's default mode).
  std::optional<std::string> sqlMode;
  // When not 0, every connection sets this session net_write_timeout (in
  // seconds) at login, so that a reader that stalls is not cut off sooner.
  int netWriteTimeout = 0;
};

// Every connection also lifts the server's max_statement_time for its session
// (a global limit against runaway queries must not end an export or import).
//
// Opens the handle and proves it with one ping. Errors: "ping: ..." around the
// failure of the first connection.
Result<std::unique_ptr<Database>> Connect(const ConnectOptions& options);

}  // namespace corvane::dbutil
