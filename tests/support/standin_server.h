// A stand-in for a MariaDB server on a loopback TCP port, for the tests of
// what corvane sends to a server that is not the one it claims to be. Each
// connection is answered by a plan: passed on to a real server (a proxy),
// closed at once, or answered by the stand-in itself, which speaks just
// enough of the protocol to take a login in the clear and to ask for the
// clear-text method, and keeps every byte it receives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class StandinServer {
 public:
  enum class Answer {
    kForward,         // passes every byte to and from the real server
    kClose,           // closes the connection before greeting
    kNoTls,           // greets without offering TLS
    kNoTlsNoMethods,  // the same, and announces no authentication methods
    kTlsNoMethods,    // offers TLS, announces no authentication methods
    kTlsBroken,       // offers TLS, then cannot start it
  };

  // The 20 bytes of the challenge in the stand-in's greetings.
  static constexpr char kSalt[] = "abcdefghijklmnopqrst";

  // Answers the i-th connection with plan[i], later ones with the last
  // entry; kForward goes to 127.0.0.1:forwardPort.
  explicit StandinServer(std::vector<Answer> plan, int forwardPort = 0)
      : plan_(std::move(plan)), forwardPort_(forwardPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StandinServer() {
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  int port() const { return port_; }

  // How many connections came so far.
  int accepted() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(connections_.size());
  }

  // Every byte received on the connections the stand-in answered itself.
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // The answer of mysql_native_password to the stand-in's challenge, for
  // `password`.
  static std::string NativeAnswer(const std::string& password) {
    std::string once = sha1(password);
    std::string twice = sha1(once);
    std::string mask = sha1(std::string(kSalt, 20) + twice);
    for (size_t i = 0; i < once.size(); ++i) once[i] = static_cast<char>(once[i] ^ mask[i]);
    return once;
  }

 private:
  static std::string sha1(const std::string& in) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), out, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
  }

  static std::string packet(uint8_t seq, const std::string& payload) {
    std::string out = {static_cast<char>(payload.size() & 0xff),
                       static_cast<char>((payload.size() >> 8) & 0xff),
                       static_cast<char>((payload.size() >> 16) & 0xff), static_cast<char>(seq)};
    return out + payload;
  }

  static std::string greeting(bool tls, bool methods) {
    auto u16 = [](unsigned v) {
      return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    };
    std::string p = std::string(1, 10) + "5.5.5-10.11.19-MariaDB" + '\0';  // protocol, version
    p += std::string("\x07\x00\x00\x00", 4);                               // connection id
    p += std::string(kSalt, 8) + '\0';          // challenge, first part; filler
    p += u16(0xf7fe | (tls ? 0x0800 : 0));      // capabilities, lower half
    p += "\x2d" + u16(2);                       // utf8mb4_general_ci; autocommit
    p += u16(0x81b7 | (methods ? 0x0008 : 0));  // capabilities, upper half
    p += static_cast<char>(methods ? 21 : 0);   // length of the challenge
    p += std::string(10, '\0');                 // reserved; MariaDB's capabilities
    p += std::string(kSalt + 8, 12) + '\0';     // challenge, second part
    if (methods) p += std::string("mysql_native_password") + '\0';
    return packet(0, p);
  }

  // Waits for `fd` to be readable; false when the stand-in stops first.
  bool wait(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0;
  }

  // Reads one packet from `fd`, keeping its bytes; false at the end.
  bool readPacket(int fd, uint8_t* seq, size_t* length) {
    std::string bytes;
    size_t want = 4;
    while (bytes.size() < want) {
      if (!wait(fd)) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - bytes.size()));
      if (n <= 0) return false;
      bytes.append(buf, static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      if (bytes.size() == 4) {
        want = 4 + (static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                    static_cast<uint8_t>(bytes[2]) << 16);
      }
    }
    *seq = static_cast<uint8_t>(bytes[3]);
    *length = bytes.size() - 4;
    return true;
  }

  void send(int fd, const std::string& bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }

  // Takes whatever login comes in the clear: asks for the clear-text
  // method, then says yes to everything. A TLS request ends the connection.
  void impostor(int fd, bool tls, bool methods) {
    send(fd, greeting(tls, methods));
    uint8_t seq = 0;
    size_t length = 0;
    if (!readPacket(fd, &seq, &length) || length == 32) return;
    send(fd, packet(seq + 1, std::string("\xfemysql_clear_password") + '\0'));
    while (readPacket(fd, &seq, &length)) {
      send(fd, packet(seq + 1, std::string("\0\0\0\2\0\0\0", 7)));
    }
  }

  void forward(int fd) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(forwardPort_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      for (;;) {
        pollfd p[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) <= 0 || p[2].revents != 0) break;
        int from = p[0].revents != 0 ? fd : up;
        char buf[16384];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        send(from == fd ? up : fd, std::string(buf, static_cast<size_t>(n)));
      }
    }
    ::close(up);
  }

  void acceptLoop() {
    for (;;) {
      if (!wait(listener_)) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      Answer answer = plan_[std::min(connections_.size(), plan_.size() - 1)];
      connections_.emplace_back([this, fd, answer] {
        switch (answer) {
          case Answer::kForward:
            forward(fd);
            break;
          case Answer::kClose:
            break;
          case Answer::kNoTls:
            impostor(fd, false, true);
            break;
          case Answer::kNoTlsNoMethods:
            impostor(fd, false, false);
            break;
          case Answer::kTlsNoMethods:
            impostor(fd, true, false);
            break;
          case Answer::kTlsBroken:
            impostor(fd, true, true);
            break;
        }
        ::close(fd);
      });
    }
  }

  const std::vector<Answer> plan_;
  const int forwardPort_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::string received_;
  std::thread acceptor_;
};

}  // namespace corvane::testing
