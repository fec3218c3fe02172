// The consistent export: one snapshot of the whole server read by several
// sessions, the position file, and what keeps a tree from being one point in
// time.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/pool.h"
#include "exporter/exporter.h"
#include "support/background_run.h"
#include "support/faulty_database.h"
#include "support/fixtures.h"
#include "support/test_server.h"
#include "support/waiting.h"
#include "tree/verify.h"

namespace corvane::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::BackgroundRun;
using corvane::testing::CommandResult;
using corvane::testing::otherServer;
using corvane::testing::pidOfTemporaryFile;
using corvane::testing::ReadFile;
using corvane::testing::RunCommand;
using corvane::testing::RunCorvane;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TestServer;
using corvane::testing::TreeContent;
using corvane::testing::waitForTemporaryFile;

CommandResult exportFrom(const TestServer& server, const std::string& dir,
                         std::vector<std::string> extra) {
  std::vector<std::string> args = {"export", "-S", server.socket(), "-o", dir, "-q"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunCorvane(args);
}

// A value of the position file's comment lines ("-- <label>: <value>").
std::string positionValue(const std::string& text, const std::string& label) {
  const std::string head = "-- " + label + ": ";
  size_t at = text.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  return text.substr(at, text.find('\n', at) - at);
}

// A quiet database with every kind of object and awkward names.
void buildQuietDatabase(const TestServer& server, const std::string& db) {
  server.Exec("DROP DATABASE IF EXISTS `" + db + "`");
  server.Exec(testing::ObjectsSql(db));
  server.Exec(testing::OddNamesSql(db));
  server.Exec(testing::AllTypesTableSql(db) + ";" + testing::AllTypesRowsSql(db));
  server.Exec("CREATE TABLE `" + db + "`.`a_b` (v INT); INSERT INTO `" + db +
              "`.`a_b` VALUES (3);"
              "CREATE TABLE `" +
              db +
              "`.big (id INT PRIMARY KEY, v VARCHAR(40));"
              "INSERT INTO `" +
              db +
              "`.big SELECT seq, REPEAT('b', 40) FROM mysql.seq_1_to_3000;"
              "CREATE EVENT `" +
              db + "`.ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1");
}

// The tree of one session and of four are the same bytes, and a run with
// four sessions over the tree of one re-times no file.
TEST(ConsistentExportTest, FourSessionsWriteTheBytesOfOne) {
  TestServer& server = sharedServer();
  buildQuietDatabase(server, "cons_q1");
  buildQuietDatabase(server, "cons_q2");
  server.Exec(
      "CREATE TABLE cons_q2.aria (id INT PRIMARY KEY) ENGINE=Aria;"
      "INSERT INTO cons_q2.aria VALUES (1), (2)");
  TempDir one, four;
  const std::vector<std::string> dbs = {"-d", "cons_q1,cons_q2"};
  auto r1 = exportFrom(server, one.path(), dbs);
  ASSERT_EQ(r1.status, 0) << r1.err;
  std::vector<std::string> j4 = dbs;
  j4.insert(j4.end(), {"-j", "4"});
  auto r4 = exportFrom(server, four.path(), j4);
  ASSERT_EQ(r4.status, 0) << r4.err;
  EXPECT_EQ(r4.err, "");

  auto a = TreeContent(one.path()), b = TreeContent(four.path());
  ASSERT_TRUE(b.contains("_position.sql"));
  EXPECT_FALSE(a.contains("_position.sql"));
  b.erase("_position.sql");
  a.erase(".corvane.lock");
  b.erase(".corvane.lock");
  // The manifests differ in their end time and the position file's line.
  ASSERT_TRUE(a.contains("_manifest.sql"));
  EXPECT_NE(b.at("_manifest.sql").find("\n-- top "), std::string::npos);
  a.erase("_manifest.sql");
  b.erase("_manifest.sql");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.contains("cons_q1/@5Fschema.sql") || a.contains("cons_q1/_schema.sql"));
  EXPECT_TRUE(a.contains("cons_q1/_events.sql"));
  EXPECT_TRUE(a.contains("cons_q2/aria.sql"));

  // Over the tree of one session: no file changes its time.
  for (const auto& [path, content] : a) {
    ASSERT_TRUE(corvane::testing::SetOldTime(one / path)) << path;
  }
  auto again = exportFrom(server, one.path(), j4);
  ASSERT_EQ(again.status, 0) << again.err;
  for (const auto& [path, content] : a) {
    EXPECT_TRUE(corvane::testing::HasOldTime(one / path)) << path;
  }
  const std::string position = ReadFile(one / "_position.sql");
  EXPECT_EQ(positionValue(position, "Databases"), "`cons_q1`, `cons_q2`");
  EXPECT_NE(position.find("-- Binary log: off"), std::string::npos) << position;

  // A run of one session without --consistent removes the position file,
  // which would describe an older point than the files beside it.
  auto plain = exportFrom(server, one.path(), {"-d", "cons_q1"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(fs::exists(one / "_position.sql"));
  server.Exec("DROP DATABASE cons_q1; DROP DATABASE cons_q2");
}

// Without the RELOAD privilege, or when the backup lock is not granted in
// time, the run fails with one line and writes nothing; one session
// without --consistent needs no such privilege.
TEST(ConsistentExportTest, MissingPrivilegeAndLockTimeoutFailBeforeWriting) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS cons_p; CREATE DATABASE cons_p;"
      "CREATE TABLE cons_p.t (v INT); INSERT INTO cons_p.t VALUES (1);"
      "DROP USER IF EXISTS cons_reader@localhost; CREATE USER cons_reader@localhost;"
      "GRANT SELECT, SHOW VIEW ON cons_p.* TO cons_reader@localhost");
  TempDir out;
  const std::string dir = out / "tree";
  auto denied = RunCorvane({"export", "-S", server.socket(), "-u", "cons_reader", "-d", "cons_p",
                            "-o", dir, "--consistent"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_TRUE(denied.err.starts_with("Export failed: taking the snapshot: a consistent export"))
      << denied.err;
  EXPECT_NE(denied.err.find("RELOAD privilege"), std::string::npos) << denied.err;
  EXPECT_NE(denied.err.find("--threads 1 without --consistent needs none"), std::string::npos);
  EXPECT_EQ(std::count(denied.err.begin(), denied.err.end(), '\n'), 1) << denied.err;
  EXPECT_FALSE(fs::exists(dir));

  // With the accounts too: they are read first but written only once the
  // snapshot is taken.
  server.Exec("GRANT SELECT ON mysql.* TO cons_reader@localhost");
  auto withUsers = RunCorvane({"export", "-S", server.socket(), "-u", "cons_reader", "-d", "cons_p",
                               "-o", dir, "--consistent", "--users"});
  EXPECT_EQ(withUsers.status, 1);
  EXPECT_NE(withUsers.err.find("Export failed: taking the snapshot:"), std::string::npos)
      << withUsers.err;
  EXPECT_FALSE(fs::exists(dir));

  auto plain =
      RunCorvane({"export", "-S", server.socket(), "-u", "cons_reader", "-d", "cons_p", "-o", dir});
  EXPECT_EQ(plain.status, 0) << plain.err;
  fs::remove_all(dir);

  // Another backup holds the lock.
  auto db = server.Connect();
  auto holder = db->OpenSession();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->Exec("BACKUP STAGE START"));
  auto timedOut = RunCorvane({"export", "-S", server.socket(), "-d", "cons_p", "-o", dir, "-j", "2",
                              "--lock-wait-timeout", "1"});
  ASSERT_TRUE((*holder)->Exec("BACKUP STAGE END"));
  EXPECT_EQ(timedOut.status, 1);
  EXPECT_TRUE(timedOut.err.starts_with(
      "Export failed: taking the snapshot: the backup lock (BACKUP STAGE START) was not granted "
      "within 1 seconds (--lock-wait-timeout)"))
      << timedOut.err;
  EXPECT_EQ(std::count(timedOut.err.begin(), timedOut.err.end(), '\n'), 1) << timedOut.err;
  EXPECT_FALSE(fs::exists(dir));
  server.Exec("DROP USER cons_reader@localhost; DROP DATABASE cons_p");
}

// A table rebuilt by another session after the snapshot is skipped with a
// warning, and the tree gets no position file; an interrupted run leaves no
// position file either.
TEST(ConsistentExportTest, ATableChangedAfterTheSnapshotLeavesNoPosition) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS cons_alt; CREATE DATABASE cons_alt;"
      "CREATE TABLE cons_alt.big (id INT PRIMARY KEY, v VARCHAR(100));"
      "INSERT INTO cons_alt.big SELECT seq, REPEAT('x', 100) FROM mysql.seq_1_to_100000;"
      "CREATE TABLE cons_alt.small (v INT); INSERT INTO cons_alt.small VALUES (1)");
  TempDir out;
  const std::vector<std::string> args = {"export",   "-S", server.socket(), "-d",
                                         "cons_alt", "-o", out.path(),      "--consistent"};
  auto first = RunCorvane(args);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(fs::exists(out / "_position.sql"));
  // Runs the export in the background and holds it (SIGSTOP) while it writes
  // big's file, which it then writes from its start (its first row changed);
  // returns its pid, or 0 when the run got past big before it was held (a
  // busy machine), after letting it finish. `step` makes each run's change
  // of big its own.
  int step = 0;
  auto holdInBig = [&](std::optional<BackgroundRun>& run) -> pid_t {
    server.Exec(fmt::format("UPDATE cons_alt.big SET v = 'run {}' WHERE id = 1", ++step));
    run.emplace(args);
    auto temporary = waitForTemporaryFile(out / "cons_alt", ".big.sql.", 1);
    if (!temporary) return 0;
    const pid_t pid = pidOfTemporaryFile(*temporary);
    ::kill(pid, SIGSTOP);
    if (fs::exists(out / ("cons_alt/" + *temporary))) return pid;
    ::kill(pid, SIGCONT);
    run->wait();
    return 0;
  };

  std::string oldSmall = ReadFile(out / "cons_alt/small.sql");
  server.Exec("INSERT INTO cons_alt.small VALUES (2)");
  {
    std::optional<BackgroundRun> run;
    pid_t pid = 0;
    for (int attempt = 0; attempt < 5 && pid == 0; ++attempt) {
      pid = holdInBig(run);
      if (pid == 0) oldSmall = ReadFile(out / "cons_alt/small.sql");
    }
    ASSERT_NE(pid, 0) << "the export could not be held while it wrote table big";
    EXPECT_FALSE(fs::exists(out / "_position.sql"));  // removed before the first file
    // One session reads the largest table first: small comes after big.
    server.Exec("ALTER TABLE cons_alt.small FORCE");
    ::kill(pid, SIGCONT);
    const CommandResult& result = run->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Warning: table \"small\" of database \"cons_alt\" changed during "
                              "the export"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Warning: this tree is not one point in time: a table changed "
                              "during the export (cons_alt.small); no _position.sql is written"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(out / "_position.sql"));
    EXPECT_EQ(ReadFile(out / "cons_alt/small.sql"), oldSmall);
  }

  auto again = RunCorvane(args);
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_TRUE(fs::exists(out / "_position.sql"));
  {
    std::optional<BackgroundRun> run;
    pid_t pid = 0;
    for (int attempt = 0; attempt < 5 && pid == 0; ++attempt) {
      if (attempt > 0) {
        ASSERT_EQ(RunCorvane(args).status, 0);  // a position file again
      }
      pid = holdInBig(run);
    }
    ASSERT_NE(pid, 0) << "the export could not be held while it wrote table big";
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
    const CommandResult& result = run->wait();
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err.ends_with("Export failed: interrupted (SIGINT)\n")) << result.err;
    EXPECT_FALSE(fs::exists(out / "_position.sql"));
  }
  server.Exec("DROP DATABASE cons_alt");
}

// The first failing table ends the run with its own error; the other
// session stops at its next row and removes its temporary file, and every
// file of the tree is whole: the earlier one or the new one.
TEST(ConsistentExportTest, AFailingTableStopsTheOtherSessions) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS cons_f; CREATE DATABASE cons_f;"
      "CREATE TABLE cons_f.a (id INT PRIMARY KEY, v VARCHAR(100));"
      "INSERT INTO cons_f.a SELECT seq, REPEAT('a', 100) FROM mysql.seq_1_to_200000;"
      "CREATE TABLE cons_f.b (id INT PRIMARY KEY, v VARCHAR(100));"
      "INSERT INTO cons_f.b SELECT seq, REPEAT('b', 100) FROM mysql.seq_1_to_100000;"
      "CREATE TABLE cons_f.c (v INT); INSERT INTO cons_f.c VALUES (1)");
  TempDir out;
  auto first = exportFrom(server, out.path(), {"-d", "cons_f"});
  ASSERT_EQ(first.status, 0) << first.err;
  server.Exec(
      "UPDATE cons_f.a SET v = 'new' WHERE id = 1; UPDATE cons_f.b SET v = 'new' WHERE id = 1");

  auto real = server.ConnectForExport();
  testing::FaultyDatabase faulty(*real, "FROM `cons_f`.`c`");
  Exporter exporter(
      faulty, {.outputDir = out.path(), .databases = {"cons_f"}, .quiet = true, .threads = 2});
  auto st = exporter.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "exporting database \"cons_f\": table \"c\": Error 2013 (HY000): Lost connection to "
            "server during query");
  EXPECT_FALSE(fs::exists(out / "_position.sql"));
  for (const auto& e : fs::directory_iterator(out / "cons_f")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  tree::VerifyOptions quiet;
  quiet.quiet = true;
  auto report = tree::VerifyTree(out.path(), {"cons_f"}, quiet);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->files, 4u);
  EXPECT_TRUE(report->problems.empty()) << report->problems.front();
  server.Exec("DROP DATABASE cons_f");
}

// A writer that moves amounts from rows of table `from` to rows of table
// `to` (their sum stays constant) and appends a row to `log` after each move,
// from its start until Stop().
class Mover {
 public:
  Mover(const TestServer& server, std::string from, std::string to, std::string log,
        std::chrono::milliseconds pause = 0ms)
      : thread_([this, &server, from = std::move(from), to = std::move(to), log = std::move(log),
                 pause] {
          auto db = server.Connect();
          auto session = db->OpenSession();
          if (!session) return;
          for (long long n = 1; !stop_.load(); ++n) {
            const std::string sql = fmt::format(
                "START TRANSACTION; UPDATE {4} SET amount = amount - {0} WHERE id = {1};"
                "UPDATE {5} SET amount = amount + {0} WHERE id = {2}; COMMIT;"
                "INSERT INTO {6} VALUES ({3})",
                n % 13 + 1, n % 50 + 1, (n * 7) % 50 + 1, n, from, to, log);
            if (!(*session)->Exec(sql)) return;
            moves_ = n;
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
          }
        }) {}
  ~Mover() { Stop(); }
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long long moves() const { return moves_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> moves_{0};
  std::thread thread_;
};

// A server with a binary log, for the position checks.
class ConsistentUnderWritesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new TestServer();
    std::string error = source_->Start({"--log-bin=bin", "--server-id=7"});
    if (!error.empty()) {
      delete source_;
      source_ = nullptr;
      FAIL() << error;
    }
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static TestServer* source_;
};
TestServer* ConsistentUnderWritesTest::source_ = nullptr;

// While a writer moves amounts between a table of one database and a table
// of another (their sum constant) and appends to a table without
// transactions, every consistent export restores to the constant sum; and
// replaying the binary log from a run's recorded position onto its restored
// copy gives exactly the source's data: the tables, the one without
// transactions included, are of that position.
TEST_F(ConsistentUnderWritesTest, EveryRunIsOnePointAndItsPositionIsExact) {
  ASSERT_NE(source_, nullptr);
  TestServer& source = *source_;
  source.Exec(
      "CREATE DATABASE cons_a; CREATE DATABASE cons_b;"
      "CREATE TABLE cons_a.acc (id INT PRIMARY KEY, amount BIGINT) ENGINE=InnoDB;"
      "CREATE TABLE cons_b.acc (id INT PRIMARY KEY, amount BIGINT) ENGINE=InnoDB;"
      "INSERT INTO cons_a.acc SELECT seq, 1000 FROM mysql.seq_1_to_50;"
      "INSERT INTO cons_b.acc SELECT seq, 1000 FROM mysql.seq_1_to_50;"
      "CREATE TABLE cons_b.log (id INT PRIMARY KEY) ENGINE=Aria");
  const long long total = 100 * 1000;

  Mover writer(source, "cons_a.acc", "cons_b.acc", "cons_b.log");

  TestServer& target = otherServer();
  const std::string sum =
      "SELECT (SELECT SUM(amount) FROM cons_a.acc) + (SELECT SUM(amount) FROM cons_b.acc)";
  std::string lastTree;
  TempDir trees;
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    const std::string dir = trees / fmt::format("t{}", run);
    std::vector<std::string> extra = {"-d", "cons_a,cons_b"};
    if (run < 20) {
      extra.insert(extra.end(), {"-j", "4"});
    } else {
      extra.push_back("--consistent");
    }
    auto exported = exportFrom(source, dir, extra);
    ASSERT_EQ(exported.status, 0) << exported.err;
    ASSERT_TRUE(fs::exists(dir + "/_position.sql"));
    auto imported = RunCorvane({"import", "-S", target.socket(), "-i", dir, "--drop", "-q"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(target.Value(sum), std::to_string(total));
    lastTree = dir;
  }
  writer.Stop();
  ASSERT_GT(writer.moves(), 25) << "the writer did not write during the runs";

  // The last run's restored copy, with the binary log replayed from its
  // position, equals the source.
  const std::string position = ReadFile(lastTree + "/_position.sql");
  const std::string file = positionValue(position, "Binary log file");
  const std::string offset = positionValue(position, "Binary log position");
  ASSERT_FALSE(file.empty()) << position;
  ASSERT_FALSE(positionValue(position, "GTID position").empty()) << position;
  EXPECT_EQ(positionValue(position, "GTID position"),
            source.Value(fmt::format("SELECT BINLOG_GTID_POS('{}', {})", file, offset)));
  TempDir scratch;
  const std::string replay = scratch / "replay.sql";
  auto binlog = RunCommand({"sh", "-c",
                            "mariadb-binlog --start-position=" + offset + " '" + source.dir() +
                                "/data/" + file + "' > '" + replay + "'"});
  ASSERT_EQ(binlog.status, 0) << binlog.err;
  auto applied = RunCommand({"mariadb", "--no-defaults", "-S", target.socket(), "-uroot"}, replay);
  ASSERT_EQ(applied.status, 0) << applied.err;
  for (const std::string query :
       {"SELECT GROUP_CONCAT(id, ':', amount ORDER BY id) FROM cons_a.acc",
        "SELECT GROUP_CONCAT(id, ':', amount ORDER BY id) FROM cons_b.acc",
        "SELECT CONCAT(COUNT(*), ':', COALESCE(SUM(id), 0), ':', COALESCE(MAX(id), 0)) "
        "FROM cons_b.log"}) {
    EXPECT_EQ(target.Value(query), source.Value(query)) << query;
  }
  target.Exec("DROP DATABASE cons_a; DROP DATABASE cons_b");
}

// The statements that the position file gives under `heading`, in order:
// its "--   " lines up to the first START, without the comment marks.
std::string commandsUnder(const std::string& text, const std::string& heading) {
  size_t at = text.find(heading);
  if (at == std::string::npos) return {};
  std::string sql;
  for (at = text.find('\n', at) + 1; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("--   ")) {
      if (sql.empty()) continue;
      break;
    }
    sql += line.substr(5) + "\n";
    if (line.starts_with("--   START")) break;
  }
  return sql;
}

// A replica that does not log what it replicates: a tree exported from it
// under a steady writer on its source seeds a new replica of that source
// with the position file's own commands, and the new replica ends equal to
// the source. Its own binary log position is marked unusable, and an account
// that may not read the replication status is told so in the file.
TEST_F(ConsistentUnderWritesTest, ATreeFromAReplicaSeedsANewReplicaOfItsSource) {
  ASSERT_NE(source_, nullptr);
  TestServer& source = *source_;
  source.Exec(
      "CREATE USER IF NOT EXISTS repl@'127.0.0.1' IDENTIFIED BY 'rpw';"
      "GRANT REPLICATION SLAVE ON *.* TO repl@'127.0.0.1'");
  // The replica starts from here, not from the other tests' history.
  const std::string start = source.Value("SELECT @@gtid_binlog_pos");
  source.Exec(
      "CREATE DATABASE rep_a;"
      "CREATE TABLE rep_a.acc (id INT PRIMARY KEY, amount BIGINT) ENGINE=InnoDB;"
      "INSERT INTO rep_a.acc SELECT seq, 1000 FROM mysql.seq_1_to_50;"
      "CREATE TABLE rep_a.log (id INT PRIMARY KEY) ENGINE=Aria");
  const std::string follow = fmt::format(
      "SET GLOBAL gtid_slave_pos = '{}'; CHANGE MASTER TO MASTER_HOST = '127.0.0.1', MASTER_PORT = "
      "{}, MASTER_USER = 'repl', "
      "MASTER_PASSWORD = 'rpw', MASTER_USE_GTID = slave_pos; START SLAVE",
      start, source.port());
  TestServer replica;
  ASSERT_EQ(replica.Start({"--log-bin=bin", "--server-id=8", "--log-slave-updates=0"}), "");
  replica.Exec(follow);
  // A write of the replica's own: its binary log position moves apart from
  // its source's.
  replica.Exec("CREATE DATABASE rep_local");

  // Steady, not flat out: the replicas apply one transaction at a time.
  Mover writer(source, "rep_a.acc", "rep_a.acc", "rep_a.log", 2ms);
  // The replica has the database and follows the writes when the export
  // starts.
  EXPECT_TRUE(testing::waitFor([&] { return writer.moves() > 20; }));
  EXPECT_EQ(replica.Value(fmt::format("SELECT MASTER_GTID_WAIT('{}', 300)",
                                      source.Value("SELECT @@gtid_binlog_pos"))),
            "0");

  TempDir trees;
  auto exported = exportFrom(replica, trees / "t", {"-d", "rep_a", "--consistent"});
  const long long movesAtExport = writer.moves();
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string position = ReadFile(trees / "t/_position.sql");
  EXPECT_NE(position.find("The exported server is a replica"), std::string::npos) << position;
  EXPECT_NE(position.find("-- NOT USABLE for a replica of this server"), std::string::npos)
      << position;
  EXPECT_EQ(positionValue(position, "Replication connection ''"),
            fmt::format("source 127.0.0.1:{}", source.port()));
  EXPECT_EQ(position.find("To start a replica of this server itself"), std::string::npos)
      << position;
  // Its replication, paused for the snapshot, runs again.
  EXPECT_TRUE(testing::waitFor([&] {
    return replica.Value(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
               "WHERE COMMAND = 'Slave_SQL'") == "1";
  }));

  // A new replica of the source, seeded from the tree with the file's
  // commands, while the writer goes on.
  TestServer seeded;
  ASSERT_EQ(seeded.Start({"--server-id=9"}), "");
  auto imported = RunCorvane({"import", "-S", seeded.socket(), "-i", trees / "t", "-q"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  std::string commands =
      commandsUnder(position, "-- To start a new replica of the same source from this tree");
  const std::string placeholder = "MASTER_PASSWORD = '...'";
  ASSERT_NE(commands.find(placeholder), std::string::npos) << position;
  commands.replace(commands.find(placeholder), placeholder.size(), "MASTER_PASSWORD = 'rpw'");
  seeded.Exec(commands);
  EXPECT_TRUE(testing::waitFor([&] { return writer.moves() > movesAtExport + 20; }));
  writer.Stop();
  EXPECT_EQ(seeded.Value(fmt::format("SELECT MASTER_GTID_WAIT('{}', {})",
                                     source.Value("SELECT @@gtid_binlog_pos"), 300)),
            "0")
      << commands << "\n"
      << RunCommand({"mariadb", "--no-defaults", "-S", seeded.socket(), "-uroot", "-e",
                     "SHOW SLAVE STATUS\\G"})
             .out;
  for (const std::string query :
       {"SELECT GROUP_CONCAT(id, ':', amount ORDER BY id) FROM rep_a.acc",
        "SELECT CONCAT(COUNT(*), ':', COALESCE(SUM(id), 0), ':', COALESCE(MAX(id), 0)) "
        "FROM rep_a.log"}) {
    EXPECT_EQ(seeded.Value(query), source.Value(query)) << query;
  }
  EXPECT_EQ(seeded.Value("SELECT COUNT(*) FROM information_schema.SCHEMATA "
                         "WHERE SCHEMA_NAME = 'rep_local'"),
            "0");

  // An account that may not read the replication status.
  replica.Exec(
      "CREATE USER rep_reader@localhost; GRANT RELOAD, BINLOG MONITOR ON *.* TO "
      "rep_reader@localhost; GRANT SELECT, SHOW VIEW ON rep_a.* TO rep_reader@localhost");
  auto limited = RunCorvane({"export", "-S", replica.socket(), "-u", "rep_reader", "-d", "rep_a",
                             "-o", trees / "u", "--consistent", "-q"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  const std::string unknown = ReadFile(trees / "u/_position.sql");
  EXPECT_NE(unknown.find("-- Replication status: unknown (reading it needs the REPLICA MONITOR "
                         "privilege)."),
            std::string::npos)
      << unknown;
  EXPECT_NE(unknown.find("(log_slave_updates is OFF here)"), std::string::npos) << unknown;
  // One that may read it but not pause the replication: the position is
  // given, and said not to be exact.
  replica.Exec("GRANT SLAVE MONITOR ON *.* TO rep_reader@localhost");
  auto unpaused = RunCorvane({"export", "-S", replica.socket(), "-u", "rep_reader", "-d", "rep_a",
                              "-o", trees / "v", "--consistent", "-q"});
  ASSERT_EQ(unpaused.status, 0) << unpaused.err;
  EXPECT_NE(unpaused.err.find("Warning: this server's replication was not paused for the "
                              "snapshot (pausing it needs the REPLICA ADMIN privilege)"),
            std::string::npos)
      << unpaused.err;
  EXPECT_NE(ReadFile(trees / "v/_position.sql").find("-- NOT EXACT: replication was not paused"),
            std::string::npos);
  EXPECT_EQ(replica.Value("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                          "WHERE COMMAND = 'Slave_SQL'"),
            "1");
  source.Exec("DROP DATABASE rep_a; DROP USER repl@'127.0.0.1'");
}

}  // namespace
}  // namespace corvane::exporter
