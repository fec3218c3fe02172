// What an import refuses before it sends anything, on hand-made trees: flags
// that cannot go together, names that are no directory names, directories a
// drop could not restore, entries that are not regular files, files an
// export began that were cut short. In each case the target's database and
// its rows survive, and a database that sorts before the faulty one is not
// created either. Also: the two passes (views after every database's tables),
// the digests a failed partial run leaves, a tree without databases, and the
// tree's lock: no import while an export writes the tree, imports side by
// side, no export while an import reads it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "importer/importer.h"
#include "support/lock_holder.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Checksums;
using testing::CommandResult;
using testing::Count;
using testing::ExportTree;
using testing::FilesIn;
using testing::ImportTree;
using testing::LinesStartingWith;
using testing::LockHolder;
using testing::otherServer;
using testing::ReadFile;
using testing::sharedServer;
using testing::TempDir;
using testing::WithTrailer;
using testing::WriteFile;

const std::string kSchema = "CREATE DATABASE IF NOT EXISTS tc_shop;\n";
const std::string kOrders =
    "DROP TABLE IF EXISTS orders;\nCREATE TABLE orders (id INT PRIMARY KEY);\n"
    "INSERT INTO orders VALUES (7);\n";

// The target holds tc_shop.orders with rows 1, 2, 3; the tree holds tc_a
// (sorted first, absent from the target) and tc_shop, both hand-made and
// loadable as they are.
class TreeChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree anew: links and FIFOs of an earlier case must not be written through.
    for (const auto& entry : fs::directory_iterator(tree_.path())) fs::remove_all(entry.path());
    dropAll();
    fs::create_directories(tree_ / "tc_a");
    fs::create_directories(tree_ / "tc_shop");
    sharedServer().Exec(
        "CREATE DATABASE tc_shop; CREATE TABLE tc_shop.orders (id INT PRIMARY KEY);"
        "INSERT INTO tc_shop.orders VALUES (1), (2), (3)");
    WriteFile(tree_ / "tc_a/_schema.sql", "CREATE DATABASE IF NOT EXISTS tc_a;\n");
    WriteFile(tree_ / "tc_a/t.sql", "CREATE TABLE t (x INT);\n");
    WriteFile(tree_ / "tc_shop/_schema.sql", kSchema);
    WriteFile(tree_ / "tc_shop/orders.sql", kOrders);
  }
  void TearDown() override { dropAll(); }
  static void dropAll() {
    sharedServer().Exec("DROP DATABASE IF EXISTS tc_a; DROP DATABASE IF EXISTS tc_shop");
  }
  CommandResult import(std::vector<std::string> flags) {
    return ImportTree(sharedServer(), tree_.path(), flags);
  }
  // Nothing reached the server: tc_a was not created, tc_shop is untouched.
  void expectNothingSent() {
    EXPECT_EQ(sharedServer().Value(
                  "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'tc_a'"),
              "0");
    EXPECT_EQ(sharedServer().Column("SELECT id FROM tc_shop.orders ORDER BY id"),
              (std::vector<std::string>{"1", "2", "3"}));
  }
  std::string shop(const std::string& file = "") const {
    return tree_ / ("tc_shop" + (file.empty() ? "" : "/" + file));
  }

  TempDir tree_;
};

TEST_F(TreeChecksTest, RefusedBeforeAnythingIsSent) {
  const std::string gone = "importing database \"tc_shop\": ";
  const std::string noSchema = gone + "no _schema.sql in " + shop() + ": nothing was dropped";
  const std::string notRegular = gone + "tc_shop/orders.sql: not a regular file";
  const std::string cutShort =
      gone +
      "tc_shop/orders.sql: cut short (it was written by an export but has no trailer); "
      "run corvane verify";
  auto remove = [&](const std::string& file) { return [=, this] { fs::remove(shop(file)); }; };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> flags;
    std::string message;  // after "Import failed: ", or the parser's "Error: "
    bool parser = false;
  } cases[] = {
      // The table files drop and re-create their own tables.
      {"--drop with --tables",
       [] {},
       {"--drop", "--tables", "orders"},
       "--drop cannot be combined with --tables",
       true},
      {"--tables ''", [] {}, {"--tables", ""}, "--tables: pattern \"\": empty table part", true},
      {"--drop, no _schema.sql", remove("_schema.sql"), {"--drop"}, noSchema},
      {"--drop, -d names an empty directory",
       [&] {
         fs::remove_all(shop());
         fs::create_directory(shop());
       },
       {"--drop", "-d", "tc_a,tc_shop"},
       noSchema},
      {"--drop, -d names a missing directory",
       [&] { fs::remove_all(shop()); },
       {"--drop", "-d", "tc_a,tc_shop"},
       noSchema},
      {"--drop, _schema.sql is a symbolic link",
       [&] {
         fs::rename(shop("_schema.sql"), tree_ / "elsewhere.sql");
         fs::create_symlink(tree_ / "elsewhere.sql", shop("_schema.sql"));
       },
       {"--drop"},
       gone + "tc_shop/_schema.sql: not a regular file"},
      {"a symbolic link out of the tree",
       [&] {
         WriteFile(tree_ / "outside.sql", "DROP DATABASE tc_shop;\n");
         fs::remove(shop("orders.sql"));
         fs::create_symlink(tree_ / "outside.sql", shop("orders.sql"));
       },
       {},
       notRegular},
      {"a dangling symbolic link",
       [&] {
         fs::remove(shop("orders.sql"));
         fs::create_symlink(shop("gone.sql"), shop("orders.sql"));
       },
       {"--partial"},
       notRegular},
      // The open would block, and the first SIGINT would not stop it.
      {"a FIFO",
       [&] {
         fs::remove(shop("orders.sql"));
         ASSERT_EQ(mkfifo(shop("orders.sql").c_str(), 0600), 0);
       },
       {"--drop"},
       notRegular},
      {"a table file cut after its CREATE",
       [&] {
         WriteFile(shop("orders.sql"), "-- Table: `orders`\n-- Database: `tc_shop`\n\n" +
                                           kOrders.substr(0, kOrders.find("INSERT")));
       },
       {"--drop"},
       cutShort},
      {"an empty table file", [&] { WriteFile(shop("orders.sql"), ""); }, {}, cutShort},
      {"an empty table file, partial",
       [&] { WriteFile(shop("orders.sql"), ""); },
       {"--partial"},
       cutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.damage();
    CommandResult r = import(c.flags);
    EXPECT_EQ(r.status, 1);
    if (c.parser) {
      EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
    } else {
      EXPECT_EQ(Count(r.err, "Import failed: "), 1u) << r.err;
      EXPECT_TRUE(r.err.ends_with("Import failed: " + c.message + "\n")) << r.err;
    }
    expectNothingSent();
    EXPECT_FALSE(fs::exists(tree_ / ".last_import"));
  }

  // An empty -d value, with the export's message; the other names have
  // (escaped) directories, which this tree does not hold.
  for (const std::string name : {"", ".", "..", "a/b", "tc_shop/..", "a\nb"}) {
    SCOPED_TRACE(name);
    SetUp();
    CommandResult r = import({"--drop", "-d", "tc_a," + name});
    EXPECT_EQ(r.status, 1);
    if (name.empty()) {
      EXPECT_TRUE(
          r.err.starts_with("Error: database name \"\" cannot be used as a directory "
                            "name (empty)\n"))
          << r.err;
    } else {
      EXPECT_NE(r.err.find(": nothing was dropped"), std::string::npos) << r.err;
    }
    expectNothingSent();
  }
}

// A file that is not there when its turn comes is not counted as loaded.
// An import reads the tree under a shared lock: while an export holds the
// tree, it fails at once and sends nothing; beside another import it runs;
// an export cannot start while an import holds it. A tree without a lock
// file gets none.
TEST_F(TreeChecksTest, TheTreeLock) {
  {
    CommandResult r = import({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(tree_ / ".corvane.lock"));
    dropAll();
    SetUp();
  }
  WriteFile(tree_ / ".corvane.lock", "");
  {
    LockHolder exporting(tree_.path(), LockHolder::Mode::kExclusive);
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-q"}, {"--partial"}, {"--drop", "-v"}}) {
      CommandResult r = import(flags);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, fmt::format("Import failed: backup tree {} is being written by another "
                                   "corvane process (pid {})\n",
                                   quoteText(tree_.path()), exporting.pid()))
          << fmt::format("{}", fmt::join(flags, " "));
      expectNothingSent();
      EXPECT_FALSE(fs::exists(tree_ / ".last_import"));
    }
  }
  {
    LockHolder importing(tree_.path(), LockHolder::Mode::kShared);
    CommandResult r = import({"-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sharedServer().Column("SELECT id FROM tc_shop.orders"),
              std::vector<std::string>{"7"});

    r = testing::RunCorvane(
        {"export", "-S", sharedServer().socket(), "-d", "tc_shop", "-o", tree_.path(), "-q"},
        {"MYSQL_PWD="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("Export failed: backup tree {} is locked by another corvane "
                                 "process (pid {})\n",
                                 quoteText(tree_.path()), importing.pid()));
    EXPECT_EQ(ReadFile(shop("orders.sql")), kOrders);  // not rewritten
  }
}

// The temporary files of the marker and its digests that a killed import
// left at the top are removed by the next partial run, but not those of a
// process that still runs: another import of the tree may be renaming them.
TEST_F(TreeChecksTest, LeftTemporaryFilesOfTheMarkerAreRemoved) {
  const std::string live = "..last_import." + std::to_string(::getpid()) + "-0.tmp";
  const std::vector<std::string> dead = {"..last_import.9999999-0.tmp",
                                         "..last_import.digests.9999999-1.tmp"};
  for (const std::string& name : dead) WriteFile(tree_ / name, "2020-01-01T00:00:00Z\n");
  WriteFile(tree_ / live, "2020-01-01T00:00:00Z\n");
  WriteFile(tree_ / ".last_import.9999999-0.tmp", "not of the exact form\n");

  CommandResult r = import({"--partial", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& name : dead) {
    EXPECT_FALSE(fs::exists(tree_ / name)) << name;
    EXPECT_EQ(Count(r.err, "Removed temporary file of an earlier run: " + name + "\n"), 1u)
        << r.err;
  }
  EXPECT_TRUE(fs::exists(tree_ / live));
  EXPECT_TRUE(fs::exists(tree_ / ".last_import.9999999-0.tmp"));
  EXPECT_TRUE(fs::exists(tree_ / ".last_import"));
}

TEST_F(TreeChecksTest, ATableFileGoneBeforeItsTurnFailsTheRun) {
  auto db = sharedServer().Connect();
  importer::Importer imp(*db, {.inputDir = tree_.path(), .quiet = true});
  auto plan = imp.planDatabase("tc_shop");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->tables, std::vector<std::string>{"orders.sql"});
  fs::remove(shop("orders.sql"));
  auto st = imp.importDatabase("tc_shop", *plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "orders.sql: open " + shop("orders.sql") + ": No such file or directory");
  // The optional files may be missing.
  fs::remove(shop("_schema.sql"));
  WriteFile(shop("orders.sql"), kOrders);
  plan = imp.planDatabase("tc_shop");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(imp.importDatabase("tc_shop", *plan));
  ASSERT_TRUE(imp.importObjects("tc_shop", *plan));
  EXPECT_EQ(sharedServer().Column("SELECT id FROM tc_shop.orders"), std::vector<std::string>{"7"});
}

// Directories at the tree's top without any .sql file are no databases
// (lost+found); hand-made files without a trailer stay loadable.
TEST_F(TreeChecksTest, DirectoriesWithoutSqlFilesArePassedOver) {
  fs::create_directory(tree_ / "lost+found");
  fs::create_directory(tree_ / "notes");
  WriteFile(tree_ / "notes/README", "not a database\n");
  CommandResult r = import({"--drop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LinesStartingWith(r.err, "  "),
            (std::vector<std::string>{"  lost+found: no .sql files, skipping",
                                      "  notes: no .sql files, skipping"}));
  EXPECT_EQ(sharedServer().Column("SELECT id FROM tc_shop.orders"), std::vector<std::string>{"7"});
  EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM tc_a.t"), "0");
}

// Names from the tree reach the terminal with their control characters
// escaped.
TEST_F(TreeChecksTest, NamesInLogLinesArePrintable) {
  WriteFile(shop("\x1b[2Jx\ry.sql"), "CREATE TABLE x (a INT);\n");
  CommandResult r = import({"-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(Count(r.err, "  Loading table: \\x1b[2Jx\\x0dy\n"), 1u) << r.err;
}

TEST(TreeWithoutDatabasesTest, WarnsAndRecordsNoMarker) {
  TempDir tree;
  WriteFile(tree / "stray.sql", "DROP DATABASE mysql;\n");
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--partial"}, {"--partial", "-q"}}) {
    CommandResult r = ImportTree(sharedServer(), tree.path(), flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LinesStartingWith(r.err, "warning: "),
              std::vector<std::string>{"warning: no database directories in " + tree.path()})
        << r.err;
    // A marker would make the files that arrive later with older times pass
    // for loaded.
    EXPECT_EQ(FilesIn(tree.path()), std::vector<std::string>{"stray.sql"});
  }
}

void dropOnBoth(const std::vector<std::string>& dbs) {
  for (const auto& db : dbs) {
    for (const auto* server : {&sharedServer(), &otherServer()}) {
      server->Exec("DROP DATABASE IF EXISTS " + db);
    }
  }
}

// A reporting database whose view reads a table of the application's, which
// sorts after it: its view comes after every database's tables.
TEST(TwoPassesTest, AViewOverATableOfADatabaseThatSortsAfterIt) {
  const std::vector<std::string> dbs = {"areport", "zapp"};
  dropOnBoth(dbs);
  sharedServer().Exec(
      "CREATE DATABASE zapp; CREATE TABLE zapp.t (id INT PRIMARY KEY, v INT);"
      "INSERT INTO zapp.t VALUES (1, 10), (2, 20);"
      "CREATE DATABASE areport; CREATE TABLE areport.r (id INT);"
      "CREATE VIEW areport.totals AS SELECT SUM(v) AS total FROM zapp.t");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), dbs, tree.path()).status, 0);

  CommandResult full = ImportTree(otherServer(), tree.path(), {"-v"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(otherServer().Value("SELECT total FROM areport.totals"), "30");
  // Each database's lines, then those of the views.
  EXPECT_EQ(LinesStartingWith(full.err, "Importing "),
            (std::vector<std::string>{"Importing database: areport", "Importing database: zapp",
                                      "Importing views: areport"}));

  // Partial mode: first everything, into an empty server; then after a change
  // of the application's table, only its file.
  otherServer().Exec("DROP DATABASE areport; DROP DATABASE zapp");
  CommandResult first = ImportTree(otherServer(), tree.path(), {"--partial", "-v"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(otherServer().Value("SELECT total FROM areport.totals"), "30");
  sharedServer().Exec("INSERT INTO zapp.t VALUES (3, 300)");
  ASSERT_EQ(ExportTree(sharedServer(), dbs, tree.path()).status, 0);
  CommandResult second = ImportTree(otherServer(), tree.path(), {"--partial", "-v"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(
      LinesStartingWith(second.err, "  "),
      (std::vector<std::string>{"  areport: no changes since last import, skipping",
                                "  zapp: 1 table(s) changed, 0 unchanged", "  Loading table: t"}));
  EXPECT_EQ(otherServer().Value("SELECT total FROM areport.totals"), "330");
  for (const auto& db : dbs) EXPECT_EQ(Checksums(otherServer(), db), Checksums(sharedServer(), db));
  dropOnBoth(dbs);
}

// A partial run that fails after a table's DROP TABLE leaves that file
// unrecorded: when the good file comes back with its old time (as rsync
// brings it), the next partial run loads it again.
TEST(FailedPartialRunTest, TheFilesItWasToLoadAreLoadedByTheNextRun) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS tc_part; CREATE DATABASE tc_part;"
      "CREATE TABLE tc_part.a (id INT PRIMARY KEY); INSERT INTO tc_part.a VALUES (1), (2);"
      "CREATE TABLE tc_part.b (id INT PRIMARY KEY); INSERT INTO tc_part.b VALUES (5), (6)");
  const auto source = Checksums(sharedServer(), "tc_part");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"tc_part"}, tree.path()).status, 0);
  testing::RemoveManifest(tree.path());  // its files are changed by hand
  ASSERT_EQ(ImportTree(sharedServer(), tree.path(), {"--partial"}).status, 0);
  const std::string marker = ReadFile(tree / ".last_import");
  const std::string digests = ReadFile(tree / ".last_import.digests");
  ASSERT_NE(digests.find(" tc_part/b.sql\n"), std::string::npos) << digests;

  // b.sql damaged after its CREATE TABLE: the run drops and re-creates b, then
  // fails.
  const std::string good = ReadFile(tree / "tc_part/b.sql");
  struct stat old {};
  ASSERT_EQ(stat((tree / "tc_part/b.sql").c_str(), &old), 0);
  std::string damaged = good.substr(0, good.rfind("\n-- TAIL\n"));
  damaged.insert(damaged.find("INSERT INTO"), "NOT SQL AT ALL;\n");
  WriteFile(tree / "tc_part/b.sql", WithTrailer(damaged));
  CommandResult failed = ImportTree(sharedServer(), tree.path(), {"--partial"});
  ASSERT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM tc_part.b"), "0");
  EXPECT_EQ(ReadFile(tree / ".last_import"), marker);
  std::string left = ReadFile(tree / ".last_import.digests");
  EXPECT_EQ(left.find(" tc_part/b.sql\n"), std::string::npos) << left;
  EXPECT_NE(left.find(" tc_part/a.sql\n"), std::string::npos) << left;

  // The good file back with its old time.
  WriteFile(tree / "tc_part/b.sql", good);
  ASSERT_TRUE(testing::SetTime(tree / "tc_part/b.sql", old.st_mtim.tv_sec, old.st_mtim.tv_nsec));
  CommandResult again = ImportTree(sharedServer(), tree.path(), {"--partial", "-v"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(LinesStartingWith(again.err, "  Loading table: "),
            std::vector<std::string>{"  Loading table: b"});
  EXPECT_EQ(Checksums(sharedServer(), "tc_part"), source);
  sharedServer().Exec("DROP DATABASE tc_part");
}

}  // namespace
}  // namespace corvane
