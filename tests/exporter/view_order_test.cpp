/*
 * Tests how view definitions are scanned for the views of their own database that they read, and
 * the order in which a database's views are created. viewsUsedBy returns sorted, distinct indexes
 * into the list of view names, and orderViews returns an order of indexes in which each view comes
 * after the views it reads. Among the views that are ready, the listing order is kept, and cycles
 * are broken. selecting builds definitions in the form of the server's SHOW CREATE VIEW.
 */
#include "exporter/view_order.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::exporter {
namespace {

// A definition of the server's form selecting from the given relations of
// database `db`.
std::string selecting(const std::vector<std::string>& relations) {
  std::string text =
      "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER "
      "VIEW `db`.`x` AS select 1 AS `1`";
  // The first relation follows " from" and the rest " join": {"a", "b"} gives "... from `db`.`a`
  // join `db`.`b`", and an empty list gives no FROM at all.
  for (size_t i = 0; i < relations.size(); ++i) {
    text += (i == 0 ? " from `db`.`" : " join `db`.`") + relations[i] + "`";
  }
  return text;
}

// Indexes refer to names, whose third entry holds a backtick; t and f are not in names, and
// `x``db`.`c` is accepted as a use of c.
TEST(ViewsUsedByTest, Cases) {
  const std::vector<std::string> names = {"a", "b", "we`ird", "c"};
  struct Case {
    const char* what;
    std::string database;
    std::string definition;
    std::vector<size_t> want;
  } cases[] = {
      {"none", "db", "select 1 AS `1`", {}},
      {"qualified view", "db", "select `db`.`b`.`id` AS `id` from `db`.`b`", {1}},
      {"several, sorted, once each",
       "db",
       "select `db`.`c`.`x` from `db`.`c` join `db`.`a` join `db`.`c`",
       {0, 3}},
      {"a table or function of the database is no view",
       "db",
       "select `db`.`f`(1) AS `x` from `db`.`t`",
       {}},
      {"another database's view of that name", "db", "select 1 from `other`.`a`", {}},
      {"unqualified name", "db", "select 1 from `a`", {}},
      {"doubled backtick in the view name", "db", "select 1 from `db`.`we``ird`", {2}},
      {"doubled backtick in the database name", "d`b", "select 1 from `d``b`.`a`", {0}},
      {"database name ending another identifier gives a spurious use",
       "db",
       "select 1 AS `x``db`.`c`",
       {3}},
      {"unclosed identifier at the end", "db", "select 1 from `db`.`a", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewsUsedBy(c.definition, c.database, names), c.want) << c.what;
  }
}

// In the stable case, a waits for d and c for b, so b, then c, then d and then a follow; in the
// last case, once d is placed none is ready, so a, then b and then c are placed as cycle breaks.
TEST(OrderViewsTest, Orders) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> uses;  // per view, the relations it selects from
    std::vector<size_t> want;
  } cases[] = {
      {"no uses keep the listing order", {"a", "b", "c"}, {{"t"}, {"t"}, {}}, {0, 1, 2}},
      {"a view on a view in reverse name order", {"a_top", "z_base"}, {{"z_base"}, {"t"}}, {1, 0}},
      {"stable: the first ready view comes next",
       {"a", "b", "c", "d"},
       {{"d"}, {}, {"b"}, {}},
       {1, 2, 3, 0}},
      {"a chain", {"a", "b", "c"}, {{"b"}, {"c"}, {}}, {2, 1, 0}},
      {"self reference", {"a", "b"}, {{"a"}, {"a", "b"}}, {0, 1}},
      {"a cycle is broken at the first unplaced view",
       {"a", "b", "c"},
       {{"b"}, {"a"}, {"a"}},
       {0, 1, 2}},
      {"a cycle behind a view that waits for it",
       {"a", "b", "c", "d"},
       {{"b"}, {"c"}, {"b"}, {}},
       {3, 0, 1, 2}},
  };
  // Definitions are built in the order of uses, so definitions[i] belongs to names[i].
  for (const Case& c : cases) {
    std::vector<std::string> definitions;
    for (const auto& relations : c.uses) definitions.push_back(selecting(relations));
    EXPECT_EQ(orderViews("db", c.names, definitions), c.want) << c.what;
  }
}

TEST(OrderViewsTest, Empty) { EXPECT_TRUE(orderViews("db", {}, {}).empty()); }

}  // namespace
}  // namespace corvane::exporter
