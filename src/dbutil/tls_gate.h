// The login of a connection that must be encrypted: nothing that derives
// from the password (the password itself, or any method's answer to the
// server's challenge) is sent before TLS is up on that very connection,
// whatever the server or a man in the middle answers. The client library
// alone would log in over a connection left in the clear unless it also
// checks the certificate's name.
#pragma once

#include <mariadb/mysql.h>
#include <mariadb/mysql/plugin_auth.h>

#include "dbutil/error.h"

namespace corvane::dbutil {

// What the gate saw on the login of one connection.
enum class TlsGateOutcome {
  kNotReached,    // the login failed before the gate ran, or never began
  kNoTlsOffered,  // the server's greeting offers no TLS: nothing was sent
  kNotEncrypted,  // the library went on without TLS: only an empty answer was sent
  kPassed,        // TLS is up: every authentication method may run
};

// The gate of one login, for the thread that connects. Arm() the handle
// before mysql_real_connect and keep the gate until that call returns: the
// login then begins with the gate's own method, which checks that the
// greeting offers TLS, sends an empty first answer (the library starts TLS
// before it), checks that the connection is encrypted, and only then lets
// the library run the method the server asks for. Until then the library
// may run no other method, so a greeting that would make it answer the
// challenge in its first packet fails the login before anything is sent.
class TlsGate {
 public:
  TlsGate();
  ~TlsGate();
  TlsGate(const TlsGate&) = delete;
  TlsGate& operator=(const TlsGate&) = delete;

  // Gives `m` the gate's settings. Errors: the library refused them.
  Status Arm(MYSQL* m);

  // The error of a login that failed: the gate's reason when it refused
  // ("TLS is required, but the server does not offer it"), else the
  // library's `error`.
  Error Refusal(Error error) const;

 private:
  // The gate's authentication method, run by the library during the login.
  static int Pass(MYSQL_PLUGIN_VIO* vio, MYSQL* m);

  bool armed_ = false;
  TlsGateOutcome outcome_ = TlsGateOutcome::kNotReached;
  TlsGate* previous_;
};

}  // namespace corvane::dbutil
