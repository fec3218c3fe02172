// The checks of the TLS settings made before connecting (dbutil/tls.h).
#include "dbutil/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dbutil/text.h"

namespace corvane::dbutil {
namespace {

constexpr std::array<std::string_view, 4> kTlsVersions = {"TLSv1.0", "TLSv1.1", "TLSv1.2",
                                                          "TLSv1.3"};

// Opens `path` for reading as a directory or a file of another kind, so that
// a missing, unreadable or wrong-kind path is found as the library would find
// it, only with a name. Returns its status; `what` is the name for errors.
Result<struct stat> openForReading(const std::string& path, bool directory, std::string_view what) {
  auto failed = [&](int errnum) {
    return Fail(SystemError(fmt::format("{} {}", what, quoteText(path)), errnum));
  };
  // Non-blocking, so that a named pipe given by mistake does not hang the run.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return failed(errno);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int errnum = errno;
  ::close(fd);
  if (rc != 0) return failed(errnum);
  if (!directory && S_ISDIR(st.st_mode)) return failed(EISDIR);
  return st;
}

Status checkVersions(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string_view name = list.substr(start, comma - start);
    if (std::find(kTlsVersions.begin(), kTlsVersions.end(), name) == kTlsVersions.end()) {
      return Fail(fmt::format("TLS version {} is not one of {}", quoteText(name),
                              fmt::join(kTlsVersions, ", ")));
    }
    start = comma + 1;
  }
  return Ok();
}

}  // namespace

Status CheckTlsSettings(const TlsOptions& tls, const std::function<void(std::string)>& warn) {
  if (!tls.required) return Ok();
  struct Named {
    const std::string& path;
    bool directory;
    std::string_view what;
  };
  for (const Named& f :
       {Named{tls.ca, false, "TLS CA file"}, Named{tls.caPath, true, "TLS CA directory"},
        Named{tls.cert, false, "TLS certificate file"}, Named{tls.key, false, "TLS key file"},
        Named{tls.crl, false, "TLS revocation list"}}) {
    if (f.path.empty()) continue;
    auto st = openForReading(f.path, f.directory, f.what);
    if (!st) return std::unexpected(st.error());
    if (&f.path == &tls.key && (st->st_mode & (S_IRGRP | S_IROTH)) != 0 && warn) {
      warn(fmt::format("warning: {} {} can be read by other users (mode {:04o}); chmod 600 it",
                       f.what, quoteText(f.path), st->st_mode & 07777));
    }
  }
  if (!tls.version.empty()) CORVANE_TRY(checkVersions(tls.version));
  return Ok();
}

}  // namespace corvane::dbutil
