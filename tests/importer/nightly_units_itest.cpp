// The nightly pipeline as the example systemd units ship it: export, the
// export unit's rsync line to a second directory, `import --partial` there.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/restore.h"
#include "support/test_server.h"
#include "support/waiting.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

using testing::ExportTree;
using testing::ImportTree;
using testing::LinesStartingWith;
using testing::otherServer;
using testing::ReadFile;
using testing::RunCommand;
using testing::sharedServer;
using testing::TempDir;
using testing::WriteFile;

// The words of the export unit's rsync command between the program and
// $RSYNC_OPTIONS, with continuation lines joined and quotes removed as
// systemd removes them.
std::vector<std::string> unitRsyncOptions() {
  const std::string unit =
      ReadFile(std::string(CORVANE_SOURCE_DIR) + "/contrib/systemd/corvane-export.service");
  size_t at = unit.find("ExecStart=/usr/bin/rsync");
  EXPECT_NE(at, std::string::npos);
  std::string command;
  for (size_t end; at != std::string::npos && at < unit.size(); at = end + 1) {
    end = unit.find('\n', at);
    std::string line = unit.substr(at, end - at);
    bool more = line.ends_with('\\');
    command += more ? line.substr(0, line.size() - 1) : line;
    if (!more) break;
  }
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  std::vector<std::string> options;
  for (size_t i = 1; i < words.size() && words[i] != "$RSYNC_OPTIONS"; ++i) {
    options.push_back(words[i]);
  }
  return options;
}

class NightlyUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sharedServer().Exec(
        "DROP DATABASE IF EXISTS nightly_a; CREATE DATABASE nightly_a;"
        "CREATE TABLE nightly_a.t1 (id INT PRIMARY KEY, v INT);"
        "CREATE TABLE nightly_a.t2 (id INT PRIMARY KEY, v INT);"
        "INSERT INTO nightly_a.t1 VALUES (1, 1), (2, 2); INSERT INTO nightly_a.t2 VALUES (1, 1)");
    otherServer().Exec("DROP DATABASE IF EXISTS nightly_a");
  }
  void TearDown() override {
    sharedServer().Exec("DROP DATABASE IF EXISTS nightly_a");
    otherServer().Exec("DROP DATABASE IF EXISTS nightly_a");
  }

  // The export, the unit's copy and the partial import at the destination;
  // returns the import's output.
  std::string night() {
    auto exported = ExportTree(sharedServer(), {"nightly_a"}, source_.path());
    EXPECT_EQ(exported.status, 0) << exported.err;
    std::vector<std::string> rsync = {"rsync"};
    for (const std::string& option : unitRsyncOptions()) rsync.push_back(option);
    rsync.push_back(source_.path() + "/");
    rsync.push_back(destination_.path() + "/");
    auto copied = RunCommand(rsync);
    EXPECT_EQ(copied.status, 0) << copied.err;
    auto imported = ImportTree(otherServer(), destination_.path(), {"--partial", "--verify"});
    EXPECT_EQ(imported.status, 0) << imported.err;
    return imported.err;
  }

  TempDir source_;
  TempDir destination_;
};

TEST_F(NightlyUnitsTest, OneChangedRowLoadsOneTableAndTemporaryFilesStayBehind) {
  night();
  ASSERT_TRUE(std::filesystem::exists(destination_ / ".last_import"));
  // Nights are more than a second apart: rsync's quick check compares whole
  // seconds, and would pass over a file of the same size rewritten in the
  // second of the copy before (the manifest, say).
  const std::time_t copied = std::time(nullptr);
  ASSERT_TRUE(testing::waitFor([&] { return std::time(nullptr) > copied; }, 5s));
  sharedServer().Exec("UPDATE nightly_a.t1 SET v = 20 WHERE id = 2");
  // A running export's temporary file in the source tree.
  WriteFile(source_ / "nightly_a/.t2.sql.4404-2.tmp", "-- Table: `t2`\nDROP TABLE");
  const std::string out = night();
  EXPECT_EQ(LinesStartingWith(out, "  nightly_a: "),
            std::vector<std::string>{"  nightly_a: 1 table(s) changed, 1 unchanged"})
      << out;
  EXPECT_FALSE(std::filesystem::exists(destination_ / "nightly_a/.t2.sql.4404-2.tmp"));
  EXPECT_TRUE(std::filesystem::exists(destination_ / ".last_import.digests"));
  EXPECT_EQ(otherServer().Value("SELECT v FROM nightly_a.t1 WHERE id = 2"), "20");
}

}  // namespace
}  // namespace corvane
