// The corvane binary run as users run it: help and usage texts, parser and
// connection errors, the password sources, and how the flags reach the export.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <mariadb_version.h>

#include "cmd/completion.h"
#include "cmd/root.h"
#include "dbutil/text.h"
#include "support/restore.h"
#include "support/test_server.h"
#include "version.h"

namespace corvane {
namespace {

using testing::FilesIn;
using testing::LinesStartingWith;
using testing::ReadFile;
using testing::RunCorvane;
using testing::sharedServer;
using testing::TempDir;
using testing::WriteFile;

// The first paragraph of the root's help: kRootHelp puts it before the usage, while a parser error
// on the root prints only kRootUsage.
constexpr char kRootDescription[] =
    "corvane dumps each MariaDB database into its own directory,\n"
    "with each table in its own SQL file \u2014 optimised for rsync-based backups.\n"
    "Use the 'import' subcommand to restore from that structure.\n"
    "\n";

// The global flags, as the root's help and every command's help list them.
constexpr char kGlobalFlags[] =
    "      --defaults-extra-file string   Read the MariaDB clients' option files, with this one "
    "before ~/.my.cnf\n"
    "      --defaults-file string         Read connection and TLS settings from this option file "
    "alone; flags win\n"
    "  -H, --host string                  MariaDB host (ignored when --socket is set) (default "
    "\"localhost\")\n"
    "      --no-defaults                  Read no option file (the default without --defaults-file "
    "or --defaults-extra-file)\n"
    "  -p, --password string              MariaDB password (or set MYSQL_PWD env var)\n"
    "  -P, --port int                     MariaDB port (ignored when --socket is set) (default "
    "3306)\n"
    "  -q, --quiet                        Suppress all progress and status output\n"
    "  -S, --socket string                Unix socket path, e.g. /run/mysqld/mysqld.sock\n"
    "      --ssl                          Require TLS: fail when the server does not offer it\n"
    "      --ssl-ca string                CA certificate file (PEM) that the server's certificate "
    "must chain to; implies --ssl\n"
    "      --ssl-capath string            Directory of CA certificates (see 'openssl rehash'); "
    "implies --ssl\n"
    "      --ssl-cert string              Client certificate file (PEM); implies --ssl\n"
    "      --ssl-crl string               Certificate revocation list file (PEM); implies --ssl\n"
    "      --ssl-key string               Client certificate's key file (PEM); implies --ssl\n"
    "      --ssl-verify-server-cert       Check that the server's certificate names the host (on "
    "with --ssl-ca or --ssl-capath; =false: off)\n"
    "      --tls-version string           TLS versions to allow, e.g. TLSv1.2,TLSv1.3; implies "
    "--ssl\n"
    "  -u, --user string                  MariaDB user (default \"root\")\n"
    "  -v, --verbose                      Verbose output\n";

// The root's own flags sorted in among the global ones.
std::string rootFlags() {
  // Inserts the help flag just before the host flag and appends the version flag at the end, which
  // keeps the list in the order of the long names: help falls between defaults-file and host, and
  // version comes after verbose.
  std::string flags = kGlobalFlags;
  size_t host = flags.find("  -H, --host");
  return flags.substr(0, host) + "  -h, --help                         help for corvane\n" +
         flags.substr(host) + "      --version                      version for corvane\n";
}

// What a parser error on the root prints after its "Error:" line; the root lists its own flags
// under "Flags:" and has no "Global Flags:" section.
const std::string kRootUsage =
    std::string(
        "Usage:\n"
        "  corvane [command]\n"
        "\n"
        "Available Commands:\n"
        "  completion  Print a shell completion script (bash, zsh or fish)\n"
        "  export      Export databases to per-table SQL files\n"
        "  help        Print the help of a command\n"
        "  import      Import databases from per-table SQL files\n"
        "  verify      Check the files of a backup tree against their hash trailers\n"
        "\n"
        "Flags:\n") +
    rootFlags() +
    "\n"
    "Use \"corvane [command] --help\" for more information about a command.\n";

// What a bare corvane, -h or --help prints on standard output.
const std::string kRootHelp = std::string(kRootDescription) + kRootUsage;

// The export command's usage: its own flags, then the global ones under a separate heading with
// their own column width. Parser errors in export print this, and the export help puts its
// one-line summary and a blank line before it.
const std::string kExportUsage =
    std::string(
        "Usage:\n"
        "  corvane export [flags]\n"
        "\n"
        "Flags:\n"
        "      --chunk-size string       Write each table larger than SIZE (e.g. 256M) that has a "
        "primary key, or a unique key over NOT NULL columns, as a definition file and chunk files "
        "of about SIZE, one per range of its key; later exports keep the ranges, so an unchanged "
        "chunk keeps its file\n"
        "      --consistent              Read every database in one snapshot of the whole server "
        "and "
        "record its binary log position in _position.sql (needs the RELOAD privilege)\n"
        "  -d, --databases strings       Databases to export (default: all non-system)\n"
        "      --exclude strings         Tables to leave out: db.table or table patterns with * "
        "and ? "
        "(their existing files are kept)\n"
        "  -h, --help                    help for export\n"
        "      --history                 Also write the history rows of system-versioned tables, "
        "with their period values (the import restores them)\n"
        "      --lock-wait-timeout int   Seconds a consistent export waits for the backup lock "
        "that takes its snapshot, all its stages together; while it waits, writes to tables "
        "without transactions (then changes of definitions, then every commit) on the whole "
        "server wait behind it (default 5)\n"
        "      --max-lock-time int       Seconds a consistent export may hold the backup lock, "
        "during which every commit on the server waits; past them the server ends the lock, even "
        "when the export is stopped or hung, and the export fails with no _position.sql (default "
        "120)\n"
        "      --no-data                 Export schema only (no INSERT statements)\n"
        "      --no-progress             Leave the status line and progress bar out, also on a "
        "terminal\n"
        "  -o, --output string           Output directory (default \"./backup\")\n"
        "      --progress                Draw the status line and progress bar also when standard "
        "error is no terminal\n"
        "      --report string           Write a JSON report of the run to this file at its end "
        "(success or failure)\n"
        "  -j, --threads int             Server sessions that read tables at once (1 to 64); above "
        "1 "
        "the export is consistent (see --consistent) (default 1)\n"
        "      --users                   Also write the accounts, roles and grants to _users.sql "
        "at "
        "the top of the output (mode 0600: it holds password hashes)\n"
        "\n"
        "Global Flags:\n") +
    kGlobalFlags;

// No password from the test's own environment.
const std::vector<std::string> kNoEnvPassword = {"MYSQL_PWD="};

// Checks the report of a failure that the parser prints: "Error: <message>",
// the usage text and a blank line, then the message alone. Returns the message.
std::string expectUsageError(const testing::CommandResult& r, const std::string& usage) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string message;
  // The message runs from after the seven characters of "Error: " to the first newline; e.g.
  // "Error: unknown flag: --bogus\nUsage:..." gives "unknown flag: --bogus". Without that prefix
  // the message stays empty and the comparison below fails.
  if (r.err.starts_with("Error: ")) message = r.err.substr(7, r.err.find('\n') - 7);
  // The whole of standard error must match: the usage ends with its own newline, so the added
  // newline makes the blank line before the repeated message.
  EXPECT_EQ(r.err, "Error: " + message + "\n" + usage + "\n" + message + "\n");
  return message;
}

// A loopback TCP port on which nothing listens.
int closedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back, and
  // closing the socket leaves that port with no listener, so a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each test gets a new fixture and so its own out_ directory, while the databases and the password
// user are made once for the whole suite on the shared server.
class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // IF NOT EXISTS and INSERT IGNORE let this setup run again over what an earlier run left on
    // the shared server without failing.
    for (const char* db : {"cli_a", "cli_b", "cli_c"}) {
      sharedServer().Exec(std::string("CREATE DATABASE IF NOT EXISTS ") + db +
                          "; CREATE TABLE IF " + "NOT EXISTS " + db +
                          ".t (id INT PRIMARY KEY); INSERT IGNORE INTO " + db + ".t VALUES (1)");
    }
    // The user holds every privilege, so the failing PasswordSources cases can only be refused for
    // the password itself.
    sharedServer().Exec(
        "CREATE OR REPLACE USER 'cli_pw'@'localhost' IDENTIFIED BY 'right-pw';"
        "GRANT ALL PRIVILEGES ON *.* TO 'cli_pw'@'localhost'");
  }
  static void TearDownTestSuite() {
    // Drops everything the suite created, so later suites on the shared server see neither these
    // databases nor this user.
    sharedServer().Exec(
        "DROP DATABASE IF EXISTS cli_a; DROP DATABASE IF EXISTS cli_b;"
        "DROP DATABASE IF EXISTS cli_c; DROP USER IF EXISTS 'cli_pw'@'localhost'");
  }

  // corvane export of cli_a as cli_pw into out_, quietly, over the socket.
  testing::CommandResult exportAsPasswordUser(const std::vector<std::string>& extra,
                                              const std::vector<std::string>& env) {
    // The extra flags come after the fixed ones, so each case adds only its password flags and its
    // own environment.
    std::vector<std::string> args = {
        "export", "-S",       sharedServer().socket(), "-u", "cli_pw", "-q", "-d", "cli_a",
        "-o",     out_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCorvane(args, env);
  }

  // A database counts as exported when its directory under out_ holds _schema.sql.
  bool exported(const std::string& db) const {
    return std::filesystem::exists(out_ / (db + "/_schema.sql"));
  }

  TempDir out_;
};

TEST_F(CliTest, RootHelpOnStandardOutput) {
  // The last list has flags but no subcommand, which still prints the root help with status 0 and
  // runs nothing.
  for (const auto& args : {std::vector<std::string>{}, {"-h"}, {"--help"}, {"-v", "-P", "1"}}) {
    auto r = RunCorvane(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, ExportHelp) {
  // -h before the subcommand name still gives the subcommand's help, not the root's.
  for (const auto& args : {std::vector<std::string>{"export", "--help"}, {"-h", "export"}}) {
    auto r = RunCorvane(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("Export databases to per-table SQL files\n\n") + kExportUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, ParserErrorsPrintUsageAndTheMessageAgain) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // A reference to one of the long-lived usage strings above.
    const std::string& usage;
  };
  // --port is a global flag, so its error under export names both its forms; -o with no word after
  // it reports the shorthand as typed.
  const Case cases[] = {
      {{"export", "--bogus"}, "unknown flag: --bogus", kExportUsage},
      {{"export", "-x"}, "unknown shorthand flag: 'x'", kExportUsage},
      {{"--bogus"}, "unknown flag: --bogus", kRootUsage},
      {{"export", "--port", "abc"},
       "invalid argument \"abc\" for \"-P, --port\" flag: not an integer",
       kExportUsage},
      {{"export", "-o"}, "flag needs an argument: 'o' in -o", kExportUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunCorvane(c.args);
    EXPECT_EQ(expectUsageError(r, c.usage), c.message);
  }
}

TEST_F(CliTest, ImportThreadsFlag) {
  auto help = RunCorvane({"import", "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  -j, --threads int         Server sessions that load the table files "
                          "of a database at once (1 to 64); a large table file is shared between "
                          "idle sessions (default 1)\n"),
            std::string::npos)
      << help.out;
  // The usage that a parser error prints is the help after its first paragraph.
  const std::string usage = help.out.substr(help.out.find("\n\n") + 2);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 0 and 65 lie just outside 1 to 64; -3 is taken as the value of -j rather than as a flag, so it
  // fails the range check, not the integer check.
  const Case cases[] = {
      {{"import", "-j", "0"},
       "invalid argument \"0\" for \"-j, --threads\" flag: not between 1 and 64"},
      {{"import", "--threads", "65"},
       "invalid argument \"65\" for \"-j, --threads\" flag: not between 1 and 64"},
      {{"import", "-j", "x"}, "invalid argument \"x\" for \"-j, --threads\" flag: not an integer"},
      {{"import", "-j", "-3"},
       "invalid argument \"-3\" for \"-j, --threads\" flag: not between 1 and 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(expectUsageError(RunCorvane(c.args), usage), c.message);
  }
}

// --version names corvane's version and the Connector/C it was built with;
// `completion` prints the script made from the same table as the parser's.
TEST_F(CliTest, VersionAndCompletionScripts) {
  // CORVANE_VERSION and MARIADB_PACKAGE_VERSION come from the headers this test is built with, so
  // the expected line follows either version without edits.
  auto version = RunCorvane({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, std::string("corvane version ") + CORVANE_VERSION +
                             ", built with MariaDB Connector/C " + MARIADB_PACKAGE_VERSION + "\n");

  // The expected scripts are built in this process from a fresh root command, so a change to the
  // command table shows in both the binary's output and the expectation.
  std::unique_ptr<cmd::Command> root = cmd::NewRootCommand();
  for (std::string_view shell : cmd::kCompletionShells) {
    auto r = RunCorvane({"completion", std::string(shell)});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_EQ(r.out, *cmd::CompletionScript(*root, shell)) << shell;
    EXPECT_EQ(r.err, "");
  }

  // Errors of the completion command print its own usage, read from the same tree.
  std::string completionUsage = root->findCommand("completion")->UsageText();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  };
  // --version belongs only to the root: after export it is unknown, and before export it is still
  // checked against export's flags, so both orders print export's usage.
  const Case cases[] = {
      {{"completion"}, "expected one shell: bash, zsh or fish", completionUsage},
      {{"completion", "bash", "zsh"}, "expected one shell: bash, zsh or fish", completionUsage},
      {{"completion", "tcsh"},
       "unknown shell \"tcsh\" (expected bash, zsh or fish)",
       completionUsage},
      {{"export", "--version"}, "unknown flag: --version", kExportUsage},
      {{"--version", "export"}, "unknown flag: --version", kExportUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(expectUsageError(RunCorvane(c.args), c.usage), c.message);
  }
}

// An unknown command names the closest known one, when one is near: two
// letters swapped, dropped, added or changed at most.
TEST_F(CliTest, UnknownSubcommandSuggestsTheClosestOne) {
  struct Case {
    std::string word, message;
  };
  // Four misspellings map to their command, including a changed case letter; restore is too far
  // from every command name to get a suggestion.
  const Case cases[] = {
      {"exprot", "unknown command \"exprot\" for \"corvane\"; did you mean \"export\"?"},
      {"improt", "unknown command \"improt\" for \"corvane\"; did you mean \"import\"?"},
      {"Verfy", "unknown command \"Verfy\" for \"corvane\"; did you mean \"verify\"?"},
      {"hepl", "unknown command \"hepl\" for \"corvane\"; did you mean \"help\"?"},
      {"restore", "unknown command \"restore\" for \"corvane\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The trailing -o x is no root flag, yet the error is the unknown command, so the command name
    // is settled before flags are checked; this error prints a hint to run --help instead of the
    // usage.
    auto r = RunCorvane({c.word, "-o", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: " + c.message + "\nRun 'corvane --help' for usage.\n" + c.message + "\n");
  }
}

// `corvane help [command]` prints what --help prints; an unknown name is
// refused with the closest known one.
TEST_F(CliTest, HelpCommand) {
  struct Case {
    std::vector<std::string> help, same;
  };
  const Case cases[] = {
      {{"help"}, {"--help"}},
      {{"help", "export"}, {"export", "--help"}},
      {{"help", "import"}, {"import", "-h"}},
      {{"help", "help"}, {"help", "--help"}},
  };
  // Each help form runs next to the --help form it must equal; the Usage: check keeps two empty
  // outputs from passing as equal.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.help));
    auto r = RunCorvane(c.help);
    auto same = RunCorvane(c.same);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, same.out);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  auto export_ = RunCorvane({"help", "export"});
  EXPECT_EQ(export_.out, std::string("Export databases to per-table SQL files\n\n") + kExportUsage);

  // Errors of the help command print its usage, which is its help after the first blank line.
  const std::string helpUsage = RunCorvane({"help", "--help"}).out;
  const std::string usage = helpUsage.substr(helpUsage.find("\n\n") + 2);
  EXPECT_EQ(expectUsageError(RunCorvane({"help", "exprot"}), usage),
            "unknown command \"exprot\" for \"corvane\"; did you mean \"export\"?");
  // A second name after export is looked up as a subcommand of export, and the message names
  // "corvane export".
  EXPECT_EQ(expectUsageError(RunCorvane({"help", "export", "more"}), usage),
            "unknown command \"more\" for \"corvane export\"");
}

TEST_F(CliTest, RefusedConnectionPrintsTheMessageTwiceWithUsageBetween) {
  TempDir dir;
  // One case points at a socket file that doesn't exist, the other at a loopback port with no
  // listener.
  const std::vector<std::vector<std::string>> cases = {
      {"export", "-S", dir / "no.sock", "-o", dir / "out"},
      {"export", "-H", "127.0.0.1", "-P", std::to_string(closedPort()), "-o", dir / "out"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // With an empty MYSQL_PWD the only failure left is the refused connection.
    auto r = RunCorvane(args, kNoEnvPassword);
    std::string message = expectUsageError(r, kExportUsage);
    EXPECT_TRUE(message.starts_with("connecting to database: ")) << message;
    EXPECT_NE(message.find("Can't connect"), std::string::npos) << message;
    // No output directory appears, so the connection is tried before anything is written.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

TEST_F(CliTest, PasswordSources) {
  struct Case {
    std::string name;
    std::vector<std::string> flags, env;
    bool ok;
  };
  // An empty --password counts as not given and falls back to MYSQL_PWD, while a non-empty one
  // overrides the environment even when it is wrong.
  const Case cases[] = {
      {"environment when --password is not given", {}, {"MYSQL_PWD=right-pw"}, true},
      {"environment when --password is empty", {"--password="}, {"MYSQL_PWD=right-pw"}, true},
      {"--password over the environment", {"-p", "right-pw"}, {"MYSQL_PWD=wrong-pw"}, true},
      {"wrong --password, right environment",
       {"--password=wrong-pw"},
       {"MYSQL_PWD=right-pw"},
       false},
      {"no password at all", {}, kNoEnvPassword, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the previous case's cli_a output makes exported() speak for this case alone.
    std::filesystem::remove_all(out_.path() + "/cli_a");
    auto r = exportAsPasswordUser(c.flags, c.env);
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(exported("cli_a"));
    } else {
      std::string message = expectUsageError(r, kExportUsage);
      EXPECT_TRUE(message.starts_with("connecting to database: ")) << message;
      EXPECT_NE(message.find("Access denied"), std::string::npos) << message;
      // Neither password may appear in the error text, whichever source supplied it.
      EXPECT_EQ(r.err.find("wrong-pw"), std::string::npos) << "the password was printed";
      EXPECT_EQ(r.err.find("right-pw"), std::string::npos) << "the password was printed";
      EXPECT_FALSE(exported("cli_a"));
    }
  }
}

TEST_F(CliTest, GlobalFlagsAfterTheSubcommandAndHostPortIgnoredWithSocket) {
  // Host and port before the subcommand would fail on their own: the .invalid name never resolves
  // and the port has no listener. -S given after export takes over, so the run succeeds.
  auto r = RunCorvane({"-H", "no-such-host.invalid", "-P", std::to_string(closedPort()), "export",
                       "-o", out_.path(), "-d", "cli_b", "-S", sharedServer().socket(), "-q"},
                      kNoEnvPassword);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(exported("cli_b"));
}

TEST_F(CliTest, DatabaseListKeepsTheOrderGiven) {
  // Comma lists and repeated -d flags join in the order written, and the export walks the
  // databases in that order rather than sorting them.
  auto r = RunCorvane({"export", "-S", sharedServer().socket(), "-o", out_.path(), "-d",
                       "cli_c,cli_a", "-d", "cli_b"},
                      kNoEnvPassword);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LinesStartingWith(r.err, "Exporting database: "),
            (std::vector<std::string>{"Exporting database: cli_c", "Exporting database: cli_a",
                                      "Exporting database: cli_b"}));
  for (const char* db : {"cli_a", "cli_b", "cli_c"}) EXPECT_TRUE(exported(db)) << db;
  EXPECT_FALSE(std::filesystem::exists(out_ / "one"));
}

// A word after the command once went unnoticed: `verify /srv/copy` checked
// ./backup and reported no problems.
TEST_F(CliTest, WordsAfterTheCommandAreRefusedBeforeAnythingIsDone) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::string copy = out_ / "copy";
  // Only the first line is compared; each refusal names the flag that takes the directory, and the
  // last case shows a stray word is refused even when -o is given.
  const Case cases[] = {
      {{"verify", copy},
       "Error: unexpected argument " + quoteText(copy) + ": give the directory with -i"},
      {{"import", "-S", sharedServer().socket(), copy},
       "Error: unexpected argument " + quoteText(copy) + ": give the directory with -i"},
      {{"export", "-S", sharedServer().socket(), "-d", "cli_a", copy},
       "Error: unexpected argument " + quoteText(copy) + ": give the directory with -o"},
      {{"export", "-S", sharedServer().socket(), "-o", out_.path(), "-d", "cli_a", "one"},
       "Error: unexpected argument \"one\": give the directory with -o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunCorvane(c.args, kNoEnvPassword);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    // No "Exporting database" line means the refusal came before any work started.
    EXPECT_EQ(r.err.find("Exporting database"), std::string::npos) << r.err;
  }
  // Two of the cases named cli_a, so its missing _schema.sql confirms neither of them wrote
  // anything.
  EXPECT_FALSE(exported("cli_a"));
}

TEST_F(CliTest, QuietSilencesVerbose) {
  auto loud =
      RunCorvane({"export", "-S", sharedServer().socket(), "-o", out_.path(), "-d", "cli_a", "-v"},
                 kNoEnvPassword);
  EXPECT_EQ(loud.status, 0) << loud.err;
  // "Table: t" appears only in verbose output, so it shows -v took effect before checking that -q
  // overrides it.
  EXPECT_NE(loud.err.find("Table: t"), std::string::npos) << loud.err;
  // -vq sets both switches in one cluster; quiet wins and leaves both streams empty.
  auto quiet =
      RunCorvane({"export", "-S", sharedServer().socket(), "-o", out_.path(), "-d", "cli_a", "-vq"},
                 kNoEnvPassword);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
}

TEST_F(CliTest, FailedRunPrintsOneLineWithoutUsage) {
  // A regular file in the output path makes the directory below it impossible to create, so the
  // run fails after parsing.
  WriteFile(out_ / "file", "not a directory\n");
  for (bool quiet : {true, false}) {
    std::vector<std::string> args = {"export", "-S", sharedServer().socket(), "-d",
                                     "cli_a",  "-o", out_ / "file/below"};
    if (quiet) args.push_back("-q");
    auto r = RunCorvane(args, kNoEnvPassword);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Without -q other lines may come first, but there is exactly one failure line and it is the
    // last; with -q it is all that is printed.
    auto failed = LinesStartingWith(r.err, "Export failed: ");
    ASSERT_EQ(failed.size(), 1u) << r.err;
    EXPECT_TRUE(r.err.ends_with(failed[0] + "\n")) << r.err;
    if (quiet) {
      EXPECT_EQ(r.err, failed[0] + "\n");
    }
    // Run-time failures carry neither the parser's "Error: " prefix nor the usage text.
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
}

// An export creates nothing until it makes its first database's directory
// (a name no directory holds as it is gets an escaped one), and an output
// path that cannot be a directory fails behind the database's name.
TEST_F(CliTest, ExportCreatesNothingBeforeItsFirstDatabase) {
  // a/b can't be a directory name as given, so its directory gets an escaped name; sub itself is
  // created and holds only the lock file, the manifest and that directory.
  auto r =
      RunCorvane({"export", "-S", sharedServer().socket(), "-q", "-d", "a/b", "-o", out_ / "sub"},
                 kNoEnvPassword);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FilesIn(out_ / "sub"),
            (std::vector<std::string>{".corvane.lock", "_manifest.sql", "a@2Fb "}));
  std::filesystem::remove_all(out_ / "sub");

  // With -o naming a regular file, the failure names the database being exported, and out_ holds
  // nothing but the file.
  WriteFile(out_ / "file", "not a directory\n");
  r = RunCorvane(
      {"export", "-S", sharedServer().socket(), "-q", "-d", "cli_a", "-o", out_ / "file"},
      kNoEnvPassword);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Export failed: exporting database \"cli_a\": mkdir " + out_ / "file" +
                       ": not a directory\n");
  EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{"file"});
}

// While corvane waits for the server's greeting, its command line as the
// process list shows it no longer holds the password.
TEST_F(CliTest, PasswordIsNotInTheProcessList) {
  // SOCK_CLOEXEC keeps the forked child from inheriting the listener; a backlog of one fits the
  // single connection corvane makes, and the test never answers it, so corvane sits waiting for
  // the greeting.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  // The password appears both in a switch cluster and as --password=, the two forms whose text
  // must be masked.
  std::vector<std::string> args = {CORVANE_BINARY,
                                   "-vpTopSecret1",
                                   "export",
                                   "-H",
                                   "127.0.0.1",
                                   "-P",
                                   std::to_string(ntohs(addr.sin_port)),
                                   "--password=TopSecret2",
                                   "-o",
                                   out_.path()};
  pid_t pid = ::fork();
  // In the child, execv replaces the process with corvane; _exit(127) runs only when execv fails,
  // and skips the test's own exit handlers.
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The connection attempt comes after the arguments were read.
  pollfd pfd{listener, POLLIN, 0};
  // Waits at most 30 seconds for corvane to connect; by then its arguments have been read and
  // rewritten, so /proc/<pid>/cmdline shows the masked form.
  bool connected = ::poll(&pfd, 1, 30000) == 1;
  int conn = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  if (conn >= 0) ::close(conn);
  ::close(listener);

  ASSERT_TRUE(connected) << "corvane did not connect";
  EXPECT_EQ(cmdline.find("TopSecret"), std::string::npos) << cmdline;
  // cmdline separates arguments with NUL bytes; each ten-character password such as TopSecret1
  // becomes ten x's, so the argument keeps its length and the cluster keeps its -vp prefix.
  EXPECT_NE(cmdline.find(std::string("-vpxxxxxxxxxx") + '\0' + "export"), std::string::npos)
      << cmdline;
  EXPECT_NE(cmdline.find("--password=xxxxxxxxxx"), std::string::npos) << cmdline;
}

}  // namespace
}  // namespace corvane
