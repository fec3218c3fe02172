// Reading the TLS capability from the server's greeting (dbutil/greeting.h).
#include "dbutil/greeting.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::dbutil {
namespace {

// The greeting of protocol version 10, the one every MariaDB server sends.
constexpr unsigned char kProtocolVersion = 10;
// The capability bit of a server that can switch the session to TLS.
constexpr unsigned kClientSsl = 0x800;
// A greeting is a few dozen bytes; anything far larger is no greeting.
constexpr size_t kMaxGreeting = 4096;
// How long a silent server is waited for.
constexpr int kReadTimeoutMs = 30000;

// A connected stream socket to the server, or -1.
int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Reads exactly `size` bytes; false on an error, the end of the stream or a
// silence longer than the timeout.
bool readFull(int fd, unsigned char* buf, size_t size) {
  while (size > 0) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
    ssize_t n = ::read(fd, buf, size);
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The payload of the first packet on `fd`, or empty.
std::vector<unsigned char> readPacket(int fd) {
  unsigned char header[4];
  if (!readFull(fd, header, sizeof header)) return {};
  size_t length = header[0] | (header[1] << 8) | (header[2] << 16);
  if (length == 0 || length > kMaxGreeting) return {};
  std::vector<unsigned char> payload(length);
  if (!readFull(fd, payload.data(), length)) return {};
  return payload;
}

}  // namespace

std::optional<bool> ServerOffersTls(const ConnectOptions& options) {
  int fd =
      options.socket.empty() ? connectTcp(options.host, options.port) : connectUnix(options.socket);
  if (fd < 0) return std::nullopt;
  std::vector<unsigned char> greeting = readPacket(fd);
  ::close(fd);
  // Protocol version, server version (NUL-terminated), connection id (4
  // bytes), first part of the scramble (8), a filler byte, then the lower
  // two bytes of the capability flags.
  if (greeting.empty() || greeting[0] != kProtocolVersion) return std::nullopt;
  auto nul = std::find(greeting.begin() + 1, greeting.end(), 0);
  size_t flags = static_cast<size_t>(nul - greeting.begin()) + 1 + 4 + 8 + 1;
  if (flags + 2 > greeting.size()) return std::nullopt;
  unsigned capabilities = greeting[flags] | (greeting[flags + 1] << 8);
  return (capabilities & kClientSsl) != 0;
}

}  // namespace corvane::dbutil
