// The accounts file against real servers: an export with --users and an
// import with --users give the target the source's accounts, roles and
// grants; the file is private and keeps its bytes and time; and the export
// warns about what the account it runs as cannot see.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbutil/pool.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using testing::CommandResult;
using testing::ExportTree;
using testing::FilesIn;
using testing::HasOldTime;
using testing::ImportTree;
using testing::LinesStartingWith;
using testing::otherServer;
using testing::ReadFile;
using testing::RunCorvane;
using testing::SetOldTime;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;
using testing::WithTrailer;
using testing::WriteFile;

// The accounts of the round trip, as SHOW GRANTS and SHOW CREATE USER name
// them; the role has no CREATE USER.
const std::vector<std::string> kUsers = {"'usr_native'@'%'", "'usr_nopw'@'localhost'",
                                         "'usr_locked'@'%'"};
constexpr char kRole[] = "usr_role";
constexpr char kEdUser[] = "'usr_ed'@'%'";

constexpr char kDropAccounts[] =
    "DROP USER IF EXISTS 'usr_native'@'%', 'usr_nopw'@'localhost', 'usr_locked'@'%', "
    "'usr_ed'@'%', 'usr_kept'@'%'; DROP ROLE IF EXISTS usr_role; "
    "DROP DATABASE IF EXISTS usr_db";

// Whether the ed25519 authentication plugin is loaded, or loads.
bool loadEd25519(const TestServer& server) {
  auto db = server.Connect();
  (void)db->Exec("INSTALL SONAME 'auth_ed25519'");  // fails when loaded already
  return server.Value(
             "SELECT COUNT(*) FROM information_schema.PLUGINS "
             "WHERE PLUGIN_NAME = 'ed25519' AND PLUGIN_STATUS = 'ACTIVE'") == "1";
}

// The lines of SHOW GRANTS, sorted, with the names inside each column list
// sorted: the server lists a column grant's columns in the reverse order of
// the GRANT that made them, so a replay reverses them.
std::vector<std::string> grantsOf(const TestServer& server, const std::string& account) {
  std::vector<std::string> lines = server.Column("SHOW GRANTS FOR " + account);
  for (std::string& line : lines) {
    for (size_t open = line.find('('); open != std::string::npos; open = line.find('(', open + 1)) {
      size_t close = line.find(')', open);
      if (close == std::string::npos) break;
      std::vector<std::string> names;
      std::string inner = line.substr(open + 1, close - open - 1);
      for (size_t start = 0;;) {
        size_t comma = inner.find(", ", start);
        names.push_back(inner.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 2;
      }
      std::sort(names.begin(), names.end());
      std::string joined;
      for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
      line.replace(open + 1, close - open - 1, joined);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Whether `user` logs in to `server` over TCP to 127.0.0.1 with `password`
// (the socket would meet the anonymous account ''@localhost first).
bool logsIn(const TestServer& server, const std::string& user, const std::string& password) {
  dbutil::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = server.port();
  o.user = user;
  o.password = password;
  auto db = dbutil::Connect(o);
  return db.has_value();
}

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sharedServer().Exec(kDropAccounts);
    otherServer().Exec(kDropAccounts);
  }
  void TearDown() override {
    sharedServer().Exec(kDropAccounts);
    otherServer().Exec(kDropAccounts);
  }
};

TEST_F(UsersTest, AccountsRolesAndGrantsReachAnotherServer) {
  const bool ed25519 = loadEd25519(sharedServer()) && loadEd25519(otherServer());
  TestServer& source = sharedServer();
  source.Exec(
      "CREATE DATABASE usr_db; CREATE TABLE usr_db.t (id INT, a INT, b INT);"
      "CREATE PROCEDURE usr_db.p() SELECT 1;"
      "CREATE ROLE usr_role; GRANT SELECT ON usr_db.* TO usr_role;"
      "CREATE USER 'usr_native'@'%' IDENTIFIED BY 'pw-native' WITH MAX_USER_CONNECTIONS 3;"
      "GRANT usr_role TO 'usr_native'@'%'; SET DEFAULT ROLE usr_role FOR 'usr_native'@'%';"
      "GRANT SELECT (id, a), UPDATE (b) ON usr_db.t TO 'usr_native'@'%';"
      "GRANT EXECUTE ON PROCEDURE usr_db.p TO 'usr_native'@'%' WITH GRANT OPTION;"
      "CREATE USER 'usr_nopw'@'localhost'; GRANT INSERT ON usr_db.t TO 'usr_nopw'@'localhost';"
      "CREATE USER 'usr_locked'@'%' IDENTIFIED BY 'pw-locked' REQUIRE SSL ACCOUNT LOCK;"
      "GRANT ALL PRIVILEGES ON usr_db.* TO 'usr_locked'@'%' WITH GRANT OPTION;"
      "CREATE USER 'usr_kept'@'%' IDENTIFIED BY 'source-pw'; GRANT SELECT ON usr_db.t TO "
      "'usr_kept'@'%'");
  std::vector<std::string> users = kUsers;
  if (ed25519) {
    source.Exec(
        "CREATE USER 'usr_ed'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('pw-ed');"
        "GRANT SELECT ON usr_db.* TO 'usr_ed'@'%'");
    users.push_back(kEdUser);
  }
  // An account that exists on the target keeps its password and gains the
  // grants.
  TestServer& target = otherServer();
  target.Exec("CREATE USER 'usr_kept'@'%' IDENTIFIED BY 'target-pw'");

  TempDir tree;
  auto exported = RunCorvane(
      {"export", "-S", source.socket(), "-d", "usr_db", "-o", tree.path(), "--users", "-q"},
      {"MYSQL_PWD="});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string file = ReadFile(tree / "_users.sql");
  EXPECT_TRUE(file.starts_with("-- Accounts and grants\n")) << file;
  EXPECT_EQ(file.find("mariadb.sys"), std::string::npos);
  EXPECT_EQ(file.find("IDENTIFIED BY PASSWORD '", file.find("-- Grants")), std::string::npos)
      << "a grant would overwrite an existing account's password";

  auto imported = ImportTree(target, tree.path(), {"--users", "-v"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(LinesStartingWith(imported.err, "Loading _users.sql").size(), 1u) << imported.err;

  for (const std::string& user : users) {
    EXPECT_EQ(target.Column("SHOW CREATE USER " + user), source.Column("SHOW CREATE USER " + user))
        << user;
    EXPECT_EQ(grantsOf(target, user), grantsOf(source, user)) << user;
  }
  EXPECT_EQ(grantsOf(target, kRole), grantsOf(source, kRole));
  EXPECT_TRUE(logsIn(target, "usr_native", "pw-native"));
  if (ed25519) {
    EXPECT_TRUE(logsIn(target, "usr_ed", "pw-ed"));
  }
  EXPECT_FALSE(logsIn(target, "usr_locked", "pw-locked"));  // locked, as on the source
  EXPECT_TRUE(logsIn(target, "usr_kept", "target-pw"));
  EXPECT_FALSE(logsIn(target, "usr_kept", "source-pw"));
  const std::vector<std::string> kept = grantsOf(target, "'usr_kept'@'%'");
  EXPECT_NE(std::find(kept.begin(), kept.end(), "GRANT SELECT ON `usr_db`.`t` TO `usr_kept`@`%`"),
            kept.end());

  // A partial run loads the file while it is newer than the marker only.
  ASSERT_EQ(ImportTree(target, tree.path(), {"--users", "--partial", "-q"}).status, 0);
  auto again = ImportTree(target, tree.path(), {"--users", "--partial"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(
      LinesStartingWith(again.err, "  _users.sql: no changes since last import, skipping").size(),
      1u)
      << again.err;

  // verify checks it as any other file.
  std::string damaged = ReadFile(tree / "_users.sql");
  damaged[damaged.find("CREATE")] = 'c';
  WriteFile(tree / "_users.sql", damaged);
  auto verified = RunCorvane({"verify", "-i", tree.path(), "-q"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(
      LinesStartingWith(verified.err, "_users.sql: content does not match its trailer").size(), 1u)
      << verified.err;
}

// The file holds password hashes: it is made readable by its owner alone,
// whatever the umask, and an unchanged set of accounts leaves it as it was.
TEST_F(UsersTest, TheFileIsPrivateAndKeepsItsBytesAndTime) {
  sharedServer().Exec(
      "CREATE USER 'usr_native'@'%' IDENTIFIED BY 'pw-native';"
      "CREATE ROLE usr_role; GRANT usr_role TO 'usr_native'@'%';"
      "CREATE DATABASE usr_db; CREATE TABLE usr_db.t (id INT PRIMARY KEY)");
  TempDir tree;
  const std::string path = tree / "_users.sql";
  auto run = [&](std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"export",    "-S",      sharedServer().socket(),
                                     "-d",        "usr_db",  "-o",
                                     tree.path(), "--users", "-q"};
    args.insert(args.end(), more.begin(), more.end());
    return RunCorvane(args, {"MYSQL_PWD="});
  };
  const mode_t saved = ::umask(022);
  CommandResult first = run();
  ::umask(saved);
  ASSERT_EQ(first.status, 0) << first.err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string bytes = ReadFile(path);
  EXPECT_NE(bytes.find("GRANT `usr_role` TO `usr_native`@`%`;\n"), std::string::npos) << bytes;
  ASSERT_TRUE(SetOldTime(path));

  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_TRUE(HasOldTime(path));
  // A consistent run writes the same file.
  auto consistent = run({"-j", "2"});
  ASSERT_EQ(consistent.status, 0) << consistent.err;
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_TRUE(HasOldTime(path));

  // A change of the accounts rewrites it, still private.
  sharedServer().Exec("GRANT SELECT ON usr_db.* TO 'usr_native'@'%'");
  ASSERT_EQ(run().status, 0);
  EXPECT_NE(ReadFile(path), bytes);
  EXPECT_FALSE(HasOldTime(path));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An account that the server lists but cannot show is left out with a
// warning; an account without the privilege to read the accounts ends the
// run before anything is written.
TEST_F(UsersTest, AccountsThatCannotBeReadAreNamed) {
  TestServer& server = sharedServer();
  // Written behind the server's back: listed, but not among the accounts the
  // server loaded.
  server.Exec(
      "INSERT INTO mysql.global_priv (Host, User, Priv) VALUES ('db.example.com', 'usr_ghost', "
      "'{}')");
  TempDir tree;
  auto run = RunCorvane(
      {"export", "-S", server.socket(), "-d", "usr_none", "-o", tree.path(), "--users", "-q"},
      {"MYSQL_PWD="});
  server.Exec("DELETE FROM mysql.global_priv WHERE User = 'usr_ghost'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LinesStartingWith(run.err,
                              "warning: account 'usr_ghost'@'db.example.com': the server cannot "
                              "show it (Error 1133 (28000): ")
                .size(),
            1u)
      << run.err;
  EXPECT_EQ(ReadFile(tree / "_users.sql").find("usr_ghost"), std::string::npos);

  server.Exec(
      "CREATE USER 'usr_kept'@'%' IDENTIFIED BY 'pw'; CREATE DATABASE usr_db;"
      "GRANT SELECT ON usr_db.* TO 'usr_kept'@'%'");
  TempDir denied;
  auto refused = RunCorvane({"export", "-H", "127.0.0.1", "-P", std::to_string(server.port()), "-u",
                             "usr_kept", "-p", "pw", "-o", denied / "tree", "--users", "-q"},
                            {"MYSQL_PWD="});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Export failed: exporting accounts: the account cannot read the accounts and their "
            "grants (it needs the SELECT privilege on the mysql database: GRANT SELECT ON mysql.* "
            "TO ...): Error 1142 (42000): SELECT command denied to user 'usr_kept'@'127.0.0.1' for "
            "table `mysql`.`user`\n");
  EXPECT_TRUE(FilesIn(denied.path()).empty());
}

// The import refuses a tree without the file before it sends anything, and
// names the statement of the file that fails.
TEST_F(UsersTest, ImportNeedsTheFileAndNamesItsFailingStatement) {
  sharedServer().Exec("CREATE DATABASE usr_db; CREATE TABLE usr_db.t (id INT)");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"usr_db"}, tree.path()).status, 0);
  TestServer& target = otherServer();
  auto missing = ImportTree(target, tree.path(), {"--users", "-q"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Import failed: --users: no _users.sql in " + tree.path() +
                             " (export --users writes it): nothing was sent\n");
  EXPECT_EQ(target.Value("SELECT COUNT(*) FROM information_schema.SCHEMATA "
                         "WHERE SCHEMA_NAME = 'usr_db'"),
            "0");

  WriteFile(tree / "_users.sql",
            WithTrailer("-- Accounts and grants\n\n-- Accounts and roles\n"
                        "CREATE USER IF NOT EXISTS `usr_kept`@`%`;\n\n-- Grants\n"
                        "GRANT SELECT ON `usr_db`.`nosuch` TO `usr_kept`@`%`;\n"));
  auto failed = ImportTree(target, tree.path(), {"--users", "-q"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("Import failed: _users.sql: statement 2: Error 1146 "))
      << failed.err;
  // The databases came first.
  EXPECT_EQ(target.Value("SELECT COUNT(*) FROM information_schema.TABLES "
                         "WHERE TABLE_SCHEMA = 'usr_db' AND TABLE_NAME = 't'"),
            "1");
  // A plain import never loads it.
  target.Exec("DROP USER IF EXISTS 'usr_kept'@'%'");
  ASSERT_EQ(ImportTree(target, tree.path(), {"-q"}).status, 0);
  EXPECT_EQ(target.Value("SELECT COUNT(*) FROM mysql.user WHERE User = 'usr_kept'"), "0");
}

// What the exporting account may not see is named per database and kind,
// also in quiet mode; the export goes on and exits 0.
TEST_F(UsersTest, ObjectsTheAccountCannotSeeAreWarnedAbout) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP USER IF EXISTS 'usr_reader'@'%'; DROP ROLE IF EXISTS usr_reading;"
      "CREATE DATABASE usr_db; CREATE TABLE usr_db.t (id INT);"
      "CREATE PROCEDURE usr_db.p() SELECT 1;"
      "CREATE TRIGGER usr_db.tr BEFORE INSERT ON usr_db.t FOR EACH ROW SET @x = 1;"
      "CREATE EVENT usr_db.e ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;"
      "CREATE USER 'usr_kept'@'%' IDENTIFIED BY 'pw'; GRANT SELECT ON usr_db.* TO 'usr_kept'@'%';"
      "CREATE ROLE usr_reading; GRANT SHOW VIEW, EVENT ON usr_db.* TO usr_reading;"
      "GRANT TRIGGER ON usr_db.t TO usr_reading; GRANT SELECT ON mysql.proc TO usr_reading;"
      "CREATE USER 'usr_reader'@'%' IDENTIFIED BY 'pw'; GRANT SELECT ON usr_db.* TO "
      "'usr_reader'@'%'; GRANT usr_reading TO 'usr_reader'@'%';"
      "SET DEFAULT ROLE usr_reading FOR 'usr_reader'@'%'");
  auto exportAs = [&](const std::string& user, const std::string& database,
                      const std::string& dir) {
    return RunCorvane({"export", "-H", "127.0.0.1", "-P", std::to_string(server.port()), "-u", user,
                       "-p", "pw", "-d", database, "-o", dir, "-q"},
                      {"MYSQL_PWD="});
  };
  TempDir trees;
  auto restricted = exportAs("usr_kept", "usr_db", trees / "restricted");
  EXPECT_EQ(restricted.status, 0) << restricted.err;
  const std::string head = "warning: database \"usr_db\": the account cannot read every ";
  EXPECT_EQ(restricted.err,
            head +
                "view definition (needs the SELECT and SHOW VIEW privileges on the database); "
                "_views.sql may be incomplete\n" +
                head +
                "stored routine (needs the SELECT privilege on mysql.proc); _routines.sql may be "
                "incomplete\n" +
                head +
                "trigger (needs the TRIGGER privilege on the database or on each table); "
                "_triggers.sql may be incomplete\n" +
                head +
                "event (needs the EVENT privilege on the database); _events.sql may be "
                "incomplete\n");
  EXPECT_EQ(FilesIn(trees / "restricted/usr_db"),
            (std::vector<std::string>{"_schema.sql", "t.sql"}));

  // Through its default role the other account may read them all.
  auto privileged = exportAs("usr_reader", "usr_db", trees / "privileged");
  EXPECT_EQ(privileged.status, 0) << privileged.err;
  EXPECT_EQ(privileged.err, "");
  EXPECT_EQ(FilesIn(trees / "privileged/usr_db"),
            (std::vector<std::string>{"_events.sql", "_routines.sql", "_schema.sql",
                                      "_triggers.sql", "t.sql"}));

  // A named database that the server does not list gets that warning alone.
  auto missing = exportAs("usr_kept", "usr_nosuchdb", trees / "missing");
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.err,
            "warning: database \"usr_nosuchdb\": the server does not list it for the account (no "
            "such database, or no privilege on it); only its _schema.sql is written\n");
  EXPECT_EQ(FilesIn(trees / "missing/usr_nosuchdb"), (std::vector<std::string>{"_schema.sql"}));
  server.Exec("DROP USER IF EXISTS 'usr_reader'@'%'; DROP ROLE IF EXISTS usr_reading");
}

}  // namespace
}  // namespace corvane
