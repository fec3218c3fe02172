// Leaving tables out of an export with --exclude.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_server.h"

namespace corvane::exporter {
namespace {

using corvane::testing::FilesIn;
using corvane::testing::HasOldTime;
using corvane::testing::ReadFile;
using corvane::testing::RunCorvane;
using corvane::testing::SetOldTime;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// The pattern exp_excl.audit_* matches audit_2024 and audit_2025 but not auditor, because auditor
// lacks the underscore after "audit". It does not touch exp_excl2.audit_2024, since the pattern
// names exp_excl. The pattern nothing.* matches no database, and the run still exits with status
// 0.
TEST(ExcludeTest, ExcludedTablesGetNoFileAndKeepTheirEarlierOne) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS exp_excl; CREATE DATABASE exp_excl; USE exp_excl;"
      "CREATE TABLE orders (id INT); CREATE TABLE audit_2024 (id INT);"
      "CREATE TABLE audit_2025 (id INT); CREATE TABLE auditor (id INT);"
      "DROP DATABASE IF EXISTS exp_excl2; CREATE DATABASE exp_excl2;"
      "CREATE TABLE exp_excl2.audit_2024 (id INT)");
  // The tree already holds a file for audit_2024, with known text and an old time. The checks
  // below can then tell that the export neither rewrote nor removed the file of an excluded table.
  TempDir tree;
  ASSERT_EQ(mkdir((tree / "exp_excl").c_str(), 0755), 0);
  WriteFile(tree / "exp_excl/audit_2024.sql", "an earlier file\n");
  ASSERT_TRUE(SetOldTime(tree / "exp_excl/audit_2024.sql"));

  auto r =
      RunCorvane({"export", "-S", sharedServer().socket(), "-d", "exp_excl,exp_excl2", "-o",
                  tree.path(), "-v", "--exclude", "exp_excl.audit_*", "--exclude", "nothing.*"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FilesIn(tree / "exp_excl"), (std::vector<std::string>{"_schema.sql", "audit_2024.sql",
                                                                  "auditor.sql", "orders.sql"}));
  EXPECT_EQ(ReadFile(tree / "exp_excl/audit_2024.sql"), "an earlier file\n");
  EXPECT_TRUE(HasOldTime(tree / "exp_excl/audit_2024.sql"));
  // With -v the export reports each excluded table on stderr as a two-space indented "Excluded:"
  // line.
  EXPECT_NE(r.err.find("  Excluded: audit_2024\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  Excluded: audit_2025\n"), std::string::npos) << r.err;
  // The pattern names one database: the other keeps its table.
  EXPECT_EQ(FilesIn(tree / "exp_excl2"),
            (std::vector<std::string>{"_schema.sql", "audit_2024.sql"}));

  // A pattern with nothing before the dot is refused: the run exits with status 1 and names the
  // pattern in its message.
  r = RunCorvane({"export", "-S", sharedServer().socket(), "-o", tree.path(), "--exclude", ".x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--exclude: pattern \".x\": empty database part"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace corvane::exporter
