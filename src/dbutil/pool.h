// The connection pool to one MariaDB server, built on MariaDB Connector/C.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dbutil/database.h"
#include "dbutil/tls.h"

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
  // When set, every connection sets this session SQL mode at login, and
  // sql_quote_show_create on (the export: the empty mode, so that SHOW CREATE
  // quotes names with backticks and shows every option whatever the server's
  // defaults).
  std::optional<std::string> sqlMode;
  // When not 0, every connection sets this session net_write_timeout (in
  // seconds) at login, so that a reader that stalls is not cut off sooner.
  int netWriteTimeout = 0;
  // Encryption and the checks of the server's certificate, for every
  // connection (over the Unix socket too). By default none: the connection
  // is made without any TLS setting.
  TlsOptions tls;
  // Where a warning line about the settings goes (a key file that others may
  // read); none are given when empty.
  std::function<void(std::string)> warn;
};

// Every connection also lifts the server's max_statement_time for its session
// (a global limit against runaway queries must not end an export or import).
//
// When TLS is required, no connection sends anything derived from the
// password before TLS is up on it (see dbutil/tls_gate.h).
//
// Checks the TLS settings' files (see CheckTlsSettings), then opens the handle
// and proves it with one ping. Errors: the settings' own ("connection
// settings: ..."); "TLS is required, but the server does not offer it" when
// TLS is required and the server's greeting offers none (or another of the
// gate's refusals); or "ping: ..." around the failure of the first
// connection (an untrusted, misnamed or revoked certificate: the client
// library's reason).
Result<std::unique_ptr<Database>> Connect(const ConnectOptions& options);

}  // namespace corvane::dbutil
