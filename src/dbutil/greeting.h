// The server's greeting, read on a socket of corvane's own before the client
// library connects: the only way to learn that a server offers no TLS before
// anything is sent to it, since the library falls back to the clear unless it
// also checks the certificate's name.
#pragma once

#include <optional>

#include "dbutil/pool.h"

namespace corvane::dbutil {

// Connects to the server that `options` name (socket, else host and port),
// reads its greeting, and closes the socket without sending a byte. Returns
// whether the greeting offers TLS, or nothing when there is no greeting to
// read (no server, an error packet, a greeting of another form): the
// library's own connection then reports what is wrong.
std::optional<bool> ServerOffersTls(const ConnectOptions& options);

}  // namespace corvane::dbutil
