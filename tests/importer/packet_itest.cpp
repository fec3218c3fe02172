// Rows whose INSERT statement is larger than a server's max_allowed_packet:
// the export warns, the import explains how to raise the limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::importer {
namespace {

using corvane::testing::ExportTree;
using corvane::testing::ImportTree;
using corvane::testing::otherServer;
using corvane::testing::RunCorvane;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;

// Sets a server's max_allowed_packet for new connections, and back on exit.
class PacketLimit {
 public:
  // Reads the global value before changing it so the destructor can put it back. Commands that
  // should see the new limit must run while this object is in scope.
  PacketLimit(const testing::TestServer& server, const std::string& value) : server_(server) {
    saved_ = server.Value("SELECT @@GLOBAL.max_allowed_packet");
    server.Exec("SET GLOBAL max_allowed_packet = " + value);
  }
  // Restores the saved value on scope exit, also when an ASSERT leaves the test body early.
  ~PacketLimit() { server_.Exec("SET GLOBAL max_allowed_packet = " + saved_); }

 private:
  // Held by reference, so the server must outlive this object.
  const testing::TestServer& server_;
  std::string saved_;
};

TEST(PacketTest, ExportWarnsOfStatementsLargerThanTheServerTakes) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS imp_pkt_warn; CREATE DATABASE imp_pkt_warn; USE imp_pkt_warn;"
      "CREATE TABLE big (b LONGBLOB); INSERT INTO big VALUES (REPEAT('x', 700000));"
      "CREATE TABLE small (b BLOB); INSERT INTO small VALUES ('x')");
  TempDir tree;
  std::string err;
  {
    // 1048576 bytes sits above the small table's statement and below the big one's.
    PacketLimit limit(sharedServer(), "1048576");
    auto r = RunCorvane(
        {"export", "-S", sharedServer().socket(), "-d", "imp_pkt_warn", "-o", tree.path(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    err = r.err;
  }
  // 700,000 bytes as hex behind "0x", the head and the parentheses.
  EXPECT_EQ(
      err,
      "Warning: table \"big\" of database \"imp_pkt_warn\" has an INSERT statement of "
      "1400037 bytes, more than this server's max_allowed_packet (1048576 bytes); its file "
      "is written, but restoring it needs a larger max_allowed_packet on the target server\n");
}

TEST(PacketTest, ImportExplainsARowTooLargeForTheTarget) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS imp_pkt; CREATE DATABASE imp_pkt; USE imp_pkt;"
      "CREATE TABLE t (id INT PRIMARY KEY, b LONGBLOB);"
      "INSERT INTO t VALUES (1, 'small'), (2, REPEAT(UNHEX('00FF'), 10 * 1024 * 1024))");
  TempDir tree;
  ASSERT_EQ(ExportTree(sharedServer(), {"imp_pkt"}, tree.path()).status, 0);
  testing::TestServer& target = otherServer();
  target.Exec("DROP DATABASE IF EXISTS imp_pkt");
  {
    PacketLimit limit(target, "16777216");
    auto r = ImportTree(target, tree.path(), {"-q"});
    EXPECT_EQ(r.status, 1);
    // The rows go out as one statement of 20 MiB of value in hex.
    EXPECT_TRUE(
        r.err.starts_with("Import failed: importing database \"imp_pkt\": t.sql: "
                          "statement 5: "))
        << r.err.substr(0, 300);
    // REPEAT gives 10485760 copies of 2 bytes, 20971520 bytes, which are 41943040 hex digits. With
    // the statement's text around them, that makes 41943105 bytes.
    EXPECT_NE(r.err.find("Hint: this statement is 41943105 bytes, more than the target "
                         "server's\nmax_allowed_packet (16777216 bytes) allows"),
              std::string::npos)
        << r.err.substr(r.err.size() > 600 ? r.err.size() - 600 : 0);
    // The hint ends with a limit to set, and the retry below sets that same value.
    EXPECT_TRUE(r.err.ends_with("  SET GLOBAL max_allowed_packet = 67108864;\n"))
        << r.err.substr(r.err.size() > 600 ? r.err.size() - 600 : 0);
    // The hint adds to the single failure line rather than repeating it.
    EXPECT_EQ(testing::Count(r.err, "Import failed:"), 1u);

    // Raised by hand inside the scope, so PacketLimit still restores the value it saved on entry.
    target.Exec("SET GLOBAL max_allowed_packet = 67108864");
    r = ImportTree(target, tree.path(), {"-q"});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 500);
  }
  // Compares digests computed on each server rather than fetching the 20 MiB value.
  EXPECT_EQ(target.Value("SELECT MD5(b) FROM imp_pkt.t WHERE id = 2"),
            sharedServer().Value("SELECT MD5(b) FROM imp_pkt.t WHERE id = 2"));
}

TEST(PacketTest, AFileThatStopsMidStatementIsCalledDamagedNotTooLarge) {
  TempDir tree;
  std::filesystem::create_directory(tree / "imp_dmg");
  testing::WriteFile(tree / "imp_dmg/_schema.sql", "CREATE DATABASE IF NOT EXISTS `imp_dmg`;\n");
  // A copy that broke off inside its INSERT statement, and lost its end.
  testing::WriteFile(tree / "imp_dmg/t.sql",
                     "DROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (b LONGBLOB);\n"
                     "INSERT INTO `t` VALUES (0x" +
                         std::string(3 * 1024 * 1024, 'A'));
  testing::TestServer& target = otherServer();
  PacketLimit limit(target, "1048576");
  auto r = ImportTree(target, tree.path(), {"-q"});
  EXPECT_EQ(r.status, 1);
  // The statement is cut off, so no packet hint is given, although it exceeds the 1048576-byte
  // limit.
  EXPECT_EQ(r.err.find("Hint:"), std::string::npos);
  // 3145754 bytes is what follows the last statement end: the 26-character INSERT head plus
  // 3145728 hex digits.
  EXPECT_TRUE(
      r.err.ends_with("\n\nThe file looks damaged: no statement end (\";\" at the end of a "
                      "line) within 3145754 bytes, where the file ends.\n"))
      << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
}

}  // namespace
}  // namespace corvane::importer
