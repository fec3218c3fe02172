// `corvane verify` and `corvane import --verify` on exported trees: a fresh
// tree passes, damaged files are named, and an import that would load a
// damaged file sends nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::importer {
namespace {

using corvane::testing::Checksums;
using corvane::testing::CommandResult;
using corvane::testing::ExportTree;
using corvane::testing::ImportTree;
using corvane::testing::otherServer;
using corvane::testing::ReadFile;
using corvane::testing::RunCorvane;
using corvane::testing::ScreenLines;
using corvane::testing::SetTime;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TestServer;
using corvane::testing::WriteFile;

constexpr char kNoTrailer[] = ": no trailer (file cut short, or not written by the export)";
constexpr char kMismatch[] = ": content does not match its trailer (file changed or damaged)";

// The lines a run left on screen, without the progress bar's.
std::vector<std::string> textLines(const std::string& output) {
  std::vector<std::string> out;
  for (const std::string& line : ScreenLines(output)) {
    if (!line.starts_with("[")) out.push_back(line);
  }
  return out;
}

std::string firstLine(const std::string& output) {
  auto lines = textLines(output);
  return lines.empty() ? "" : lines[0];
}

// corvane verify of `tree` with `flags`. The server flags point nowhere: the
// check needs no server.
CommandResult verify(const std::string& tree, std::vector<std::string> flags = {}) {
  std::vector<std::string> args = {"verify", "-i", tree, "-S", tree + "/no.sock"};
  args.insert(args.end(), flags.begin(), flags.end());
  return RunCorvane(args, {"MYSQL_PWD="});
}

size_t sqlFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.path().extension() == ".sql" ? 1 : 0;
  }
  return n;
}

void flipByte(const std::string& path, size_t at) {
  std::string bytes = ReadFile(path);
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  WriteFile(path, bytes);
}

void cutTo(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

off_t sizeOf(const std::string& path) {
  return static_cast<off_t>(std::filesystem::file_size(path));
}

bool databaseExists(const TestServer& server, const std::string& db) {
  return server.Value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                      db + "'") == "1";
}

TEST(VerifyTest, DamagedFilesAreNamedAndAnImportOfThemSendsNothing) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS ver_a; CREATE DATABASE ver_a; USE ver_a;"
      "CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(40));"
      "INSERT INTO t1 SELECT seq, CONCAT('row ', seq) FROM mysql.seq_1_to_300;"
      "CREATE TABLE t2 (id INT PRIMARY KEY); INSERT INTO t2 VALUES (1), (2);"
      "CREATE VIEW v AS SELECT id FROM t2;"
      "CREATE TRIGGER t2_bi BEFORE INSERT ON t2 FOR EACH ROW SET NEW.id = NEW.id + 0;"
      "DROP DATABASE IF EXISTS ver_b; CREATE DATABASE ver_b; USE ver_b;"
      "CREATE TABLE orders (id INT PRIMARY KEY, total DECIMAL(8,2));"
      "INSERT INTO orders VALUES (1, 10.50), (2, 99.99);"
      "CREATE TABLE customers (id INT PRIMARY KEY, name TEXT); INSERT INTO customers VALUES (1, "
      "'Ada')");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"ver_a", "ver_b"}, tree.path()).status, 0);
  testing::RemoveManifest(tree.path());  // its files are changed by hand
  const size_t inA = sqlFiles(tree / "ver_a"), inB = sqlFiles(tree / "ver_b");
  const std::string all = std::to_string(inA + inB) + " files in 2 databases";

  auto fresh = verify(tree.path());
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "");
  EXPECT_EQ(textLines(fresh.err), std::vector<std::string>{"checked " + all + ", 0 problems"});
  auto quiet = verify(tree.path(), {"-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  // One byte of a row changed, a trailer removed, a file cut short.
  const std::string orders = tree / "ver_b/orders.sql";
  flipByte(orders, ReadFile(orders).find("99.99"));
  const std::string t2 = tree / "ver_a/t2.sql";
  cutTo(t2, sizeOf(t2) - 90);
  const std::string t1 = tree / "ver_a/t1.sql";
  cutTo(t1, sizeOf(t1) / 2);
  const std::vector<std::string> problems = {"ver_a/t1.sql" + std::string(kNoTrailer),
                                             "ver_a/t2.sql" + std::string(kNoTrailer),
                                             "ver_b/orders.sql" + std::string(kMismatch)};

  auto damaged = verify(tree.path());
  EXPECT_EQ(damaged.status, 1);
  std::vector<std::string> want = problems;
  want.push_back("checked " + all + ", 3 problems");
  EXPECT_EQ(textLines(damaged.err), want) << damaged.err;
  quiet = verify(tree.path(), {"-q"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(textLines(quiet.err), want);
  auto one = verify(tree.path(), {"-d", "ver_b"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(textLines(one.err),
            (std::vector<std::string>{problems[2], "checked " + std::to_string(inB) +
                                                       " files in 1 database, 1 problem"}));

  // The import checks before its first statement and refuses the whole run.
  TestServer& target = otherServer();
  target.Exec("DROP DATABASE IF EXISTS ver_a; DROP DATABASE IF EXISTS ver_b");
  auto refused = ImportTree(target, tree.path(), {"--verify", "-q"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Import failed: verifying the files to load (checked " + all +
                             ", 3 problems): nothing was sent to the server\n" + problems[0] +
                             "\n" + problems[1] + "\n" + problems[2] + "\n");
  EXPECT_FALSE(databaseExists(target, "ver_a"));  // its _schema.sql is intact
  EXPECT_FALSE(databaseExists(target, "ver_b"));

  // Only the files the run loads are checked: one table and its database's schema.
  auto chosen =
      ImportTree(target, tree.path(), {"--verify", "-d", "ver_b", "--tables", "customers"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(firstLine(chosen.err),
            "Verified the files to load: checked 2 files in 1 database, 0 problems");
  EXPECT_EQ(target.Value("SELECT name FROM ver_b.customers"), "Ada");

  // An export mends the tree; the import goes through and restores it.
  ASSERT_EQ(ExportTree(sharedServer(), {"ver_a", "ver_b"}, tree.path()).status, 0);
  EXPECT_EQ(verify(tree.path()).status, 0);
  auto clean = ImportTree(target, tree.path(), {"--verify"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(firstLine(clean.err), "Verified the files to load: checked " + all + ", 0 problems");
  for (const char* db : {"ver_a", "ver_b"}) {
    EXPECT_EQ(Checksums(target, db), Checksums(sharedServer(), db)) << db;
  }
  EXPECT_EQ(target.Value("SELECT COUNT(*) FROM ver_a.v"), "2");
}

TEST(VerifyTest, APartialImportChecksOnlyTheFilesItLoads) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS ver_p; CREATE DATABASE ver_p; USE ver_p;"
      "CREATE TABLE a (id INT PRIMARY KEY); INSERT INTO a VALUES (1);"
      "CREATE TABLE b (id INT PRIMARY KEY); INSERT INTO b VALUES (1)");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"ver_p"}, tree.path()).status, 0);
  TestServer& target = otherServer();
  target.Exec("DROP DATABASE IF EXISTS ver_p");
  ASSERT_EQ(ImportTree(target, tree.path(), {"--partial", "-q"}).status, 0);

  // b.sql is damaged but keeps its time and trailer: the next run does not
  // load it, so its check does not stand in the way of a's change.
  sharedServer().Exec("INSERT INTO ver_p.a VALUES (2)");
  ASSERT_EQ(ExportTree(sharedServer(), {"ver_p"}, tree.path()).status, 0);
  const std::string b = tree / "ver_p/b.sql";
  struct stat before {};
  ASSERT_EQ(stat(b.c_str(), &before), 0);
  flipByte(b, ReadFile(b).find("(1)") + 1);
  ASSERT_TRUE(SetTime(b, before.st_mtim.tv_sec, before.st_mtim.tv_nsec));
  auto partial = ImportTree(target, tree.path(), {"--partial", "--verify"});
  ASSERT_EQ(partial.status, 0) << partial.err;
  EXPECT_EQ(firstLine(partial.err),
            "Verified the files to load: checked 2 files in 1 database, 0 problems");
  EXPECT_EQ(target.Value("SELECT COUNT(*) FROM ver_p.a"), "2");

  // Once b.sql counts as changed, the run refuses it and leaves the marker.
  const std::string marker = ReadFile(tree / ".last_import");
  sharedServer().Exec("INSERT INTO ver_p.a VALUES (3)");
  ASSERT_EQ(ExportTree(sharedServer(), {"ver_p"}, tree.path()).status, 0);  // mends b.sql
  flipByte(b, ReadFile(b).find("(1)") + 1);
  ASSERT_TRUE(SetTime(b, ::time(nullptr) + 5, 0));
  auto refused = ImportTree(target, tree.path(), {"--partial", "--verify", "-q"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Import failed: verifying the files to load (checked 3 files in 1 database, 1 "
            "problem): nothing was sent to the server\nver_p/b.sql" +
                std::string(kMismatch) + "\n");
  EXPECT_EQ(target.Value("SELECT COUNT(*) FROM ver_p.a"), "2");
  EXPECT_EQ(ReadFile(tree / ".last_import"), marker);
}

TEST(VerifyTest, AMissingInputDirectoryFailsWithOneLine) {
  TempDir dir;
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-d", "shop", "-q"}}) {
    auto r = verify(dir / "none", flags);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Verify failed: reading input directory: open " + (dir / "none") +
                         ": No such file or directory\n");
  }
}

// A directory that holds no database directory with backup files is no
// tree: a wrong path in a monitoring script must not pass.
TEST(VerifyTest, ADirectoryWithoutBackupFilesIsNotATree) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  // Like /etc: directories with other files, and a file at the top.
  std::filesystem::create_directories(dir / "etc/apt");
  std::filesystem::create_directories(dir / "etc/ssh");
  WriteFile(dir / "etc/apt/sources.list", "deb x\n");
  WriteFile(dir / "etc/hosts", "127.0.0.1 localhost\n");
  for (const char* name : {"empty", "etc"}) {
    auto r = verify(dir / name);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "Verify failed: " + (dir / name) +
                         ": no database directory holds a backup file: not a backup tree\n");
  }
}

// Symbolic links are not followed out of the tree, and a database directory
// without _schema.sql could not be restored with a drop: both are problems.
// Names holding control characters are printed escaped.
TEST(VerifyTest, LinksAndDirectoriesWithoutSchemaAreProblems) {
  TempDir tree;
  std::filesystem::create_directories(tree / "shop");
  std::filesystem::create_directories(tree / "lost+found");
  WriteFile(tree / "outside.sql", "SELECT 1;\n");
  std::filesystem::create_symlink(tree / "outside.sql", tree / "shop/orders.sql");
  WriteFile(tree / "shop/\x1b[2Jx.sql", "SELECT 1;\n");
  auto r = verify(tree.path(), {"-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "shop: no _schema.sql\n"
            "shop/\\x1b[2Jx.sql: no trailer (file cut short, or not written by the export)\n"
            "shop/orders.sql: not a regular file\n"
            "checked 2 files in 2 databases, 3 problems\n");
  // An empty -d value is refused; every other name has a directory.
  r = verify(tree.path(), {"-d", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: database name \"\" cannot be used as a directory name"))
      << r.err;
}

}  // namespace
}  // namespace corvane::importer
