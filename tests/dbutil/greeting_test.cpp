// Reading whether a server offers TLS from its greeting, against a socket
// that sends prepared bytes.
#include "dbutil/greeting.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace corvane::dbutil {
namespace {

using corvane::testing::ScratchDir;

// A packet: three length bytes, the sequence number 0, the payload.
std::string packet(const std::string& payload) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(payload.size() & 0xff);
  out[1] = static_cast<char>((payload.size() >> 8) & 0xff);
  out[2] = static_cast<char>((payload.size() >> 16) & 0xff);
  return out + payload;
}

// The payload of a greeting of protocol 10 with these lower capability bytes.
std::string greeting(unsigned char low, unsigned char high) {
  std::string p = "\x0a";
  p += "10.11.19-MariaDB";
  p += '\0';
  p += std::string("\x07\x00\x00\x00", 4);  // connection id
  p += "abcdefgh";                          // scramble, first part
  p += '\0';                                // filler
  p += static_cast<char>(low);
  p += static_cast<char>(high);
  p += std::string("\x2d\x02\x00\xff\x81\x15", 6);  // charset, status, upper capabilities...
  return p;
}

// Serves `bytes` to the first client of a Unix socket and closes; returns what
// ServerOffersTls made of them, and whether the client sent anything.
std::pair<std::optional<bool>, bool> ask(const std::string& bytes) {
  ScratchDir dir;
  const std::string path = dir / "s.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  bool sent = false;
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    if (!bytes.empty()) {
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    sent = ::read(fd, &c, 1) > 0;
    ::close(fd);
  });
  ConnectOptions options;
  options.socket = path;
  std::optional<bool> offers = ServerOffersTls(options);
  server.join();
  ::close(listener);
  return {offers, sent};
}

TEST(GreetingTest, CapabilityOfTlsIsReadWithoutSendingAnything) {
  struct Case {
    std::string name, bytes;
    std::optional<bool> offers;
  };
  const std::string withTls = greeting(0xfe, 0xff);
  const std::string withoutTls = greeting(0xfe, 0xf7);
  const Case cases[] = {
      {"offers TLS", packet(withTls), true},
      {"offers none", packet(withoutTls), false},
      {"only the TLS bit", packet(greeting(0x00, 0x08)), true},
      {"error packet", packet("\xff\x69\x04Host is blocked"), std::nullopt},
      {"other protocol", packet("\x09" + withTls.substr(1)), std::nullopt},
      {"cut before the capabilities", packet(withTls.substr(0, 30)), std::nullopt},
      {"cut inside the packet", packet(withTls).substr(0, 20), std::nullopt},
      {"version without its end", packet("\x0a" + std::string(40, 'x')), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [offers, sent] = ask(c.bytes);
    EXPECT_EQ(offers, c.offers);
    EXPECT_FALSE(sent);
  }
}

TEST(GreetingTest, NoServerIsNoAnswer) {
  ScratchDir dir;
  ConnectOptions options;
  options.socket = dir / "none.sock";
  EXPECT_EQ(ServerOffersTls(options), std::nullopt);
}

}  // namespace
}  // namespace corvane::dbutil
