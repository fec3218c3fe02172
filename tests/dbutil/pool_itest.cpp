// The connection pool against a real server.
#include <gtest/gtest.h>

#include "dbutil/pool.h"
#include "support/test_server.h"

namespace corvane::dbutil {
namespace {

using corvane::testing::sharedServer;

// Runs `sql` and returns the first column of its first row as text, "NULL" for an SQL NULL, or ""
// after recording a failure when the query itself fails; a missing row or a failed Scan is a
// non-fatal failure, so the test goes on.
std::string valueOf(Database& db, const std::string& sql) {
  auto rows = db.Query(sql);
  if (!rows) {
    ADD_FAILURE() << rows.error().message();
    return "";
  }
  EXPECT_TRUE(rows->Next());
  std::optional<std::string> v;
  EXPECT_TRUE(rows->Scan(v));
  return v.value_or("NULL");
}

// Host is set to a name that cannot resolve and port 1 holds no listener, so this connection only
// succeeds if the socket from the shared server's options is what gets used.
TEST(PoolTest, SocketWinsOverHostAndPort) {
  ConnectOptions o = sharedServer().options();
  o.host = "nosuchhost.invalid";
  o.port = 1;
  auto db = Connect(o);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(valueOf(**db, "SELECT 1"), "1");
}

// With the socket cleared, "localhost" must still mean TCP: @@port has to equal the test server's
// port, which it would not if a default socket path were tried instead.
TEST(PoolTest, TcpToLocalhostUsesThePortNotTheDefaultSocket) {
  ConnectOptions o = sharedServer().options();
  o.socket.clear();
  o.host = "localhost";
  o.port = sharedServer().port();
  auto db = Connect(o);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(valueOf(**db, "SELECT @@port"), std::to_string(sharedServer().port()));
}

// The emoji is a four-byte UTF-8 sequence, so the round trip checks utf8mb4 end to end; USE
// followed by DATABASE() checks that session state set by one call is seen by the next.
TEST(PoolTest, SessionIsUtf8mb4AndKeepsItsState) {
  auto db = sharedServer().Connect();
  EXPECT_EQ(valueOf(*db, "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_EQ(valueOf(*db, "SELECT @@collation_connection"), "utf8mb4_general_ci");
  EXPECT_EQ(valueOf(*db, "SELECT '😀é'"), "😀é");
  ASSERT_TRUE(db->Exec("USE mysql"));
  EXPECT_EQ(valueOf(*db, "SELECT DATABASE()"), "mysql");
}

TEST(PoolTest, TimeZoneSettingAppliesToEveryConnection) {
  ConnectOptions o = sharedServer().options();
  o.timeZone = "+00:00";
  auto db = Connect(o);
  ASSERT_TRUE(db) << db.error().message();
  // While the snapshot keeps its connection, the next query on db needs another one, so both
  // connections are checked for the time zone, not only the first one opened.
  auto tx = (*db)->BeginSnapshot();  // holds one connection
  ASSERT_TRUE(tx);
  EXPECT_EQ(valueOf(**db, "SELECT @@time_zone"), "+00:00");  // a second one
  auto rows = (*tx)->Query("SELECT @@time_zone");
  ASSERT_TRUE(rows && rows->Next());
  EXPECT_EQ(*rows->Values()[0], "+00:00");
}

// Every connection lifts the statement time limit; the SQL mode and the write
// timeout are set where asked, on every connection too.
TEST(PoolTest, SessionSettingsApplyToEveryConnection) {
  // With no SQL mode asked for, the session mode must equal the global one; the statement limit
  // reads back as "0.000000" on every connection.
  auto plain = sharedServer().Connect();
  EXPECT_EQ(valueOf(*plain, "SELECT @@SESSION.max_statement_time"), "0.000000");
  EXPECT_EQ(valueOf(*plain, "SELECT @@SESSION.sql_mode"),
            valueOf(*plain, "SELECT @@GLOBAL.sql_mode"));

  ConnectOptions o = sharedServer().options();
  // An empty SQL mode is a value that is set, distinct from leaving it unset, and shows as "[]" in
  // the concatenated settings.
  o.sqlMode = "";
  o.netWriteTimeout = 3600;
  auto db = Connect(o);
  ASSERT_TRUE(db) << db.error().message();
  auto tx = (*db)->BeginSnapshot();  // holds one connection
  ASSERT_TRUE(tx);
  const std::string settings =
      "SELECT CONCAT('[', @@SESSION.sql_mode, '] ', @@SESSION.net_write_timeout, ' ', "
      "@@SESSION.max_statement_time)";
  EXPECT_EQ(valueOf(**db, settings), "[] 3600 0.000000");  // a second one
  auto rows = (*tx)->Query(settings);
  ASSERT_TRUE(rows && rows->Next());
  EXPECT_EQ(*rows->Values()[0], "[] 3600 0.000000");

  // A mode containing a quote is refused with a settings error rather than being put into SQL.
  o.sqlMode = "ANSI_QUOTES'; DROP DATABASE mysql; --";
  auto refused = Connect(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "connection settings: invalid SQL mode ANSI_QUOTES'; DROP DATABASE mysql; --");
}

// Each case expects the server error number and a message that starts with "ping: Error ", so
// failures surface from the first ping after connecting.
TEST(PoolTest, ConnectFailuresCarryTheServerError) {
  struct Case {
    std::string name;
    ConnectOptions options;
    unsigned number;
    std::string messagePart;
  };
  ConnectOptions missingSocket = sharedServer().options();
  missingSocket.socket = "/nonexistent/mysqld.sock";
  ConnectOptions badPassword = sharedServer().options();
  badPassword.user = "pool_pw_user";
  badPassword.password = "wrong";
  ConnectOptions noListener;
  noListener.host = "127.0.0.1";
  noListener.port = 1;
  // The user exists with the password 'right', so 'wrong' is the only reason for error 1045.
  sharedServer().Exec("CREATE USER IF NOT EXISTS 'pool_pw_user'@'localhost' IDENTIFIED BY 'right'");
  for (const Case& c : std::vector<Case>{
           {"missing socket", missingSocket, 2002, "/nonexistent/mysqld.sock"},
           {"wrong password", badPassword, 1045, "Access denied for user 'pool_pw_user'"},
           {"no listener", noListener, 2002, "Can't connect to server on '127.0.0.1'"}}) {
    auto db = Connect(c.options);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().serverNumber(), c.number) << c.name;
    EXPECT_TRUE(db.error().message().starts_with("ping: Error ")) << db.error().message();
    EXPECT_NE(db.error().message().find(c.messagePart), std::string::npos)
        << c.name << ": " << db.error().message();
  }
}

TEST(PoolTest, SecondStatementFailureReportsItsErrorAndKeepsTheFirst) {
  sharedServer().Exec(
      "CREATE DATABASE IF NOT EXISTS pool_t; DROP TABLE IF EXISTS pool_t.k; "
      "CREATE TABLE pool_t.k (id INT PRIMARY KEY)");
  auto db = sharedServer().Connect();
  // Three statements in one call: the second repeats key 1, so the error is 1062 and the third
  // insert never runs, leaving only row 1 in the table.
  auto st = db->Exec(
      "INSERT INTO pool_t.k VALUES (1); INSERT INTO pool_t.k VALUES (1); INSERT INTO pool_t.k "
      "VALUES (3)");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().server(), nullptr);
  EXPECT_EQ(st.error().server()->number, 1062u);
  EXPECT_EQ(st.error().server()->sqlState, "23000");
  EXPECT_EQ(st.error().message(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  EXPECT_EQ(sharedServer().Column("SELECT id FROM pool_t.k ORDER BY id"),
            std::vector<std::string>{"1"});
  // The connection is usable at once.
  EXPECT_EQ(valueOf(*db, "SELECT 2"), "2");
}

TEST(PoolTest, StatementSizeLimit) {
  auto db = sharedServer().Connect();
  std::string sql = "SELECT LENGTH('";
  std::string tail = "')";
  // A statement of exactly kMaxStatementBytes is refused by the client, so the limit excludes that
  // length.
  std::string longest(kMaxStatementBytes, 'a');
  auto refused = db->Exec(longest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().serverNumber(), 0u);  // refused by the client, not the server
  // Frees the large buffer before the 80 MiB filler is allocated.
  longest.clear();
  longest.shrink_to_fit();
  // Far larger statements than the server's default packet size go out: the
  // server's own limit decides (256 MiB on the test server).
  std::string filler(80u * 1024 * 1024, 'a');
  // LENGTH must return 80 * 1024 * 1024 = 83886080.
  EXPECT_EQ(valueOf(*db, sql + filler + tail), std::to_string(filler.size()));
}

TEST(PoolTest, ReleasedResultFreesItsConnection) {
  auto db = sharedServer().Connect();
  // With one connection allowed, the partly read 100000-row result holds it; the query afterwards
  // can only run once Release has given that connection back.
  db->LimitOpen(1);
  auto rows = db->Query("SELECT seq FROM mysql.seq_1_to_100000");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  rows->Release();
  rows->Release();  // a second time does nothing
  EXPECT_EQ(valueOf(*db, "SELECT 5"), "5");
}

// The snapshot is expected to be REPEATABLE-READ, inside a transaction and read-only; once
// committed, Rollback does nothing and any further query on it fails.
TEST(PoolTest, SnapshotTransaction) {
  sharedServer().Exec(
      "CREATE DATABASE IF NOT EXISTS pool_t; DROP TABLE IF EXISTS pool_t.s; "
      "CREATE TABLE pool_t.s (id INT)");
  auto db = sharedServer().Connect();
  auto tx = db->BeginSnapshot();
  ASSERT_TRUE(tx) << tx.error().message();
  {
    auto rows = (*tx)->Query("SELECT @@tx_isolation, @@in_transaction");
    ASSERT_TRUE(rows && rows->Next());
    EXPECT_EQ(*rows->Values()[0], "REPEATABLE-READ");
    EXPECT_EQ(*rows->Values()[1], "1");
  }
  auto write = (*tx)->Exec("INSERT INTO pool_t.s VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().serverNumber(), 1792u);  // read-only transaction
  ASSERT_TRUE((*tx)->Commit());
  (*tx)->Rollback();  // after a commit: nothing
  EXPECT_FALSE((*tx)->Query("SELECT 1"));
}

TEST(PoolTest, BoundParametersAreNeverSplicedAndLongValuesComeBackWhole) {
  auto db = sharedServer().Connect();
  // Quotes, a backtick and multibyte characters would change the statement if spliced into it;
  // bound, they return byte for byte, and the 5000-byte value returns whole with LENGTH 5000.
  std::string tricky = "x' OR '1'='1 `é😀";
  std::string longValue(5000, 'z');
  auto rows = db->Query("SELECT ?, ?, LENGTH(?), NULL", {tricky, longValue, longValue});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  std::string a, b, len;
  std::optional<std::string> null;
  ASSERT_TRUE(rows->Scan(a, b, len, null));
  EXPECT_EQ(a, tricky);
  EXPECT_EQ(b, longValue);
  EXPECT_EQ(len, "5000");
  EXPECT_FALSE(null.has_value());
  EXPECT_FALSE(rows->Next());
  // After the last row, Next is false and Err is truthy, meaning the rows ended without an error.
  EXPECT_TRUE(rows->Err());
  // Text destinations refuse NULL; a wrong destination count is an error.
  std::string s1, s2;
  EXPECT_FALSE(db->QueryRow("SELECT NULL", s1));
  EXPECT_FALSE(db->QueryRow("SELECT 1", s1, s2));
  // A query that returns no row also makes QueryRow fail.
  EXPECT_FALSE(db->QueryRow("SELECT 1 FROM DUAL WHERE 0", s1));
}

TEST(PoolTest, ColumnTypeNames) {
  sharedServer().Exec(
      "CREATE DATABASE IF NOT EXISTS pool_t; DROP TABLE IF EXISTS pool_t.ty; "
      "CREATE TABLE pool_t.ty (a TINYINT, b TINYINT UNSIGNED, c MEDIUMINT UNSIGNED, d INT UNSIGNED,"
      " e BIGINT, f DECIMAL(5,2), g FLOAT, h DOUBLE, i BIT(3), j DATE, k TIME, l DATETIME,"
      " m TIMESTAMP NULL, n YEAR, o VARCHAR(3), p VARBINARY(3), q CHAR(2), r BINARY(2), s TEXT,"
      " t BLOB, u ENUM('x'), v SET('y'), w JSON, x GEOMETRY, y VARCHAR(3) COLLATE utf8mb4_bin)");
  auto db = sharedServer().Connect();
  auto rows = db->Query("SELECT * FROM pool_t.ty");
  ASSERT_TRUE(rows);
  auto types = rows->ColumnTypes();
  ASSERT_TRUE(types);
  std::vector<std::string> names;
  for (const auto& t : *types) names.push_back(t.name + ":" + t.typeName);
  // Expected names: UNSIGNED is prefixed for TINYINT and INT but not for MEDIUMINT; ENUM and SET
  // report CHAR, JSON reports TEXT, and a binary collation leaves VARCHAR as VARCHAR.
  EXPECT_EQ(names, (std::vector<std::string>{"a:TINYINT",   "b:UNSIGNED TINYINT",
                                             "c:MEDIUMINT", "d:UNSIGNED INT",
                                             "e:BIGINT",    "f:DECIMAL",
                                             "g:FLOAT",     "h:DOUBLE",
                                             "i:BIT",       "j:DATE",
                                             "k:TIME",      "l:DATETIME",
                                             "m:TIMESTAMP", "n:YEAR",
                                             "o:VARCHAR",   "p:VARBINARY",
                                             "q:CHAR",      "r:BINARY",
                                             "s:TEXT",      "t:BLOB",
                                             "u:CHAR",      "v:CHAR",
                                             "w:TEXT",      "x:GEOMETRY",
                                             "y:VARCHAR"}));
}

}  // namespace
}  // namespace corvane::dbutil
