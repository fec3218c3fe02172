// Round trips of table files whose restore once differed from the source:
// tables whose rows live elsewhere, a definition that holds a time, text in
// character sets that do not survive conversion through utf8mb4, and the
// history of system-versioned tables. One export, then one import into the
// other server (which runs at +05:00) with one session and one with four;
// each case's query must give the same result on both servers.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using testing::CommandResult;
using testing::ImportTree;
using testing::otherServer;
using testing::ReadFile;
using testing::RunCommand;
using testing::RunCorvane;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;

constexpr char kDb[] = "imp_tf";
constexpr char kRemoteDb[] = "imp_tf_remote";  // on the shared server only, not exported
// Imported after kDb: its one table's history rows fill several INSERT
// statements, which with -j 4 the idle sessions share; the last one fails on
// a strict target and is sent again row by row, as far as the row that fails.
// Its rows hold text written as bytes in its character set.
constexpr char kFallbackDb[] = "imp_tf_z";

// The output of `sql` in database `db` through the client, in UTC.
std::string clientQuery(const TestServer& server, const std::string& db, const std::string& sql) {
  CommandResult r = RunCommand({"mariadb", "--no-defaults", "-S", server.socket(), "-uroot", db,
                                "-N", "-e", "SET time_zone = '+00:00'; " + sql});
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

void ensureFederated(const TestServer& server) {
  if (server.Value("SELECT COUNT(*) FROM information_schema.ENGINES WHERE ENGINE = 'FEDERATED' "
                   "AND SUPPORT IN ('YES', 'DEFAULT')") == "0") {
    server.Exec("INSTALL SONAME 'ha_federatedx'");
  }
}

struct Case {
  const char* what;
  const char* query;  // in database imp_tf, the same result on both servers
};

// The source's tables; {0} is the remote database, {1} the shared server's port.
constexpr char kSourceSql[] = R"(
CREATE TABLE {0}.kept (id INT PRIMARY KEY, v INT);
INSERT INTO {0}.kept VALUES (1, 10), (2, 20);
CREATE TABLE {0}.dropped (id INT);
CREATE TABLE m1 (a INT) ENGINE=MyISAM;
CREATE TABLE m2 (a INT) ENGINE=MyISAM;
INSERT INTO m1 VALUES (1), (2);
INSERT INTO m2 VALUES (3);
CREATE TABLE m_last (a INT) ENGINE=MERGE UNION=(m1, m2) INSERT_METHOD=LAST;
CREATE TABLE m_none (a INT) ENGINE=MERGE UNION=(m1, m2);
CREATE TABLE fed (id INT PRIMARY KEY, v INT) ENGINE=FEDERATED
  CONNECTION='mysql://imp_tf@127.0.0.1:{1}/{0}/kept';
CREATE TABLE fed_gone (id INT) ENGINE=FEDERATED
  CONNECTION='mysql://imp_tf@127.0.0.1:{1}/{0}/dropped';
DROP TABLE {0}.dropped;
SET sql_mode = '';
CREATE TABLE lossy (id INT PRIMARY KEY, c VARCHAR(10) CHARACTER SET cp932 UNIQUE,
  e ENUM('a', 'b') CHARACTER SET cp932, s SET('x', 'y') CHARACTER SET cp932,
  j VARCHAR(10) CHARACTER SET eucjpms, w CHAR(4) CHARACTER SET cp1250);
INSERT INTO lossy VALUES (1, X'ED40', 'a', 'x,y', X'8FA2B7', X'81'),
  (2, X'FA5C', 'b', 'y', X'A1C1', 'ab'), (3, 'plain', NULL, '', 'x', NULL);
CREATE TABLE lossy_bytes (id INT PRIMARY KEY, a CHAR(1) CHARACTER SET armscii8,
  d CHAR(1) CHARACTER SET dec8, g CHAR(1) CHARACTER SET geostd8, e CHAR(1) CHARACTER SET greek,
  h CHAR(1) CHARACTER SET hebrew, t CHAR(1) CHARACTER SET tis620, s CHAR(1) CHARACTER SET swe7);
INSERT INTO lossy_bytes VALUES (1, X'A4', X'A4', X'81', X'A4', X'A1', X'A0', X'80'),
  (2, 'a', 'b', 'c', 'd', 'e', 'f', 'g');
CREATE TABLE hist (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING;
INSERT INTO hist SELECT seq, 0 FROM mysql.seq_1_to_1200;
UPDATE hist SET v = 1;
UPDATE hist SET v = 2 WHERE id <= 600;
DELETE FROM hist WHERE id = 1;
CREATE TABLE hist_named (id INT, rs TIMESTAMP(6) GENERATED ALWAYS AS ROW START,
  re TIMESTAMP(6) GENERATED ALWAYS AS ROW END, PERIOD FOR SYSTEM_TIME (rs, re))
  WITH SYSTEM VERSIONING;
INSERT INTO hist_named (id) VALUES (1), (2);
UPDATE hist_named SET id = 3 WHERE id = 2;
CREATE TABLE hist_trx (id INT, s BIGINT UNSIGNED GENERATED ALWAYS AS ROW START,
  e BIGINT UNSIGNED GENERATED ALWAYS AS ROW END, PERIOD FOR SYSTEM_TIME (s, e))
  ENGINE=InnoDB WITH SYSTEM VERSIONING;
INSERT INTO hist_trx (id) VALUES (1);
SET time_zone = '+00:00';
CREATE TABLE sv_parts (id INT) WITH SYSTEM VERSIONING
  PARTITION BY SYSTEM_TIME INTERVAL 1 MONTH STARTS '2024-01-01 00:00:00' PARTITIONS 3;
)";

constexpr Case kCases[] = {
    {"MERGE tables and their underlying tables keep their counts",
     "SELECT (SELECT COUNT(*) FROM m1), (SELECT COUNT(*) FROM m2), (SELECT COUNT(*) FROM m_last), "
     "(SELECT COUNT(*) FROM m_none)"},
    {"a FEDERATED table reads the rows of its remote table",
     "SELECT GROUP_CONCAT(id, ':', v ORDER BY id) FROM fed"},
    {"the start of SYSTEM_TIME partitions stays in UTC", "SHOW CREATE TABLE sv_parts"},
    {"text that the conversion to utf8mb4 changes, in a unique key, ENUM and SET",
     "SELECT id, HEX(c), HEX(e), HEX(s), HEX(j), HEX(w) FROM lossy ORDER BY id"},
    {"undefined bytes of single-byte character sets",
     "SELECT CONCAT_WS(',', HEX(a), HEX(d), HEX(g), HEX(e), HEX(h), HEX(t), HEX(s)) "
     "FROM lossy_bytes ORDER BY id"},
    {"history rows keep their periods",
     "SELECT COUNT(*), MD5(GROUP_CONCAT(id, ':', v, ':', ROW_START, ':', ROW_END ORDER BY id, "
     "ROW_START)) FROM hist FOR SYSTEM_TIME ALL"},
    {"history rows keep their periods in named period columns",
     "SELECT id, rs, re FROM hist_named FOR SYSTEM_TIME ALL ORDER BY id, rs"},
    {"current rows of a table whose period is kept in transaction ids", "SELECT id FROM hist_trx"},
};

class TableFilesRoundTripTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const TestServer* server : {&sharedServer(), &otherServer()}) {
      server->Exec(fmt::format(
          "DROP DATABASE IF EXISTS {}; DROP DATABASE IF EXISTS {}; DROP DATABASE IF EXISTS {}", kDb,
          kRemoteDb, kFallbackDb));
    }
    sharedServer().Exec("DROP USER IF EXISTS imp_tf@'127.0.0.1'");
  }
};

TEST_F(TableFilesRoundTripTest, TablesRestoreAsTheSourceHasThem) {
  const TestServer& source = sharedServer();
  const TestServer& target = otherServer();
  ensureFederated(source);
  ensureFederated(target);
  TearDown();
  source.Exec(
      fmt::format("CREATE DATABASE {0}; CREATE DATABASE {1}; CREATE USER imp_tf@'127.0.0.1';"
                  "GRANT ALL ON {1}.* TO imp_tf@'127.0.0.1'",
                  kDb, kRemoteDb));
  clientQuery(source, kDb, fmt::format(kSourceSql, kRemoteDb, source.port()));
  source.Exec(
      fmt::format("CREATE DATABASE {0}; SET SESSION sql_mode = '';"
                  "CREATE TABLE {0}.hist_bad (id INT PRIMARY KEY, e ENUM('a', 'b'), "
                  "c VARCHAR(4) CHARACTER SET cp932) WITH SYSTEM VERSIONING;"
                  "INSERT INTO {0}.hist_bad SELECT seq, 'a', X'ED40' FROM mysql.seq_1_to_1600;"
                  "UPDATE {0}.hist_bad SET e = 'b';"
                  "INSERT INTO {0}.hist_bad VALUES (9999, 'a', X'ED40'), (10000, 'zzz', NULL)",
                  kFallbackDb));
  const std::string fallbackRows =
      "SELECT COUNT(*), MD5(GROUP_CONCAT(id, e, HEX(c), ROW_START, ROW_END ORDER BY id, "
      "ROW_START)) "
      "FROM hist_bad FOR SYSTEM_TIME ALL WHERE id < 10000";
  const std::string databases = std::string(kDb) + "," + kFallbackDb;

  // Tables whose rows live elsewhere are never read: a FEDERATED table whose
  // remote table is gone does not stop the export, nor the consistent one.
  TempDir tree, consistentTree;
  CommandResult exported = RunCorvane(
      {"export", "-S", source.socket(), "-d", databases, "-o", tree.path(), "-q", "--history"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.err,
            "Warning: table \"hist_trx\" of database \"imp_tf\" keeps its period in transaction "
            "ids: its history rows are not written, only its current rows\n");
  CommandResult consistent = RunCorvane({"export", "-S", source.socket(), "-d", databases, "-o",
                                         consistentTree.path(), "-q", "-j", "2", "--history"});
  ASSERT_EQ(consistent.status, 0) << consistent.err;
  for (const char* table : {"m_last", "fed", "fed_gone"}) {
    const std::string file = fmt::format("{}/{}.sql", kDb, table);
    EXPECT_EQ(ReadFile(tree / file).find("INSERT INTO"), std::string::npos) << table;
    EXPECT_EQ(ReadFile(consistentTree / file), ReadFile(tree / file)) << table;
  }
  // Only the values that the conversion changes are written as bytes.
  const std::string lossy = ReadFile(tree / fmt::format("{}/lossy.sql", kDb));
  EXPECT_NE(lossy.find("(1, _cp932 0xED40, 'a', 'x,y', _eucjpms 0x8FA2B7, _cp1250 0x81)"),
            std::string::npos)
      << lossy;
  EXPECT_NE(lossy.find("(3, 'plain', NULL, '', 'x', NULL)"), std::string::npos) << lossy;

  // Current rows end at the target's own end of time.
  EXPECT_EQ(testing::Count(ReadFile(tree / fmt::format("{}/hist_named.sql", kDb)), ", DEFAULT)"),
            2u);

  // The target makes the table only where its remote table exists.
  source.Exec(fmt::format("CREATE TABLE {}.dropped (id INT)", kRemoteDb));

  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"-q"}, std::vector<std::string>{"-q", "-j", "4"}}) {
    SCOPED_TRACE(flags.size() == 1 ? "one session" : "-j 4");
    target.Exec(
        fmt::format("DROP DATABASE IF EXISTS {}; DROP DATABASE IF EXISTS {}", kDb, kFallbackDb));
    CommandResult imported = ImportTree(target, tree.path(), flags);
    EXPECT_EQ(imported.status, 1);
    EXPECT_NE(imported.err.find("importing database \"imp_tf_z\": hist_bad.sql: statement 13: "),
              std::string::npos)
        << imported.err;
    EXPECT_NE(imported.err.find("--- Failed at row 202 of 202 ---\n10000, ''"), std::string::npos)
        << imported.err;
    EXPECT_EQ(clientQuery(target, kFallbackDb, fallbackRows),
              clientQuery(source, kFallbackDb, fallbackRows));
    // The FEDERATED table's remote rows were not inserted again.
    EXPECT_EQ(source.Value(fmt::format("SELECT COUNT(*) FROM {}.kept", kRemoteDb)), "2");
    for (const Case& c : kCases) {
      EXPECT_EQ(clientQuery(target, kDb, c.query), clientQuery(source, kDb, c.query)) << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane
