// The export's sessions against servers whose settings are not the defaults:
// a default SQL mode that changes how SHOW CREATE quotes names, a global
// statement time limit and a short net_write_timeout; and what the export
// refuses or escapes in the names it is given.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/background_run.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::exporter {
namespace {

using namespace std::chrono_literals;
using corvane::testing::BackgroundRun;
using corvane::testing::CommandResult;
using corvane::testing::Count;
using corvane::testing::ExportTree;
using corvane::testing::FilesIn;
using corvane::testing::HasOldTime;
using corvane::testing::ImportTree;
using corvane::testing::pidOfTemporaryFile;
using corvane::testing::ReadFile;
using corvane::testing::RunCorvane;
using corvane::testing::SetOldTime;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TestServer;
using corvane::testing::waitForTemporaryFile;
using corvane::testing::WriteFile;

// SHOW CREATE `what` `name` on `server`, read in the empty SQL mode.
std::string showCreate(const TestServer& server, const std::string& what, const std::string& name) {
  auto db = server.ConnectForExport();
  auto values = db->QueryRowValues("SHOW CREATE " + what + " " + name);
  if (!values || values->size() < 2 || !(*values)[1]) {
    ADD_FAILURE() << "SHOW CREATE " << what << " " << name;
    return "";
  }
  return *(*values)[1];
}

// A source whose default mode quotes names with double quotes, takes
// backslashes literally and reads || as concatenation: its tree restores into
// an ordinary server with the same rows, a working view and the same
// definitions.
TEST(ExportSqlModeTest, TheTreeOfASourceInAnotherDefaultModeRestoresIntoAnOrdinaryServer) {
  TestServer source;
  ASSERT_EQ(source.Start({"--sql-mode=ANSI_QUOTES,NO_BACKSLASH_ESCAPES,PIPES_AS_CONCAT"}), "");
  ASSERT_EQ(source.Value("SELECT @@GLOBAL.sql_mode"),
            "PIPES_AS_CONCAT,ANSI_QUOTES,NO_BACKSLASH_ESCAPES");
  // Made in the server's mode: 'C:\temp' holds one backslash.
  source.Exec(
      "CREATE DATABASE \"ses_mode\";"
      "CREATE TABLE \"ses_mode\".\"t\" (\"id\" INT PRIMARY KEY, "
      "\"dir\" VARCHAR(20) DEFAULT 'C:\\temp', \"v\" VARCHAR(20));"
      "INSERT INTO \"ses_mode\".\"t\" (\"id\", \"v\") VALUES (1, 'a\\b'), (2, 'it''s');"
      "CREATE VIEW \"ses_mode\".\"joined\" AS "
      "SELECT \"id\", \"dir\" || '|' || \"v\" AS \"j\" FROM \"ses_mode\".\"t\"");
  const std::string rows = "SELECT CONCAT_WS(',', id, dir, v) FROM ses_mode.t ORDER BY id";
  const std::string view = "SELECT CONCAT(id, '=', j) FROM ses_mode.joined ORDER BY id";
  const std::vector<std::string> expectedView = {"1=C:\\temp|a\\b", "2=C:\\temp|it's"};
  ASSERT_EQ(source.Column(view), expectedView);

  TempDir tree;
  CommandResult exported = ExportTree(source, {"ses_mode"}, tree.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(ReadFile(tree / "ses_mode/t.sql").find("CREATE TABLE `t` (\n  `id` int(11) NOT NULL"),
            std::string::npos);

  TestServer& target = sharedServer();
  target.Exec("DROP DATABASE IF EXISTS ses_mode");
  CommandResult imported = ImportTree(target, tree.path());
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(target.Column(rows), source.Column(rows));
  EXPECT_EQ(target.Column(rows)[0], "1,C:\\temp,a\\b");
  EXPECT_EQ(target.Column(view), expectedView);
  EXPECT_EQ(showCreate(target, "TABLE", "ses_mode.t"), showCreate(source, "TABLE", "ses_mode.t"));
  EXPECT_EQ(showCreate(target, "VIEW", "ses_mode.joined"),
            showCreate(source, "VIEW", "ses_mode.joined"));
  target.Exec("DROP DATABASE ses_mode");
}

// A server with a global statement time limit and a short write timeout, as
// production servers are often set up. Reading lim_read.n takes longer than
// the limit.
class SessionLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>();
    ASSERT_EQ(server_->Start({"--max-statement-time=0.5", "--net-write-timeout=2"}), "");
    // The set-up lifts the limit for its own session.
    server_->Exec(
        "SET SESSION max_statement_time = 0; CREATE DATABASE lim_read;"
        "CREATE TABLE lim_read.n (id INT PRIMARY KEY) ENGINE=MyISAM;"
        "INSERT INTO lim_read.n SELECT seq FROM mysql.seq_1_to_3000000");
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::unique_ptr<TestServer> server_;
};

std::unique_ptr<TestServer> SessionLimitsTest::server_;

// The export reads a table for longer than the limit; the import runs a
// statement that takes longer than the limit (the server does not end an
// INSERT of listed rows at the limit, so a hand-made file loads its table
// from a query).
TEST_F(SessionLimitsTest, StatementsThatTakeLongerThanTheServersLimitComplete) {
  TestServer& server = *server_;
  ASSERT_EQ(server.Value("SELECT @@GLOBAL.max_statement_time"), "0.500000");
  TempDir tree;
  CommandResult exported = ExportTree(server, {"lim_read"}, tree.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(Count(ReadFile(tree / "lim_read/n.sql"), "\nINSERT INTO"), 6000u);

  TempDir handMade;
  std::filesystem::create_directory(handMade / "lim_load");
  WriteFile(handMade / "lim_load/_schema.sql", "CREATE DATABASE IF NOT EXISTS `lim_load`;\n");
  WriteFile(handMade / "lim_load/n.sql",
            "DROP TABLE IF EXISTS `n`;\n"
            "CREATE TABLE `n` (`id` int PRIMARY KEY) ENGINE=MyISAM;\n"
            "INSERT INTO `n` SELECT seq FROM mysql.seq_1_to_3000000;\n");
  CommandResult imported = ImportTree(server, handMade.path());
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(server.Value("SELECT COUNT(*) FROM lim_load.n"), "3000000");
  server.Exec("DROP DATABASE lim_load");
}

// The export stops for 4 s in the middle of a table (a frozen disk), twice
// as long as the server waits for a reader; it completes when it goes on.
TEST_F(SessionLimitsTest, AnExportPausedLongerThanTheWriteTimeoutCompletes) {
  TestServer& server = *server_;
  ASSERT_EQ(server.Value("SELECT @@GLOBAL.net_write_timeout"), "2");
  TempDir out;
  BackgroundRun run({"export", "-S", server.socket(), "-d", "lim_read", "-o", out.path(), "-q"});
  auto temporary = waitForTemporaryFile(out / "lim_read", ".n.sql.", 1);
  ASSERT_TRUE(temporary) << "the export did not write table n";
  const pid_t pid = pidOfTemporaryFile(*temporary);
  ::kill(pid, SIGSTOP);
  std::this_thread::sleep_for(4s);
  ::kill(pid, SIGCONT);
  const CommandResult& result = run.wait();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Count(ReadFile(out / "lim_read/n.sql"), "\nINSERT INTO"), 6000u);
}

// A name that holds ";" and a line feed would be cut apart by the import: the
// table, or the view, is refused and its earlier file stays as it was.
TEST(ExportDefinitionTest, ANameHoldingTheEndOfAStatementIsRefusedAndTheEarlierFileKept) {
  TestServer& server = sharedServer();
  server.Exec(
      "DROP DATABASE IF EXISTS ses_cut; CREATE DATABASE ses_cut;"
      "CREATE TABLE ses_cut.t (a INT); INSERT INTO ses_cut.t VALUES (1);"
      "CREATE VIEW ses_cut.v AS SELECT a AS x FROM ses_cut.t");
  TempDir out;
  const std::vector<std::string> args = {"export",  "-S", server.socket(), "-d",
                                         "ses_cut", "-o", out.path(),      "-q"};
  ASSERT_EQ(RunCorvane(args).status, 0);
  const std::vector<std::string> files = {"_schema.sql", "_views.sql", "t.sql"};
  ASSERT_EQ(FilesIn(out / "ses_cut"), files);
  const std::string table = ReadFile(out / "ses_cut/t.sql");
  const std::string views = ReadFile(out / "ses_cut/_views.sql");
  ASSERT_TRUE(SetOldTime(out / "ses_cut/t.sql"));
  ASSERT_TRUE(SetOldTime(out / "ses_cut/_views.sql"));

  struct Case {
    std::string change;
    std::string message;
  };
  const Case cases[] = {
      {"ALTER TABLE ses_cut.t CHANGE a `a;\nb` INT",
       "Export failed: exporting database \"ses_cut\": table \"t\": its definition holds \";\" "
       "and a line feed inside a name (column \"a;…\"), which a restore would cut apart\n"},
      {"ALTER TABLE ses_cut.t ADD INDEX `by a;\nb` (a)",
       "Export failed: exporting database \"ses_cut\": table \"t\": its definition holds \";\" "
       "and a line feed inside a name (index \"by a;…\"), which a restore would cut apart\n"},
      {"CREATE OR REPLACE VIEW ses_cut.v AS SELECT a AS `x;\n\x1b[2J` FROM ses_cut.t",
       "Export failed: exporting database \"ses_cut\": views: view \"v\": its definition holds "
       "\";\" and a line feed inside a name (column \"x;…\"), which a restore would cut apart\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    server.Exec(
        "DROP TABLE ses_cut.t; CREATE TABLE ses_cut.t (a INT); INSERT INTO ses_cut.t VALUES (1);"
        "CREATE OR REPLACE VIEW ses_cut.v AS SELECT a AS x FROM ses_cut.t");
    server.Exec(c.change);
    CommandResult result = RunCorvane(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(FilesIn(out / "ses_cut"), files);  // no temporary file either
    EXPECT_EQ(ReadFile(out / "ses_cut/t.sql"), table);
    EXPECT_TRUE(HasOldTime(out / "ses_cut/t.sql"));
    EXPECT_EQ(ReadFile(out / "ses_cut/_views.sql"), views);
    EXPECT_TRUE(HasOldTime(out / "ses_cut/_views.sql"));
  }
  server.Exec("DROP DATABASE ses_cut");
}

// Names from the server reach the terminal with their control characters
// escaped: a database and a table named with ESC sequences, and a table
// whose name also holds a line feed (its file name escapes that one).
TEST(ExportDefinitionTest, NamesInTheExportsLinesHaveTheirControlCharactersEscaped) {
  TestServer& server = sharedServer();
  const std::string db = "ses_esc\x1b[2J";
  server.Exec("DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`; CREATE TABLE `" +
              db + "`.`a\x1b[31m` (v INT); CREATE TABLE `" + db + "`.`z\x1b]0;t\x07\ny` (v INT)");
  TempDir out;
  CommandResult result =
      RunCorvane({"export", "-S", server.socket(), "-d", db, "-o", out.path(), "-v"});
  EXPECT_EQ(result.status, 0);
  const std::string output = result.out + result.err;
  EXPECT_TRUE(std::filesystem::exists(out / (db + "/z\x1b]0;t\x07@0Ay .sql"))) << output;
  for (char raw : {'\x1b', '\x07'}) {
    EXPECT_EQ(output.find(raw), std::string::npos) << output;
  }
  for (const char* line : {"Exporting database: ses_esc\\x1b[2J\n", "  Table: a\\x1b[31m\n",
                           "  Table: z\\x1b]0;t\\x07\\x0ay\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  server.Exec("DROP DATABASE `" + db + "`");
}

}  // namespace
}  // namespace corvane::exporter
