// A tree whose names differ only in letter case, imported into a server that
// ignores letter case in names (lower_case_table_names=1): refused before
// anything is sent, naming the names, where the server would merge them;
// loaded where it keeps them apart, and on a server that keeps case.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using testing::caseFoldingServer;
using testing::CommandResult;
using testing::ImportTree;
using testing::sharedServer;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

class LetterCaseTest : public ::testing::Test {
 protected:
  // One server for every case, started with the first.
  static void SetUpTestSuite() { foldingServer_ = &caseFoldingServer(); }
  static void TearDownTestSuite() { foldingServer_ = nullptr; }

  static TestServer* foldingServer_;
};

TestServer* LetterCaseTest::foldingServer_ = nullptr;

// The databases of a tree, each with its tables (one row each), whose files
// drop and create their tables as the export's do.
using Databases = std::vector<std::pair<std::string, std::vector<std::string>>>;

void writeTree(const std::string& top, const Databases& databases) {
  for (const auto& [db, tables] : databases) {
    std::filesystem::create_directory(top + "/" + db);
    WriteFile(top + "/" + db + "/_schema.sql",
              "CREATE DATABASE IF NOT EXISTS " + quoteIdent(db) + ";\n");
    for (const std::string& table : tables) {
      const std::string q = quoteIdent(table);
      WriteFile(top + "/" + db + "/" + table + ".sql",
                "DROP TABLE IF EXISTS " + q + ";\nCREATE TABLE " + q + " (id INT);\nINSERT INTO " +
                    q + " VALUES (1);\n");
    }
  }
}

std::string databasesLike(const TestServer& server) {
  std::string list;
  for (const auto& name :
       server.Column("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME "
                     "LIKE 'lc\\_%' ORDER BY 1")) {
    list += name + " ";
  }
  return list;
}

void dropDatabases(const TestServer& server) {
  for (const auto& name :
       server.Column("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME "
                     "LIKE 'lc\\_%'")) {
    server.Exec("DROP DATABASE " + quoteIdent(name));
  }
}

TEST_F(LetterCaseTest, NamesThatTheTargetWouldMergeAreRefusedBeforeAnythingIsSent) {
  const std::string refused =
      "Import failed: the target server ignores letter case in names (lower_case_table_names = "
      "1), so names that differ only in case would become one there; nothing was sent:";
  struct Case {
    const char* what;
    Databases tree;
    std::string lines;  // of the refusal; empty: the import loads the tree
  } cases[] = {
      {"tables of one database",
       {{"lc_a", {"Case", "case", "CASE", "other"}}, {"lc_b", {"case"}}},
       "\n  tables \"CASE\", \"Case\" and \"case\" of database \"lc_a\""},
      {"letters beyond ASCII, and databases",
       {{"lc_Ä", {"\xc3\x84pfel", "\xc3\xa4pfel", "x"}}, {"lc_ä", {"y"}}},
       "\n  databases \"lc_Ä\" and \"lc_ä\"\n  tables \"Äpfel\" and \"äpfel\" of database "
       "\"lc_Ä\""},
      // The server's lower case of U+1E9E is itself; U+0130 becomes "i".
      {"only where the server's own folding makes names one",
       {{"lc_c", {"\xe1\xba\x9e", "\xc3\x9f", "\xc4\xb0x", "ix"}}},
       "\n  tables \"ix\" and \"İx\" of database \"lc_c\""},
      {"names that stay apart", {{"lc_d", {"\xe1\xba\x9e", "\xc3\x9f", "Ab", "b"}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    writeTree(tree.path(), c.tree);
    for (const TestServer* server : {foldingServer_, &sharedServer()}) {
      dropDatabases(*server);
      CommandResult r = ImportTree(*server, tree.path(), {"-q"});
      if (server == foldingServer_ && !c.lines.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused + c.lines + "\n");
        EXPECT_EQ(databasesLike(*server), "");
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(databasesLike(*server), "");
      }
      dropDatabases(*server);
    }
  }
}

}  // namespace
}  // namespace corvane
