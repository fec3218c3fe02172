// `corvane import --partial` against a tree exported from the shared server
// and restored into the other server: which files each run loads, the
// marker and the digests beside it, and changes that a time comparison alone
// would miss.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/text.h"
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
using testing::otherServer;
using testing::ReadFile;
using testing::SetOldTime;
using testing::SetTime;
using testing::sharedServer;
using testing::TempDir;
using testing::TrailerDigest;
using testing::WithTrailer;
using testing::WriteFile;

constexpr char kMarker[] = ".last_import";
constexpr char kDigests[] = ".last_import.digests";

// The loading lines of a verbose run: tables and the routines and triggers files.
std::vector<std::string> loaded(const CommandResult& r) {
  return LinesStartingWith(r.err, "  Loading ");
}

// The marker's instant in nanoseconds since the epoch; checks its format:
// UTC with the letter Z, up to nine fraction digits without trailing zeros,
// a line feed.
int64_t markerNanos(const std::string& content) {
  auto digits = [&](size_t from, size_t n) {
    return from + n <= content.size() &&
           std::all_of(content.begin() + from, content.begin() + from + n,
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  size_t end = 19;  // after YYYY-MM-DDTHH:MM:SS
  std::string fraction;
  if (content.size() > end && content[end] == '.') {
    while (digits(end + 1 + fraction.size(), 1)) fraction += content[end + 1 + fraction.size()];
    end += 1 + fraction.size();
  }
  bool ok = digits(0, 4) && content.substr(4, 1) == "-" && digits(5, 2) &&
            content.substr(7, 1) == "-" && digits(8, 2) && content.substr(10, 1) == "T" &&
            digits(11, 2) && content.substr(13, 1) == ":" && digits(14, 2) &&
            content.substr(16, 1) == ":" && digits(17, 2) && content.substr(end) == "Z\n" &&
            fraction.size() <= 9 && (fraction.empty() || fraction.back() != '0') &&
            (content[19] != '.' || !fraction.empty());
  EXPECT_TRUE(ok) << "marker: " << content;
  if (!ok) return 0;
  struct tm t {};
  t.tm_year = std::stoi(content.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(content.substr(5, 2)) - 1;
  t.tm_mday = std::stoi(content.substr(8, 2));
  t.tm_hour = std::stoi(content.substr(11, 2));
  t.tm_min = std::stoi(content.substr(14, 2));
  t.tm_sec = std::stoi(content.substr(17, 2));
  fraction.resize(9, '0');
  return static_cast<int64_t>(::timegm(&t)) * 1'000'000'000 + std::stoll(fraction);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The line that a partial run prints for an existing marker.
std::string sinceLine(const std::string& marker) {
  return "Partial import: importing files modified after " + marker.substr(0, 19) + "Z";
}

// What the digests file should hold for the files of `dbs` in `tree`.
std::set<std::string> expectedDigests(const std::string& tree,
                                      const std::vector<std::string>& dbs) {
  std::set<std::string> lines;
  for (const auto& db : dbs) {
    for (const auto& f : FilesIn(tree + "/" + db)) {
      std::string digest = TrailerDigest(tree + "/" + db + "/" + f);
      if (!digest.empty()) lines.insert(digest + " " + db + "/" + f);
    }
  }
  return lines;
}

std::set<std::string> digestLines(const std::string& tree) {
  std::set<std::string> lines;
  std::string text = ReadFile(tree + "/" + kDigests);
  EXPECT_TRUE(text.empty() || text.ends_with("\n"));
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void setNow(const std::string& path) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ASSERT_TRUE(SetTime(path, now.tv_sec, now.tv_nsec)) << path;
}

class PartialImportTest : public ::testing::Test {
 protected:
  static constexpr char kDb[] = "imp_part";
  static constexpr char kQuiet[] = "imp_part_quiet";

  void SetUp() override {
    for (const char* db : {kDb, kQuiet}) {
      otherServer().Exec(fmt::format("DROP DATABASE IF EXISTS {}", db));
      sharedServer().Exec(fmt::format("DROP DATABASE IF EXISTS {}", db));
    }
    // Table a has a trigger; b and c have none; a view reads a.
    sharedServer().Exec(
        "CREATE DATABASE imp_part; USE imp_part;"
        "CREATE TABLE a (id INT PRIMARY KEY, v INT); INSERT INTO a VALUES (1, 1), (2, 2);"
        "CREATE TABLE b (id INT PRIMARY KEY); INSERT INTO b VALUES (1);"
        "CREATE TABLE c (id INT PRIMARY KEY, s VARCHAR(10)); INSERT INTO c VALUES (1, 'one');"
        "CREATE TRIGGER a_times_100 BEFORE INSERT ON a FOR EACH ROW SET NEW.v = NEW.v * 100;"
        "CREATE VIEW v_a AS SELECT SUM(v) AS total FROM a;"
        "CREATE DATABASE imp_part_quiet; CREATE TABLE imp_part_quiet.x (id INT);");
    exportSource();
  }
  void TearDown() override {
    for (const char* db : {kDb, kQuiet}) {
      otherServer().Exec(fmt::format("DROP DATABASE IF EXISTS {}", db));
      sharedServer().Exec(fmt::format("DROP DATABASE IF EXISTS {}", db));
    }
  }

  void exportSource() {
    CommandResult r = ExportTree(sharedServer(), {kDb, kQuiet}, tree_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    testing::RemoveManifest(tree_.path());  // its files are changed by hand
  }
  CommandResult importPartial() {
    return ImportTree(otherServer(), tree_.path(), {"--partial", "-v"});
  }
  std::string file(const std::string& name) const {
    return tree_ / (std::string(kDb) + "/" + name);
  }
  void expectSameData() {
    for (const char* db : {kDb, kQuiet}) {
      EXPECT_EQ(Checksums(otherServer(), db), Checksums(sharedServer(), db)) << db;
    }
  }

  TempDir tree_;
};

TEST_F(PartialImportTest, LoadsOnlyChangedTablesKeepsTriggersAndRecordsTheStart) {
  // No marker: everything is loaded, and the marker records the run.
  int64_t before = nowNanos();
  CommandResult first = importPartial();
  int64_t after = nowNanos();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(LinesStartingWith(first.err, "Partial import: "),
            std::vector<std::string>{
                "Partial import: no previous marker found \u2014 importing everything"});
  EXPECT_EQ(LinesStartingWith(first.err, "  imp_part"),
            (std::vector<std::string>{"  imp_part: 3 table(s) changed, 0 unchanged",
                                      "  imp_part_quiet: 1 table(s) changed, 0 unchanged"}));
  // Triggers come after the tables of every database.
  EXPECT_EQ(loaded(first), (std::vector<std::string>{"  Loading table: a", "  Loading table: b",
                                                     "  Loading table: c", "  Loading table: x",
                                                     "  Loading _triggers.sql"}));
  expectSameData();
  std::string marker = ReadFile(tree_ / kMarker);
  int64_t markerTime = markerNanos(marker);
  EXPECT_LE(before, markerTime);
  EXPECT_LE(markerTime, after);
  EXPECT_EQ(digestLines(tree_.path()), expectedDigests(tree_.path(), {kDb, kQuiet}));
  EXPECT_EQ(FilesIn(tree_.path()), (std::vector<std::string>{".corvane.lock", kMarker, kDigests,
                                                             "imp_part", "imp_part_quiet"}));
  struct stat st {};
  ASSERT_EQ(::stat((tree_ / kMarker).c_str(), &st), 0);
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask);

  // One changed row: only its table file is loaded, then the triggers again,
  // since loading the table dropped its trigger.
  sharedServer().Exec("UPDATE imp_part.a SET v = 3 WHERE id = 2");
  exportSource();
  CommandResult second = importPartial();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(LinesStartingWith(second.err, "Partial import: "),
            std::vector<std::string>{sinceLine(marker)});
  EXPECT_EQ(LinesStartingWith(second.err, "  imp_part"),
            (std::vector<std::string>{"  imp_part: 1 table(s) changed, 2 unchanged",
                                      "  imp_part_quiet: no changes since last import, skipping"}));
  EXPECT_EQ(loaded(second),
            (std::vector<std::string>{"  Loading table: a", "  Loading _triggers.sql"}));
  for (const auto* server : {&sharedServer(), &otherServer()}) {
    server->Exec("INSERT INTO imp_part.a VALUES (3, 7)");
  }
  EXPECT_EQ(otherServer().Value("SELECT v FROM imp_part.a WHERE id = 3"), "700");
  EXPECT_EQ(otherServer().Value("SELECT total FROM imp_part.v_a"), "704");
  expectSameData();
  std::string secondMarker = ReadFile(tree_ / kMarker);
  EXPECT_GT(markerNanos(secondMarker), markerTime);
  EXPECT_EQ(digestLines(tree_.path()), expectedDigests(tree_.path(), {kDb, kQuiet}));

  // A failed run leaves the marker as it was, and the digests without the
  // files it was to load.
  const std::string good = ReadFile(file("c.sql"));
  std::set<std::string> digests;
  for (const std::string& line : digestLines(tree_.path())) {
    if (!line.ends_with(" imp_part/c.sql") && !line.ends_with(" imp_part/_schema.sql") &&
        !line.ends_with(" imp_part/_triggers.sql")) {
      digests.insert(line);
    }
  }
  ASSERT_EQ(digests.size() + 3, digestLines(tree_.path()).size());
  WriteFile(file("c.sql"), "CREATE TABLE c2 (id INT);\nNOT SQL AT ALL;\n");
  // The file now has no trailer: it is recorded by the line that no trailer
  // matches, so that the next run loads it even with an old time.
  digests.insert(std::string(64, '0') + " imp_part/c.sql");
  CommandResult failed = importPartial();
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(Count(failed.err, "Import failed: "), 1u) << failed.err;
  EXPECT_NE(failed.err.find("Import failed: importing database \"imp_part\": c.sql: statement 2: "
                            "Error 1064 (42000): "),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(ReadFile(tree_ / kMarker), secondMarker);
  EXPECT_EQ(digestLines(tree_.path()), digests);
  EXPECT_EQ(FilesIn(tree_.path()), (std::vector<std::string>{".corvane.lock", kMarker, kDigests,
                                                             "imp_part", "imp_part_quiet"}));

  // Repaired, the file is loaded by the next run.
  WriteFile(file("c.sql"), good);
  CommandResult repaired = importPartial();
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(loaded(repaired),
            (std::vector<std::string>{"  Loading table: c", "  Loading _triggers.sql"}));
  otherServer().Exec("DROP TABLE imp_part.c2");
  expectSameData();
  EXPECT_NE(ReadFile(tree_ / kMarker), secondMarker);
}

// A file touched while a run is under way (after the run listed it) and
// changed files that reach the tree with old times (rsync keeps the source's
// times), before a run or while it loads them, are loaded by the next run.
TEST_F(PartialImportTest, ChangesDuringARunAndChangesWithOldTimesAreNotMissed) {
  // Hand-made table files, loaded after the others: zz_hold.sql waits while
  // the test holds a lock; zz_plain.sql has no trailer, so only its time counts.
  const std::string hold = file("zz_hold.sql");
  const std::string plain = file("zz_plain.sql");
  WriteFile(hold, WithTrailer("DO GET_LOCK('imp_part_hold', 600);\n"));
  WriteFile(plain, "DO 1;\n");
  CommandResult first = importPartial();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(digestLines(tree_.path()), expectedDigests(tree_.path(), {kDb, kQuiet}));

  // The run loads the touched zz_hold.sql and waits in it. Meanwhile b.sql is
  // touched, its bytes unchanged, so that only its time can tell; and
  // zz_hold.sql is replaced by other bytes with an old time, so that only its
  // digest can tell.
  setNow(hold);
  auto locker = otherServer().Connect();
  auto lock = locker->BeginSnapshot();
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE((*lock)->Exec("DO GET_LOCK('imp_part_hold', 0)"));
  CommandResult during;
  std::thread run([&] { during = importPartial(); });
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    waiting = otherServer().Value(
                  "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                  "INFO LIKE 'DO GET_LOCK(''imp_part_hold''%' AND STATE = 'User lock'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  setNow(file("b.sql"));
  WriteFile(hold + ".new", WithTrailer("DO GET_LOCK('imp_part_hold', 600);\nDO 2;\n"));
  EXPECT_TRUE(SetOldTime(hold + ".new"));
  fs::rename(hold + ".new", hold);
  ASSERT_TRUE((*lock)->Exec("DO RELEASE_LOCK('imp_part_hold')"));
  run.join();
  (*lock)->Rollback();
  ASSERT_TRUE(waiting) << "the import never waited for the lock";
  ASSERT_EQ(during.status, 0) << during.err;
  EXPECT_EQ(loaded(during),
            (std::vector<std::string>{"  Loading table: zz_hold", "  Loading _triggers.sql"}));

  CommandResult next = importPartial();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(loaded(next),
            (std::vector<std::string>{"  Loading table: b", "  Loading table: zz_hold",
                                      "  Loading _triggers.sql"}));
  EXPECT_EQ(digestLines(tree_.path()), expectedDigests(tree_.path(), {kDb, kQuiet}));

  // c.sql changes at the source and arrives with a time before the marker;
  // zz_plain.sql gets other bytes and an old time too, but has no trailer.
  sharedServer().Exec("UPDATE imp_part.c SET s = 'uno' WHERE id = 1");
  TempDir staging;
  ASSERT_EQ(ExportTree(sharedServer(), {kDb}, staging.path()).status, 0);
  fs::copy_file(staging / "imp_part/c.sql", file("c.sql"), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(SetOldTime(file("c.sql")));
  WriteFile(plain, "DO 2;\n");
  ASSERT_TRUE(SetOldTime(plain));
  CommandResult late = importPartial();
  ASSERT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(LinesStartingWith(late.err, "  imp_part:"),
            std::vector<std::string>{"  imp_part: 1 table(s) changed, 4 unchanged"});
  EXPECT_EQ(loaded(late),
            (std::vector<std::string>{"  Loading table: c", "  Loading _triggers.sql"}));
  expectSameData();
  EXPECT_EQ(digestLines(tree_.path()), expectedDigests(tree_.path(), {kDb, kQuiet}));

  // The new digests are recorded: nothing is loaded again.
  CommandResult idle = importPartial();
  ASSERT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(loaded(idle), std::vector<std::string>{});
  EXPECT_EQ(LinesStartingWith(idle.err, "  imp_part"),
            (std::vector<std::string>{"  imp_part: no changes since last import, skipping",
                                      "  imp_part_quiet: no changes since last import, skipping"}));
}

}  // namespace
}  // namespace corvane
