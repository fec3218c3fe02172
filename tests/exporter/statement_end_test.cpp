// CREATE statements that the import would cut apart at ";" and a line feed.
#include <gtest/gtest.h>

#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

// Checks checkStatementEnds on CREATE TABLE and view definitions: text where ";" is directly
// followed by a real line feed is refused, and any other placement of either passes. When that
// pair sits inside a backquoted name, the message says what the name is and shows it up to its
// semicolon; elsewhere the message has no such part.
TEST(StatementEndTest, DefinitionsWithoutTheEndOfAStatementPass) {
  // Each holds ";" or a line feed, but never ";" directly followed by a real line feed, so both
  // values of the second argument pass.
  const char* definitions[] = {
      "CREATE TABLE `t` (\n  `id` int(11) NOT NULL\n) ENGINE=InnoDB",
      // The server writes line feeds in text literals as "\n".
      "CREATE TABLE `t` (\n  `a` varchar(5) DEFAULT 'x;\\ny' COMMENT ';'\n) ENGINE=InnoDB",
      "CREATE TABLE `a;b` (\n  `c;` int(11),\n  `\nd` int(11)\n) ENGINE=InnoDB",
      "CREATE OR REPLACE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `d`.`v` AS select 1 AS `1`",
  };
  for (const char* definition : definitions) {
    EXPECT_TRUE(checkStatementEnds(definition, true)) << definition;
    EXPECT_TRUE(checkStatementEnds(definition, false)) << definition;
  }
}

TEST(StatementEndTest, TheNameHoldingTheEndIsShownUpToItsSemicolonWithWhatItNames) {
  struct Case {
    std::string definition;
    bool table;
    std::string shown;  // between "inside a name (" and ")"
  };
  // The kind shown comes from where the name sits. A name only referenced, such as a foreign key's
  // target column or a view's source table, is shown as plain "name". A doubled backquote is shown
  // once, so `c``;` gives c`;.
  const Case cases[] = {
      {"CREATE TABLE `t` (\n  `a;\nb` int(11),\n  KEY `i` (`a;\nb`)\n) ENGINE=InnoDB", true,
       "column \"a;…\""},
      // Named in a generated column before its own definition.
      {"CREATE TABLE `t` (\n  `g` int(11) GENERATED ALWAYS AS (`x;\ny` + 1) VIRTUAL,\n"
       "  `x;\ny` int(11)\n) ENGINE=InnoDB",
       true, "column \"x;…\""},
      {"CREATE TABLE `t` (\n  `a` int(11),\n  UNIQUE KEY `u;\n;\n` (`a`)\n) ENGINE=InnoDB", true,
       "index \"u;…\""},
      {"CREATE TABLE `t` (\n  `a` int(11),\n  CONSTRAINT `c``;\n` CHECK (`a` > 0)\n)", true,
       "constraint \"c`;…\""},
      {"CREATE TABLE `t` (\n  `a` int(11)\n) PARTITION BY HASH (`a`)\n(PARTITION `p;\n0` ENGINE = "
       "InnoDB)",
       true, "partition \"p;…\""},
      {"CREATE TABLE `t` (\n  `a` int(11),\n  CONSTRAINT `f` FOREIGN KEY (`a`) REFERENCES `p` "
       "(`k;\nx`)\n)",
       true, "name \"k;…\""},
      {"CREATE OR REPLACE VIEW `d`.`v` AS select 'x' AS `al;\n\x1b` from `d`.`t`", false,
       "column \"al;…\""},
      {"CREATE OR REPLACE VIEW `d`.`v` AS select 1 AS `1` from `d`.`t;\n` `x`", false,
       "name \"t;…\""},
  };
  for (const Case& c : cases) {
    auto st = checkStatementEnds(c.definition, c.table);
    // The error is read only after the check is known to have failed.
    ASSERT_FALSE(st) << c.definition;
    EXPECT_EQ(st.error().message(), "its definition holds \";\" and a line feed inside a name (" +
                                        c.shown + "), which a restore would cut apart");
  }
}

TEST(StatementEndTest, TheEndOutsideAnyNameIsRefusedToo) {
  // A comment literal holding ";" and then a real line feed is refused, though no name holds the
  // pair.
  auto st = checkStatementEnds("CREATE TABLE `t` (\n  `a` int(11) COMMENT 'x;\ny'\n)", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "its definition holds \";\" and a line feed, which a restore would cut apart");
}

}  // namespace
}  // namespace corvane::exporter
