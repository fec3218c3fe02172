// The import reads the files as the export wrote them whatever the target
// server's default SQL mode: escapes stay escapes, a stored 0 in an
// AUTO_INCREMENT column stays 0, empty strings stay empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::importer {
namespace {

using corvane::testing::ExportTree;
using corvane::testing::ImportTree;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TestServer;

// Each row comes back as "id hex(s) hex(t)", with a NULL t spelled out. Hex keeps a backslash, an
// empty string and a NULL apart, so escapes and empties compare exactly; row 0 reads "0 7A65726F
// 615C62".
std::vector<std::string> rows(const TestServer& server) {
  return server.Column(
      "SELECT CONCAT_WS(' ', id, HEX(s), IFNULL(HEX(t), 'NULL')) FROM imp_mode.z ORDER BY id");
}

TEST(ImportSqlModeTest, RowsRoundTripIntoAServerWithAnotherDefaultMode) {
  // NO_AUTO_VALUE_ON_ZERO holds only for this INSERT, so id 0 is stored as 0 rather than the next
  // AUTO_INCREMENT value. The C++ literal 'a\\\\b' reaches the server as 'a\\b', which stores one
  // backslash.
  sharedServer().Exec(
      "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO';"
      "DROP DATABASE IF EXISTS imp_mode; CREATE DATABASE imp_mode; USE imp_mode;"
      "CREATE TABLE z (id INT AUTO_INCREMENT PRIMARY KEY, s VARCHAR(20) NOT NULL, t TEXT);"
      "INSERT INTO z VALUES (0, 'zero', 'a\\\\b'), (1, 'c\\nd', ''), (2, '', 'q''\\\"\\t');"
      "SET SESSION sql_mode = DEFAULT");
  const auto source = rows(sharedServer());
  ASSERT_EQ(source.size(), 3u);
  ASSERT_EQ(source[0], "0 7A65726F 615C62");  // 0, "zero", a\b
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"imp_mode"}, tree.path()).status, 0);

  // Each of these modes would misread the export: NO_BACKSLASH_ESCAPES keeps "\" as text,
  // EMPTY_STRING_IS_NULL turns '' into NULL and ANSI_QUOTES makes '"' quote identifiers.
  TestServer target;
  ASSERT_EQ(target.Start({"--sql-mode=STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,"
                          "EMPTY_STRING_IS_NULL,ANSI_QUOTES"}),
            "");
  // The database is dropped before each pass, so the default import and the --relaxed one both
  // start empty. The trace names the pass by its last flag.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"-q"}, std::vector<std::string>{"-q", "--relaxed"}}) {
    SCOPED_TRACE(flags.back());
    target.Exec("DROP DATABASE IF EXISTS imp_mode");
    auto r = ImportTree(target, tree.path(), flags);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(target), source);
  }
  sharedServer().Exec("DROP DATABASE imp_mode");
}

}  // namespace
}  // namespace corvane::importer
