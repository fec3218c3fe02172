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
#include "cmd/verify.h"
#include "dbutil/interrupt.h"
#include "version.h"

namespace corvane::cmd {

GlobalFlags& globalFlags() {
  static GlobalFlags flags;
  return flags;
}

std::string versionText() {
  return std::string("corvane version ") + CORVANE_VERSION + ", built with MariaDB Connector/C " +
         MARIADB_PACKAGE_VERSION;
}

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
  flags.StringVar(&g.password, "password", 'p', "", "MariaDB password (or set MYSQL_PWD env var)")
      .secret = true;
  flags.StringVar(&g.socket, "socket", 'S', "", "Unix socket path, e.g. /run/mysqld/mysqld.sock");
  flags.BoolVar(&g.verbose, "verbose", 'v', false, "Verbose output");
  flags.BoolVar(&g.quiet, "quiet", 'q', false, "Suppress all progress and status output");

  root->SetVersion(versionText());

  AddExportCommand(*root);
  AddImportCommand(*root);
  AddVerifyCommand(*root);
  AddCompletionCommand(*root);
  return root;
}

std::string resolvedPassword() {
  if (!globalFlags().password.empty()) return globalFlags().password;
  const char* env = std::getenv("MYSQL_PWD");
  return env != nullptr ? env : "";
}

void scrubPassword(const Command& root, int argc, char** argv) {
  if (argc < 2) return;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  forEachFlagValue(root, args, [&](size_t index, size_t offset, const Flag& flag) {
    if (!flag.secret) return;
    char* value = argv[index + 1] + offset;
    std::memset(value, 'x', std::strlen(value));
  });
}

void scrubPassword(int argc, char** argv) { scrubPassword(*NewRootCommand(), argc, argv); }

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
                                .netWriteTimeout = 0};
}

void runDriver(std::string_view what, dbutil::Database& db, const std::function<Status()>& run) {
  Status st;
  try {
    st = run();
  } catch (const std::exception& ex) {
    st = Fail(ex.what());
  }
  if (!st) exitRunFailed(what, st.error());
  db.Close();
}

void exitRunFailed(std::string_view what, const Error& error) {
  std::string line = std::string(what) + " failed: " + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

void Execute(int argc, char** argv) {
  Status st;
  try {
    std::unique_ptr<Command> root = NewRootCommand();
    std::vector<std::string> args(argv + 1, argv + argc);
    scrubPassword(*root, argc, argv);
    // Every command's run stops cleanly at SIGINT, SIGTERM or SIGHUP.
    installInterruptHandlers();
    st = root->Execute(args);
  } catch (const std::exception& e) {
    st = Fail(e.what());
  }
  if (!st) {
    std::string line = st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

}  // namespace corvane::cmd
