// The checks of the TLS settings made before connecting: the named files, the
// key file's mode, the version list.
#include "dbutil/tls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace corvane::dbutil {
namespace {

using corvane::testing::ScratchDir;

// One check's outcome: the status's message, and every line passed to the warning callback, in
// order.
struct Checked {
  std::string error;  // empty: accepted
  std::vector<std::string> warnings;
};

// Adapts CheckTlsSettings, which reports through a Status plus a per-line callback, into a single
// comparable value.
Checked check(const TlsOptions& tls) {
  Checked out;
  Status st = CheckTlsSettings(tls, [&](std::string line) { out.warnings.push_back(line); });
  if (!st) out.error = st.error().message();
  return out;
}

class TlsSettingsTest : public ::testing::Test {
 protected:
  // The four files hold a few placeholder bytes, and the "all there" case shows the checks accept
  // them, so only each file's presence, kind and mode matter. The key is then made 0600 so the
  // baseline produces no warning.
  void SetUp() override {
    ca_ = dir_.write("ca.pem", "ca");
    cert_ = dir_.write("client.pem", "cert");
    key_ = dir_.write("client.key", "key");
    crl_ = dir_.write("crl.pem", "crl");
    ::chmod(key_.c_str(), 0600);
  }

  // Every setting given, each naming a file that is there.
  TlsOptions complete() const {
    // This is the baseline that every case changes in one field. It lists two versions, so the
    // per-entry version check runs on a list.
    return TlsOptions{.required = true,
                      .verifyServerCert = true,
                      .ca = ca_,
                      .caPath = dir_.path(),
                      .cert = cert_,
                      .key = key_,
                      .crl = crl_,
                      .version = "TLSv1.2,TLSv1.3"};
  }

  ScratchDir dir_;
  std::string ca_, cert_, key_, crl_;
};

// Each case overwrites one field of the baseline through a pointer to member. The expected message
// then names exactly that setting, quotes the value, and gives the system's reason text.
TEST_F(TlsSettingsTest, EachFileIsNamedWithTheReason) {
  const std::string missing = dir_ / "missing.pem";
  struct Case {
    std::string name;
    std::string TlsOptions::*field;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"missing CA", &TlsOptions::ca, missing,
       "TLS CA file \"" + missing + "\": No such file or directory"},
      {"CA is a directory", &TlsOptions::ca, dir_.path(),
       "TLS CA file \"" + dir_.path() + "\": Is a directory"},
      {"CA directory is a file", &TlsOptions::caPath, ca_,
       "TLS CA directory \"" + ca_ + "\": Not a directory"},
      {"missing CA directory", &TlsOptions::caPath, missing,
       "TLS CA directory \"" + missing + "\": No such file or directory"},
      {"missing certificate", &TlsOptions::cert, missing,
       "TLS certificate file \"" + missing + "\": No such file or directory"},
      {"missing key", &TlsOptions::key, missing,
       "TLS key file \"" + missing + "\": No such file or directory"},
      {"missing revocation list", &TlsOptions::crl, missing,
       "TLS revocation list \"" + missing + "\": No such file or directory"},
      {"unknown version", &TlsOptions::version, "TLSv1.2,TLSv1.4",
       "TLS version \"TLSv1.4\" is not one of TLSv1.0, TLSv1.1, TLSv1.2, TLSv1.3"},
      {"empty version entry", &TlsOptions::version, "TLSv1.3,",
       "TLS version \"\" is not one of TLSv1.0, TLSv1.1, TLSv1.2, TLSv1.3"},
      {"all there", &TlsOptions::version, "TLSv1.3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions tls = complete();
    // Only the chosen field differs from complete(), so any error must come from it.
    tls.*c.field = c.value;
    Checked got = check(tls);
    EXPECT_EQ(got.error, c.error);
    // No case expects a warning, because the key keeps its 0600 mode from SetUp.
    EXPECT_EQ(got.warnings, std::vector<std::string>{});
  }
}

TEST_F(TlsSettingsTest, UnreadableFileIsNamed) {
  // Root is not bound by file mode bits, so a mode-0 file would still be readable and the expected
  // error could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ::chmod(cert_.c_str(), 0);
  EXPECT_EQ(check(complete()).error, "TLS certificate file \"" + cert_ + "\": Permission denied");
}

// A key that the group or others may read is used, with one warning line; a
// private key, or a client certificate that others may read, gets none.
TEST_F(TlsSettingsTest, KeyReadableByOthersIsWarnedAbout) {
  // 0600 and 0400 give no warning. Any group or other read bit gives one line that shows the mode
  // as four octal digits, e.g. 0640.
  const std::pair<mode_t, std::string> cases[] = {
      {0600, ""}, {0400, ""}, {0640, "0640"}, {0604, "0604"}, {0644, "0644"},
  };
  ::chmod(cert_.c_str(), 0644);
  // The certificate is made readable by everyone first, to show that only the key's mode produces
  // a warning.
  for (const auto& [mode, shown] : cases) {
    SCOPED_TRACE(mode);
    ::chmod(key_.c_str(), mode);
    Checked got = check(complete());
    EXPECT_EQ(got.error, "");
    std::vector<std::string> expected;
    if (!shown.empty()) {
      expected.push_back("warning: TLS key file \"" + key_ +
                         "\" can be read by other users (mode " + shown + "); chmod 600 it");
    }
    EXPECT_EQ(got.warnings, expected);
  }
}

// Without TLS nothing is checked: the settings are not used.
TEST_F(TlsSettingsTest, NothingIsCheckedWhenTlsIsNotRequired) {
  // With required false, a missing CA, a bogus version and an open key all pass silently, proving
  // no field is checked.
  TlsOptions tls = complete();
  tls.required = false;
  tls.ca = dir_ / "missing.pem";
  tls.version = "nonsense";
  ::chmod(key_.c_str(), 0644);
  Checked got = check(tls);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.warnings, std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::dbutil
