/*
 * Runs throwaway mariadbd processes for tests, plus process and file helpers. TestServer::Start
 * installs a fresh data directory with mariadb-install-db. launch then forks mariadbd on a private
 * socket and loopback port and polls until a root connection succeeds. Stop sends SIGTERM and
 * falls back to Kill. Restart reuses the directory, socket, port and options of the earlier Start.
 * sharedServer, otherServer and caseFoldingServer each own one static instance. RunCommand forks a
 * program with an adjusted environment and captures its stdout, stderr and exit status; RunCorvane
 * runs the built binary through it.
 */
#include "support/test_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exporter/exporter.h"

// RunCommand copies this as the base of each child's environment.
extern char** environ;

namespace corvane::testing {
namespace {

// Returns the port the kernel picked for a bind to port 0; the socket is closed before returning.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string makeTempDir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX"));
  char* made = ::mkdtemp(tmpl.data());
  // Without a directory no test can proceed, so the run ends.
  if (made == nullptr) std::abort();
  return tmpl;
}

// The pointers point into `v`'s strings, so `v` must outlive the result and stay unchanged. The
// trailing nullptr is the terminator exec expects.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TestServer::~TestServer() {
  Stop();
  // dir_ is empty only when Start never ran; removal errors are ignored.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TestServer::Start(const std::vector<std::string>& extraOptions) {
  // Each Start gets a new directory; the socket file lives inside it.
  dir_ = makeTempDir("corvane-mariadb-");
  socket_ = dir_ + "/mysqld.sock";
  port_ = freePort();
  extraOptions_ = extraOptions;
  // The server's own temporary files stay in its directory, away from /tmp.
  std::filesystem::create_directories(dir_ + "/tmp");
  CommandResult install = RunCommand(
      {"mariadb-install-db", "--no-defaults", "--user=root", "--datadir=" + dir_ + "/data",
       "--tmpdir=" + dir_ + "/tmp", "--auth-root-authentication-method=normal", "--skip-test-db"});
  // Start, Restart and launch all return "" on success and an error text otherwise.
  if (install.status != 0) return "mariadb-install-db failed: " + install.err + install.out;
  return launch();
}

std::string TestServer::Restart() {
  // Restart needs a stopped server from an earlier Start.
  if (pid_ > 0) return "the server is still running";
  if (dir_.empty()) return "the server was never started";
  return launch();
}

std::string TestServer::launch() {
  std::vector<std::string> args = {"mariadbd",
                                   "--no-defaults",
                                   "--user=root",
                                   "--datadir=" + dir_ + "/data",
                                   "--socket=" + socket_,
                                   "--tmpdir=" + dir_ + "/tmp",
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--pid-file=" + dir_ + "/mariadbd.pid",
                                   "--log-error=" + dir_ + "/error.log",
                                   "--skip-name-resolve",
                                   "--character-set-server=latin1",
                                   "--innodb-buffer-pool-size=128M",
                                   "--innodb-log-file-size=64M",
                                   "--innodb-flush-log-at-trx-commit=2",
                                   "--max-allowed-packet=256M",
                                   "--skip-log-bin"};
  // Options given to Start come after the fixed ones.
  args.insert(args.end(), extraOptions_.begin(), extraOptions_.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test run
    int devnull = ::open("/dev/null", O_RDWR);
    // stdout and stderr go to server.out; appending keeps the output of earlier launches across
    // restarts.
    int out = ::open((dir_ + "/server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    auto argv = cStrings(args);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Polls every 100 ms for up to 60 s until the child exits (pid_ is reset and error.log is
  // returned) or a connection over the socket succeeds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "mariadbd exited early; see " + dir_ + "/error.log:\n" + ReadFile(dir_ + "/error.log");
    }
    if (auto db = dbutil::Connect(options())) {
      (*db)->Close();
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // pid_ keeps the still-running process here, so a later Stop or the destructor ends it.
  return "mariadbd did not come up within 60 s";
}

void TestServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 300 checks at 100 ms give the server about 30 s after SIGTERM before SIGKILL.
  for (int i = 0; i < 300; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Kill();
}

void TestServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  // With pid_ at -1, later Stop and Kill calls do nothing.
  pid_ = -1;
}

dbutil::ConnectOptions TestServer::options() const {
  dbutil::ConnectOptions o;
  o.user = "root";
  o.socket = socket_;
  return o;
}

// Ends the run instead of returning null, so callers can dereference the result directly.
std::unique_ptr<dbutil::Database> TestServer::Connect() const {
  auto db = dbutil::Connect(options());
  if (!db) {
    ADD_FAILURE() << "connecting to the test server: " << db.error().message();
    std::abort();
  }
  return std::move(*db);
}

// Same socket and user, passed through the exporter's connection adjustments.
std::unique_ptr<dbutil::Database> TestServer::ConnectForExport() const {
  auto db = dbutil::Connect(exporter::exportConnectOptions(options()));
  if (!db) {
    ADD_FAILURE() << "connecting to the test server: " << db.error().message();
    std::abort();
  }
  return std::move(*db);
}

// Each call opens its own connection, so session state such as USE or variables does not carry
// into the next call. On failure it records the first 2000 characters of the SQL and throws to end
// the test.
void TestServer::Exec(const std::string& sql) const {
  auto db = Connect();
  auto st = db->Exec(sql);
  if (!st) {
    ADD_FAILURE() << "statement failed: " << st.error().message() << "\n" << sql.substr(0, 2000);
    throw std::runtime_error("test server statement failed");
  }
}

// Collects the first column of every row, with NULL as "NULL". Err is checked after the loop so
// that an error while fetching rows also throws.
std::vector<std::string> TestServer::Column(const std::string& sql) const {
  auto db = Connect();
  std::vector<std::string> out;
  auto rows = db->Query(sql);
  if (!rows) throw std::runtime_error(rows.error().message());
  while (rows->Next()) {
    const auto& v = rows->Values()[0];
    out.push_back(v ? std::string(*v) : "NULL");
  }
  if (auto st = rows->Err(); !st) throw std::runtime_error(st.error().message());
  return out;
}

std::string TestServer::Value(const std::string& sql) const {
  auto col = Column(sql);
  // The first row's first column; a query with no rows throws.
  if (col.empty()) throw std::runtime_error("no rows: " + sql);
  return col[0];
}

// Built on first call; the global environment in main starts it before the tests and stops it
// after.
TestServer& sharedServer() {
  static TestServer server;
  return server;
}

TestServer& otherServer() {
  static TestServer server;
  // The first call starts it with the other time zone. After a Stop, a later call restarts the
  // same data directory with the options stored by that Start. Any failure ends the run.
  if (!server.running()) {
    std::string err =
        server.dir().empty()
            ? server.Start({std::string("--default-time-zone=") + kOtherServerTimeZone})
            : server.Restart();
    if (!err.empty()) {
      ADD_FAILURE() << "cannot start the second test server: " << err;
      std::abort();
    }
  }
  return server;
}

TestServer& caseFoldingServer() {
  static TestServer server;
  if (!server.running()) {
    // Same pattern as otherServer, with lower-case-table-names=1 kept for every restart.
    std::string err =
        server.dir().empty() ? server.Start({"--lower-case-table-names=1"}) : server.Restart();
    if (!err.empty()) {
      ADD_FAILURE() << "cannot start the case-folding test server: " << err;
      std::abort();
    }
  }
  return server;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& stdinFile,
                         const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of the executed program; the copies dup2 makes on 1 and
  // 2 lack the flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  // Each "NAME=value" entry replaces any inherited NAME. "NAME=" with nothing after it only
  // removes NAME, as "MYSQL_PWD=" does.
  for (const auto& kv : env) {
    std::string name = kv.substr(0, kv.find('='));
    // rfind with position 0 acts as a starts-with test on "NAME=".
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    if (kv.size() > name.size() + 1) envs.push_back(kv);
  }
  std::vector<std::string> args = argv;
  pid_t pid = ::fork();
  if (pid == 0) {
    // stdin comes from the given file or /dev/null. Exit code 126 means that file could not be
    // opened, and 127 means exec failed.
    int in = ::open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
    if (in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    auto cargv = cStrings(args);
    auto cenv = cStrings(envs);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  CommandResult result;
  // Both pipes are drained together, so a child filling one pipe never blocks while the other is
  // being read.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Follows the shell convention: an exit code, or 128 plus the signal, so SIGKILL gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

CommandResult RunCorvane(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  std::vector<std::string> argv = {CORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // stdin is /dev/null.
  return RunCommand(argv, "", env);
}

// makeTempDir aborts the run if the directory cannot be made.
TempDir::TempDir() : path_(makeTempDir("corvane-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// An unreadable file yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator without an error_code throws if `dir` is missing; only names are kept, then
  // sorted.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> TreeContent(const std::string& dir) {
  std::map<std::string, std::string> files;
  // Keys are paths relative to `dir`; only regular files are listed, so empty directories leave no
  // entry.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      files[std::filesystem::relative(e.path(), dir).string()] = ReadFile(e.path().string());
    }
  }
  return files;
}

namespace {
// Nonzero nanoseconds let HasOldTime, which compares both fields, reject a time that was rewritten
// at whole-second precision.
constexpr struct timespec kOldTime = {1500000000, 123456789};
}  // namespace

bool SetOldTime(const std::string& path) {
  const struct timespec times[2] = {kOldTime, kOldTime};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool HasOldTime(const std::string& path) {
  struct stat st {};
  // Only the modification time is compared; stat follows symbolic links.
  return ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == kOldTime.tv_sec &&
         st.st_mtim.tv_nsec == kOldTime.tv_nsec;
}

void WriteFile(const std::string& path, const std::string& content) {
  // Truncates an existing file; no directories are created and write failures are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace corvane::testing
