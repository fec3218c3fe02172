// The TLS settings of a connection (given to the client library by
// dbutil/pool.cpp), and the checks of the named files that corvane makes
// itself before connecting: the library reports a missing file without
// naming it.
#pragma once

#include <functional>
#include <string>

#include "dbutil/error.h"

namespace corvane::dbutil {

struct TlsOptions {
  // Whether the connection must be encrypted: when false, nothing below is
  // given to the library and the connection is made without TLS settings.
  bool required = false;
  // Whether the server's certificate must name the host connected to. The
  // chain is checked against the CA whenever one is given.
  bool verifyServerCert = false;
  std::string ca;       // file of trusted CA certificates (PEM)
  std::string caPath;   // directory of trusted CA certificates (hashed names)
  std::string cert;     // the client's certificate (PEM)
  std::string key;      // the client certificate's private key (PEM)
  std::string crl;      // file of revoked certificates (PEM)
  std::string version;  // allowed protocol versions, e.g. "TLSv1.2,TLSv1.3"
};

// Checks what can be checked before connecting: each named file (and the CA
// directory) exists, is of the right kind and can be read, and every entry of
// the version list is a TLS version the library knows. Errors name the file
// and the reason, e.g. `TLS CA file "/etc/ca.pem": No such file or directory`.
// A key file that the group or others may read is no error: `warn` gets one
// line saying so (without a line feed). Does nothing when TLS is not required.
Status CheckTlsSettings(const TlsOptions& tls, const std::function<void(std::string)>& warn);

}  // namespace corvane::dbutil
