// A signal during an import: the statement in flight completes, nothing
// after it is sent, no marker is written, and a re-run completes.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/restore.h"
#include "support/test_server.h"
#include "support/waiting.h"

namespace corvane::importer {
namespace {

using namespace std::chrono_literals;
using corvane::testing::CommandResult;
using corvane::testing::ExportTree;
using corvane::testing::findProcess;
using corvane::testing::ImportTree;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::waitFor;

TEST(ImportInterruptTest, ASignalStopsBeforeTheNextStatementAndWritesNoMarker) {
  // t1 has 1,000 rows, so whether it was loaded is unmistakable; t2 is the table the import is
  // made to block on.
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS imp_int; CREATE DATABASE imp_int; USE imp_int;"
      "CREATE TABLE t1 (id INT PRIMARY KEY); INSERT INTO t1 SELECT seq FROM mysql.seq_1_to_1000;"
      "CREATE TABLE t2 (id INT PRIMARY KEY); INSERT INTO t2 VALUES (1), (2);"
      "CREATE TABLE t3 (id INT PRIMARY KEY); INSERT INTO t3 VALUES (3)");
  // The second column of each CHECKSUM TABLE row is kept in t1, t2, t3 order and compared with the
  // source after the re-run.
  auto checksums = [] {
    std::vector<std::string> out;
    for (const char* t : {"t1", "t2", "t3"}) {
      auto handle = sharedServer().Connect();
      std::string name, sum;
      EXPECT_TRUE(handle->QueryRow(std::string("CHECKSUM TABLE imp_int.") + t, name, sum));
      out.push_back(sum);
    }
    return out;
  };
  const auto source = checksums();
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"imp_int"}, tree.path()).status, 0);

  // Each pass starts with a full import, which brings back the t2 that the previous pass dropped.
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    SCOPED_TRACE(name);
    ASSERT_EQ(ImportTree(sharedServer(), tree.path(), {"-q"}).status, 0);  // t2 back
    // t2's DROP TABLE waits while another session's transaction has read it.
    auto holder = sharedServer().Connect();
    auto session = holder->OpenSession();
    ASSERT_TRUE(session);
    // While this transaction, which has read t2, stays open, the import's DROP TABLE of t2 waits,
    // so the signal arrives with that statement in flight.
    auto began = (*session)->Exec("START TRANSACTION; SELECT * FROM imp_int.t2");
    ASSERT_TRUE(began) << began.error().message();

    CommandResult result;
    std::thread run([&] { result = ImportTree(sharedServer(), tree.path(), {"--partial", "-q"}); });
    // Waits until exactly one session shows the DROP of t2 in the process list, that is, until the
    // import is blocked there.
    bool waiting = waitFor([] {
      return sharedServer().Value(
                 "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                 "WHERE INFO LIKE 'DROP TABLE IF EXISTS `t2`%'") == "1";
    });
    pid_t pid = findProcess(tree.path());
    EXPECT_TRUE(waiting && pid > 0);
    // The signal goes only to a process that was found; pid > 0 marks a match.
    if (pid > 0) ::kill(pid, sig);
    // The pause lets the signal arrive while the DROP is still blocked; COMMIT then releases t2,
    // the DROP completes and the import can finish.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE((*session)->Exec("COMMIT"));
    run.join();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Import failed: interrupted (" + name + ")\n");
    struct stat st {};
    // A failing stat means no .last_import file exists.
    EXPECT_NE(stat((tree / ".last_import").c_str(), &st), 0) << "a marker was written";
    // t1 came before the signal; t2 was dropped by the statement in flight
    // and not created again.
    EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM imp_int.t1"), "1000");
    EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM information_schema.TABLES "
                                   "WHERE TABLE_SCHEMA = 'imp_int' AND TABLE_NAME = 't2'"),
              "0");
  }

  // After the interrupted passes, a partial re-run must restore all three tables to the source's
  // checksums.
  auto rerun = ImportTree(sharedServer(), tree.path(), {"--partial", "-q"});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(checksums(), source);
}

}  // namespace
}  // namespace corvane::importer
