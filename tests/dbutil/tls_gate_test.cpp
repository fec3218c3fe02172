// With TLS required, a connection to a stand-in that does not start TLS
// sends nothing derived from the password, whatever its greeting says, and
// fails with the reason.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbutil/pool.h"
#include "support/scratch_dir.h"
#include "support/standin_server.h"

namespace corvane::dbutil {
namespace {

using corvane::testing::ScratchDir;
using corvane::testing::StandinServer;
using Answer = StandinServer::Answer;

constexpr char kPassword[] = "Top$ecret-gate";

TEST(TlsGateTest, NothingOfThePasswordBeforeTls) {
  struct Case {
    std::string name;
    std::vector<Answer> plan;
    bool ca;            // a CA given, the name not checked: the chain alone
    std::string error;  // the whole message, or its start when it ends in "..."
    size_t sent;        // bytes the stand-in received
  };
  const Case cases[] = {
      {"greeting without TLS",
       {Answer::kNoTls},
       false,
       "TLS is required, but the server does not offer it",
       0},
      {"greeting without TLS, CA given",
       {Answer::kNoTls},
       true,
       "TLS is required, but the server does not offer it",
       0},
      {"without TLS nor authentication methods",
       {Answer::kNoTlsNoMethods},
       false,
       "TLS is required, but the server's greeting does not let the login wait for it",
       0},
      {"TLS offered, no authentication methods",
       {Answer::kTlsNoMethods},
       false,
       "TLS is required, but the server's greeting does not let the login wait for it",
       0},
      // Only the request to start TLS (a 32-byte packet) went out.
      {"TLS offered, then not started",
       {Answer::kTlsBroken},
       false,
       "ping: Error 2026 (HY000): TLS/SSL error: ...",
       36},
      // Once the first connection failed, no other is tried.
      {"first connection closed, the next without TLS",
       {Answer::kClose, Answer::kNoTls},
       true,
       "ping: Error 2013 (HY000): Lost connection to server at 'handshake: reading initial "
       "communication packet'...",
       0},
  };
  ScratchDir dir;
  const std::string ca = dir / "ca.pem";
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandinServer standin(c.plan);
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = standin.port();
    o.user = "gate_user";
    o.password = kPassword;
    o.tls.required = true;
    // Read only when TLS starts, which it never does here.
    if (c.ca) o.tls.ca = ca;
    auto db = Connect(o);
    ASSERT_FALSE(db);
    const std::string& message = db.error().message();
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    const std::string received = standin.received();
    EXPECT_EQ(received.size(), c.sent);
    EXPECT_EQ(received.find(kPassword), std::string::npos);
    EXPECT_EQ(received.find(StandinServer::NativeAnswer(kPassword)), std::string::npos);
    EXPECT_EQ(received.find("gate_user"), std::string::npos);
    EXPECT_EQ(standin.accepted(), 1);
  }
}

}  // namespace
}  // namespace corvane::dbutil
