// The connection pool to one MariaDB server, built on MariaDB Connector/C.
#pragma once

#include <memory>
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
};

// Opens the handle and proves it with one ping. Errors: "ping: ..." around the
// failure of the first connection.
Result<std::unique_ptr<Database>> Connect(const ConnectOptions& options);

}  // namespace corvane::dbutil
