// The error value used throughout corvane: a message, an optional wrapped
// cause, and at the bottom of a chain possibly the server's own error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// What the server said when it refused a statement.
struct ServerError {
  unsigned number = 0;   // server error number, e.g. 1146
  std::string sqlState;  // five characters, possibly empty
  std::string message;
};

class [[nodiscard]] Error {
 public:
  // A plain error with a message of its own.
  static Error Msg(std::string message);
  // An error reported by the server (or the client library): its text is
  // "Error %d (%s): %s", or "Error %d: %s" when the state is empty.
  static Error Server(unsigned number, std::string sqlState, std::string message);
  // An error that wraps `cause`: its text is prefix + cause's text + suffix.
  // The cause stays reachable through cause() and server().
  static Error Wrap(std::string prefix, Error cause, std::string suffix = {});

  // The whole text, the causes' texts included.
  const std::string& message() const { return text_; }
  // The wrapped error, or null at the bottom of the chain.
  const Error* cause() const { return cause_.get(); }
  // The first server error found walking down the chain, or null.
  const ServerError* server() const;
  // The server error number found down the chain, or 0.
  unsigned serverNumber() const;

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}

  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::optional<ServerError> server_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::Msg(std::move(message)));
}
// Shorthand for returning a wrapped error: return Wrapf("table x: ", r.error());
inline std::unexpected<Error> Wrapped(std::string prefix, Error cause, std::string suffix = {}) {
  return std::unexpected<Error>(
      Error::Wrap(std::move(prefix), std::move(cause), std::move(suffix)));
}

// An error from a failed system call: "context: strerror(errnum)".
Error SystemError(std::string_view context, int errnum);

}  // namespace corvane

// Evaluates a Status/Result expression and returns its error from the
// enclosing function when it failed.
#define CORVANE_TRY(expr)                                             \
  do {                                                                \
    if (auto corvane_try_result_ = (expr); !corvane_try_result_) {    \
      return std::unexpected(std::move(corvane_try_result_).error()); \
    }                                                                 \
  } while (0)
