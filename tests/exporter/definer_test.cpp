/*
 * Checks stripDefiner against a table of CREATE statements, each paired with the exact text
 * expected once the DEFINER clause is removed. Backticked, single-quoted and double-quoted names
 * run to their closing quote, and a doubled backtick stays inside the name. Unquoted names stop at
 * the first space or at sign, and an unclosed quote swallows the rest of the text. Only the first
 * clause is removed, matching ignores case, and only spaces behind the clause are dropped.
 */
#include <string>

#include <gtest/gtest.h>

#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

// One row of the table: what labels a failure, input goes to stripDefiner, and want is its exact
// expected result.
struct DefinerCase {
  const char* what;
  std::string input;
  std::string want;
};

TEST(StripDefinerTest, Cases) {
  const DefinerCase cases[] = {
      {"backticked user@host then a word", "CREATE DEFINER=`root`@`localhost` PROCEDURE `p`()",
       "CREATE PROCEDURE `p`()"},
      {"unquoted", "CREATE DEFINER=root@localhost TRIGGER trg BEFORE INSERT ON t",
       "CREATE TRIGGER trg BEFORE INSERT ON t"},
      {"single-quoted", "CREATE DEFINER='root'@'localhost' VIEW v AS select 1",
       "CREATE VIEW v AS select 1"},
      {"user without host", "CREATE DEFINER=`root` VIEW v AS select 1",
       "CREATE VIEW v AS select 1"},
      {"backticked user with space and at sign", "CREATE DEFINER=`a b@c`@`%` VIEW v",
       "CREATE VIEW v"},
      {"unquoted user ends at its first space", "CREATE DEFINER=a b@c VIEW v", "CREATE b@c VIEW v"},
      {"unquoted user ends at its first at sign", "CREATE DEFINER=a@b@c VIEW v",
       "CREATE @c VIEW v"},
      {"lower case", "create definer=`root`@`localhost` view v", "create view v"},
      {"algorithm, definer, sql security",
       "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW "
       "`d`.`v` AS select 1 AS `1`",
       "CREATE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `d`.`v` AS select 1 AS `1`"},
      {"no clause", "CREATE ALGORITHM=MERGE SQL SECURITY DEFINER VIEW `v` AS select 1",
       "CREATE ALGORITHM=MERGE SQL SECURITY DEFINER VIEW `v` AS select 1"},
      {"doubled backtick inside the user",
       "CREATE ALGORITHM=UNDEFINED DEFINER=`we``ird`@`%` SQL SECURITY INVOKER VIEW `v`",
       "CREATE ALGORITHM=UNDEFINED SQL SECURITY INVOKER VIEW `v`"},
      {"double quotes of ANSI_QUOTES mode, space inside",
       "CREATE DEFINER=\"my user\"@\"localhost\" PACKAGE BODY \"pk\" AS",
       "CREATE PACKAGE BODY \"pk\" AS"},
      {"only the first clause goes", "CREATE DEFINER=a@b VIEW v AS select 'DEFINER=x@y z'",
       "CREATE VIEW v AS select 'DEFINER=x@y z'"},
      {"only spaces are skipped behind the clause", "CREATE DEFINER=`root`@`%`\nPROCEDURE p()",
       "CREATE \nPROCEDURE p()"},
      {"several spaces behind the clause", "CREATE DEFINER=`root`@`%`   VIEW v", "CREATE VIEW v"},
      {"unclosed quote runs to the end", "CREATE DEFINER=`root@localhost VIEW v", "CREATE "},
      {"clause at the very end", "CREATE DEFINER=", "CREATE "},
      {"empty text", "", ""},
  };
  // Each case is checked with EXPECT rather than ASSERT, so one failure reports its label and the
  // remaining cases still run.
  for (const DefinerCase& c : cases) {
    EXPECT_EQ(stripDefiner(c.input), c.want) << c.what;
  }
}

}  // namespace
}  // namespace corvane::exporter
