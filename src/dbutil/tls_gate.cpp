// The gate before the login of an encrypted connection (dbutil/tls_gate.h).
//
// The client library picks the first authentication method of a login from
// MYSQL_DEFAULT_AUTH (when the greeting announces authentication methods)
// and refuses any method missing from MARIADB_OPT_RESTRICTED_AUTH before the
// method runs. With the gate's method as the default and as the only one
// allowed, the library sends nothing of its own before the gate has checked
// the connection; the gate then lifts the restriction, so that the method
// the server asks for next runs over TLS.
#include "dbutil/tls_gate.h"

#include <mariadb/errmsg.h>

#include <mutex>

namespace corvane::dbutil {
namespace {

// The method's name: the library's key for it, and the name the server sees
// in the login packet (it then asks for the account's own method).
constexpr char kGateName[] = "corvane_tls_gate";

// The gate of the login that runs on this thread, if any.
thread_local TlsGate* current = nullptr;

// An authentication method as the client library declares one (its own
// declaration, in mysql/client_plugin.h, includes headers that the library's
// development package does not install).
struct GateMethod {
  MYSQL_CLIENT_PLUGIN_HEADER
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* m);
};

// Makes the gate's method known to the library, once per process; false
// when the library refused it.
bool registerGate(MYSQL* m, int (*pass)(MYSQL_PLUGIN_VIO*, MYSQL*)) {
  static GateMethod method = {
      .type = 2,                   // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
      .interface_version = 0x100,  // MYSQL_CLIENT_AUTHENTICATION_PLUGIN_INTERFACE_VERSION
      .name = kGateName,
      .author = "corvane",
      .desc = "no answer to the server's challenge before TLS is up",
      .version = {1, 0, 0},
      .license = "GPL",
      .mysql_api = nullptr,
      .init = nullptr,
      .deinit = nullptr,
      .options = nullptr,
      .authenticate_user = pass,
  };
  static std::mutex mu;
  static bool registered = false;
  std::lock_guard lock(mu);
  if (!registered) {
    registered = mysql_client_register_plugin(
                     m, reinterpret_cast<st_mysql_client_plugin*>(&method)) != nullptr;
  }
  return registered;
}

}  // namespace

TlsGate::TlsGate() : previous_(current) { current = this; }

TlsGate::~TlsGate() { current = previous_; }

int TlsGate::Pass(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  // Called for a handle that was not armed on this thread, or again after
  // the gate passed (a server may name this method): refuse.
  TlsGate* gate = current;
  if (gate == nullptr || !gate->armed_ || gate->outcome_ != TlsGateOutcome::kNotReached) {
    return CR_ERROR;
  }
  unsigned long capabilities = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities) != 0 ||
      (capabilities & CLIENT_SSL) == 0) {
    gate->outcome_ = TlsGateOutcome::kNoTlsOffered;
    return CR_ERROR;
  }
  // The first packet of the login: the library sends the TLS request and
  // starts TLS before it (a failed handshake ends here, with its reason).
  if (vio->write_packet(vio, nullptr, 0) != 0) return CR_ERROR;
  if (mysql_get_ssl_cipher(m) == nullptr) {
    gate->outcome_ = TlsGateOutcome::kNotEncrypted;
    return CR_ERROR;
  }
  if (mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, nullptr) != 0) return CR_ERROR;
  gate->outcome_ = TlsGateOutcome::kPassed;
  return CR_OK;
}

Status TlsGate::Arm(MYSQL* m) {
  if (!registerGate(m, &TlsGate::Pass)) {
    return Fail("connection settings: the client library refused the TLS login method");
  }
  if (mysql_optionsv(m, MYSQL_DEFAULT_AUTH, kGateName) != 0 ||
      mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kGateName) != 0) {
    return Fail("connection settings: the client library refused the TLS login settings");
  }
  armed_ = true;
  return Ok();
}

Error TlsGate::Refusal(Error error) const {
  switch (outcome_) {
    case TlsGateOutcome::kNoTlsOffered:
      return Error::Msg("TLS is required, but the server does not offer it");
    case TlsGateOutcome::kNotEncrypted:
      return Error::Msg("TLS is required, but the connection is not encrypted");
    case TlsGateOutcome::kNotReached:
      // The library refused its own first method: the greeting announces no
      // authentication methods, so the first packet would have to carry
      // the answer to the challenge before TLS.
      if (error.serverNumber() == CR_PLUGIN_NOT_ALLOWED) {
        return Error::Msg(
            "TLS is required, but the server's greeting does not let the login wait for it");
      }
      return error;
    case TlsGateOutcome::kPassed:
      return error;
  }
  return error;
}

}  // namespace corvane::dbutil
