// Large tables as chunks, from the export through the partial import: an
// unchanged chunk keeps its bytes and time, one changed row rewrites one
// chunk, rows that move across the bounds land in exactly one chunk, and
// every restore (whole, partial, with several sessions) equals the source.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exporter/exporter.h"
#include "support/faulty_database.h"
#include "support/restore.h"
#include "support/test_server.h"
#include "tree/chunk_file.h"

namespace corvane::exporter {
namespace {

namespace fs = std::filesystem;
using testing::Checksums;
using testing::CommandResult;
using testing::HasOldTime;
using testing::ImportTree;
using testing::otherServer;
using testing::ReadFile;
using testing::RunCorvane;
using testing::SetOldTime;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;

constexpr char kDb[] = "chunk_db";

CommandResult exportChunked(const std::string& tree, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"export", "-S", sharedServer().socket(), "-d", kDb, "-o",
                                   tree,     "-q", "--chunk-size",          "16K"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunCorvane(args);
}

// The chunk files of the database's directory.
std::vector<std::string> chunkFiles(const std::string& tree) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(tree) / kDb)) {
    const std::string name = e.path().filename().string();
    if (tree::chunkTableFile(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The files of the database's directory, with their content.
std::map<std::string, std::string> databaseContent(const std::string& tree) {
  return testing::TreeContent((fs::path(tree) / kDb).string());
}

TEST(ChunksTest, OneChangedRowRewritesOneChunkAndEveryRestoreIsExact) {
  TestServer& source = sharedServer();
  source.Exec(fmt::format(
      "DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0}; USE {0};"
      "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(60), ts TIMESTAMP NULL);"
      "INSERT INTO t SELECT seq, REPEAT('x', 40), '2024-01-01 10:00:00' FROM "
      "mysql.seq_1_to_3000;"
      "CREATE TABLE c (a INT NOT NULL, b VARCHAR(20) COLLATE utf8mb4_general_ci NOT NULL, "
      "v TEXT, PRIMARY KEY (a, b));"
      "INSERT INTO c SELECT seq % 7, CONCAT(IF(seq % 2, 'k', 'K'), seq), REPEAT('y', 60) FROM "
      "mysql.seq_1_to_2000;"
      "CREATE TABLE small (id INT PRIMARY KEY); INSERT INTO small VALUES (1);"
      "CREATE TABLE audit (n INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(10));"
      "CREATE TRIGGER t_ins AFTER INSERT ON t FOR EACH ROW INSERT INTO audit (what) "
      "VALUES ('ins');"
      "CREATE TRIGGER t_del AFTER DELETE ON t FOR EACH ROW INSERT INTO audit (what) "
      "VALUES ('del');"
      "ANALYZE TABLE t, c",
      kDb));
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(exportChunked(tree).status, 0);
  const auto first = chunkFiles(tree);
  ASSERT_GT(first.size(), 4u);
  EXPECT_TRUE(fs::exists(fs::path(tree) / kDb / "small.sql"));
  const std::string definition = ReadFile((fs::path(tree) / kDb / "t.sql").string());
  EXPECT_EQ(definition.find("INSERT INTO"), std::string::npos);

  // Four sessions write the same bytes.
  const std::string four = dir / "four";
  ASSERT_EQ(exportChunked(four, {"-j", "4"}).status, 0);
  EXPECT_TRUE(databaseContent(four) == databaseContent(tree));

  // A run over an unchanged tree keeps every file's bytes and time.
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) {
      ASSERT_TRUE(SetOldTime(e.path().string()));
    }
  }
  ASSERT_EQ(exportChunked(tree).status, 0);
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) {
      EXPECT_TRUE(HasOldTime(e.path().string())) << e.path();
    }
  }

  // A whole restore, with one session and with four.
  TestServer& target = otherServer();
  target.Exec(fmt::format("DROP DATABASE IF EXISTS {}", kDb));
  auto whole = ImportTree(target, tree, {"-q"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(Checksums(target, kDb), Checksums(source, kDb));
  auto parallel = ImportTree(target, tree, {"-q", "-j", "4", "--drop"});
  ASSERT_EQ(parallel.status, 0) << parallel.err;
  EXPECT_EQ(Checksums(target, kDb), Checksums(source, kDb));
  auto marked = ImportTree(target, tree, {"-q", "--partial"});
  ASSERT_EQ(marked.status, 0) << marked.err;

  // One changed row: one chunk file (and the manifest) changes.
  source.Exec(fmt::format("UPDATE {}.t SET v = 'changed' WHERE id = 1500", kDb));
  ASSERT_EQ(exportChunked(tree).status, 0);
  std::vector<std::string> rewritten;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    const std::string name = e.path().filename().string();
    // The import's marker is not the export's.
    if (e.is_regular_file() && !name.starts_with(".") && !HasOldTime(e.path().string())) {
      rewritten.push_back(name);
    }
  }
  ASSERT_EQ(rewritten.size(), 2u) << ::testing::PrintToString(rewritten);
  EXPECT_TRUE(std::count(rewritten.begin(), rewritten.end(), "_manifest.sql") == 1);
  // The partial restore reloads that chunk's rows alone.
  auto oneChunk = ImportTree(target, tree, {"-v", "--partial"});
  ASSERT_EQ(oneChunk.status, 0) << oneChunk.err;
  EXPECT_NE(oneChunk.err.find("Reloading 1 chunk(s) of table: t\n"), std::string::npos)
      << oneChunk.err;
  EXPECT_EQ(oneChunk.err.find("Loading table: t\n"), std::string::npos) << oneChunk.err;
  EXPECT_EQ(Checksums(target, kDb), Checksums(source, kDb));

  // Rows that move across the bounds, before the first and after the last,
  // and an emptied range; keys of a case-insensitive collation.
  source.Exec(
      fmt::format("USE {};"
                  "UPDATE t SET id = id + 100000 WHERE id BETWEEN 100 AND 400;"
                  "INSERT INTO t VALUES (-5, 'before', NULL), (999999, 'after', NULL);"
                  "DELETE FROM t WHERE id BETWEEN 1000 AND 1600;"
                  "UPDATE c SET b = CONCAT('A', b) WHERE a = 3;"
                  "INSERT INTO c VALUES (-1, 'zz', 'first'), (9, '', 'last');"
                  "DELETE FROM audit",
                  kDb));
  ASSERT_EQ(exportChunked(tree).status, 0);
  auto verified = RunCorvane({"verify", "-i", tree});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // The partial restore reloads the changed tables, and their triggers do
  // not fire for the rows it loads.
  auto partial = ImportTree(target, tree, {"-q", "--partial"});
  ASSERT_EQ(partial.status, 0) << partial.err;
  EXPECT_EQ(Checksums(target, kDb), Checksums(source, kDb));
  EXPECT_EQ(target.Value(fmt::format("SELECT COUNT(*) FROM {}.audit", kDb)), "0");
  EXPECT_EQ(target.Value(fmt::format("SELECT COUNT(*) FROM information_schema.TRIGGERS "
                                     "WHERE TRIGGER_SCHEMA = '{}'",
                                     kDb)),
            "2");

  // A chunk file too many, or one missing, is a problem for verify and the
  // import.
  const auto now = chunkFiles(tree);
  const fs::path one = fs::path(tree) / kDb / now.front();
  const fs::path extra = fs::path(tree) / kDb / "t.sql.chunk-0000000000000000";
  fs::copy_file(one, extra);
  auto withExtra = RunCorvane({"verify", "-i", tree});
  EXPECT_EQ(withExtra.status, 1);
  EXPECT_NE(
      (withExtra.out + withExtra.err).find("a chunk file that is not part of the last export"),
      std::string::npos)
      << withExtra.out;
  fs::remove(extra);
  fs::rename(one, dir / "aside");
  auto missing = ImportTree(target, tree, {"-q", "--drop"});
  EXPECT_EQ(missing.status, 1) << missing.err;
  fs::rename(dir / "aside", one);

  source.Exec(fmt::format("DROP DATABASE {}", kDb));
  target.Exec(fmt::format("DROP DATABASE IF EXISTS {}", kDb));
}

// A chunked table whose read fails after some of its files were rewritten
// cannot keep its earlier files, even when the failure tells that the table
// changed: the run fails, and the tree stays marked unfinished.
TEST(ChunksTest, AFailureAfterSomeChunksFailsTheRun) {
  TestServer& source = sharedServer();
  source.Exec(
      "DROP DATABASE IF EXISTS chunk_f; CREATE DATABASE chunk_f;"
      "CREATE TABLE chunk_f.t (id INT PRIMARY KEY, v VARCHAR(60));"
      "INSERT INTO chunk_f.t SELECT seq, REPEAT('x', 40) FROM mysql.seq_1_to_3000;"
      "ANALYZE TABLE chunk_f.t");
  TempDir dir;
  auto first = RunCorvane({"export", "-S", source.socket(), "-d", "chunk_f", "-o", dir.path(), "-q",
                           "--chunk-size", "16K"});
  ASSERT_EQ(first.status, 0) << first.err;

  auto real = source.ConnectForExport();
  testing::FaultyDatabase faulty(*real, "ORDER BY `id`", 2);
  faulty.FailWith(1412, "HY000", "Table definition has changed, please retry transaction");
  Exporter exporter(faulty, {.outputDir = dir.path(),
                             .databases = {"chunk_f"},
                             .quiet = true,
                             .threads = 2,
                             .chunkSize = 16 * 1024});
  auto st = exporter.Run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("some of its files were rewritten before the error"),
            std::string::npos)
      << st.error().message();
  auto verified = RunCorvane({"verify", "-i", dir.path()});
  EXPECT_EQ(verified.status, 1) << verified.out << verified.err;
  source.Exec("DROP DATABASE chunk_f");
}

}  // namespace
}  // namespace corvane::exporter
