// Option files (--defaults-file, --defaults-extra-file, --no-defaults): the
// settings corvane takes from them compared with what the MariaDB client
// reads from the same files, the refusals, and the password of a file used
// for a login to the test server.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/option_settings.h"
#include "cmd/root.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using testing::RunCommand;
using testing::RunCorvane;
using testing::sharedServer;
using testing::TempDir;
using testing::WriteFile;

// Sets environment variables for the life of the scope (an empty optional
// unsets one) and puts the old values back after.
class ScopedEnv {
 public:
  // Records each variable's value before setting it, so the destructor can put back exactly what
  // was there; since the keys of a map are distinct, no name is saved twice.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      // The text that getenv points to can be overwritten by a later setenv or unsetenv, so it is
      // copied into a std::string at once, before set() runs for this or any other name.
      const char* old = std::getenv(name.c_str());
      old_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  // Walks the saved values in key order; a name that was unset before the scope is unset again
  // rather than set to an empty value.
  ~ScopedEnv() {
    for (const auto& [name, value] : old_) set(name, value);
  }

 private:
  // An empty optional unsets the name; otherwise setenv is called with overwrite 1, so an existing
  // value is replaced.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // For each name the constructor touched, its value before the scope, or nullopt if it was not
  // set.
  std::map<std::string, std::optional<std::string>> old_;
};

// corvane's connection settings after parsing `flags` (on `export --help`,
// which stops before connecting) and reading the option files they name.
// Warnings are added to `warnings`.
Result<dbutil::ConnectOptions> corvaneSettings(std::vector<std::string> flags,
                                               std::string* warnings = nullptr) {
  std::unique_ptr<cmd::Command> root = cmd::NewRootCommand();
  // The caller's flags follow "export --help", so they are parsed as flags of export; {"-H",
  // "db2"} becomes {"export", "--help", "-H", "db2"}.
  flags.insert(flags.begin(), {"export", "--help"});
  // Help text and any messages go to /dev/null for both output streams, so the tests print nothing
  // while parsing.
  std::FILE* sink = std::fopen("/dev/null", "w");
  Status st = root->Execute(flags, sink, sink);
  std::fclose(sink);
  // A parse failure is returned as it is, before any option file is read.
  if (!st) return std::unexpected(st.error());
  // Reads the option files named by export's flags into the settings; an error from reading them
  // is returned by CORVANE_TRY, and each warning line is appended with a newline only when the
  // caller passed a string.
  CORVANE_TRY(cmd::ApplyOptionFiles(*root->findCommand("export"), [&](std::string line) {
    if (warnings != nullptr) *warnings += line + "\n";
  }));
  // The settings that result from the parsed flags and the files together.
  return cmd::connectOptions("");
}

// All connection and TLS fields on one line, so comparing two of these strings shows every field
// that differs in a single failure message.
std::string describe(const dbutil::ConnectOptions& o) {
  const dbutil::TlsOptions& t = o.tls;
  return fmt::format(
      "host={} port={} user={} password={} socket={} | tls required={} verify={} ca={} capath={} "
      "cert={} key={} crl={} version={}",
      o.host, o.port, o.user, o.password, o.socket, t.required, t.verifyServerCert, t.ca, t.caPath,
      t.cert, t.key, t.crl, t.version);
}

// The keys that corvane takes from option files, as flags of the same name.
const std::vector<std::string> kKnownKeys = {"host",
                                             "port",
                                             "user",
                                             "password",
                                             "socket",
                                             "ssl",
                                             "ssl-ca",
                                             "ssl-capath",
                                             "ssl-cert",
                                             "ssl-key",
                                             "ssl-crl",
                                             "tls-version",
                                             "ssl-verify-server-cert"};

// The words "--key[=value]" that the client's reader printed, the corvane
// keys among them turned into corvane flags of the same meaning, in order.
std::vector<std::string> clientWordsAsFlags(const std::vector<std::string>& words,
                                            const std::vector<std::string>& leftAside) {
  // Example: "--SSL_CA=/x" gives key "ssl-ca" and value "/x", so "--ssl-ca=/x";
  // "--loose-tls_version=TLSv1.2" gives "--tls-version=TLSv1.2".
  std::vector<std::string> flags;
  for (const std::string& word : words) {
    size_t eq = word.find('=');
    // Each word starts with "--", so the key is the text from index 2 up to the first "=" (eq - 2
    // characters), or to the end for a bare switch such as "--ssl".
    std::string key = word.substr(2, eq == word.npos ? word.npos : eq - 2);
    // Underscores become dashes and letters go to lower case, so "Port" and "ssl_ca" match the
    // spellings in kKnownKeys; the value keeps its case.
    for (char& c : key)
      c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key.starts_with("loose-")) key.erase(0, 6);
    std::optional<std::string> value;
    if (eq != word.npos) value = word.substr(eq + 1);
    // "--skip-ssl" becomes "--ssl=false" and "--disable-ssl-verify-server-cert" becomes
    // "--ssl-verify-server-cert=false": the first dash ends the prefix, and any value the word
    // carried is replaced by "false".
    if (key.starts_with("skip-") || key.starts_with("disable-")) {
      key.erase(0, key.find('-') + 1);
      value = "false";
    }
    // Keys that corvane does not take, and those the case leaves aside, are dropped, so they never
    // reach the expected flags.
    if (std::find(kKnownKeys.begin(), kKnownKeys.end(), key) == kKnownKeys.end()) continue;
    if (std::find(leftAside.begin(), leftAside.end(), key) != leftAside.end()) continue;
    // Only the exact spellings ON, on, OFF and off are mapped to true and false; other values pass
    // through unchanged.
    if (value == "ON" || value == "on") value = "true";
    if (value == "OFF" || value == "off") value = "false";
    flags.push_back("--" + key + (value ? "=" + *value : ""));
  }
  return flags;
}

// What the MariaDB client's reader takes from the option files that
// `fileFlags` name, one "--key[=value]" word each, in order: `mariadb
// --print-defaults`, or for files with a [corvane] group `my_print_defaults`
// with corvane's groups.
std::vector<std::string> clientWords(const std::vector<std::string>& fileFlags, bool corvaneGroup,
                                     const std::vector<std::string>& env) {
  // With a [corvane] group, my_print_defaults is given the three client groups and corvane's own
  // group; otherwise the mariadb client prints what it would start with.
  std::vector<std::string> argv;
  if (corvaneGroup) {
    argv = {"my_print_defaults"};
    argv.insert(argv.end(), fileFlags.begin(), fileFlags.end());
    argv.insert(argv.end(), {"client", "client-server", "client-mariadb", "corvane"});
  } else {
    argv = {"mariadb"};
    argv.insert(argv.end(), fileFlags.begin(), fileFlags.end());
    argv.push_back("--print-defaults");
  }
  testing::CommandResult r = RunCommand(argv, "", env);
  // EXPECT rather than ASSERT: a failing reader is reported and whatever it printed is still
  // parsed.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> words;
  if (corvaneGroup) {
    // my_print_defaults prints one word per line; only lines that end in a newline are taken.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != r.out.npos; at = end + 1) {
      words.push_back(r.out.substr(at, end - at));
    }
    return words;
  }
  // "mariadb would have been started with the following arguments:\n" and
  // the words on one line, each after a blank, the line ending in a blank.
  std::string line = r.out.substr(r.out.find('\n') + 1);
  while (line.ends_with('\n') || line.ends_with(' ')) line.pop_back();
  // Splitting at " --" rather than at every blank keeps a value holding a blank in one word, as
  // with host "db 1.example"; for "--host=a --user=b", next is 8, giving "--host=a", then at is 9
  // and the rest gives "--user=b".
  for (size_t at = 0; at < line.size();) {
    size_t next = line.find(" --", at);
    if (next == line.npos) next = line.size();
    words.push_back(line.substr(at, next - at));
    at = next + 1;
  }
  return words;
}

// dir_ holds the files the cases write; home_ stands as HOME, so the ~/.my.cnf that the readers
// may see is only the one these tests write.
class OptionFilesTest : public ::testing::Test {
 protected:
  // The environment of both readers: a scratch home, no MariaDB home, no
  // password from the test's own environment.
  std::map<std::string, std::optional<std::string>> env() const {
    // For ScopedEnv in this process, where nullopt unsets a name.
    return {{"HOME", home_.path()},
            {"MARIADB_HOME", std::nullopt},
            {"MYSQL_HOME", std::nullopt},
            {"MYSQL_PWD", std::nullopt}};
  }
  // The same environment as NAME=VALUE words for the commands that RunCommand starts, with the
  // three MariaDB and password variables given empty values.
  std::vector<std::string> envWords() const {
    return {"HOME=" + home_.path(), "MARIADB_HOME=", "MYSQL_HOME=", "MYSQL_PWD="};
  }
  // Parent directories are made first so names such as "inc.d/b.cnf" work; chmod then gives the
  // file the mode the case needs, 0600 unless told otherwise.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = dir_ / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  TempDir dir_;
  TempDir home_;
};

// Each case: option files, the flags that name them and other flags. corvane
// reads the files; the expected settings are corvane's for the client's
// reading of the same files given as flags, followed by the other flags.
TEST_F(OptionFilesTest, SettingsAsTheClientReadsThem) {
  // Files for the "includes" case: inc.cnf has a [mysqld] user beside its [client] one, and inc.d
  // holds .cnf files, an .ini file and a dot file; which of them count is not written here but
  // taken from the client's reading.
  write("inc.cnf", "[client]\nuser=included\n[mysqld]\nuser=server\n");
  write("inc.d/b.cnf", "[client]\nport=3320\n");
  write("inc.d/a.cnf", "[client]\nport=3310\nhost=from-dir\n");
  write("inc.d/c.ini", "[client]\nport=3330\n");
  write("inc.d/.d.cnf", "[client]\nssl-crl=/etc/crl.pem\n");
  // The home file, which matters for the cases that do not name a file with --defaults-file.
  WriteFile(home_ / ".my.cnf", "[client]\nuser=home-user\nssl-ca=/home/ca.pem\n");

  struct Case {
    std::string name;
    std::string content;             // of the file the flag names
    std::string fileFlag;            // --defaults-file, --defaults-extra-file or --no-defaults
    std::vector<std::string> flags;  // after the file flag
    // Keys of the client's reading that corvane leaves aside on purpose.
    std::vector<std::string> leftAside = {};
    mode_t mode = 0600;
    bool mysqlHome = false;  // $MYSQL_HOME names a directory with a my.cnf
  };
  // Built before the cases because the "includes" case names these paths in its content.
  const std::string inc = dir_ / "inc.cnf";
  const std::string incDir = dir_ / "inc.d";
  const Case cases[] = {
      {"the file over the defaults",
       "[client]\nhost=db1.example\nport=3307\nuser=bob\npassword=pw1\n",
       "--defaults-file",
       {}},
      {"flags over the file",
       "[client]\nhost=db1.example\nport=3307\nuser=bob\npassword=pw1\nssl-verify-server-cert=0\n",
       "--defaults-file",
       {"-H", "db2.example", "-u", "carol", "-p", "pw2", "--ssl-verify-server-cert"}},
      {"[corvane] after [client] wins",
       "[client]\nuser=bob\n[corvane]\nuser=dave\n",
       "--defaults-file",
       {}},
      {"[client] after [corvane] wins: a later line wins, whatever its group",
       "[corvane]\nuser=dave\nport=3301\n[client]\nuser=bob\n",
       "--defaults-file",
       {}},
      {"later lines win across the client groups",
       "[client-server]\nport=1\n[client]\nport=2\n[client-mariadb]\nport=3\nuser=u1\n"
       "[CLIENT-SERVER]\nuser=u2\n[mysqldump]\nuser=not-this\n",
       "--defaults-file",
       {}},
      {"comments, quotes, escapes, blanks, key spelling",
       "# comment\n; comment\n  [client]  # group comment\n  host = \"db 1.example\" # c\n"
       "password = \"p\\\"w\\\\x\\sy;z\"\nUSER = bob#comment\nssl_ca = '/etc/a b/ca.pem'\n"
       "loose-tls_version=TLSv1.2\nunknown-key = 1\nPort\t=\t3310\nssl-capath=\\\\srv\\\\cas\n",
       "--defaults-file",
       {}},
      {"the TLS keys",
       "[client]\nssl\nssl-ca=/a/ca.pem\nssl-capath=/a/cas\nssl-cert=/a/c.pem\nssl-key=/a/c.key\n"
       "ssl-crl=/a/crl.pem\ntls-version=TLSv1.3\nssl-verify-server-cert=OFF\n",
       "--defaults-file",
       {}},
      {"switches turned off",
       "[client]\nssl=1\nskip-ssl\nssl-verify-server-cert\n"
       "disable-ssl-verify-server-cert\n",
       "--defaults-file",
       {}},
      {"a socket serves localhost",
       "[client]\nsocket=/run/x.sock\nport=3308\n",
       "--defaults-file",
       {}},
      {"a socket does not serve another host",
       "[client]\nsocket=/run/x.sock\nhost=127.0.0.1\n",
       "--defaults-file",
       {},
       {"socket"}},
      {"a port on the command line means TCP",
       "[client]\nsocket=/run/x.sock\n",
       "--defaults-file",
       {"-P", "3309"},
       {"socket"}},
      {"includes",
       "[client]\nuser=a\n!include " + inc +
           "\nhost=main\n!include /no/such/file.cnf\n"
           "!includedir " +
           incDir + "\n",
       "--defaults-file",
       {}},
      {"--defaults-file alone: no ~/.my.cnf", "[client]\nport=3311\n", "--defaults-file", {}},
      {"--defaults-extra-file before ~/.my.cnf",
       "[client]\nuser=extra\nport=3312\n",
       "--defaults-extra-file",
       {}},
      {"--no-defaults: no file", "", "--no-defaults", {}},
      {"$MYSQL_HOME/my.cnf before --defaults-extra-file",
       "[client]\nport=3313\n",
       "--defaults-extra-file",
       {},
       {"socket"},  // the host it names is not localhost
       0600,
       true},
      {"a file that others may write is not read",
       "[client]\nuser=bob\n",
       "--defaults-file",
       {},
       {},
       0666},
  };
  // Read only in cases whose mysqlHome is true, through the per-case MYSQL_HOME below.
  write("mysql-home/my.cnf", "[client]\nport=3398\nhost=from-mysql-home\n");
  // corvaneSettings runs in this process and reads this environment; the client reads the same
  // settings, passed as the words of clientEnv.
  ScopedEnv scoped(env());
  // Numbers the case files case1.cnf, case2.cnf and so on, so no case overwrites another's file;
  // --no-defaults cases take no number.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> mysqlHome;
    if (c.mysqlHome) mysqlHome = dir_ / "mysql-home";
    // Sets MYSQL_HOME for this case only, or unsets it, and restores the outer value at the end of
    // each pass of the loop.
    ScopedEnv home({{"MYSQL_HOME", mysqlHome}});
    std::vector<std::string> clientEnv = envWords();
    if (mysqlHome) clientEnv.push_back("MYSQL_HOME=" + *mysqlHome);
    std::vector<std::string> fileFlags = {c.fileFlag};
    // --no-defaults names no file, so nothing is written and the case's content is not used.
    if (c.fileFlag != "--no-defaults") {
      fileFlags[0] += "=" + write("case" + std::to_string(++n) + ".cnf", c.content, c.mode);
    }
    // The [corvane] group is only seen through my_print_defaults, which is told to read it.
    bool corvaneGroup = c.content.find("[corvane]") != std::string::npos;
    // The expected side hands the client's settings to corvane as plain flags, with the case's own
    // flags after them, in the same order that the tested side puts them after its file flag.
    std::vector<std::string> expectedFlags =
        clientWordsAsFlags(clientWords(fileFlags, corvaneGroup, clientEnv), c.leftAside);
    expectedFlags.insert(expectedFlags.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> flags = fileFlags;
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());

    // Both sides go through the same parsing and the same defaults, so only a difference in
    // reading the files can make their descriptions differ.
    Result<dbutil::ConnectOptions> got = corvaneSettings(flags);
    Result<dbutil::ConnectOptions> want = corvaneSettings(expectedFlags);
    // ASSERT stops the whole test at the first case that fails to parse, since the later
    // comparison would need both values.
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(want) << want.error().message() << ::testing::PrintToString(expectedFlags);
    EXPECT_EQ(describe(*got), describe(*want)) << ::testing::PrintToString(expectedFlags);
  }
}

// Files that corvane refuses, each named with the line at fault; where the
// client refuses the same file too, it is run to show that.
TEST_F(OptionFilesTest, RefusedFilesAreNamed) {
  struct Case {
    std::string content;  // of the file given with --defaults-file
    std::vector<std::string> flags;
    std::string message;  // "@" stands for the file's path
    bool clientRefuses;
  };
  // Never written, so naming it makes the reader meet a file that does not exist.
  const std::string missing = dir_ / "missing.cnf";
  // Never created, so the !includedir line names a missing directory.
  const std::string noDir = dir_ / "no.d";
  const Case cases[] = {
      {"",
       {"--defaults-file", missing},
       "option file \"" + missing + "\": No such file or directory",
       true},
      {"",
       {"--defaults-extra-file", missing},
       "option file \"" + missing + "\": No such file or directory",
       true},
      {"[client]\n!includedir " + noDir + "\n",
       {},
       "option file directory \"" + noDir + "\": No such file or directory",
       true},
      {"[client]\n!include\n", {}, "option file \"@\", line 2: !include without a name", true},
      {"port=1\n[client]\n",
       {},
       "option file \"@\", line 1: a setting before the first [group] line",
       true},
      {"[client\nport=1\n", {}, "option file \"@\", line 1: a group line without \"]\"", true},
      {"[client]\nport=33o6\n",
       {},
       "option file \"@\", line 2: port: \"33o6\": not an integer",
       false},
      {"[client]\nprotocol=pipe\n",
       {},
       "option file \"@\", line 2: protocol \"pipe\" is not one of tcp, socket",
       false},
      {"[client]\nssl=yes\n",
       {},
       "option file \"@\", line 2: ssl: \"yes\" is not one of true, false, on, off, 1, 0",
       false},
      {"[client]\nbogus=1\n[corvane]\nloose-bogus=1\nbogus=1\n",
       {},
       "option file \"@\", line 5: unknown option \"bogus\" in [corvane]",
       false},
      {"[client]\npassword\n",
       {},
       "option file \"@\", line 2: password without a value (corvane does not ask)",
       false},
      {"[client]\n",
       {"--no-defaults"},
       "--no-defaults and --defaults-file or --defaults-extra-file exclude each other",
       true},
  };
  ScopedEnv scoped(env());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Every case writes a file, even one whose flags name another.
    std::string file = write("bad" + std::to_string(++n) + ".cnf", c.content);
    std::vector<std::string> flags = c.flags;
    // The written file is given first as --defaults-file unless its content is empty and the flags
    // already name a file: the first case becomes {"--defaults-file", missing}, while the last
    // one, whose flags are only --no-defaults, gets both flags together.
    if (c.content != "" || flags.empty() || flags[0] == "--no-defaults") {
      flags.insert(flags.begin(), "--defaults-file=" + file);
    }
    std::string message = c.message;
    // Only the first "@" is replaced by the path.
    if (size_t at = message.find('@'); at != message.npos) message.replace(at, 1, file);
    Result<dbutil::ConnectOptions> got = corvaneSettings(flags);
    // The streamed message is only built when the assertion fails, that is when got holds a value,
    // so dereferencing it there is valid.
    ASSERT_FALSE(got) << describe(*got);
    EXPECT_EQ(got.error().message(), message);
    // Only the client's exit status is checked, not its wording.
    if (c.clientRefuses) {
      std::vector<std::string> argv = {"mariadb"};
      argv.insert(argv.end(), flags.begin(), flags.end());
      argv.push_back("--print-defaults");
      // The client gets envWords, the environment that corvaneSettings sees in this process
      // through the outer ScopedEnv.
      EXPECT_NE(RunCommand(argv, "", envWords()).status, 0);
    }
  }
}

// The password of an option file against the test server, beside MYSQL_PWD
// and -p: corvane logs in exactly when the mariadb client does with the same
// files and environment. The password is never printed; a file that others
// may read gets a warning.
TEST_F(OptionFilesTest, PasswordOfTheFileLogsInAsWithTheClient) {
  sharedServer().Exec(
      "CREATE DATABASE IF NOT EXISTS optf_login;"
      "CREATE OR REPLACE USER 'optf_pw'@'localhost' IDENTIFIED BY 'right-pw';"
      "CREATE OR REPLACE USER 'optf_pw'@'127.0.0.1' IDENTIFIED BY 'right-pw';"
      "GRANT ALL PRIVILEGES ON *.* TO 'optf_pw'@'localhost';"
      "GRANT ALL PRIVILEGES ON *.* TO 'optf_pw'@'127.0.0.1'");
  // Points at the test server's socket.
  const std::string socket = "socket=" + sharedServer().socket() + "\n";
  // Names TCP to the server together with a socket path that does not exist, so a login works only
  // if the socket is left aside and the host and port are used.
  const std::string tcp = "host=127.0.0.1\nport=" + std::to_string(sharedServer().port()) +
                          "\nsocket=" + (dir_ / "no-such.sock") + "\n";
  struct Case {
    std::string name, content;
    mode_t mode;
    std::vector<std::string> flags, env;
    bool ok;
  };
  const Case cases[] = {
      {"the file's password",
       "[client]\nuser=optf_pw\npassword=right-pw\n" + socket,
       0600,
       {},
       {},
       true},
      {"the file's password over MYSQL_PWD",
       "[client]\nuser=optf_pw\npassword=right-pw\n" + socket,
       0600,
       {},
       {"MYSQL_PWD=wrong-pw"},
       true},
      {"a wrong password of the file over a right MYSQL_PWD",
       "[client]\nuser=optf_pw\npassword=wrong-pw\n" + socket,
       0600,
       {},
       {"MYSQL_PWD=right-pw"},
       false},
      {"an empty password of the file over MYSQL_PWD",
       "[client]\nuser=optf_pw\npassword=\n" + socket,
       0600,
       {},
       {"MYSQL_PWD=right-pw"},
       false},
      {"MYSQL_PWD without a password in the file",
       "[client]\nuser=optf_pw\n" + socket,
       0600,
       {},
       {"MYSQL_PWD=right-pw"},
       true},
      {"--password over the file",
       "[client]\nuser=optf_pw\npassword=wrong-pw\n" + socket,
       0600,
       {"--password=right-pw"},
       {},
       true},
      {"[corvane] after [client], readable by others",
       "[client]\nuser=optf_pw\npassword=wrong-pw\n" + socket + "[corvane]\npassword=right-pw\n",
       0644,
       {},
       {},
       true},
      {"host and port over TCP, the file's socket left aside",
       "[client]\nuser=optf_pw\npassword=right-pw\n" + tcp,
       0640,
       {},
       {},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = write("login" + std::to_string(++n) + ".cnf", c.content, c.mode);
    std::vector<std::string> env = c.env;
    // A case without environment words still sets MYSQL_PWD empty, so no password from the test's
    // own environment reaches either program.
    if (env.empty()) env.push_back("MYSQL_PWD=");
    env.push_back("HOME=" + home_.path());

    std::vector<std::string> client = {"mariadb", "--defaults-file=" + file, "-N", "-e",
                                       "SELECT 1"};
    client.insert(client.end(), c.flags.begin(), c.flags.end());
    // Files with a [corvane] group are not run through the client, which does not read that group,
    // so its result says nothing about corvane's.
    if (c.content.find("[corvane]") == std::string::npos) {
      EXPECT_EQ(RunCommand(client, "", env).status == 0, c.ok) << "the client differs";
    }

    // Exports only the schema of optf_login, each case into its own output directory out1, out2
    // and so on.
    std::vector<std::string> args = {
        "export", "--defaults-file=" + file,         "-q", "--no-data", "-d", "optf_login",
        "-o",     dir_ / ("out" + std::to_string(n))};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    testing::CommandResult r = RunCorvane(args, env);
    EXPECT_EQ(r.status == 0, c.ok) << r.err;
    // The mode is written as four octal digits: 0644 gives "(mode 0644)".
    std::string warning = "warning: option file \"" + file +
                          "\" holds a password and can be read by other users (mode " +
                          fmt::format("{:04o}", c.mode) + "); chmod 600 it\n";
    // The warning comes exactly when group or others may read the file: 0640 & 044 is 040, so it
    // warns, while 0600 & 044 is 0.
    EXPECT_EQ(r.err.starts_with(warning), (c.mode & 044) != 0) << r.err;
    if (c.ok) {
      // On success stderr holds nothing but that warning, or is empty.
      EXPECT_EQ(r.err, (c.mode & 044) != 0 ? warning : "");
    } else {
      // A failed login must be the server refusing the password, not some other error.
      EXPECT_NE(r.err.find("Access denied for user 'optf_pw'"), std::string::npos) << r.err;
    }
    // Neither password of any case may appear in stderr, whether or not the login worked.
    EXPECT_EQ(r.err.find("right-pw"), std::string::npos) << "the password was printed";
    EXPECT_EQ(r.err.find("wrong-pw"), std::string::npos) << "the password was printed";
  }
  // Removes the database and both users made at the start.
  sharedServer().Exec(
      "DROP DATABASE optf_login; DROP USER IF EXISTS 'optf_pw'@'localhost'; DROP USER IF EXISTS "
      "'optf_pw'@'127.0.0.1'");
}

}  // namespace
}  // namespace corvane
