// Restoring chosen tables of a tree with `import --tables`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_server.h"

namespace corvane::importer {
namespace {

using corvane::testing::RunCorvane;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;

// Puts "-S" and the shared server's socket right after the subcommand in args[0], so every run
// here talks to the shared server; {"import","-i",p} becomes {"import","-S",socket,"-i",p}. args
// must not be empty.
std::vector<std::string> withSocket(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"-S", sharedServer().socket()});
  return args;
}

TEST(ImportTablesTest, ReloadsOnlyTheChosenTablesAndKeepsTheirTriggers) {
  // The trigger raises a negative total to 0; it is tested again after the import to show that the
  // reloaded orders table still has it.
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS imp_tab; CREATE DATABASE imp_tab; USE imp_tab;"
      "CREATE TABLE orders (id INT PRIMARY KEY, total INT);"
      "CREATE TABLE customers (id INT PRIMARY KEY, name TEXT);"
      "CREATE TABLE audit_1 (id INT); CREATE TABLE audit_2 (id INT);"
      "INSERT INTO orders VALUES (1, 10), (2, 20); INSERT INTO customers VALUES (1, 'Ada');"
      "CREATE TRIGGER orders_floor BEFORE INSERT ON orders FOR EACH ROW "
      "SET NEW.total = GREATEST(NEW.total, 0)");
  TempDir tree;
  auto exported = RunCorvane(withSocket({"export", "-d", "imp_tab", "-o", tree.path(), "-q"}));
  ASSERT_EQ(exported.status, 0) << exported.err;

  // After the export every table but audit_2 changes: orders loses row 2, customers is renamed and
  // audit_1 gains a row, so only reloaded tables return to their exported state.
  sharedServer().Exec(
      "USE imp_tab; DELETE FROM orders WHERE id = 2; UPDATE customers SET name = 'changed';"
      "INSERT INTO audit_1 VALUES (7)");
  // "imp_tab.ord*" picks orders with a database-qualified wildcard, and "audit_2" is a bare name;
  // audit_2 has no rows, so only the verbose log shows that it was reloaded.
  auto r = RunCorvane(
      withSocket({"import", "-i", tree.path(), "--tables", "imp_tab.ord*,audit_2", "-v"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  Loading table: orders\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  Loading table: audit_2\n"), std::string::npos) << r.err;
  // Tables left out of --tables must not appear anywhere in the verbose output.
  EXPECT_EQ(r.err.find("customers"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("audit_1"), std::string::npos) << r.err;

  // Row 2 is back, so orders was loaded from the tree.
  EXPECT_EQ(sharedServer().Column("SELECT total FROM imp_tab.orders ORDER BY id"),
            (std::vector<std::string>{"10", "20"}));
  // The changes to customers and audit_1 survive because neither table was chosen.
  EXPECT_EQ(sharedServer().Value("SELECT name FROM imp_tab.customers"), "changed");
  EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM imp_tab.audit_1"), "1");
  // The stored -5 comes back as 0, so the trigger was recreated with orders.
  sharedServer().Exec("INSERT INTO imp_tab.orders VALUES (3, -5)");
  EXPECT_EQ(sharedServer().Value("SELECT total FROM imp_tab.orders WHERE id = 3"), "0");

  // A pattern that matches no table file ends the run before anything is sent.
  r = RunCorvane(withSocket({"import", "-i", tree.path(), "--tables", "orders,nothing_*"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Import failed: --tables \"nothing_*\" matches no table file in the chosen "
            "databases\n");
  // Three rows, 1 and 2 from the reload and 3 from the trigger test, show that orders was not
  // reloaded even though "orders" matched.
  EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM imp_tab.orders"), "3");

  // --partial is refused whenever --tables is also given.
  r = RunCorvane(withSocket({"import", "-i", tree.path(), "--tables", "orders", "--partial"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--tables cannot be combined with --partial"), std::string::npos);
}

}  // namespace
}  // namespace corvane::importer
