/*
 * Builds the command tree, keeps the global flag settings, turns them into connection options and
 * ends the process when something fails. Execute builds the tree, wipes secret values from argv,
 * installs signal handlers and runs the chosen command. A failure goes to FinishFailedCommandLine
 * and is printed before exit status 1. A command's driver ends through runDriver or exitRunFailed,
 * and both call EndRun so the run's report is written. Option files are applied in the PreRun
 * hook, and their warnings go to standard error.
 */
#include "cmd/root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <mariadb_version.h>

#include "cmd/completion.h"
#include "cmd/export.h"
#include "cmd/import.h"
#include "cmd/option_settings.h"
#include "cmd/report.h"
#include "cmd/verify.h"
#include "dbutil/interrupt.h"
#include "progress/tracker.h"
#include "version.h"

namespace corvane::cmd {

// A function-local static: one object for the process, made on first use. Every flag declared in
// NewRootCommand writes into its fields.
GlobalFlags& globalFlags() {
  static GlobalFlags flags;
  return flags;
}

std::string versionText() {
  return std::string("corvane version ") + CORVANE_VERSION + ", built with MariaDB Connector/C " +
         MARIADB_PACKAGE_VERSION;
}

namespace {

// Used as the warning callback for option files and connection options. The line and its line feed
// go out in one write, then get flushed.
void warnOnStderr(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>(
      "corvane", "Export and import MariaDB databases as per-table SQL files",
      "corvane dumps each MariaDB database into its own directory,\n"
      "with each table in its own SQL file \u2014 optimised for rsync-based backups.\n"
      "Use the 'import' subcommand to restore from that structure.");
  GlobalFlags& g = globalFlags();
  FlagSet flags = root->PersistentFlags();
  flags.StringVar(&g.host, "host", 'H', "localhost", "MariaDB host (ignored when --socket is set)");
  flags.IntVar(&g.port, "port", 'P', 3306, "MariaDB port (ignored when --socket is set)");
  flags.StringVar(&g.user, "user", 'u', "root", "MariaDB user");
  // Marking the flag secret is what makes scrubPassword overwrite its value in argv.
  flags.StringVar(&g.password, "password", 'p', "", "MariaDB password (or set MYSQL_PWD env var)")
      .secret = true;
  flags.StringVar(&g.socket, "socket", 'S', "", "Unix socket path, e.g. /run/mysqld/mysqld.sock");
  flags.BoolVar(&g.ssl, "ssl", 0, false, "Require TLS: fail when the server does not offer it");
  flags.StringVar(&g.sslCa, "ssl-ca", 0, "",
                  "CA certificate file (PEM) that the server's certificate must chain to; "
                  "implies --ssl");
  flags.StringVar(&g.sslCaPath, "ssl-capath", 0, "",
                  "Directory of CA certificates (see 'openssl rehash'); implies --ssl");
  flags.StringVar(&g.sslCert, "ssl-cert", 0, "", "Client certificate file (PEM); implies --ssl");
  flags.StringVar(&g.sslKey, "ssl-key", 0, "",
                  "Client certificate's key file (PEM); implies --ssl");
  flags.StringVar(&g.sslCrl, "ssl-crl", 0, "",
                  "Certificate revocation list file (PEM); implies --ssl");
  flags.StringVar(&g.tlsVersion, "tls-version", 0, "",
                  "TLS versions to allow, e.g. TLSv1.2,TLSv1.3; implies --ssl");
  // `given` lets tlsOptions tell an explicit --ssl-verify-server-cert=false apart from the flag
  // being left out.
  flags
      .BoolVar(&g.sslVerifyServerCert, "ssl-verify-server-cert", 0, false,
               "Check that the server's certificate names the host (on with --ssl-ca or "
               "--ssl-capath; =false: off)")
      .given = &g.sslVerifyServerCertGiven;
  // The flag's default covers only the value, so the given mark is cleared here; a tree built
  // again then starts with the flag not given.
  g.sslVerifyServerCertGiven = false;
  flags.StringVar(&g.defaultsFile, "defaults-file", 0, "",
                  "Read connection and TLS settings from this option file alone; flags win");
  flags.StringVar(&g.defaultsExtraFile, "defaults-extra-file", 0, "",
                  "Read the MariaDB clients' option files, with this one before ~/.my.cnf");
  flags.BoolVar(&g.noDefaults, "no-defaults", 0, false,
                "Read no option file (the default without --defaults-file or "
                "--defaults-extra-file)");
  // No flag sets this field, so it is reset here; option files set it while PreRun applies them.
  g.passwordFromFile = false;
  flags.BoolVar(&g.verbose, "verbose", 'v', false, "Verbose output");
  flags.BoolVar(&g.quiet, "quiet", 'q', false, "Suppress all progress and status output");

  root->SetVersion(versionText());

  AddExportCommand(*root);
  AddImportCommand(*root);
  AddVerifyCommand(*root);
  AddCompletionCommand(*root);
  AddHelpCommand(*root);
  // Runs for the chosen command before its action, so option files are read only for a command
  // that actually runs.
  root->SetPreRun([](Command& chosen, const std::vector<std::string>&) {
    return ApplyOptionFiles(chosen, warnOnStderr);
  });
  return root;
}

// The file flag lets an empty password from an option file win over $MYSQL_PWD. Example: with no
// --password and no file password, MYSQL_PWD=abc gives "abc".
std::string resolvedPassword() {
  const GlobalFlags& g = globalFlags();
  if (!g.password.empty() || g.passwordFromFile) return g.password;
  const char* env = std::getenv("MYSQL_PWD");
  return env != nullptr ? env : "";
}

void scrubPassword(const Command& root, int argc, char** argv) {
  if (argc < 2) return;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // `index` counts from argv[1], hence index + 1. `offset` skips the part of the word before the
  // value, as in "--password=" or "-vp".
  forEachFlagValue(root, args, [&](size_t index, size_t offset, const Flag& flag) {
    if (!flag.secret) return;
    char* value = argv[index + 1] + offset;
    // Keeping the length leaves argv's strings where they are; only the shown text becomes x's.
    std::memset(value, 'x', std::strlen(value));
  });
}

// Builds a whole tree only to learn the flags. Building it resets the global flag settings to
// their defaults.
void scrubPassword(int argc, char** argv) { scrubPassword(*NewRootCommand(), argc, argv); }

namespace {

dbutil::TlsOptions tlsOptions(const GlobalFlags& g) {
  dbutil::TlsOptions tls;
  tls.ca = g.sslCa;
  tls.caPath = g.sslCaPath;
  tls.cert = g.sslCert;
  tls.key = g.sslKey;
  tls.crl = g.sslCrl;
  tls.version = g.tlsVersion;
  const bool anyFile = !tls.ca.empty() || !tls.caPath.empty() || !tls.cert.empty() ||
                       !tls.key.empty() || !tls.crl.empty() || !tls.version.empty();
  const bool hasCa = !tls.ca.empty() || !tls.caPath.empty();
  // Examples: --ssl-ca alone gives verify on and TLS required. Adding
  // --ssl-verify-server-cert=false turns verify off but TLS is still required.
  tls.verifyServerCert = g.sslVerifyServerCertGiven ? g.sslVerifyServerCert : hasCa;
  // A check of the server's certificate asked for by itself needs TLS too.
  tls.required = g.ssl || anyFile || (g.sslVerifyServerCertGiven && g.sslVerifyServerCert);
  return tls;
}

}  // namespace

// The password is resolved at each call, so a password read from an option file in PreRun counts.
dbutil::ConnectOptions connectOptions(std::string timeZone) {
  const GlobalFlags& g = globalFlags();
  return dbutil::ConnectOptions{.host = g.host,
                                .port = g.port,
                                .user = g.user,
                                .password = resolvedPassword(),
                                .database = "",
                                .socket = g.socket,
                                .timeZone = std::move(timeZone),
                                .sqlMode = std::nullopt,
                                .netWriteTimeout = 0,
                                .tls = tlsOptions(g),
                                .warn = warnOnStderr};
}

// An exception from the driver becomes an ordinary failure. On failure exitRunFailed does not
// return, so db.Close runs only on success. EndRun may still end the process with status 1 if the
// report cannot be written.
void runDriver(std::string_view what, dbutil::Database& db, const std::function<Status()>& run) {
  Status st;
  try {
    st = run();
  } catch (const std::exception& ex) {
    st = Fail(ex.what());
  }
  if (!st) exitRunFailed(what, st.error());
  db.Close();
  EndRun(0, nullptr);
}

void exitRunFailed(std::string_view what, const Error& error) {
  // A status line left open would otherwise carry the failure on its end.
  progress::Tracker::EndOpenLines(stderr);
  std::string line = std::string(what) + " failed: " + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The report is written before exit, and std::exit skips the caller's cleanup.
  EndRun(1, &error);
  std::exit(1);
}

void Execute(int argc, char** argv) {
  Status st;
  std::unique_ptr<Command> root;
  // Copied before scrubPassword wipes argv, so the parser still sees the real password.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    root = NewRootCommand();
    scrubPassword(*root, argc, argv);
    // Every command's run stops cleanly at SIGINT, SIGTERM or SIGHUP.
    installInterruptHandlers();
    st = root->Execute(args);
  } catch (const std::exception& e) {
    st = Fail(e.what());
  }
  // root is null when building the tree threw, and then there is no command tree in which to find
  // --report.
  if (!st && root != nullptr) FinishFailedCommandLine(*root, args, st.error());
  if (!st) {
    std::string line = st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

}  // namespace corvane::cmd
