// Imports that meet each other or fail: the server's named lock that keeps
// two imports of one database apart, and the digests beside the marker, which
// a failed import of any kind leaves so that the next partial run loads what
// it may have damaged.
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "importer/importer.h"
#include "support/faulty_database.h"
#include "support/restore.h"
#include "support/test_server.h"
#include "support/waiting.h"

namespace corvane {
namespace {

using testing::Checksums;
using testing::CommandResult;
using testing::ExportTree;
using testing::FaultyDatabase;
using testing::ImportTree;
using testing::LinesStartingWith;
using testing::otherServer;
using testing::ReadFile;
using testing::SetOldTime;
using testing::sharedServer;
using testing::TempDir;
using testing::waitFor;
using testing::WithTrailer;
using testing::WriteFile;

void dropBoth(const std::vector<std::string>& dbs) {
  for (const std::string& db : dbs) {
    sharedServer().Exec("DROP DATABASE IF EXISTS " + db);
    otherServer().Exec("DROP DATABASE IF EXISTS " + db);
  }
}

// The lock name as the README tells a `mariadb` session to compute it.
std::string lockHolderSql(const std::string& db) {
  return fmt::format("SELECT IS_USED_LOCK(CONCAT('corvane-import:', LEFT(SHA2('{}', 256), 48)))",
                     db);
}

// An import of database a waits in its last table file (a hand-made one)
// while the test holds a user lock; meanwhile a second import of a fails at
// once and sends nothing (not even the DROP DATABASE of --drop), and an
// import of database b runs beside it.
TEST(ImportServerLockTest, OneImportPerDatabaseOnAServer) {
  const std::vector<std::string> dbs = {"imp_lock_a", "imp_lock_b"};
  dropBoth(dbs);
  sharedServer().Exec(
      "CREATE DATABASE imp_lock_a; USE imp_lock_a; CREATE TABLE t (id INT PRIMARY KEY);"
      "INSERT INTO t SELECT seq FROM seq_1_to_500;"
      "CREATE DATABASE imp_lock_b; CREATE TABLE imp_lock_b.u (id INT);"
      "INSERT INTO imp_lock_b.u VALUES (1), (2);");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), dbs, tree.path()).status, 0);
  testing::RemoveManifest(tree.path());  // a file is added by hand
  WriteFile(tree / "imp_lock_a/zz_hold.sql", WithTrailer("DO GET_LOCK('imp_lock_hold', 600);\n"));

  auto holder = otherServer().Connect();
  auto hold = holder->OpenSession();
  ASSERT_TRUE(hold) << hold.error().message();
  ASSERT_TRUE((*hold)->Exec("DO GET_LOCK('imp_lock_hold', 0)"));
  CommandResult first;
  std::thread run([&] { first = ImportTree(otherServer(), tree.path(), {"-d", "imp_lock_a"}); });
  bool waiting = waitFor(
      [] {
        return otherServer().Value(
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                   "INFO LIKE 'DO GET_LOCK(''imp_lock_hold''%' AND STATE = 'User lock'") == "1";
      },
      std::chrono::seconds(60));
  if (waiting) {
    EXPECT_NE(otherServer().Value(lockHolderSql("imp_lock_a")), "NULL");
    EXPECT_EQ(otherServer().Value(lockHolderSql("imp_lock_b")), "NULL");
    for (const auto& flags : {std::vector<std::string>{"-d", "imp_lock_a", "--drop"},
                              std::vector<std::string>{"--partial", "-j", "2"}}) {
      CommandResult second = ImportTree(otherServer(), tree.path(), flags);
      EXPECT_EQ(second.status, 1) << second.err;
      EXPECT_NE(second.err.find("Import failed: database \"imp_lock_a\" on this server is being "
                                "imported by another corvane run"),
                std::string::npos)
          << second.err;
    }
    EXPECT_EQ(otherServer().Value("SELECT COUNT(*) FROM imp_lock_a.t"), "500");
    EXPECT_FALSE(std::filesystem::exists(tree / ".last_import"));
    CommandResult other = ImportTree(otherServer(), tree.path(), {"-d", "imp_lock_b"});
    EXPECT_EQ(other.status, 0) << other.err;
  }
  ASSERT_TRUE((*hold)->Exec("DO RELEASE_LOCK('imp_lock_hold')"));
  run.join();
  ASSERT_TRUE(waiting) << "the first import never waited for the lock";
  EXPECT_EQ(first.status, 0) << first.err;
  // Its lock ended with its session.
  EXPECT_EQ(otherServer().Value(lockHolderSql("imp_lock_a")), "NULL");
  for (const std::string& db : dbs) {
    EXPECT_EQ(Checksums(otherServer(), db), Checksums(sharedServer(), db)) << db;
  }
  dropBoth(dbs);
}

// A tree restored with --partial, then damaged on the target by an import
// that fails: the next --partial must load what the failed run may have
// damaged, and a completed import must leave the next partial run idle.
class MarkerTruthTest : public ::testing::Test {
 protected:
  static constexpr char kDb[] = "imp_truth";

  void SetUp() override {
    dropBoth({kDb});
    sharedServer().Exec(
        "CREATE DATABASE imp_truth; USE imp_truth;"
        "CREATE TABLE a (id INT PRIMARY KEY); INSERT INTO a SELECT seq FROM seq_1_to_300;"
        "CREATE TABLE b (id INT PRIMARY KEY, s VARCHAR(20));"
        "INSERT INTO b SELECT seq, CONCAT('row ', seq) FROM seq_1_to_300;"
        "CREATE TABLE c (id INT); INSERT INTO c VALUES (1), (2), (3);"
        "CREATE TRIGGER a_ins BEFORE INSERT ON a FOR EACH ROW SET NEW.id = NEW.id;");
    ASSERT_EQ(ExportTree(sharedServer(), {kDb}, tree_.path()).status, 0);
    testing::RemoveManifest(tree_.path());  // a file is added by hand
    // A hand-made table file without a trailer: no digest can record it.
    WriteFile(tree_ / "imp_truth/zz_plain.sql",
              "DROP TABLE IF EXISTS zz_plain;\nCREATE TABLE zz_plain (id INT);\n"
              "INSERT INTO zz_plain VALUES (7);\n");
    ASSERT_TRUE(SetOldTime(tree_ / "imp_truth/zz_plain.sql"));
  }
  void TearDown() override { dropBoth({kDb}); }

  CommandResult partial() { return ImportTree(otherServer(), tree_.path(), {"--partial", "-v"}); }
  // The target holds what the source holds, and the hand-made table.
  void expectRestored(const std::string& label) {
    auto target = Checksums(otherServer(), kDb);
    EXPECT_EQ(otherServer().Value("SELECT COUNT(*) FROM imp_truth.zz_plain"), "1") << label;
    target.erase("zz_plain");
    EXPECT_EQ(target, Checksums(sharedServer(), kDb)) << label;
    EXPECT_EQ(otherServer().Value("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                                  "TRIGGER_SCHEMA = 'imp_truth'"),
              "1")
        << label;
  }

  TempDir tree_;
};

TEST_F(MarkerTruthTest, AFailedImportIsLoadedAgainByTheNextPartialRun) {
  CommandResult first = partial();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string digests = ReadFile(tree_ / ".last_import.digests");

  struct Case {
    const char* name;
    bool drop;
    int threads;
    const char* piece;  // the statement that fails as a lost connection
    int nth;
    bool oldTree;                       // a marker without a digests file, as older versions left
    std::vector<std::string> reloaded;  // the tables the next partial run loads
  };
  const std::vector<std::string> all = {"  Loading table: a", "  Loading table: b",
                                        "  Loading table: c", "  Loading table: zz_plain",
                                        "  Loading _triggers.sql"};
  const Case cases[] = {
      {"full import, lost at the second INSERT of b", false, 1, "INSERT INTO `b`", 1, false, all},
      {"full import over two sessions", false, 2, "INSERT INTO `c`", 1, false, all},
      {"--drop import, lost in c", true, 1, "INSERT INTO `c`", 1, false, all},
      {"--drop import, lost at the first file", true, 1, "DROP TABLE IF EXISTS `a`", 1, false, all},
      // Without digests every file with a trailer counts as changed.
      {"full import of an older tree", false, 1, "INSERT INTO `b`", 1, true, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.oldTree) std::filesystem::remove(tree_ / ".last_import.digests");
    const std::string marker = ReadFile(tree_ / ".last_import");
    {
      auto real = otherServer().Connect();
      FaultyDatabase faulty(*real, c.piece, c.nth);
      importer::Importer run(
          faulty, {.inputDir = tree_.path(), .drop = c.drop, .quiet = true, .threads = c.threads});
      ASSERT_FALSE(run.Run());
    }
    EXPECT_EQ(ReadFile(tree_ / ".last_import"), marker);
    CommandResult next = partial();
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(LinesStartingWith(next.err, "  Loading "), c.reloaded) << next.err;
    expectRestored(c.name);
    CommandResult idle = partial();
    ASSERT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(LinesStartingWith(idle.err, "  Loading "), std::vector<std::string>{}) << idle.err;
  }

  // A completed full import records what it loaded: the next partial run
  // loads nothing, and the digests file holds the lines it held.
  {
    auto real = otherServer().Connect();
    FaultyDatabase faulty(*real, "INSERT INTO `a`", 1);
    importer::Importer run(faulty, {.inputDir = tree_.path(), .quiet = true});
    ASSERT_FALSE(run.Run());
  }
  for (const auto& flags : {std::vector<std::string>{"--drop"}, std::vector<std::string>{}}) {
    CommandResult full = ImportTree(otherServer(), tree_.path(), flags);
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(ReadFile(tree_ / ".last_import.digests"), digests);
    CommandResult idle = partial();
    ASSERT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(LinesStartingWith(idle.err, "  imp_truth"),
              std::vector<std::string>{"  imp_truth: no changes since last import, skipping"});
    expectRestored("after a full import");
  }
}

// Without a marker, a run without --partial writes neither file.
TEST_F(MarkerTruthTest, AFullImportOfATreeWithoutAMarkerCreatesNone) {
  CommandResult full = ImportTree(otherServer(), tree_.path(), {"--drop"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_FALSE(std::filesystem::exists(tree_ / ".last_import"));
  EXPECT_FALSE(std::filesystem::exists(tree_ / ".last_import.digests"));
}

}  // namespace
}  // namespace corvane
