// The export as an operator runs it unattended: one export per tree at a time,
// temporary files of killed runs cleaned up, tables that change under the
// export, and runs stopped by a signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "support/background_run.h"
#include "support/faulty_database.h"
#include "support/test_server.h"
#include "tree/lock.h"

namespace corvane::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `tree` (a TreeContent) without the file `name`.
std::map<std::string, std::string> without(std::map<std::string, std::string> tree,
                                           const std::string& name) {
  tree.erase(name);
  return tree;
}
using corvane::testing::BackgroundRun;
using corvane::testing::CommandResult;
using corvane::testing::FilesIn;
using corvane::testing::pidOfTemporaryFile;
using corvane::testing::ReadFile;
using corvane::testing::RunCorvane;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TestServer;
using corvane::testing::TreeContent;
using corvane::testing::waitForTemporaryFile;
using corvane::testing::WriteFile;

Status exportDatabases(const std::vector<std::string>& names, const std::string& dir) {
  auto db = sharedServer().ConnectForExport();
  Exporter exporter(*db, {.outputDir = dir, .databases = names, .quiet = true});
  return exporter.Run();
}

// Waits up to 60 s until a statement holding `piece` waits on the server for
// a table another session has locked; false if none does.
bool waitForBlockedStatement(const std::string& piece) {
  const std::string count = fmt::format(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table "
      "metadata lock' AND LOCATE('{}', INFO) > 0",
      piece);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sharedServer().Value(count) != "0") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<std::string> exportArgs(const std::string& db, const std::string& dir) {
  return {"export", "-S", sharedServer().socket(), "-d", db, "-o", dir};
}

TEST(ExportLockTest, ATreeLockedByAnotherProcessIsNotWritten) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS rel_lock; CREATE DATABASE rel_lock;"
      "CREATE TABLE rel_lock.t (id INT); INSERT INTO rel_lock.t VALUES (1)");
  TempDir out;

  // A process that holds the lock and is then killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = tree::TreeLock::Acquire(out.path());
    char c = lock ? '1' : '0';
    if (::write(ready[1], &c, 1) == 1) ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      int status;
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, &status, 0);
    }
  } reaper{holder};
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(c, '1');
  auto st = exportDatabases({"rel_lock"}, out.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("backup tree {} is locked by another corvane "
                                              "process (pid {})",
                                              quoteText(out.path()), holder));
  EXPECT_EQ(FilesIn(out.path()), std::vector<std::string>{".corvane.lock"});

  // The kernel releases the lock of a killed process.
  ::kill(holder, SIGKILL);
  int status;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(exportDatabases({"rel_lock"}, out.path()));
  EXPECT_EQ(FilesIn(out / "rel_lock"), (std::vector<std::string>{"_schema.sql", "t.sql"}));
  EXPECT_EQ(ReadFile(out / ".corvane.lock"), "");  // the lock file is never written
}

// The first export waits at its second table, which another session holds
// write-locked; the second export of the same tree is refused at once.
TEST(ExportLockTest, ASecondExportIntoTheSameTreeFailsAtOnceAndTheFirstCompletes) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS rel_two; CREATE DATABASE rel_two;"
      "CREATE TABLE rel_two.a (id INT PRIMARY KEY); INSERT INTO rel_two.a VALUES (1), (2);"
      "CREATE TABLE rel_two.b (id INT PRIMARY KEY, v VARCHAR(10));"
      "INSERT INTO rel_two.b VALUES (1, 'x'), (2, NULL)");
  TempDir out, reference;
  ASSERT_TRUE(exportDatabases({"rel_two"}, reference.path()));

  auto session = sharedServer().Connect();
  ASSERT_TRUE(session->Exec("LOCK TABLES rel_two.b WRITE"));
  BackgroundRun first(exportArgs("rel_two", out.path()));
  auto waiting = waitForTemporaryFile(out / "rel_two", ".b.sql.");
  ASSERT_TRUE(waiting) << "the first export did not reach table b";

  BackgroundRun secondRun(exportArgs("rel_two", out.path()));
  EXPECT_TRUE(secondRun.finishesWithin(20s)) << "the second export waited";
  ASSERT_TRUE(session->Exec("UNLOCK TABLES"));
  const CommandResult& second = secondRun.wait();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, fmt::format("Export failed: backup tree {} is locked by another corvane "
                                    "process (pid {})\n",
                                    quoteText(out.path()), pidOfTemporaryFile(*waiting)));

  const CommandResult& done = first.wait();
  EXPECT_EQ(done.status, 0) << done.err;
  auto got = TreeContent(out.path());
  auto want = TreeContent(reference.path());
  got.erase(".corvane.lock");
  want.erase(".corvane.lock");
  // The manifests differ in their end time when the runs end in other seconds.
  ASSERT_TRUE(got.contains("_manifest.sql"));
  got.erase("_manifest.sql");
  want.erase("_manifest.sql");
  EXPECT_EQ(got, want);
}

// What an Exporter run in verbose mode printed.
struct VerboseRun {
  Status status;
  std::string console;
};

VerboseRun exportVerbosely(dbutil::Database& db, const std::vector<std::string>& names,
                           const std::string& dir) {
  std::FILE* console = std::tmpfile();
  VerboseRun run;
  {
    Exporter exporter(db,
                      {.outputDir = dir, .databases = names, .verbose = true, .console = console});
    run.status = exporter.Run();
  }
  std::fflush(console);
  std::rewind(console);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, console)) > 0) run.console.append(buffer, n);
  std::fclose(console);
  return run;
}

TEST(ExportCleanupTest, TemporaryFilesOfKilledRunsAreRemovedAndNothingElse) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS rel_clean; CREATE DATABASE rel_clean;"
      "CREATE TABLE rel_clean.t (id INT); INSERT INTO rel_clean.t VALUES (1)");
  TempDir out;
  const std::string dir = out / "rel_clean";
  fs::create_directories(dir);
  fs::create_directories(out / "other");
  const std::string longName = "." + std::string(200, 'x') + ".77-0.tmp";
  const std::vector<std::string> left = {".gone.sql.4711-3.tmp", "._schema.sql.99999-0.tmp",
                                         ".t.sql.1-12.tmp", longName};
  const std::vector<std::string> kept = {
      ".notes.tmp",       ".t.sql.tmp",        ".t.sql.4711-3.tmp.bak",
      "t.sql.4711-3.tmp", ".t.txt.4711-3.tmp", ".hidden"};
  for (const auto& name : left) WriteFile(dir + "/" + name, "partial\n");
  for (const auto& name : kept) WriteFile(dir + "/" + name, "mine\n");
  fs::create_directories(dir + "/.d.sql.5-6.tmp");  // not a regular file
  fs::create_symlink(dir + "/.hidden", dir + "/.l.sql.5-7.tmp");
  WriteFile(out / "other/.t.sql.4711-3.tmp", "not exported this time\n");

  auto db = sharedServer().ConnectForExport();
  VerboseRun run = exportVerbosely(*db, {"rel_clean"}, out.path());
  ASSERT_TRUE(run.status) << run.status.error().message();
  std::string removedLines;
  for (const auto& name : {"._schema.sql.99999-0.tmp", ".gone.sql.4711-3.tmp", ".t.sql.1-12.tmp"}) {
    removedLines += fmt::format("  Removed temporary file of an earlier run: {}\n", name);
  }
  removedLines += "  Removed temporary file of an earlier run: " + longName + "\n";
  EXPECT_TRUE(run.console.starts_with("Exporting database: rel_clean\n" + removedLines))
      << run.console;

  std::vector<std::string> want = kept;
  want.insert(want.end(), {".d.sql.5-6.tmp", ".l.sql.5-7.tmp", "_schema.sql", "t.sql"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FilesIn(dir), want);
  for (const auto& name : kept) EXPECT_EQ(ReadFile(dir + "/" + name), "mine\n") << name;
  EXPECT_EQ(FilesIn(out / "other"), std::vector<std::string>{".t.sql.4711-3.tmp"});

  // Quiet, the files are removed all the same, without a word.
  WriteFile(dir + "/.t.sql.4711-3.tmp", "partial\n");
  ASSERT_TRUE(exportDatabases({"rel_clean"}, out.path()));
  EXPECT_EQ(FilesIn(dir), want);
}

// The warning for a table that changed during the export.
std::string changedWarning(const std::string& table, const std::string& db,
                           const std::string& serverError) {
  return fmt::format(
      "Warning: table \"{}\" of database \"{}\" changed during the export ({}); its earlier file "
      "is kept\n",
      table, db, serverError);
}

// Sets every file below `dir` to the old time.
void ageTree(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      ASSERT_TRUE(corvane::testing::SetOldTime(e.path().string()));
    }
  }
}

// A table whose statement fails with 1146 or 1412 is passed over with a
// warning, in quiet mode too; any other error still ends the run.
TEST(ExportChangeTest, TablesFailingAsChangedAreSkippedOtherErrorsEndTheRun) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS rel_seam; CREATE DATABASE rel_seam;"
      "CREATE TABLE rel_seam.t1 (v INT); CREATE TABLE rel_seam.t2 (v INT);"
      "CREATE TABLE rel_seam.t3 (v INT)");
  TempDir old;
  ASSERT_TRUE(exportDatabases({"rel_seam"}, old.path()));
  const auto before = TreeContent(old.path());
  sharedServer().Exec(
      "INSERT INTO rel_seam.t1 VALUES (1); INSERT INTO rel_seam.t2 VALUES (2);"
      "INSERT INTO rel_seam.t3 VALUES (3)");

  const std::string kGone = "Table 'rel_seam.t2' doesn't exist";
  const std::string kChanged = "Table definition has changed, please retry transaction";
  struct Case {
    std::string piece;  // of the statement that fails
    unsigned number;
    std::string state, message;
    bool skipped;
  } cases[] = {
      {"SHOW CREATE TABLE `rel_seam`.`t2`", 1146, "42S02", kGone, true},
      {"FROM `rel_seam`.`t2`", 1146, "42S02", kGone, true},
      {"FROM `rel_seam`.`t2`", 1412, "HY000", kChanged, true},
      {"FROM `rel_seam`.`t2`", 1205, "HY000", "Lock wait timeout exceeded", false},
      {"SHOW CREATE TABLE `rel_seam`.`t2`", 1044, "42000", "Access denied", false},
  };
  auto real = sharedServer().ConnectForExport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece + " " + std::to_string(c.number));
    TempDir out;
    fs::copy(old.path(), out.path(), fs::copy_options::recursive);
    ageTree(out.path());
    corvane::testing::FaultyDatabase db(*real, c.piece);
    db.FailWith(c.number, c.state, c.message);
    std::FILE* console = std::tmpfile();
    Status st;
    {
      Exporter exporter(
          db,
          {.outputDir = out.path(), .databases = {"rel_seam"}, .quiet = true, .console = console});
      st = exporter.Run();
    }
    std::string printed(4096, '\0');
    std::rewind(console);
    printed.resize(std::fread(printed.data(), 1, printed.size(), console));
    std::fclose(console);

    const std::string serverError = fmt::format("Error {} ({}): {}", c.number, c.state, c.message);
    if (c.skipped) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(printed, changedWarning("t2", "rel_seam", serverError));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "exporting database \"rel_seam\": table \"t2\": " + serverError);
      EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(ReadFile(out / "rel_seam/t2.sql"), before.at("rel_seam/t2.sql"));
    EXPECT_TRUE(corvane::testing::HasOldTime(out / "rel_seam/t2.sql"));
    // t1 comes before, t3 after the table that failed.
    EXPECT_NE(ReadFile(out / "rel_seam/t1.sql"), before.at("rel_seam/t1.sql"));
    EXPECT_EQ(ReadFile(out / "rel_seam/t3.sql") != before.at("rel_seam/t3.sql"), c.skipped);
    EXPECT_EQ(FilesIn(out / "rel_seam"),
              (std::vector<std::string>{"_schema.sql", "t1.sql", "t2.sql", "t3.sql"}));
  }
}

// While the export waits for table b, another session drops c and rebuilds
// d: both are skipped with their warnings, the others exported.
TEST(ExportChangeTest, TablesDroppedOrRebuiltDuringTheExportKeepTheirFiles) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS rel_live; CREATE DATABASE rel_live; USE rel_live;"
      "CREATE TABLE a (v INT); CREATE TABLE b (v INT); CREATE TABLE c (v INT);"
      "CREATE TABLE d (v INT); CREATE TABLE e (v INT);"
      "INSERT INTO a VALUES (1); INSERT INTO b VALUES (1); INSERT INTO c VALUES (1);"
      "INSERT INTO d VALUES (1); INSERT INTO e VALUES (1)");
  TempDir out;
  auto args = exportArgs("rel_live", out.path());
  args.push_back("-q");
  auto first = RunCorvane(args);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto before = TreeContent(out.path());
  ageTree(out.path());
  sharedServer().Exec(
      "USE rel_live; UPDATE a SET v = 2; UPDATE b SET v = 2; UPDATE c SET v = 2;"
      "UPDATE d SET v = 2; UPDATE e SET v = 2");

  auto session = sharedServer().Connect();
  ASSERT_TRUE(session->Exec("LOCK TABLES rel_live.b WRITE"));
  BackgroundRun run(args);
  bool reached = waitForBlockedStatement("FROM `rel_live`.`b`");
  sharedServer().Exec("DROP TABLE rel_live.c; ALTER TABLE rel_live.d ADD COLUMN w INT, FORCE");
  ASSERT_TRUE(session->Exec("UNLOCK TABLES"));
  const CommandResult& second = run.wait();
  ASSERT_TRUE(reached) << "the export did not reach table b";

  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(
      second.err,
      changedWarning("c", "rel_live", "Error 1146 (42S02): Table 'rel_live.c' doesn't exist") +
          changedWarning("d", "rel_live",
                         "Error 1412 (HY000): Table definition has changed, please retry "
                         "transaction"));
  for (const char* table : {"a", "b", "c", "d", "e"}) {
    std::string path = fmt::format("rel_live/{}.sql", table);
    bool kept = path == "rel_live/c.sql" || path == "rel_live/d.sql";
    EXPECT_EQ(ReadFile(out / path) == before.at(path), kept) << path;
    EXPECT_EQ(corvane::testing::HasOldTime(out / path), kept) << path;
  }
  EXPECT_EQ(FilesIn(out / "rel_live"),
            (std::vector<std::string>{"_schema.sql", "a.sql", "b.sql", "c.sql", "d.sql", "e.sql"}));
}

// A signal that arrives while the rows of a large table are written stops
// the run: the table's temporary file is removed, no file is replaced, one
// line is printed and the exit status is 1. The export is held (SIGSTOP)
// while the signal is sent, so that it is surely in the middle of the table.
TEST(ExportInterruptTest, ASignalMidTableStopsTheRunAndLeavesEveryFileAsItWas) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS rel_int; CREATE DATABASE rel_int; USE rel_int;"
      "CREATE TABLE a (v INT); INSERT INTO a VALUES (1);"
      "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(100));"
      "INSERT INTO big SELECT seq, REPEAT(CHAR(65 + seq % 26), 100) FROM mysql.seq_1_to_100000;"
      "CREATE TABLE z (v INT); INSERT INTO z VALUES (1)");
  TempDir out;
  auto args = exportArgs("rel_int", out.path());
  auto first = RunCorvane(args);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto before = TreeContent(out.path());
  ageTree(out.path());
  sharedServer().Exec(
      "UPDATE rel_int.big SET v = 'changed' WHERE id = 1; UPDATE rel_int.z SET v = 2");

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    SCOPED_TRACE(name);
    const bool quiet = sig != SIGHUP;
    std::vector<std::string> runArgs = args;
    if (quiet) runArgs.push_back("-q");
    BackgroundRun run(runArgs);
    // The file has content once the first rows were written.
    auto temporary = waitForTemporaryFile(out / "rel_int", ".big.sql.", 1);
    ASSERT_TRUE(temporary) << "the export did not write table big";
    pid_t pid = pidOfTemporaryFile(*temporary);
    ::kill(pid, SIGSTOP);
    ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    const CommandResult& result = run.wait();

    EXPECT_EQ(result.status, 1) << result.err;
    const std::string line = "Export failed: interrupted (" + name + ")\n";
    if (quiet) {
      EXPECT_EQ(result.err, line);
    } else {
      EXPECT_TRUE(result.err.ends_with(line)) << result.err;
      EXPECT_EQ(result.err.find("Export failed:"), result.err.size() - line.size()) << result.err;
    }
    // The manifest tells that the tree's export did not finish.
    auto after = TreeContent(out.path());
    EXPECT_NE(after["_manifest.sql"].find("\n-- unfinished "), std::string::npos);
    after.erase("_manifest.sql");
    EXPECT_EQ(after, without(before, "_manifest.sql"));  // no temporary file either
    for (const auto& [path, content] : without(before, "_manifest.sql")) {
      EXPECT_TRUE(corvane::testing::HasOldTime(out / path)) << path;
    }
  }
}

// A stop request while a large table streams ends the run within about a
// second: the rows the server has not sent yet are not read (reading them
// took seconds on tables of hundreds of MB). One second into a table of
// 500 MB the export gets SIGTERM; it ends within 2 s as any stopped run does,
// and the server sends little after the signal.
TEST(ExportInterruptTest, AStopRequestDoesNotReadTheRestOfALargeTable) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS rel_stop; CREATE DATABASE rel_stop;"
      "CREATE TABLE rel_stop.big (id INT PRIMARY KEY, v LONGBLOB) ENGINE=MyISAM;"
      "SET @v = REPEAT('x', 1048576);"
      "INSERT INTO rel_stop.big SELECT seq, @v FROM mysql.seq_1_to_500");
  const std::string bytesSent =
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'BYTES_SENT'";
  TempDir out;
  std::vector<std::string> args = exportArgs("rel_stop", out.path());
  args.push_back("-q");
  BackgroundRun run(args);
  auto temporary = waitForTemporaryFile(out / "rel_stop", ".big.sql.", 1);
  ASSERT_TRUE(temporary) << "the export did not write table big";
  std::this_thread::sleep_for(1s);
  const long long before = std::stoll(server.Value(bytesSent));
  ::kill(pidOfTemporaryFile(*temporary), SIGTERM);
  EXPECT_TRUE(run.finishesWithin(2s)) << "the export did not stop within 2 s";
  const CommandResult& result = run.wait();
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err, "Export failed: interrupted (SIGTERM)\n");
  EXPECT_EQ(FilesIn(out / "rel_stop"), std::vector<std::string>{"_schema.sql"});
  // What was under way when the signal came: at most some MB in buffers.
  const long long after = std::stoll(server.Value(bytesSent));
  EXPECT_LT(after - before, 64ll << 20);
  server.Exec("DROP DATABASE rel_stop");
}

}  // namespace
}  // namespace corvane::exporter
