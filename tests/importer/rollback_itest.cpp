// A statement of a table file that fails after the server rolled back the
// session's transaction: the statements the session sent since its last
// commit are sent again, so that every statement before the failing one stays
// loaded, and a lock's rollback is recovered, over one session or several. A
// full disk fails the statement as the server's, never as a row's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "importer/importer.h"
#include "support/faulty_database.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::importer {
namespace {

using corvane::testing::FaultyDatabase;
using corvane::testing::LinesStartingWith;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::WithTrailer;

// imp_resend/t.sql: SET NAMES, DROP, CREATE, then statements 4 to 43, each an
// INSERT of 25 rows: statement k holds ids 25(k-4)+1 to 25(k-3).
class ResendTree {
 public:
  ResendTree() {
    std::filesystem::create_directory(tree_ / "imp_resend");
    testing::WriteFile(tree_ / "imp_resend/_schema.sql",
                       WithTrailer("CREATE DATABASE IF NOT EXISTS `imp_resend`;\n"));
    std::string file =
        "SET NAMES utf8mb4;\n"
        "DROP TABLE IF EXISTS `t`;\n"
        "CREATE TABLE `t` (`id` int NOT NULL PRIMARY KEY, `v` varchar(20)) ENGINE=InnoDB;\n";
    for (int first = 1; first <= 1000; first += 25) {
      file += "\nINSERT INTO `t` (`id`, `v`) VALUES\n";
      for (int id = first; id < first + 25; ++id) {
        file += fmt::format("{}({}, 'row')", id == first ? "  " : ",\n  ", id);
      }
      file += ";\n";
    }
    testing::WriteFile(tree_ / "imp_resend/t.sql", WithTrailer(file));
  }
  const std::string& path() const { return tree_.path(); }

 private:
  TempDir tree_;
};

struct Outcome {
  Status status;
  std::string console;  // the warning lines
  int failedAt = 0;     // the statement the fault met
};

// Imports the tree over `threads` sessions while the second INSERT statement
// that a session sends with its transaction open (statement 6 with one
// session) fails once with `number`, after a rollback of the session's
// transaction when `rollBack`.
Outcome importWithAFault(const ResendTree& tree, int threads, unsigned number,
                         const std::string& message, bool rollBack) {
  sharedServer().Exec("DROP DATABASE IF EXISTS imp_resend");
  auto real = sharedServer().Connect();
  FaultyDatabase faulty(*real, "INSERT INTO `t`", 2);
  faulty.OnlyInTransaction();
  faulty.FailWith(number, number == 1213 ? "40001" : "HY000", message);
  if (rollBack) faulty.RollBackOnFailure();
  std::FILE* console = std::tmpfile();
  Outcome out{Ok(), {}};
  {
    Importer run(faulty,
                 {.inputDir = tree.path(), .quiet = true, .threads = threads, .console = console});
    out.status = run.Run();
  }
  std::rewind(console);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, console)) > 0;) {
    out.console.append(buffer, n);
  }
  std::fclose(console);
  // "... t.sql: statement N: ..." in the error or the warning.
  std::string text = out.status ? out.console : out.status.error().message();
  if (size_t at = text.find("t.sql: statement "); at != std::string::npos) {
    out.failedAt = std::atoi(text.c_str() + at + 17);
  }
  return out;
}

std::string rows(const std::string& where) {
  return sharedServer().Value("SELECT COUNT(*) FROM imp_resend.t WHERE " + where);
}

constexpr const char* kDeadlock =
    "Deadlock found when trying to get lock; try restarting transaction";

// A deadlock (the server rolls back the transaction) is recovered: the
// session's statements since its last commit go again, then the failing one,
// and every row is loaded.
TEST(ImportRollbackTest, ADeadlockSendsTheSessionsStatementsAgainAndLosesNoRow) {
  ResendTree tree;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(fmt::format("-j {}", threads));
    Outcome r = importWithAFault(tree, threads, 1213, kDeadlock, true);
    ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.console;
    EXPECT_EQ(rows("v = 'row'"), "1000");
    auto warnings = LinesStartingWith(r.console, "  Warning: ");
    ASSERT_EQ(warnings.size(), 1u) << r.console;
    const std::string head = fmt::format(
        "  Warning: imp_resend/t.sql: statement {}: Error 1213 (40001): {}; the server rolled "
        "back the file's uncommitted rows, running ",
        r.failedAt, kDeadlock);
    if (threads == 1) {
      // One session: everything since the CREATE, which committed.
      EXPECT_EQ(r.failedAt, 6);
      EXPECT_EQ(warnings[0], head + "statements 4-5 again, then this one (1 of 3)");
    } else {
      // Those of the statements before it that this session ran.
      EXPECT_TRUE(warnings[0].starts_with(head + "statement")) << warnings[0];
      EXPECT_TRUE(warnings[0].ends_with(" again, then this one (1 of 3)")) << warnings[0];
    }
  }
  sharedServer().Exec("DROP DATABASE imp_resend");
}

// Errors that fail a statement for good: every statement before it is loaded
// and committed, none of its rows is, and the error is the server's (never a
// row's, for a full table).
TEST(ImportRollbackTest, AFailureLeavesEveryEarlierStatementCommitted) {
  struct Case {
    int threads;
    unsigned number;
    std::string message;
    bool rollBack;
    std::string error;  // what the run's error says after "t.sql: statement N: "
  };
  const std::string lockTable = "The total number of locks exceeds the lock table size";
  const std::vector<Case> cases = {
      // InnoDB rolls the transaction back when its lock table is full.
      {1, 1206, lockTable, true, "Error 1206 (HY000): " + lockTable},
      {4, 1206, lockTable, true, "Error 1206 (HY000): " + lockTable},
      {1, 1114, "The table 't' is full", false,
       "the target server has run out of space for table \"t\": Error 1114 (HY000): The table "
       "'t' is full\n--- SQL (first 500 chars) ---\nINSERT INTO `t`"},
      {4, 1030, "Got error 28 \"No space left on device\" from storage engine InnoDB", true,
       "the target server has run out of space for table \"t\": Error 1030 (HY000): Got error "
       "28 \"No space left on device\" from storage engine InnoDB\n--- SQL"},
  };
  ResendTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("-j {}, error {}", c.threads, c.number));
    Outcome r = importWithAFault(tree, c.threads, c.number, c.message, c.rollBack);
    ASSERT_FALSE(r.status);
    const std::string& message = r.status.error().message();
    EXPECT_TRUE(message.starts_with(fmt::format(
        "importing database \"imp_resend\": t.sql: statement {}: {}", r.failedAt, c.error)))
        << message;
    EXPECT_EQ(message.find("Failed at row"), std::string::npos) << message;
    ASSERT_GE(r.failedAt, 5);
    const int before = 25 * (r.failedAt - 4);  // the ids of the statements before it
    EXPECT_EQ(rows(fmt::format("id <= {}", before)), std::to_string(before));
    EXPECT_EQ(rows(fmt::format("id BETWEEN {} AND {}", before + 1, before + 25)), "0");
    if (c.threads == 1) {
      EXPECT_EQ(r.failedAt, 6);
      EXPECT_EQ(rows(fmt::format("id > {}", before)), "0");
    }
  }
  sharedServer().Exec("DROP DATABASE imp_resend");
}

}  // namespace
}  // namespace corvane::importer
