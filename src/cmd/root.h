// The root command `corvane`: its global flags, the password resolution, and
// Execute, the entry point of the command line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/command.h"
#include "dbutil/error.h"
#include "dbutil/pool.h"

namespace corvane::cmd {

// The settings of the global flags, filled by the parser.
struct GlobalFlags {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string socket;
  // TLS: --ssl, the files, the versions and the check of the server's name.
  bool ssl = false;
  std::string sslCa;
  std::string sslCaPath;
  std::string sslCert;
  std::string sslKey;
  std::string sslCrl;
  std::string tlsVersion;
  bool sslVerifyServerCert = false;
  bool sslVerifyServerCertGiven = false;
  bool verbose = false;
  bool quiet = false;
  // Option files: --defaults-file, --defaults-extra-file, --no-defaults.
  std::string defaultsFile;
  std::string defaultsExtraFile;
  bool noDefaults = false;
  // The password came from an option file (it may be empty on purpose).
  bool passwordFromFile = false;
};

// The process-wide settings of the global flags.
GlobalFlags& globalFlags();

// What --version prints: corvane's version and the version of MariaDB
// Connector/C that it was built with.
std::string versionText();

// The command tree: the root with its global flags and every subcommand.
// Declaring the flags resets their settings to the defaults.
std::unique_ptr<Command> NewRootCommand();

// Runs the command line of the process: `argv` is main's own argument vector,
// in which the password is wiped first. Returns on success; on any failure the
// message has been printed and the process ends with exit status 1.
void Execute(int argc, char** argv);

// The --password value when it is not empty, else the password of the option
// files, else $MYSQL_PWD (empty when unset).
std::string resolvedPassword();

// Overwrites the value of every --password flag in `argv` (argv[0] is the
// program name) in place, keeping its length, so that the process list does
// not show it. Knows the forms "-p secret", "-psecret", "--password secret",
// "--password=secret" and short-flag clusters such as "-vpsecret".
void scrubPassword(int argc, char** argv);
void scrubPassword(const Command& root, int argc, char** argv);

// The connection settings of the global flags, with the resolved password and
// the given session time zone (empty: the server's). TLS is required when
// --ssl, any of the TLS file flags, --tls-version or --ssl-verify-server-cert
// is given; the server's name is checked when asked, and by default whenever
// a CA is given. Warnings about the settings go to standard error.
dbutil::ConnectOptions connectOptions(std::string timeZone);

// Runs a command's driver: on failure prints "<what> failed: <message>" and
// ends the process with status 1; on success closes the handle.
void runDriver(std::string_view what, dbutil::Database& db, const std::function<Status()>& run);

// Ends the process after a failed run: writes "<what> failed: <message>" as one
// line to standard error and exits with status 1 without any cleanup of the
// caller's (the database handle is not closed).
[[noreturn]] void exitRunFailed(std::string_view what, const Error& error);

}  // namespace corvane::cmd
