// A throwaway MariaDB server for the integration tests: its own data
// directory, a Unix socket and a loopback TCP port. The shared one is started
// once per test run (see sharedServer) and stopped at the end; a second one,
// for restores into another server, is started on first use (otherServer).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbutil/database.h"
#include "dbutil/pool.h"

namespace corvane::testing {

class TestServer {
 public:
  TestServer() = default;
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Creates a data directory and starts the server with the common options
  // followed by `extraOptions` (mariadbd takes the last of repeated options,
  // so these override the common ones). Returns an error message when the
  // server does not come up, for the caller to fail with.
  std::string Start(const std::vector<std::string>& extraOptions = {});
  // Starts the stopped or killed server again on its data directory, with the
  // same socket, port and options; InnoDB recovers what a kill left behind.
  // Returns an error message as Start does.
  std::string Restart();
  // Stops the server (SIGTERM, then SIGKILL after a while).
  void Stop();
  // Kills the server at once, as a crash would.
  void Kill();

  const std::string& socket() const { return socket_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  dbutil::ConnectOptions options() const;
  // A new handle on the server as root over the socket; aborts the test on failure.
  std::unique_ptr<dbutil::Database> Connect() const;
  // The same as the export opens it (see exporter::exportConnectOptions).
  std::unique_ptr<dbutil::Database> ConnectForExport() const;
  // Runs statements as root; aborts the test on failure.
  void Exec(const std::string& sql) const;
  // First column of every row as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql) const;
  // One value ("NULL" for NULL).
  std::string Value(const std::string& sql) const;

 private:
  // Starts mariadbd on the prepared data directory and waits until it answers.
  std::string launch();

  std::string dir_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> extraOptions_;
};

// The server shared by all integration tests of this run.
TestServer& sharedServer();

// The time zone of otherServer(); the shared server runs in the system's zone.
inline constexpr char kOtherServerTimeZone[] = "+05:00";

// A second server for restores into another server, started on the first
// call and again on a later call when a test left it stopped or killed
// (aborting the run when it cannot start); stopped when the test program
// exits. It runs with the shared server's options and the default
// time zone kOtherServerTimeZone. Call it from the main thread: the server
// is bound to the lifetime of the thread that started it.
TestServer& otherServer();

// A server that stores and compares names in lower case
// (lower_case_table_names=1), started on first use and stopped when the test
// program exits; shared by the tests of names that a server folds, each with
// databases of its own. Call it from the main thread, as otherServer.
TestServer& caseFoldingServer();

// Result of running a program.
struct CommandResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs `argv` with `stdinFile` (empty: /dev/null) as standard input and
// optional extra environment entries ("NAME=value"; "NAME=" with no value
// removes NAME).
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& stdinFile = "",
                         const std::vector<std::string>& env = {});

// Runs corvane with the given arguments.
CommandResult RunCorvane(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});

// A fresh temporary directory, removed with its content when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> FilesIn(const std::string& dir);
// Every file below `dir` by its path relative to `dir`, with its content.
std::map<std::string, std::string> TreeContent(const std::string& dir);
// Sets a file's access and modification time to a fixed old instant (with
// nanoseconds); false when that fails.
bool SetOldTime(const std::string& path);
// Whether the file's modification time is that instant, to the nanosecond.
bool HasOldTime(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace corvane::testing
