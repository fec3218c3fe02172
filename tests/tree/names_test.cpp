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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tableFileName(c.table), c.file) << c.table;
    EXPECT_EQ(tableNameFromFile(c.file), c.table) << c.file;
    EXPECT_FALSE(tableFileName(c.table).starts_with('_')) << c.table;
  }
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
