// Encrypted connections against servers with certificates made here: the
// session is encrypted, export and import work over it, and every refusal
// (untrusted, misnamed or revoked certificate, server without TLS, missing
// file) ends the run with the connection error and nothing written.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbutil/pool.h"
#include "support/standin_server.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using testing::CommandResult;
using testing::RunCommand;
using testing::RunCorvane;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

constexpr char kPassword[] = "tls-pw";

// Runs openssl; returns its complaint, or "" when it succeeded.
std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = RunCommand(argv);
  return r.status == 0 ? "" : "openssl " + args[0] + " failed: " + r.err;
}

// The certificates of the tests, in one directory: NAME.pem and NAME.key.
class Certificates {
 public:
  std::string pem(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::string key(const std::string& name) const { return dir_ / (name + ".key"); }
  std::string dir(const std::string& name) const { return dir_ / name; }

  // A self-signed CA.
  std::string MakeCa(const std::string& name) const {
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key(name), "-out",
                    pem(name), "-subj", "/CN=corvane test " + name, "-days", "3650"});
  }

  // A certificate signed by the CA `ca`, for the names in `altNames`
  // ("IP:127.0.0.1,DNS:localhost"), or with no alternative names when empty.
  std::string MakeSigned(const std::string& name, const std::string& ca,
                         const std::string& altNames) const {
    std::string err = openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key(name), "-out",
                               dir_ / (name + ".csr"), "-subj", "/CN=" + name});
    if (!err.empty()) return err;
    std::vector<std::string> args = {"x509",
                                     "-req",
                                     "-in",
                                     dir_ / (name + ".csr"),
                                     "-CA",
                                     pem(ca),
                                     "-CAkey",
                                     key(ca),
                                     "-out",
                                     pem(name),
                                     "-days",
                                     "3650",
                                     "-CAcreateserial"};
    if (!altNames.empty()) {
      WriteFile(dir_ / (name + ".ext"), "subjectAltName=" + altNames + "\n");
      args.insert(args.end(), {"-extfile", dir_ / (name + ".ext")});
    }
    return openssl(args);
  }

  // A revocation list of the CA `ca` that revokes the certificate `revoked`.
  std::string MakeRevocationList(const std::string& name, const std::string& ca,
                                 const std::string& revoked) const {
    const std::string config = dir_ / (name + ".cnf");
    WriteFile(dir_ / (name + ".index"), "");
    WriteFile(dir_ / (name + ".number"), "01\n");
    WriteFile(config, "[ca]\ndefault_ca = own\n[own]\ndatabase = " + dir_ / (name + ".index") +
                          "\ncrlnumber = " + dir_ / (name + ".number") +
                          "\ndefault_md = sha256\ndefault_crl_days = 3650\ncertificate = " +
                          pem(ca) + "\nprivate_key = " + key(ca) + "\n");
    std::string err = openssl({"ca", "-config", config, "-revoke", pem(revoked)});
    if (!err.empty()) return err;
    return openssl({"ca", "-config", config, "-gencrl", "-out", pem(name)});
  }

  // A directory holding the CA's certificate under its hashed name, as
  // --ssl-capath wants it.
  std::string MakeCaDirectory(const std::string& name, const std::string& ca) const {
    std::filesystem::create_directories(dir(name));
    std::filesystem::copy_file(pem(ca), dir(name) + "/" + ca + ".pem");
    return openssl({"rehash", dir(name)});
  }

 private:
  TempDir dir_;
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certificates;
    tlsServer_ = new TestServer;
    otherNameServer_ = new TestServer;
    setupError_ = makeServers();
  }

  static void TearDownTestSuite() {
    delete otherNameServer_;
    delete tlsServer_;
    delete certs_;
  }

  void SetUp() override { ASSERT_EQ(setupError_, ""); }

  static std::string makeServers() {
    const Certificates& c = *certs_;
    for (const std::string& err :
         {c.MakeCa("ca"), c.MakeCa("other-ca"),
          c.MakeSigned("server", "ca", "IP:127.0.0.1,DNS:localhost"),
          c.MakeSigned("elsewhere", "ca", "DNS:db1.example.com"), c.MakeSigned("client", "ca", ""),
          c.MakeCaDirectory("cas", "ca"), c.MakeRevocationList("crl", "ca", "server")}) {
      if (!err.empty()) return err;
    }
    for (const char* name : {"ca", "other-ca", "server", "elsewhere", "client"}) {
      ::chmod(c.key(name).c_str(), 0600);
    }
    for (auto [server, cert] : {std::pair{tlsServer_, "server"}, {otherNameServer_, "elsewhere"}}) {
      std::string err = server->Start(
          {"--ssl-ca=" + c.pem("ca"), "--ssl-cert=" + c.pem(cert), "--ssl-key=" + c.key(cert)});
      if (!err.empty()) return err;
    }
    tlsServer_->Exec(
        "CREATE DATABASE tls_app; CREATE TABLE tls_app.t (id INT PRIMARY KEY, v VARCHAR(10));"
        "INSERT INTO tls_app.t VALUES (1, 'one'), (2, 'two');"
        "CREATE USER tls_backup@'127.0.0.1' IDENTIFIED BY 'tls-pw' REQUIRE SSL;"
        "GRANT ALL PRIVILEGES ON *.* TO tls_backup@'127.0.0.1';"
        "CREATE USER tls_x509@'127.0.0.1' IDENTIFIED BY 'tls-pw' REQUIRE X509;"
        "GRANT ALL PRIVILEGES ON *.* TO tls_x509@'127.0.0.1';"
        "INSTALL SONAME 'auth_ed25519';"
        "CREATE USER tls_ed@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('tls-pw')");
    // The database the runs name, so that an export from it warns of nothing.
    otherNameServer_->Exec("CREATE DATABASE tls_app");
    return "";
  }

  // The connection flags for TCP to `server` as `user` (with its password;
  // root has none), followed by `extra`.
  static std::vector<std::string> tcpTo(const TestServer& server, const std::string& user,
                                        const std::vector<std::string>& extra,
                                        const std::string& host = "127.0.0.1") {
    std::vector<std::string> args = {"-H", host, "-P", std::to_string(server.port()), "-u", user};
    if (user != "root") args.insert(args.end(), {"-p", kPassword});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // corvane `command` (export or import) with `connection` flags, quietly,
  // with the tree at `tree`.
  static CommandResult run(const std::string& command, const std::vector<std::string>& connection,
                           const std::string& tree, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {command, command == "export" ? "-o" : "-i", tree, "-q"};
    args.insert(args.end(), connection.begin(), connection.end());
    args.insert(args.end(), more.begin(), more.end());
    return RunCorvane(args, {"MYSQL_PWD="});
  }

  static Certificates* certs_;
  static TestServer* tlsServer_;
  static TestServer* otherNameServer_;
  static std::string setupError_;
};

Certificates* TlsTest::certs_ = nullptr;
TestServer* TlsTest::tlsServer_ = nullptr;
TestServer* TlsTest::otherNameServer_ = nullptr;
std::string TlsTest::setupError_;

// A status variable of the session, "" when the server has none.
std::string sessionStatus(dbutil::Database& db, const std::string& name) {
  auto rows = db.Query("SHOW SESSION STATUS LIKE '" + name + "'");
  if (!rows) return "query failed: " + rows.error().message();
  std::string value;
  if (rows->Next() && rows->Values()[1]) value = *rows->Values()[1];
  return value;
}

// Each way of asking for TLS gives an encrypted session, over TCP and over
// the socket; a connection without any TLS setting stays in the clear.
TEST_F(TlsTest, SessionIsEncryptedWhereAsked) {
  const Certificates& c = *certs_;
  using Tls = dbutil::TlsOptions;
  struct Case {
    std::string name;
    std::string host;  // empty: the socket
    std::string user;
    bool required, verify;
    std::vector<std::pair<std::string Tls::*, std::string>> settings;
    std::string version;  // the session's Ssl_version; empty: no TLS
  };
  const Case cases[] = {
      {"no TLS setting", "127.0.0.1", "root", false, false, {}, ""},
      {"required only", "127.0.0.1", "root", true, false, {}, "TLSv1.3"},
      // The login begins with corvane's own method; the server then asks
      // for the account's.
      {"required, account with a password", "127.0.0.1", "tls_backup", true, false, {}, "TLSv1.3"},
      {"required, account of another method", "127.0.0.1", "tls_ed", true, false, {}, "TLSv1.3"},
      {"CA over TCP", "127.0.0.1", "root", true, true, {{&Tls::ca, c.pem("ca")}}, "TLSv1.3"},
      {"CA over TCP to localhost",
       "localhost",
       "root",
       true,
       true,
       {{&Tls::ca, c.pem("ca")}},
       "TLSv1.3"},
      {"CA over the socket", "", "root", true, true, {{&Tls::ca, c.pem("ca")}}, "TLSv1.3"},
      {"CA directory", "127.0.0.1", "root", true, true, {{&Tls::caPath, c.dir("cas")}}, "TLSv1.3"},
      {"client certificate",
       "127.0.0.1",
       "tls_x509",
       true,
       true,
       {{&Tls::ca, c.pem("ca")}, {&Tls::cert, c.pem("client")}, {&Tls::key, c.key("client")}},
       "TLSv1.3"},
      {"version list",
       "127.0.0.1",
       "root",
       true,
       true,
       {{&Tls::ca, c.pem("ca")}, {&Tls::version, "TLSv1.2"}},
       "TLSv1.2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dbutil::ConnectOptions o = tlsServer_->options();
    if (!k.host.empty()) {
      o.socket.clear();
      o.host = k.host;
      o.port = tlsServer_->port();
    }
    o.user = k.user;
    if (k.user != "root") o.password = kPassword;
    o.tls.required = k.required;
    o.tls.verifyServerCert = k.verify;
    for (const auto& [field, value] : k.settings) o.tls.*field = value;
    auto db = dbutil::Connect(o);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(sessionStatus(**db, "Ssl_version"), k.version);
    EXPECT_EQ(sessionStatus(**db, "Ssl_cipher").empty(), k.version.empty());
  }
}

// An account that the server lets in only over TLS exports and restores a
// database with --ssl-ca (the certificate names both 127.0.0.1 and
// localhost); without it the same run is refused.
TEST_F(TlsTest, ExportAndImportOverTls) {
  TempDir dir;
  const std::string tree = dir / "tree";
  CommandResult plain =
      run("export", tcpTo(*tlsServer_, "tls_backup", {}), tree, {"-d", "tls_app"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("Access denied for user 'tls_backup'"), std::string::npos) << plain.err;
  EXPECT_FALSE(std::filesystem::exists(tree));

  const std::vector<std::string> ca = {"--ssl-ca", certs_->pem("ca")};
  CommandResult exported =
      run("export", tcpTo(*tlsServer_, "tls_backup", ca), tree, {"-d", "tls_app"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.err, "");
  EXPECT_TRUE(std::filesystem::exists(tree + "/tls_app/t.sql"));

  tlsServer_->Exec("DROP DATABASE tls_app");
  CommandResult imported = run("import", tcpTo(*tlsServer_, "tls_backup", ca, "localhost"), tree);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  EXPECT_EQ(tlsServer_->Column("SELECT CONCAT(id, v) FROM tls_app.t ORDER BY id"),
            (std::vector<std::string>{"1one", "2two"}));
}

// Every refused connection is reported as the parser reports a failed
// command: "Error: connecting to database: <reason>", the usage, the message
// again; exit status 1, and no output directory. The name check can be turned
// off; the chain is checked all the same.
TEST_F(TlsTest, RefusedConnectionsNameTheReason) {
  const Certificates& c = *certs_;
  TempDir dir;
  const std::string missing = dir / "missing.pem";
  const std::vector<std::string> sharedSocket = {"-S", sharedServer().socket(), "-u", "root",
                                                 "--ssl"};
  struct Case {
    std::string name, command;
    std::vector<std::string> connection;
    std::string reason;  // empty: the run succeeds
  };
  const Case cases[] = {
      {"CA that did not sign the certificate", "export",
       tcpTo(*tlsServer_, "root", {"--ssl-ca", c.pem("other-ca")}),
       "ping: Error 2026 (HY000): TLS/SSL error: self-signed certificate in certificate chain"},
      {"the same on import", "import", tcpTo(*tlsServer_, "root", {"--ssl-ca", c.pem("other-ca")}),
       "ping: Error 2026 (HY000): TLS/SSL error: self-signed certificate in certificate chain"},
      {"certificate for another name", "export",
       tcpTo(*otherNameServer_, "root", {"--ssl-ca", c.pem("ca")}),
       "ping: Error 2026 (HY000): TLS/SSL error: Validation of SSL server certificate failed"},
      {"certificate for another name, name check off", "export",
       tcpTo(*otherNameServer_, "root",
             {"--ssl-ca", c.pem("ca"), "--ssl-verify-server-cert=false"}),
       ""},
      {"name check off, wrong CA", "export",
       tcpTo(*otherNameServer_, "root",
             {"--ssl-ca", c.pem("other-ca"), "--ssl-verify-server-cert=false"}),
       "ping: Error 2026 (HY000): TLS/SSL error: self-signed certificate in certificate chain"},
      {"server without TLS over TCP, login never tried", "export",
       tcpTo(sharedServer(), "tls_nobody", {"--ssl"}),
       "TLS is required, but the server does not offer it"},
      {"server without TLS over the socket", "export", sharedSocket,
       "TLS is required, but the server does not offer it"},
      {"server without TLS, name check on", "export",
       tcpTo(sharedServer(), "root", {"--ssl-verify-server-cert"}),
       "TLS is required, but the server does not offer it"},
      {"revoked certificate", "export",
       tcpTo(*tlsServer_, "root", {"--ssl-ca", c.pem("ca"), "--ssl-crl", c.pem("crl")}),
       "ping: Error 2026 (HY000): TLS/SSL error: certificate revoked"},
      {"missing CA file", "export", tcpTo(*tlsServer_, "root", {"--ssl-ca", missing}),
       "connection settings: TLS CA file \"" + missing + "\": No such file or directory"},
      {"missing key file", "import",
       tcpTo(*tlsServer_, "root", {"--ssl-cert", c.pem("client"), "--ssl-key", missing}),
       "connection settings: TLS key file \"" + missing + "\": No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string tree = dir / "tree";
    if (k.command == "import") std::filesystem::create_directories(tree);
    CommandResult r = run(k.command, k.connection, tree, {"-d", "tls_app"});
    if (k.reason.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      const std::string message = "connecting to database: " + k.reason;
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("Error: " + message + "\nUsage:\n")) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n\n" + message + "\n")) << r.err;
      if (k.command == "export") {
        EXPECT_FALSE(std::filesystem::exists(tree));
      } else {
        EXPECT_TRUE(std::filesystem::is_empty(tree));
      }
    }
    std::filesystem::remove_all(tree);
  }
}

// With TLS required, no connection of a run sends anything derived from the
// password (the password, or the answer to the server's challenge) before
// TLS is up on it. A stand-in passes the first connections of each run to
// the TLS server and answers the next itself, in the clear, asking for the
// clear-text method once it has a login: for each connection that export
// and import open, also with -j 2, the run fails with the reason and the
// stand-in gets not a byte.
TEST_F(TlsTest, NoPasswordReachesAServerWithoutTls) {
  using testing::StandinServer;
  using Answer = StandinServer::Answer;
  TempDir dir;
  const std::string tree = dir / "tree";
  // corvane `command` as tls_backup through `standin`, with `more` flags.
  auto runThrough = [&](StandinServer& standin, const std::string& command,
                        const std::vector<std::string>& more, const std::string& to) {
    std::vector<std::string> connection = {"-H", "127.0.0.1",  "-P", std::to_string(standin.port()),
                                           "-u", "tls_backup", "-p", kPassword};
    connection.insert(connection.end(), more.begin(), more.end());
    return run(command, connection, to,
               command == "export" ? std::vector<std::string>{"-d", "tls_app"}
                                   : std::vector<std::string>{});
  };
  auto expectNothingSent = [](const StandinServer& standin) {
    const std::string received = standin.received();
    EXPECT_EQ(received.find(kPassword), std::string::npos);
    EXPECT_EQ(received.find(StandinServer::NativeAnswer(kPassword)), std::string::npos);
    EXPECT_EQ(received, "");
  };
  struct Run {
    std::string command;
    std::vector<std::string> flags;
  };
  const Run runs[] = {
      {"export", {"--ssl"}},
      {"export", {"--ssl", "-j", "2"}},
      {"import", {"--ssl"}},
      {"import", {"--ssl", "-j", "2"}},
  };
  for (const Run& r : runs) {
    // Through the stand-in to the TLS server all the way (the export
    // writes the tree that the imports read): how many connections the run
    // opens.
    int opened = 0;
    {
      StandinServer proxy({Answer::kForward}, tlsServer_->port());
      CommandResult whole = runThrough(proxy, r.command, r.flags, tree);
      ASSERT_EQ(whole.status, 0) << whole.err;
      opened = proxy.accepted();
    }
    for (int k = 0; k < opened; ++k) {
      SCOPED_TRACE(r.command + " " + ::testing::PrintToString(r.flags) + ", connection " +
                   std::to_string(k));
      std::vector<Answer> plan(k, Answer::kForward);
      plan.push_back(Answer::kNoTls);
      StandinServer standin(plan, tlsServer_->port());
      CommandResult failed =
          runThrough(standin, r.command, r.flags, r.command == "export" ? dir / "out" : tree);
      EXPECT_EQ(failed.status, 1);
      EXPECT_NE(failed.err.find("TLS is required, but the server does not offer it"),
                std::string::npos)
          << failed.err;
      EXPECT_GT(standin.accepted(), k);
      expectNothingSent(standin);
      std::filesystem::remove_all(dir / "out");
    }
  }
  // A stand-in that closes the first connection: the run ends there.
  StandinServer closing({Answer::kClose, Answer::kNoTls});
  CommandResult closed = runThrough(closing, "export", {"--ssl"}, dir / "out");
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("Lost connection to server"), std::string::npos) << closed.err;
  EXPECT_EQ(closing.accepted(), 1);
  expectNothingSent(closing);

  // A whole import restores what the failed ones left half done.
  StandinServer proxy({Answer::kForward}, tlsServer_->port());
  CommandResult restored = runThrough(proxy, "import", {"--ssl"}, tree);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(tlsServer_->Column("SELECT CONCAT(id, v) FROM tls_app.t ORDER BY id"),
            (std::vector<std::string>{"1one", "2two"}));
}

// With require_secure_transport the server refuses a plain TCP session (and
// says only "Access denied") and takes the same login with --ssl.
TEST_F(TlsTest, RequireSecureTransport) {
  tlsServer_->Exec("SET GLOBAL require_secure_transport = ON");
  TempDir dir;
  CommandResult plain =
      run("export", tcpTo(*tlsServer_, "root", {}), dir / "plain", {"-d", "tls_app"});
  CommandResult encrypted =
      run("export", tcpTo(*tlsServer_, "root", {"--ssl"}), dir / "tls", {"-d", "tls_app"});
  tlsServer_->Exec("SET GLOBAL require_secure_transport = OFF");

  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(
      plain.err.starts_with("Error: connecting to database: ping: Error 1045 (28000): "
                            "Access denied for user 'root'@'127.0.0.1'"))
      << plain.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "plain"));
  EXPECT_EQ(encrypted.status, 0) << encrypted.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "tls/tls_app/t.sql"));
}

// A client key that others may read is used, with one warning line that
// quiet mode keeps; the client certificate reaches the server (the account
// requires one).
TEST_F(TlsTest, KeyReadableByOthersIsWarnedAbout) {
  TempDir dir;
  const std::string key = dir / "client.key";
  std::filesystem::copy_file(certs_->key("client"), key);
  ::chmod(key.c_str(), 0644);
  CommandResult r = run(
      "export",
      tcpTo(*tlsServer_, "tls_x509",
            {"--ssl-ca", certs_->pem("ca"), "--ssl-cert", certs_->pem("client"), "--ssl-key", key}),
      dir / "tree", {"-d", "tls_app"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: TLS key file \"" + key +
                       "\" can be read by other users (mode 0644); chmod 600 it\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "tree/tls_app/t.sql"));
}

}  // namespace
}  // namespace corvane
