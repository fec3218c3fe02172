// The import session's SQL mode: the server's default, less the modes that
// change how the files' text is read, with NO_AUTO_VALUE_ON_ZERO.
#include <gtest/gtest.h>

#include <string>

#include "importer/importer.h"

namespace corvane::importer {
namespace {

TEST(ImportSqlMode, KeepsStrictnessAndDropsWhatChangesTheReading) {
  struct Case {
    std::string server, strict;
  };
  const Case cases[] = {
      {"STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION",
       "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION,"
       "NO_AUTO_VALUE_ON_ZERO"},
      {"", "NO_AUTO_VALUE_ON_ZERO"},
      {"NO_AUTO_VALUE_ON_ZERO", "NO_AUTO_VALUE_ON_ZERO"},
      {"STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,EMPTY_STRING_IS_NULL,ANSI_QUOTES",
       "STRICT_TRANS_TABLES,NO_AUTO_VALUE_ON_ZERO"},
      // ANSI and ORACLE as the server lists them, with what they imply.
      {"REAL_AS_FLOAT,PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ONLY_FULL_GROUP_BY,ANSI",
       "ONLY_FULL_GROUP_BY,NO_AUTO_VALUE_ON_ZERO"},
      {"PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ORACLE,NO_KEY_OPTIONS,NO_TABLE_OPTIONS,"
       "NO_FIELD_OPTIONS,NO_AUTO_CREATE_USER,SIMULTANEOUS_ASSIGNMENT",
       "NO_AUTO_CREATE_USER,NO_AUTO_VALUE_ON_ZERO"},
      {"STRICT_ALL_TABLES,HIGH_NOT_PRECEDENCE,MSSQL", "STRICT_ALL_TABLES,NO_AUTO_VALUE_ON_ZERO"},
      // Nothing but mode names reaches the statement.
      {"STRICT_TRANS_TABLES,x' OR 1,", "STRICT_TRANS_TABLES,NO_AUTO_VALUE_ON_ZERO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(importSqlMode(c.server, false), c.strict) << c.server;
    EXPECT_EQ(importSqlMode(c.server, true), "NO_AUTO_VALUE_ON_ZERO") << c.server;
  }
}

}  // namespace
}  // namespace corvane::importer
