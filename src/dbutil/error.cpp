/*
 * Builds the Error values. Server composes its text from number, state and message and keeps those
 * parts. Wrap puts a longer text above a cause it keeps. server() and serverNumber() walk down the
 * causes to the first server part.
 */
#include "dbutil/error.h"

#include <cstring>

#include <fmt/format.h>

namespace corvane {

Error Error::Msg(std::string message) { return Error(std::move(message)); }

Error Error::Server(unsigned number, std::string sqlState, std::string message) {
  std::string text = sqlState.empty() ? fmt::format("Error {}: {}", number, message)
                                      : fmt::format("Error {} ({}): {}", number, sqlState, message);
  Error e(std::move(text));
  e.server_ = ServerError{number, std::move(sqlState), std::move(message)};
  return e;
}

Error Error::Wrap(std::string prefix, Error cause, std::string suffix) {
  Error e(prefix + cause.message() + suffix);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const ServerError* Error::server() const {
  // Steps from this error through each cause in turn, so a server error is found under any number
  // of Wrap layers. The first one met wins.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->server_) return &*e->server_;
  }
  return nullptr;
}

unsigned Error::serverNumber() const {
  const ServerError* s = server();
  return s ? s->number : 0;
}

Error SystemError(std::string_view context, int errnum) {
  return Error::Msg(fmt::format("{}: {}", context, std::strerror(errnum)));
}

}  // namespace corvane
