// How table and database names become paths of the backup tree.
#include <gtest/gtest.h>

#include "tree/names.h"

namespace corvane::tree {
namespace {

TEST(NamesTest, TableFileNamesAreDistinctAndReversible) {
  struct Case {
    std::string table;
    std::string file;
  };
  const Case cases[] = {
      {"orders", "orders.sql"},
      {"with space", "with space.sql"},
      {"we`ird", "we`ird.sql"},
      {"naïve", "naïve.sql"},
      {"_schema", "@5Fschema.sql"},  // would be the schema file
      {"_", "@5F.sql"},
      {"@tmp", "@40tmp.sql"},
      {"@5Fschema", "@405Fschema.sql"},  // cannot meet the encoding of "_schema"
      {"a_b@c", "a_b@c.sql"},
      {".hidden", ".hidden.sql"},
      {"tab\there", "tab\there.sql"},
      // Names no file could hold as they are: escaped, with a space at the end.
      {"a/b", "a@2Fb .sql"},
      {"x\ny", "x@0Ay .sql"},
      {"cr\r", "cr@0D .sql"},
      {"_s/", "@5Fs@2F .sql"},
      {"@a/b@", "@40a@2Fb@40 .sql"},
      {"a@2Fb/", "a@402Fb@2F .sql"},  // cannot meet the escape of "a/b/"
      {"./..", "@2E@2F.. .sql"},
      {"\n_\n", "@0A_@0A .sql"},
      {"end ", "end@20 .sql"},  // no server name, but a space marks an escape
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tableFileName(c.table), c.file) << c.table;
    EXPECT_EQ(tableNameFromFile(c.file), c.table) << c.file;
    EXPECT_FALSE(tableFileName(c.table).starts_with('_')) << c.table;
  }
}

// A database's directory is its name, but for names no directory can have.
TEST(NamesTest, DatabaseDirectoriesAreDistinctAndReversible) {
  struct Case {
    std::string database;
    std::string dir;
  };
  const Case cases[] = {
      {"shop", "shop"},       {"_x", "_x"},        {"@5Fx", "@5Fx"},
      {"@@a@2Fb", "@@a@2Fb"},  // a directory of today: the server's name
      {".x", ".x"},           {"a b", "a b"},      {".", "@2E "},
      {"..", "@2E. "},        {"a/b", "a@2Fb "},   {"x\ny", "x@0Ay "},
      {"a\rb@", "a@0Db@40 "}, {"_a/", "@5Fa@2F "}, {"a b ", "a b@20 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(databaseDirName(c.database), c.dir) << c.database;
    EXPECT_EQ(databaseNameFromDir(c.dir), c.database) << c.dir;
    EXPECT_TRUE(isUsableDatabaseName(databaseDirName(c.database))) << c.database;
  }
}

TEST(NamesTest, CommentNamesStayOnTheirLine) {
  EXPECT_EQ(commentName("shop"), "`shop`");
  EXPECT_EQ(commentName("we`ird\\x"), "`we`ird\\x`");  // as today
  EXPECT_EQ(commentName("a\nDROP DATABASE b;\r\\"), "`a\\nDROP DATABASE b;\\r\\\\`");
}

TEST(NamesTest, UsableNames) {
  for (const char* name : {"shop", "a b", "é", ".x", "x.", "_y"}) {
    EXPECT_TRUE(isUsableDatabaseName(name)) << name;
    EXPECT_TRUE(isUsableTableName(name)) << name;
  }
  for (const char* name : {"", "a/b", "a\nb", "a\rb"}) {
    EXPECT_FALSE(isUsableDatabaseName(name)) << name;
    EXPECT_FALSE(isUsableTableName(name)) << name;
  }
  EXPECT_FALSE(isUsableDatabaseName("."));
  EXPECT_FALSE(isUsableDatabaseName(".."));
  EXPECT_TRUE(isUsableTableName("."));  // its file is "..sql"
}

}  // namespace
}  // namespace corvane::tree
