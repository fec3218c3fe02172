#include "tree/temporary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace corvane::tree {
namespace {

TEST(IsTemporaryNameTest, Names) {
  EXPECT_TRUE(isTemporaryName(".orders.sql.4711-0.tmp"));
  EXPECT_TRUE(isTemporaryName("._schema.sql.1-12.tmp"));
  EXPECT_FALSE(isTemporaryName("orders.sql"));
  EXPECT_FALSE(isTemporaryName("_schema.sql"));
  EXPECT_FALSE(isTemporaryName("orders.tmp"));
  EXPECT_FALSE(isTemporaryName(".last_import"));
  EXPECT_FALSE(isTemporaryName(".orders.sql.4711-0.tmp.sql"));
}

TEST(IsTemporaryNameOfTest, OnlyTheExactPattern) {
  const std::string cut(200, 'c');  // a long name cut to 200 bytes
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {".orders.sql.4711-0.tmp", true},
      {"._schema.sql.1-12.tmp", true},
      {".a.b-c.sql.4711-3.tmp", true},  // dots and dashes inside the name
      {".@5Fx.sql.4194304-18446744073709551615.tmp", true},
      {"." + cut + ".7-1.tmp", true},
      {"." + cut.substr(1) + ".7-1.tmp", false},  // shorter than the cut, not ending in .sql
      {"." + cut + "x.7-1.tmp", false},           // longer than the cut
      {".notes.tmp", false},
      {".orders.sql.tmp", false},
      {".orders.sql.4711.tmp", false},
      {".orders.sql.-0.tmp", false},
      {".orders.sql.4711-.tmp", false},
      {".orders.sql.04711-0.tmp", false},
      {".orders.sql.4711-00.tmp", false},
      {".orders.sql.+4711-0.tmp", false},
      {".orders.sql.47x1-0.tmp", false},
      {".orders.sql.12345678901-0.tmp", false},  // no process id has 11 digits
      {".orders.sql.4711-0.tmp.bak", false},
      {"orders.sql.4711-0.tmp", false},   // not hidden
      {"...sql.4711-0.tmp", true},        // the table named "." has the file "..sql"
      {"..4711-0.tmp", false},            // no name
      {".orders.txt.4711-0.tmp", false},  // not the temporary file of a .sql file
      {".sql.4711-0.tmp", false},
      {".orders.SQL.4711-0.tmp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTemporaryNameOf(c.name, ".sql"), c.want) << c.name;
  }
}

// Left temporary files are removed by their exact pattern only; with
// onlyOfEndedProcesses those whose process still runs are kept, since that
// process may be about to rename them.
TEST(RemoveLeftTemporaryFilesTest, ExactPatternAndLiveProcesses) {
  testing::ScratchDir dir;
  // A pid no process has: above the kernel's pid_max of 4194304.
  // The temporary name of ".last_import" starts with two dots.
  const std::string dead = "..last_import.9999999-0.tmp";
  const std::string live = "..last_import." + std::to_string(getpid()) + "-3.tmp";
  const std::string otherTarget = ".t.sql.9999999-1.tmp";
  const std::string notOurs = ".last_import.9999999-0.tmp";  // not the exact pattern
  for (const auto& name : {dead, live, otherTarget, notOurs}) dir.write(name, "x");
  std::filesystem::create_directory(dir / "..last_import.9999998-0.tmp");  // not a regular file

  auto removed = removeLeftTemporaryFiles(dir.path(), ".last_import", true);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, std::vector<std::string>{dead});
  std::vector<std::string> kept = {otherTarget, live, notOurs, "..last_import.9999998-0.tmp"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(testing::ScratchDir::names(dir.path()), kept);

  // Without the process check, the live process's file goes too.
  removed = removeLeftTemporaryFiles(dir.path(), ".last_import");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, std::vector<std::string>{live});

  EXPECT_EQ(temporaryNameProcess(live), getpid());
  EXPECT_EQ(temporaryNameProcess("x.sql"), 0);
}

}  // namespace
}  // namespace corvane::tree
