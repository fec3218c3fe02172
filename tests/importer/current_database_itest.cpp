// A file that selects another database (a hand-made or concatenated file
// with its own USE) does not send the files after it there: each file runs in
// the database being imported.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::importer {
namespace {

using corvane::testing::ImportTree;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

TEST(ImportCurrentDatabaseTest, EachFileRunsInItsOwnDatabase) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS imp_use; DROP DATABASE IF EXISTS imp_use_other;"
      "CREATE DATABASE imp_use_other");
  TempDir tree;
  std::filesystem::create_directory(tree / "imp_use");
  WriteFile(tree / "imp_use/_schema.sql", "CREATE DATABASE IF NOT EXISTS `imp_use`;\n");
  WriteFile(tree / "imp_use/a.sql",
            "CREATE TABLE `a` (id INT);\nINSERT INTO `a` VALUES (1);\nUSE imp_use_other;\n");
  WriteFile(tree / "imp_use/b.sql", "CREATE TABLE `b` (id INT);\nINSERT INTO `b` VALUES (2);\n");
  WriteFile(tree / "imp_use/_views.sql", "CREATE VIEW `v` AS SELECT id FROM `b`;\n");

  auto r = ImportTree(sharedServer(), tree.path(), {"-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sharedServer().Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                  "TABLE_SCHEMA = 'imp_use' ORDER BY TABLE_NAME"),
            (std::vector<std::string>{"a", "b", "v"}));
  EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                 "TABLE_SCHEMA = 'imp_use_other'"),
            "0");
  sharedServer().Exec("DROP DATABASE imp_use; DROP DATABASE imp_use_other");
}

}  // namespace
}  // namespace corvane::importer
