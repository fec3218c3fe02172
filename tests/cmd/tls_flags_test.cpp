// The TLS flags as the connection settings carry them: which flags require
// TLS, and when the server's name is checked.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/root.h"

namespace corvane::cmd {
namespace {

// The connection settings after parsing `flags` on `corvane export --help`
// (the help stops the run before it connects).
dbutil::TlsOptions parsedTls(std::vector<std::string> flags) {
  std::unique_ptr<Command> root = NewRootCommand();
  flags.insert(flags.begin(), {"export", "--help"});
  // Help output is sent to /dev/null; only the parsed flags matter here.
  std::FILE* sink = std::fopen("/dev/null", "w");
  Status st = root->Execute(flags, sink, sink);
  std::fclose(sink);
  EXPECT_TRUE(st) << st.error().message();
  // The settings are read after Execute returns, so this relies on the parsed flags staying in
  // effect for connectOptions.
  return connectOptions("").tls;
}

// A readable form for failure messages.
std::string describe(const dbutil::TlsOptions& t) {
  // All eight fields go into one string, so a failing comparison shows every difference at once.
  return fmt::format("required={} verify={} ca={} capath={} cert={} key={} crl={} version={}",
                     t.required, t.verifyServerCert, t.ca, t.caPath, t.cert, t.key, t.crl,
                     t.version);
}

TEST(TlsFlagsTest, FlagsToConnectionSettings) {
  using Tls = dbutil::TlsOptions;
  struct Case {
    std::vector<std::string> flags;
    bool required, verify;
    // Each pair names a path field and its value; fields no pair names are expected to stay empty.
    std::vector<std::pair<std::string Tls::*, std::string>> paths;
  };
  // A CA file or directory turns on both TLS and the name check. A certificate, key, CRL or
  // version turns on TLS only. An explicit --ssl-verify-server-cert=false wins in either order,
  // and --ssl=false is overridden by --ssl-key.
  const Case cases[] = {
      {{}, false, false, {}},
      {{"--ssl"}, true, false, {}},
      {{"--ssl-ca", "/etc/ca.pem"}, true, true, {{&Tls::ca, "/etc/ca.pem"}}},
      {{"--ssl-capath=/etc/cas"}, true, true, {{&Tls::caPath, "/etc/cas"}}},
      {{"--ssl-ca", "/etc/ca.pem", "--ssl-verify-server-cert=false"},
       true,
       false,
       {{&Tls::ca, "/etc/ca.pem"}}},
      {{"--ssl-verify-server-cert=false", "--ssl-ca", "/etc/ca.pem"},
       true,
       false,
       {{&Tls::ca, "/etc/ca.pem"}}},
      {{"--ssl-cert", "/c.pem", "--ssl-key", "/c.key"},
       true,
       false,
       {{&Tls::cert, "/c.pem"}, {&Tls::key, "/c.key"}}},
      {{"--ssl-crl", "/crl.pem"}, true, false, {{&Tls::crl, "/crl.pem"}}},
      {{"--tls-version", "TLSv1.2,TLSv1.3"}, true, false, {{&Tls::version, "TLSv1.2,TLSv1.3"}}},
      {{"--ssl-verify-server-cert"}, true, true, {}},
      {{"--ssl-verify-server-cert=false"}, false, false, {}},
      {{"--ssl=false", "--ssl-key", "/c.key"}, true, false, {{&Tls::key, "/c.key"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    Tls expected;
    expected.required = c.required;
    expected.verifyServerCert = c.verify;
    for (const auto& [field, path] : c.paths) expected.*field = path;
    // Comparing the described forms checks every field, including those the case leaves at
    // default.
    EXPECT_EQ(describe(parsedTls(c.flags)), describe(expected));
  }
}

}  // namespace
}  // namespace corvane::cmd
