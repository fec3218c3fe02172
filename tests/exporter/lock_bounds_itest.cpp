// The bounds of a consistent export's hold on the server: the wait for the
// backup lock, the time it stays held, its loss, and definition changes made
// after the snapshot in the snapshot's own second.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/background_run.h"
#include "support/fixtures.h"
#include "support/test_server.h"
#include "support/waiting.h"

namespace corvane::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::BackgroundRun;
using corvane::testing::CommandResult;
using corvane::testing::pidOfTemporaryFile;
using corvane::testing::ReadFile;
using corvane::testing::RunCorvane;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TestServer;
using corvane::testing::waitFor;
using corvane::testing::waitForTemporaryFile;

constexpr std::string_view kLockLost =
    "Export failed: the backup lock's session ended (killed or timed out): the tree would not be "
    "one point in time\n";

// Starts `args` in the background and stops it (SIGSTOP) while it writes the
// temporary file of table `table` in `dir`; returns its pid, or 0 (after
// letting it finish) when it got past the table before it was stopped.
pid_t holdWhileWriting(std::optional<BackgroundRun>& run, const std::vector<std::string>& args,
                       const std::string& dir, const std::string& table) {
  run.emplace(args);
  auto temporary = waitForTemporaryFile(dir, "." + table + ".sql.", 1);
  if (!temporary) {
    run->wait();
    return 0;
  }
  const pid_t pid = pidOfTemporaryFile(*temporary);
  ::kill(pid, SIGSTOP);
  if (fs::exists(dir + "/" + *temporary)) return pid;
  ::kill(pid, SIGCONT);
  run->wait();
  return 0;
}

// An instant ADD COLUMN and an instant DROP COLUMN made after the snapshot,
// in the second the catalogue gives as the tables' definition time at the
// snapshot: the run goes on, exits 0, names both tables and writes no
// position. The table with the new column is written in its current
// definition; the one whose column vanished before its read keeps its file.
TEST(LockBoundsTest, DefinitionChangesInTheSnapshotsSecondAreSeen) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS lk_def; CREATE DATABASE lk_def;"
      "CREATE TABLE lk_def.big (id INT PRIMARY KEY, v VARCHAR(100));"
      "INSERT INTO lk_def.big SELECT seq, REPEAT('x', 100) FROM mysql.seq_1_to_100000;"
      "CREATE TABLE lk_def.small (id INT PRIMARY KEY, v INT); INSERT INTO lk_def.small VALUES (1, "
      "1);"
      "CREATE TABLE lk_def.r (id INT PRIMARY KEY, v INT, s1 INT, s2 INT, s3 INT, s4 INT, s5 INT);"
      "INSERT INTO lk_def.r VALUES (1, 1, 1, 2, 3, 4, 5)");
  TempDir out;
  const std::string dir = out / "lk_def";
  const std::vector<std::string> args = {"export", "-S",       server.socket(), "-d", "lk_def",
                                         "-o",     out.path(), "--consistent",  "-q"};
  const std::string createTime =
      "SELECT GROUP_CONCAT(CREATE_TIME ORDER BY TABLE_NAME) FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA = 'lk_def' AND TABLE_NAME IN ('r', 'small')";
  bool sameSecond = false;
  for (int attempt = 1; attempt <= 3 && !sameSecond; ++attempt) {
    SCOPED_TRACE(fmt::format("attempt {}", attempt));
    auto first = RunCorvane(args);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(fs::exists(out / "_position.sql"));
    const std::string oldR = ReadFile(dir + "/r.sql");
    // The export starts early in a second, right after the definition times
    // of small and r are set, so that the snapshot and the changes below
    // share that second.
    server.Exec(fmt::format("UPDATE lk_def.big SET v = 'run {}' WHERE id = 1", attempt));
    waitFor([] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      return ms % 1000 < 100;
    });
    server.Exec(
        fmt::format("ALTER TABLE lk_def.small ADD COLUMN z{0} INT, ALGORITHM=INSTANT;"
                    "ALTER TABLE lk_def.r ADD COLUMN z{0} INT, ALGORITHM=INSTANT",
                    attempt));
    const std::string before = server.Value(createTime);
    std::optional<BackgroundRun> run;
    const pid_t pid = holdWhileWriting(run, args, dir, "big");
    if (pid == 0) continue;
    // One session reads the largest table first: small and r come after big.
    server.Exec(
        fmt::format("ALTER TABLE lk_def.small ADD COLUMN w{0} INT DEFAULT 7, ALGORITHM=INSTANT;"
                    "ALTER TABLE lk_def.r DROP COLUMN s{0}, ALGORITHM=INSTANT",
                    attempt));
    sameSecond = server.Value(createTime) == before;
    ::kill(pid, SIGCONT);
    const CommandResult& result = run->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Warning: table \"r\" of database \"lk_def\" changed during the "
                              "export (Error 1054 (42S22): Unknown column 's"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Warning: this tree is not one point in time: 2 tables changed "
                              "during the export (lk_def.r, lk_def.small); no _position.sql is "
                              "written"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(out / "_position.sql"));
    EXPECT_NE(ReadFile(dir + "/small.sql").find(fmt::format("`w{}` int(11) DEFAULT 7", attempt)),
              std::string::npos);
    EXPECT_EQ(ReadFile(dir + "/r.sql"), oldR);
  }
  // On a loaded machine the changes may miss the snapshot's second in every
  // try; the run must have told them all the same, which the checks above
  // hold whatever the second. No assertion depends on the timing.
  if (!sameSecond) std::fprintf(stderr, "note: no try had the changes in the snapshot's second\n");
  server.Exec("DROP DATABASE lk_def");
}

// The wait for the backup lock is one budget for all its stages: a run that
// waited part of it at START (another backup) fails at BLOCK_DDL when the rest
// is spent (behind a long write to a MyISAM table), naming BLOCK_DDL.
TEST(LockBoundsTest, TheLockWaitIsOneBudgetNamedByTheStageThatWaited) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS lk_wait; CREATE DATABASE lk_wait;"
      "CREATE TABLE lk_wait.m (v INT) ENGINE=MyISAM; INSERT INTO lk_wait.m VALUES (1)");
  auto db = server.Connect();
  auto writer = db->OpenSession();
  auto other = db->OpenSession();
  ASSERT_TRUE(writer && other);
  auto writerId = (*writer)->QueryRowValues("SELECT CONNECTION_ID()");
  ASSERT_TRUE(writerId && (*writerId)[0]);
  std::thread write([&] { (void)(*writer)->Exec("UPDATE lk_wait.m SET v = v + SLEEP(600)"); });
  ASSERT_TRUE(waitFor(
      [&] {
        return server.Value(fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                        "WHERE ID = {} AND INFO LIKE 'UPDATE%'",
                                        *(*writerId)[0])) == "1";
      },
      60s));
  ASSERT_TRUE((*other)->Exec("BACKUP STAGE START"));

  TempDir out;
  BackgroundRun run({"export", "-S", server.socket(), "-d", "lk_wait", "-o", out.path(), "-j", "2",
                     "--lock-wait-timeout", "6"});
  // The other backup ends once the run has waited two of its six seconds
  // (a margin for a slow poll on a loaded machine).
  const bool waited = waitFor(
      [&] {
        return server.Value(
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%BACKUP "
                   "STAGE START%' AND TIME_MS >= 2000") == "1";
      },
      60s);
  EXPECT_TRUE((*other)->Exec("BACKUP STAGE END"));
  const CommandResult& result = run.wait();
  server.Exec("KILL QUERY " + *(*writerId)[0]);
  write.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      result.err.starts_with("Export failed: taking the snapshot: the backup lock (BACKUP STAGE "
                             "BLOCK_DDL) was not granted "
                             "within 6 seconds (--lock-wait-timeout)"))
      << result.err;
  EXPECT_FALSE(fs::exists(out / "lk_wait"));
  server.Exec("DROP DATABASE lk_wait");
}

// While a stopped run holds the backup lock to read a table without
// transactions, the server ends the lock: after --max-lock-time without a
// statement from its session, or when that session is killed. Commits go on,
// and the run, let go, fails with one line and keeps the table's earlier
// file and no position.
TEST(LockBoundsTest, ALockEndedUnderAStoppedRunFailsItCleanly) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS lk_hold; CREATE DATABASE lk_hold;"
      "CREATE TABLE lk_hold.a (id INT PRIMARY KEY, v VARCHAR(100)) ENGINE=Aria;"
      "INSERT INTO lk_hold.a SELECT seq, REPEAT('a', 100) FROM mysql.seq_1_to_100000;"
      "CREATE TABLE lk_hold.c (id INT PRIMARY KEY) ENGINE=InnoDB;"
      "INSTALL SONAME 'metadata_lock_info'");
  TempDir out;
  const std::string dir = out / "lk_hold";
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool kill;
  };
  const Case cases[] = {
      {"timed out", {"--max-lock-time", "2"}, false},
      {"killed", {}, true},
  };
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"export",  "-S", server.socket(), "-d",
                                     "lk_hold", "-o", out.path(),      "--consistent"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto first = RunCorvane(args);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(fs::exists(out / "_position.sql"));
    const std::string oldA = ReadFile(dir + "/a.sql");

    std::optional<BackgroundRun> run;
    pid_t pid = 0;
    for (int attempt = 0; attempt < 5 && pid == 0; ++attempt) {
      server.Exec(fmt::format("UPDATE lk_hold.a SET v = 'run {}' WHERE id = 1", ++step));
      pid = holdWhileWriting(run, args, dir, "a");
    }
    ASSERT_NE(pid, 0) << "the export could not be held while it wrote table a";
    if (c.kill) {
      const std::string holder = server.Value(
          "SELECT THREAD_ID FROM information_schema.METADATA_LOCK_INFO WHERE LOCK_TYPE = 'Backup "
          "lock' LIMIT 1");
      server.Exec("KILL " + holder);
    }
    // A commit waits while the lock holds.
    std::atomic<bool> committed{false};
    std::thread commit([&] {
      server.Exec(fmt::format("INSERT INTO lk_hold.c VALUES ({})", step));
      committed = true;
    });
    const bool went = waitFor([&] { return committed.load(); }, 60s);
    if (!went) ::kill(pid, SIGKILL);  // ends the lock, so that the commit ends
    commit.join();
    EXPECT_TRUE(went) << "a commit waited for the stopped run's lock";
    server.Exec(fmt::format("INSERT INTO lk_hold.a VALUES ({}, 'after')", 1000000 + step));
    ::kill(pid, SIGCONT);
    const CommandResult& result = run->wait();
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err.ends_with(kLockLost)) << result.err;
    EXPECT_EQ(ReadFile(dir + "/a.sql"), oldA);
    EXPECT_FALSE(fs::exists(out / "_position.sql"));
  }
  server.Exec("DROP DATABASE lk_hold; UNINSTALL SONAME 'metadata_lock_info'");
}

}  // namespace
}  // namespace corvane::exporter
