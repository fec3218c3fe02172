// An import that meets another session's locks: when the server rolls back
// the import's transaction (a deadlock, or a lock wait timeout on a server
// with innodb_rollback_on_timeout), the statements the session sent since its
// last commit are gone, so they are sent again, then the failing one; when
// the server undoes the statement alone, the statement is run again. Never
// exit 0 with rows missing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/restore.h"
#include "support/test_server.h"
#include "support/waiting.h"

namespace corvane::importer {
namespace {

using namespace std::chrono_literals;
using corvane::testing::CommandResult;
using corvane::testing::Count;
using corvane::testing::ImportTree;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TestServer;
using corvane::testing::waitFor;
using corvane::testing::WithTrailer;

// A tree whose table file imp_lock/t.sql loads 1,000 rows in two INSERT
// statements (rows 1-500, then 501-1000), after a pause of one second once
// its table is created: the other session takes its locks in that pause.
class LockTree {
 public:
  LockTree() {
    std::filesystem::create_directory(tree_ / "imp_lock");
    testing::WriteFile(tree_ / "imp_lock/_schema.sql",
                       WithTrailer("CREATE DATABASE IF NOT EXISTS `imp_lock`;\n"));
    std::string file =
        "DROP TABLE IF EXISTS `t`;\n"
        "CREATE TABLE `t` (`id` int NOT NULL PRIMARY KEY, `v` varchar(20)) ENGINE=InnoDB;\n"
        "DO SLEEP(1);\n";
    for (int first : {1, 501}) {
      file += "\nINSERT INTO `t` (`id`, `v`) VALUES\n";
      for (int id = first; id < first + 500; ++id) {
        file += fmt::format("{}({}, 'row')", id == first ? "  " : ",\n  ", id);
      }
      file += ";\n";
    }
    testing::WriteFile(tree_ / "imp_lock/t.sql", WithTrailer(file));
  }
  const std::string& path() const { return tree_.path(); }

 private:
  TempDir tree_;
};

// Another session on `server`, holding a transaction.
class Holder {
 public:
  explicit Holder(const TestServer& server) : handle_(server.Connect()) {
    auto session = handle_->OpenSession();
    EXPECT_TRUE(session);
    if (session) session_ = std::move(*session);
  }
  void Exec(const std::string& sql) {
    auto st = session_->Exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

 private:
  std::unique_ptr<dbutil::Database> handle_;
  std::unique_ptr<dbutil::Session> session_;
};

bool tableExists(const TestServer& server) {
  return server.Value(
             "SELECT COUNT(*) FROM information_schema.TABLES "
             "WHERE TABLE_SCHEMA = 'imp_lock' AND TABLE_NAME = 't'") == "1";
}

// The import's second INSERT has been waiting for a while.
bool importWaitsForALock(const TestServer& server) {
  return server.Value(
             "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
             "WHERE INFO LIKE 'INSERT INTO `t` (`id`, `v`) VALUES\n  (501, %' "
             "AND TIME_MS > 300") == "1";
}

// Runs the import in the background while `interfere` plays the other
// session; returns the import's result.
// session; returns the import's result. `finished` tells `interfere` when
// the import has ended.
CommandResult importWhile(
    const TestServer& server, const LockTree& tree,
    const std::function<void(Holder&, const std::atomic<bool>& finished)>& interfere,
    const std::vector<std::string>& flags = {}) {
  server.Exec("DROP DATABASE IF EXISTS imp_lock");
  CommandResult result;
  std::atomic<bool> finished = false;
  std::thread run([&] {
    result = ImportTree(server, tree.path(), flags);
    finished = true;
  });
  {
    Holder holder(server);
    EXPECT_TRUE(waitFor([&] { return tableExists(server); }));
    interfere(holder, finished);
  }
  run.join();
  return result;
}

void expectEveryRow(const TestServer& server) {
  EXPECT_EQ(server.Value("SELECT COUNT(*) FROM imp_lock.t"), "1000");
  EXPECT_EQ(server.Value("SELECT COUNT(*) FROM imp_lock.t WHERE v = 'row'"), "1000");
}

TEST(ImportLockTest, ALockWaitTimeoutThatRollsBackTheTransactionSendsItsStatementsAgain) {
  TestServer server;
  ASSERT_EQ(server.Start({"--innodb-rollback-on-timeout=1", "--innodb-lock-wait-timeout=1"}), "");
  LockTree tree;
  auto r = importWhile(server, tree, [&](Holder& holder, const std::atomic<bool>&) {
    // Row 700 is taken while the import pauses; the import's second INSERT
    // waits for it, times out, and the server rolls back rows 1 to 500 too.
    holder.Exec("START TRANSACTION; INSERT INTO imp_lock.t VALUES (700, 'held')");
    std::this_thread::sleep_for(2500ms);
    holder.Exec("ROLLBACK");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  auto warnings = testing::LinesStartingWith(r.err, "  Warning: imp_lock/t.sql: statement 5: ");
  // Statement 5 runs again about half a second before the other session
  // lets go: on a slow machine it may time out once more.
  ASSERT_GE(warnings.size(), 1u) << r.err;
  EXPECT_EQ(warnings[0],
            "  Warning: imp_lock/t.sql: statement 5: Error 1205 (HY000): Lock wait timeout "
            "exceeded; try restarting transaction; the server rolled back the file's "
            "uncommitted rows, running statement 4 again, then this one (1 of 3)");
  expectEveryRow(server);
}

TEST(ImportLockTest, OverSeveralSessionsALockWaitTimeoutThatRollsBackLosesNoRow) {
  TestServer server;
  ASSERT_EQ(server.Start({"--innodb-rollback-on-timeout=1", "--innodb-lock-wait-timeout=1"}), "");
  LockTree tree;
  // Whichever session meets the lock, the statements it sent since its last
  // commit run again, then the failing one, and every row goes in.
  auto r =
      importWhile(server, tree,
                  [&](Holder& holder, const std::atomic<bool>&) {
                    holder.Exec("START TRANSACTION; INSERT INTO imp_lock.t VALUES (700, 'held')");
                    std::this_thread::sleep_for(2500ms);
                    holder.Exec("ROLLBACK");
                  },
                  {"-j", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(
      testing::LinesStartingWith(r.err, "  Warning: imp_lock/t.sql: statement 5: Error 1205")
          .empty())
      << r.err;
  expectEveryRow(server);
}

TEST(ImportLockTest, ADeadlockSendsTheTransactionsStatementsAgain) {
  LockTree tree;
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS imp_lock_side; CREATE DATABASE imp_lock_side;"
      "CREATE TABLE imp_lock_side.heavy (id INT PRIMARY KEY)");
  auto r = importWhile(sharedServer(), tree, [&](Holder& holder, const std::atomic<bool>&) {
    // The other session does more work than the import, so that the server
    // picks the import to roll back when the two wait for each other.
    holder.Exec(
        "START TRANSACTION; INSERT INTO imp_lock_side.heavy SELECT seq FROM "
        "mysql.seq_1_to_20000; INSERT INTO imp_lock.t VALUES (700, 'held')");
    EXPECT_TRUE(waitFor([] { return importWaitsForALock(sharedServer()); }));
    holder.Exec("INSERT INTO imp_lock.t VALUES (250, 'held')");  // the import holds 250
    holder.Exec("ROLLBACK");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  auto warnings = testing::LinesStartingWith(r.err, "  Warning: imp_lock/t.sql: statement 5: ");
  ASSERT_EQ(warnings.size(), 1u) << r.err;
  EXPECT_TRUE(warnings[0].starts_with("  Warning: imp_lock/t.sql: statement 5: Error 1213 (40001)"))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("running statement 4 again, then this one (1 of 3)"))
      << warnings[0];
  expectEveryRow(sharedServer());
  sharedServer().Exec("DROP DATABASE imp_lock_side");
}

// Sets the shared server's innodb_lock_wait_timeout for new sessions, and
// back on exit. The server keeps the transaction on a timeout.
class LockWaitTimeout {
 public:
  explicit LockWaitTimeout(const std::string& seconds) {
    saved_ = sharedServer().Value("SELECT @@GLOBAL.innodb_lock_wait_timeout");
    sharedServer().Exec("SET GLOBAL innodb_lock_wait_timeout = " + seconds);
  }
  ~LockWaitTimeout() { sharedServer().Exec("SET GLOBAL innodb_lock_wait_timeout = " + saved_); }

 private:
  std::string saved_;
};

TEST(ImportLockTest, ALockWaitTimeoutThatKeepsTheTransactionRunsTheStatementAgain) {
  ASSERT_EQ(sharedServer().Value("SELECT @@GLOBAL.innodb_rollback_on_timeout"), "0");
  LockWaitTimeout timeout("1");
  LockTree tree;

  // Held a little longer than one wait: the second try goes through.
  auto r = importWhile(sharedServer(), tree, [&](Holder& holder, const std::atomic<bool>&) {
    holder.Exec("START TRANSACTION; INSERT INTO imp_lock.t VALUES (700, 'held')");
    std::this_thread::sleep_for(2500ms);
    holder.Exec("ROLLBACK");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::LinesStartingWith(r.err, "  Warning: imp_lock/t.sql: statement 5: "),
            std::vector<std::string>{
                "  Warning: imp_lock/t.sql: statement 5: Error 1205 (HY000): Lock wait timeout "
                "exceeded; try restarting transaction; running the statement again (1 of 3)"});
  expectEveryRow(sharedServer());

  // Held through every try: the run fails with the server's error.
  r = importWhile(sharedServer(), tree, [&](Holder& holder, const std::atomic<bool>& finished) {
    holder.Exec("START TRANSACTION; INSERT INTO imp_lock.t VALUES (700, 'held')");
    EXPECT_TRUE(waitFor([&] { return finished.load(); }));
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Count(r.err, "running the statement again"), 3u) << r.err;
  EXPECT_TRUE(r.err.starts_with("Import failed: importing database \"imp_lock\": t.sql: "
                                "statement 5: Error 1205 (HY000): Lock wait timeout") ||
              r.err.find("\nImport failed: importing database \"imp_lock\": t.sql: statement 5: "
                         "Error 1205 (HY000): Lock wait timeout") != std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace corvane::importer
