/*
 * Checks contextStatements, which gives the SQL run before and after an object to switch into the
 * character set and collations it was created with and back again, against a database collated
 * latin1_swedish_ci. It also checks needsRawText, which is true here for the latin1 and utf8mb3
 * client sets and false for utf8mb4, and the error for a client set that is not a plain name.
 */
#include "exporter/object_context.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::exporter {
namespace {

// The statements around an object: none in the files' own context, the
// database's collation only where it differed at the object's creation.
TEST(ContextStatementsTest, Cases) {
  struct Case {
    ObjectContext context;
    std::string before;
    std::string after;
  } cases[] = {
      {{"utf8mb4", "utf8mb4_general_ci", "latin1_swedish_ci"}, "", ""},
      {{"utf8mb4", "utf8mb4_general_ci", ""}, "", ""},
      {{"utf8mb4", "utf8mb4_bin", ""},
       "SET character_set_client = utf8mb4, collation_connection = utf8mb4_bin",
       "SET NAMES utf8mb4"},
      {{"utf8mb4", "utf8mb4_general_ci", "utf8mb4_general_ci"},
       "ALTER DATABASE COLLATE utf8mb4_general_ci",
       "ALTER DATABASE COLLATE latin1_swedish_ci"},
      {{"latin1", "latin1_swedish_ci", "utf8mb4_general_ci"},
       "ALTER DATABASE COLLATE utf8mb4_general_ci;\n"
       "SET character_set_client = latin1, collation_connection = latin1_swedish_ci",
       "SET NAMES utf8mb4;\nALTER DATABASE COLLATE latin1_swedish_ci"},
  };
  for (const Case& c : cases) {
    // The before statements change the database collation first and the client set second; after
    // undoes them in reverse order, joined by a semicolon and a newline.
    auto got = contextStatements(c.context, "latin1_swedish_ci");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->before, c.before) << c.context.client << " " << c.context.connection;
    EXPECT_EQ(got->after, c.after) << c.context.client << " " << c.context.connection;
  }
  EXPECT_TRUE(needsRawText({"latin1", "latin1_swedish_ci", ""}));
  EXPECT_TRUE(needsRawText({"utf8mb3", "utf8mb3_general_ci", ""}));
  EXPECT_FALSE(needsRawText({"utf8mb4", "utf8mb4_bin", ""}));

  auto bad = contextStatements({"latin1; DROP", "latin1_swedish_ci", ""}, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected client character set \"latin1; DROP\"");
}

}  // namespace
}  // namespace corvane::exporter
