// The export of databases and tables against a real server: the layout of the
// files, exact round trips through the `mariadb` client, unchanged files
// keeping their times, and failures leaving earlier files untouched.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exporter/exporter.h"
#include "support/faulty_database.h"
#include "support/fixtures.h"
#include "support/test_server.h"

namespace corvane::exporter {
namespace {

namespace fs = std::filesystem;
using corvane::testing::AllTypesRowsSql;
using corvane::testing::AllTypesTableSql;
using corvane::testing::FaultyDatabase;
using corvane::testing::FilesIn;
using corvane::testing::HasOldTime;
using corvane::testing::OddNamesSql;
using corvane::testing::ReadFile;
using corvane::testing::SetOldTime;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;

// Every backup file ends with a 90-byte trailer that begins with this text; body() checks the
// marker and strips the trailer.
constexpr std::string_view kTrailerMarker = "\n-- TAIL\n-- HASH sha256: ";

// Runs an Exporter in this process, over a new export connection to the shared server, with quiet
// output. The returned Status lets tests ASSERT_TRUE on success or read its error. noData passes
// straight to the options.
Status exportDatabases(const std::vector<std::string>& names, const std::string& dir,
                       bool noData = false) {
  auto db = sharedServer().ConnectForExport();
  Exporter exporter(*db, {.outputDir = dir, .databases = names, .noData = noData, .quiet = true});
  return exporter.Run();
}

// The content of a backup file without its 90-byte trailer; checks the trailer.
std::string body(const std::string& path) {
  std::string content = ReadFile(path);
  EXPECT_GE(content.size(), 90u) << path;
  // A file shorter than its trailer has already failed the check above. The whole content is
  // returned so that the caller's comparison still prints it.
  if (content.size() < 90) return content;
  EXPECT_EQ(content.substr(content.size() - 90, kTrailerMarker.size()), kTrailerMarker) << path;
  return content.substr(0, content.size() - 90);
}

// One text per row that shows every stored value exactly, NULL apart from ''.
std::vector<std::string> fingerprint(const std::string& db, const std::string& table,
                                     const std::string& orderBy = "1") {
  // The column names and types come from information_schema in ordinal order, so each row's text
  // puts the columns in table order.
  auto columns = sharedServer().Column(fmt::format(
      "SELECT CONCAT(COLUMN_NAME, ':', DATA_TYPE) FROM information_schema.COLUMNS WHERE "
      "TABLE_SCHEMA = '{}' AND TABLE_NAME = '{}' ORDER BY ORDINAL_POSITION",
      db, table));
  std::string select;
  for (const auto& c : columns) {
    // The split is at the last ':' because type names hold no colon, so a column name that
    // contains ':' stays whole.
    std::string name = c.substr(0, c.rfind(':'));
    std::string type = c.substr(c.rfind(':') + 1);
    std::string col = "`" + name + "`";
    std::string expr;
    // FLOAT is widened to DOUBLE so that the full stored value shows, not the rounded display
    // text. TIMESTAMP becomes UNIX_TIMESTAMP, an instant that does not depend on the session time
    // zone. Numbers and YEAR are shown as text, and everything else as HEX, so bytes and character
    // sets compare exactly.
    if (type == "float") {
      expr = "CAST(" + col + " AS DOUBLE)";
    } else if (type == "timestamp") {
      expr = "UNIX_TIMESTAMP(" + col + ")";
    } else if (type == "double" || type == "decimal" || type.find("int") != std::string::npos ||
               type == "year") {
      expr = "CAST(" + col + " AS CHAR)";
    } else {
      expr = "HEX(" + col + ")";
    }
    // NULL becomes the text NULL, while '' gives an empty HEX. The two stay apart, because stored
    // text "NULL" would show as hex digits. Values are joined with '|', with no separator before
    // the first.
    select += (select.empty() ? "" : ", '|', ") + ("IFNULL(" + expr + ", 'NULL')");
  }
  // The default orderBy "1" sorts by the first column, so both sides list rows in the same order.
  return sharedServer().Column(
      fmt::format("SELECT CONCAT({}) FROM `{}`.`{}` ORDER BY {}", select, db, table, orderBy));
}

// Loads a file with the mariadb client into `db`.
void loadWithClient(const std::string& file, const std::string& db,
                    const std::string& initCommand = "") {
  // --no-defaults keeps option files out of the client's behaviour; the client connects as root
  // over the shared server's socket.
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "-S", sharedServer().socket(),
                                   "-uroot"};
  // The init command runs in the client session before the file, and is used to give that session
  // another time zone.
  if (!initCommand.empty()) argv.push_back("--init-command=" + initCommand);
  argv.push_back(db);
  auto r = corvane::testing::RunCommand(argv, file);
  ASSERT_EQ(r.status, 0) << file << ":\n" << r.err;
}

class ExportTest : public ::testing::Test {
 protected:
  // Runs once for the suite and fills exp_types, which both the round-trip test and the
  // unchanged-files test export.
  static void SetUpTestSuite() {
    sharedServer().Exec("DROP DATABASE IF EXISTS exp_types; CREATE DATABASE exp_types");
    sharedServer().Exec(AllTypesTableSql("exp_types"));
    sharedServer().Exec(AllTypesRowsSql("exp_types"));
    sharedServer().Exec(OddNamesSql("exp_types"));
  }
};

TEST_F(ExportTest, EveryTypeRoundTripsExactlyThroughTheMariadbClient) {
  TempDir out;
  ASSERT_TRUE(exportDatabases({"exp_types"}, out.path()));
  std::string dir = out / "exp_types";
  // Tables named "_schema" and "@at" get escaped file names, so they cannot clash with the
  // database's own _schema.sql. The backtick in we`ird stays as it is in the file name.
  EXPECT_EQ(FilesIn(dir),
            (std::vector<std::string>{"@40at.sql", "@5Fschema.sql", "_schema.sql", "all_types.sql",
                                      "naïve_ü.sql", "we`ird.sql", "with space.sql"}));

  sharedServer().Exec("DROP DATABASE IF EXISTS exp_types_back; CREATE DATABASE exp_types_back");
  // A client session in another time zone must not shift TIMESTAMP values.
  for (const auto& f : FilesIn(dir)) {
    // _schema.sql names the source database rather than exp_types_back, so it is not loaded into
    // the copy.
    if (f == "_schema.sql") continue;
    loadWithClient(dir + "/" + f, "exp_types_back", "SET time_zone = '+05:00'");
  }
  EXPECT_EQ(fingerprint("exp_types_back", "all_types"), fingerprint("exp_types", "all_types"));
  // Row 1's float must come back equal to CAST(16777217 AS FLOAT), which is 2^24. This shows the
  // float text in the file restores exactly the float that was stored.
  EXPECT_EQ(sharedServer().Value("SELECT fl FROM exp_types_back.all_types WHERE id = 3"),
            "1.23457");
  EXPECT_EQ(sharedServer().Value("SELECT CAST(fl AS DOUBLE) = CAST(16777217 AS FLOAT) FROM "
                                 "exp_types_back.all_types WHERE id = 1"),
            "1");
  EXPECT_EQ(sharedServer().Value("SELECT inv FROM exp_types_back.all_types WHERE id = 1"), "42");
  EXPECT_EQ(sharedServer().Value("SELECT gen_s FROM exp_types_back.all_types WHERE id = 1"),
            "-4294967296");
  // Each odd-named table restores with its one value. The name is spliced between backticks, so
  // the backtick in we`ird is written doubled.
  for (const auto& [table, value] :
       std::vector<std::pair<std::string, std::string>>{{"we``ird", "1"},
                                                        {"with space", "x"},
                                                        {"naïve_ü", "7"},
                                                        {"_schema", "8"},
                                                        {"@at", "9"}}) {
    EXPECT_EQ(sharedServer().Value("SELECT a FROM exp_types_back.`" + table + "`"), value);
  }
}

TEST_F(ExportTest, TableFileLayout) {
  // The C++ text 'a;\\nb' is the SQL literal 'a;\nb', so a real newline is stored. The export must
  // write it back as \n. n is INT UNSIGNED, so its values are written quoted, such as '42'.
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS exp_layout; CREATE DATABASE exp_layout;"
      "CREATE TABLE exp_layout.`t``q` (id INT PRIMARY KEY, name VARCHAR(20), n INT UNSIGNED);"
      "INSERT INTO exp_layout.`t``q` VALUES (1, 'a;\\nb', 42), (2, NULL, 0), (3, '', 7);"
      "CREATE TABLE exp_layout.empty (id INT)");
  TempDir out;
  ASSERT_TRUE(exportDatabases({"exp_layout"}, out.path()));
  auto db = sharedServer().Connect();
  std::string name, createText, emptyCreate;
  // The expected files embed the server's own SHOW CREATE TABLE text, so the test does not depend
  // on how the server formats it.
  ASSERT_TRUE(db->QueryRow("SHOW CREATE TABLE exp_layout.`t``q`", name, createText));
  ASSERT_TRUE(db->QueryRow("SHOW CREATE TABLE exp_layout.empty", name, emptyCreate));
  EXPECT_EQ(body(out / "exp_layout/t`q.sql"),
            "-- Table: `t`q`\n"
            "-- Database: `exp_layout`\n"
            "\n"
            "SET NAMES utf8mb4;\n"
            "SET FOREIGN_KEY_CHECKS=0;\n"
            "\n"
            "DROP TABLE IF EXISTS `t``q`;\n" +
                createText +
                ";\n"
                "\n"
                "INSERT INTO `t``q` (`id`, `name`, `n`) VALUES\n"
                "  (1, 'a;\\nb', '42'),\n"
                "  (2, NULL, '0'),\n"
                "  (3, '', '7');\n"
                "\n"
                "SET FOREIGN_KEY_CHECKS=1;\n");
  // A table with no rows gets no INSERT statement, only the drop and create between the
  // foreign-key settings.
  EXPECT_EQ(body(out / "exp_layout/empty.sql"),
            "-- Table: `empty`\n-- Database: `exp_layout`\n\nSET NAMES utf8mb4;\n"
            "SET FOREIGN_KEY_CHECKS=0;\n\nDROP TABLE IF EXISTS `empty`;\n" +
                emptyCreate + ";\n\nSET FOREIGN_KEY_CHECKS=1;\n");
  // exp_layout was created without a character set, and its schema file carries the character set
  // and collation the server reports for it.
  EXPECT_EQ(body(out / "exp_layout/_schema.sql"),
            "-- Schema for database `exp_layout`\n\nCREATE DATABASE IF NOT EXISTS `exp_layout` "
            "DEFAULT CHARACTER SET latin1 COLLATE latin1_swedish_ci;\n");

  // Without data the table file is that of an empty table.
  TempDir schemaOnly;
  // With noData set, the table with rows must produce the same tail as an empty table: no INSERT
  // after its CREATE.
  ASSERT_TRUE(exportDatabases({"exp_layout"}, schemaOnly.path(), true));
  std::string noData = body(schemaOnly / "exp_layout/t`q.sql");
  EXPECT_EQ(noData.find("INSERT"), std::string::npos);
  EXPECT_TRUE(noData.ends_with(createText + ";\n\nSET FOREIGN_KEY_CHECKS=1;\n"));
}

TEST_F(ExportTest, BatchesHoldAtMost500RowsOrAboutOneMebibyte) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS exp_batch; CREATE DATABASE exp_batch;"
      "CREATE TABLE exp_batch.r500 (id INT); INSERT INTO exp_batch.r500 SELECT seq FROM "
      "mysql.seq_1_to_500;"
      "CREATE TABLE exp_batch.r501 (id INT); INSERT INTO exp_batch.r501 SELECT seq FROM "
      "mysql.seq_1_to_501;"
      "CREATE TABLE exp_batch.r1000 (id INT); INSERT INTO exp_batch.r1000 SELECT seq FROM "
      "mysql.seq_1_to_1000;"
      "CREATE TABLE exp_batch.wide (id INT, v LONGTEXT); INSERT INTO exp_batch.wide SELECT seq, "
      "REPEAT('w', 600 * 1024) FROM mysql.seq_1_to_5;"
      "CREATE TABLE exp_batch.huge (v LONGTEXT); INSERT INTO exp_batch.huge VALUES "
      "(REPEAT('h', 2 * 1024 * 1024))");
  TempDir out;
  ASSERT_TRUE(exportDatabases({"exp_batch"}, out.path()));
  // Counts the rows of each INSERT in a file as one plus the number of "),\n  (" row separators.
  // Each statement runs from "\nINSERT INTO " to the next ");\n". The test data holds only ids and
  // repeated letters, so neither marker can occur inside a value.
  auto rowsPerInsert = [&](const std::string& table) {
    std::string text = body(out / ("exp_batch/" + table + ".sql"));
    std::vector<size_t> counts;
    size_t pos = 0;
    while ((pos = text.find("\nINSERT INTO ", pos)) != std::string::npos) {
      size_t end = text.find(");\n", pos);
      std::string statement = text.substr(pos, end - pos);
      size_t rows = 1, at = 0;
      while ((at = statement.find("),\n  (", at)) != std::string::npos) ++rows, ++at;
      counts.push_back(rows);
      // The next statement is searched for after this one's end.
      pos = end;
    }
    return counts;
  };
  EXPECT_EQ(rowsPerInsert("r500"), std::vector<size_t>{500});
  EXPECT_EQ(rowsPerInsert("r501"), (std::vector<size_t>{500, 1}));
  EXPECT_EQ(rowsPerInsert("r1000"), (std::vector<size_t>{500, 500}));
  // Five rows of 600 KiB split as 2, 2, 1. A batch takes a second row that carries it past about 1
  // MiB, and only then closes. A single 2 MiB row still forms one statement on its own.
  EXPECT_EQ(rowsPerInsert("wide"), (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(rowsPerInsert("huge"), std::vector<size_t>{1});
}

// Every file is exported, marked with an old time and exported again unchanged; each must keep its
// bytes and its old time. After one row of exp_keep.a changes, only a.sql and the manifest may
// differ.
TEST_F(ExportTest, UnchangedFilesKeepBytesAndTimesAndOnlyAChangedTableIsRewritten) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS exp_keep; CREATE DATABASE exp_keep;"
      "CREATE TABLE exp_keep.a (id INT PRIMARY KEY, v VARCHAR(10));"
      "INSERT INTO exp_keep.a VALUES (1, 'one'), (2, 'two');"
      "CREATE TABLE exp_keep.b (id INT PRIMARY KEY); INSERT INTO exp_keep.b VALUES (1);");
  TempDir out;
  ASSERT_TRUE(exportDatabases({"exp_keep", "exp_types"}, out.path()));
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(out.path())) {
    if (!e.is_regular_file()) continue;
    before[e.path().string()] = ReadFile(e.path().string());
    // SetOldTime marks each file, so HasOldTime later shows whether the export replaced it.
    ASSERT_TRUE(SetOldTime(e.path().string()));
  }
  ASSERT_TRUE(exportDatabases({"exp_keep", "exp_types"}, out.path()));
  for (const auto& [path, content] : before) {
    EXPECT_EQ(ReadFile(path), content) << path;
    EXPECT_TRUE(HasOldTime(path)) << path;
  }

  sharedServer().Exec("UPDATE exp_keep.a SET v = 'TWO' WHERE id = 2");
  ASSERT_TRUE(exportDatabases({"exp_keep", "exp_types"}, out.path()));
  // The manifest lists the new digest of a.sql.
  const std::string manifest = out / "_manifest.sql";
  ASSERT_TRUE(before.contains(manifest));
  // The manifest at the top of the tree must change when any listed file does. It is dropped from
  // the map so the loop below checks table files only.
  EXPECT_NE(ReadFile(manifest), before.at(manifest));
  before.erase(manifest);
  size_t changed = 0;
  for (const auto& [path, content] : before) {
    bool isA = path == out / "exp_keep/a.sql";
    EXPECT_EQ(ReadFile(path) != content, isA) << path;
    // a.sql was rewritten, so it loses its old time; every other file keeps it.
    EXPECT_EQ(HasOldTime(path), !isA) << path;
    changed += ReadFile(path) != content;
  }
  EXPECT_EQ(changed, 1u);
  // Only the three final files remain, so no temporary file is left in the database directory.
  EXPECT_EQ(FilesIn(out / "exp_keep"),
            (std::vector<std::string>{"_schema.sql", "a.sql", "b.sql"}));  // no temporary files
}

TEST_F(ExportTest, VersionedTablesSequencesAndGeneratedOnlyTablesAreExportedAndRestored) {
  // In the sequence, two NEXTVAL calls return 10 and 15. With CACHE 3 the server has already
  // reserved up to 20, so the next free value is 25. The file sets that with is_used 0, and the
  // restored NEXTVAL returns 25. The onlygen table holds only a virtual column, so its rows export
  // as empty tuples "()".
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS exp_kinds; CREATE DATABASE exp_kinds;"
      "CREATE TABLE exp_kinds.hist (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING;"
      "INSERT INTO exp_kinds.hist VALUES (1, 10), (2, 20); UPDATE exp_kinds.hist SET v = 11 "
      "WHERE id = 1;"
      "CREATE TABLE exp_kinds.hist2 (x INT, rs TIMESTAMP(6) GENERATED ALWAYS AS ROW START, "
      "re TIMESTAMP(6) GENERATED ALWAYS AS ROW END, PERIOD FOR SYSTEM_TIME(rs, re)) WITH SYSTEM "
      "VERSIONING; INSERT INTO exp_kinds.hist2 (x) VALUES (5);"
      "CREATE SEQUENCE exp_kinds.seq START WITH 10 INCREMENT BY 5 CACHE 3;"
      "DO NEXTVAL(exp_kinds.seq); DO NEXTVAL(exp_kinds.seq);"
      "CREATE TABLE exp_kinds.onlygen (a INT AS (1) VIRTUAL);"
      "INSERT INTO exp_kinds.onlygen () VALUES (), ();"
      "CREATE VIEW exp_kinds.v AS SELECT 1 AS one");
  TempDir out;
  ASSERT_TRUE(exportDatabases({"exp_kinds"}, out.path()));
  // The view goes into _views.sql rather than a table file; the loop below restores only table and
  // sequence files.
  EXPECT_EQ(FilesIn(out / "exp_kinds"),
            (std::vector<std::string>{"_schema.sql", "_views.sql", "hist.sql", "hist2.sql",
                                      "onlygen.sql", "seq.sql"}));
  EXPECT_NE(
      body(out / "exp_kinds/onlygen.sql").find("\nINSERT INTO `onlygen` () VALUES\n  (),\n  ();\n"),
      std::string::npos);
  EXPECT_NE(body(out / "exp_kinds/seq.sql").find("\nSELECT SETVAL(`seq`, 25, 0, 0);\n"),
            std::string::npos);

  sharedServer().Exec("DROP DATABASE IF EXISTS exp_kinds_back; CREATE DATABASE exp_kinds_back");
  for (const char* f : {"hist.sql", "hist2.sql", "onlygen.sql", "seq.sql"}) {
    loadWithClient(out / ("exp_kinds/" + std::string(f)), "exp_kinds_back");
  }
  // The restored versioned table shows the updated value 11 for id 1, and it stays SYSTEM
  // VERSIONED.
  EXPECT_EQ(sharedServer().Column("SELECT CONCAT(id, ':', v) FROM exp_kinds_back.hist ORDER BY id"),
            (std::vector<std::string>{"1:11", "2:20"}));
  EXPECT_EQ(sharedServer().Value("SELECT x FROM exp_kinds_back.hist2"), "5");
  EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM exp_kinds_back.onlygen"), "2");
  EXPECT_EQ(sharedServer().Value("SELECT NEXTVAL(exp_kinds_back.seq)"), "25");
  EXPECT_EQ(sharedServer().Value("SELECT TABLE_TYPE FROM information_schema.TABLES WHERE "
                                 "TABLE_SCHEMA = 'exp_kinds_back' AND TABLE_NAME = 'hist'"),
            "SYSTEM VERSIONED");
}

TEST_F(ExportTest, TimestampsKeepTheirInstantsWhateverTheServerTimeZone) {
  // The rows are inserted in a +00:00 session. The DEFAULT constant of d is therefore read as a
  // +00:00 time as well.
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS exp_tz; CREATE DATABASE exp_tz;"
      "CREATE TABLE exp_tz.t (id INT, ts TIMESTAMP(6) NULL, "
      "d TIMESTAMP NOT NULL DEFAULT '2001-02-03 04:05:06');"
      "SET time_zone = '+00:00'; INSERT INTO exp_tz.t VALUES (1, '2024-06-01 00:30:00.5', "
      "DEFAULT), (2, '1999-12-31 23:59:59', DEFAULT)");
  // The export runs while the server's global zone is +03:00, so its connection would start in
  // that zone. The file must still write the values in +00:00.
  sharedServer().Exec("SET GLOBAL time_zone = '+03:00'");
  TempDir out;
  auto st = exportDatabases({"exp_tz"}, out.path());
  // The global zone is reset before the assertion, so a failed export does not leave the shared
  // server shifted for later tests.
  sharedServer().Exec("SET GLOBAL time_zone = 'SYSTEM'");
  ASSERT_TRUE(st) << st.error().message();
  std::string text = body(out / "exp_tz/t.sql");
  // The file sets its session to +00:00 around the data and saves the loader's zone first. The
  // restore then reads the values correctly whatever zone the client uses, and the last line puts
  // the saved zone back.
  EXPECT_NE(text.find("SET FOREIGN_KEY_CHECKS=0;\n"
                      "SET @corvane_saved_time_zone = @@time_zone, time_zone = '+00:00';\n\n"),
            std::string::npos);
  EXPECT_TRUE(
      text.ends_with("\nSET FOREIGN_KEY_CHECKS=1;\n"
                     "SET time_zone = @corvane_saved_time_zone;\n"));
  // TIMESTAMP(6) writes the half second with six digits; d is written in +00:00, as stored.
  EXPECT_NE(text.find("(1, '2024-06-01 00:30:00.500000', '2001-02-03 04:05:06')"),
            std::string::npos);
  sharedServer().Exec("DROP DATABASE IF EXISTS exp_tz_back; CREATE DATABASE exp_tz_back");
  // The file is loaded from a -07:00 session. Matching UNIX_TIMESTAMP values in the fingerprint
  // show that the instants survived.
  loadWithClient(out / "exp_tz/t.sql", "exp_tz_back", "SET time_zone = '-07:00'");
  EXPECT_EQ(fingerprint("exp_tz_back", "t"), fingerprint("exp_tz", "t"));
  EXPECT_EQ(sharedServer().Value("SELECT UNIX_TIMESTAMP(d) FROM exp_tz_back.t LIMIT 1"),
            sharedServer().Value("SELECT UNIX_TIMESTAMP(d) FROM exp_tz.t LIMIT 1"));
}

TEST_F(ExportTest, DatabasesAndNames) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS exp_cs; CREATE DATABASE exp_cs CHARACTER SET utf8mb4 COLLATE "
      "utf8mb4_unicode_ci; DROP DATABASE IF EXISTS `Exp_cs`; CREATE DATABASE `Exp_cs` "
      "CHARACTER SET latin1;"
      "DROP DATABASE IF EXISTS exp_bad; CREATE DATABASE exp_bad; CREATE TABLE exp_bad.`a/b` (x "
      "INT)");
  TempDir out;
  // exp_cs and Exp_cs differ only in letter case; each gets its own directory with its own
  // character set. exp_missing is not on the server, yet the export still succeeds.
  ASSERT_TRUE(exportDatabases({"exp_cs", "Exp_cs", "exp_missing"}, out.path()));
  EXPECT_NE(body(out / "exp_cs/_schema.sql")
                .find("CREATE DATABASE IF NOT EXISTS `exp_cs` DEFAULT CHARACTER SET utf8mb4 "
                      "COLLATE utf8mb4_unicode_ci;\n"),
            std::string::npos);
  EXPECT_NE(body(out / "Exp_cs/_schema.sql")
                .find("`Exp_cs` DEFAULT CHARACTER SET latin1 COLLATE latin1_swedish_ci;\n"),
            std::string::npos);
  // A database the server does not have: only its schema file, with the bare statement.
  EXPECT_EQ(FilesIn(out / "exp_missing"), std::vector<std::string>{"_schema.sql"});
  EXPECT_EQ(body(out / "exp_missing/_schema.sql"),
            "-- Schema for database `exp_missing`\n\nCREATE DATABASE IF NOT EXISTS "
            "`exp_missing`;\n");

  // Names that no path holds as they are get escaped ones (see tree/names.h).
  ASSERT_TRUE(exportDatabases({"exp_bad"}, out.path()));
  // The table a/b cannot be a file name as it stands, so it is written under the escaped name
  // shown.
  EXPECT_EQ(FilesIn(out / "exp_bad"), (std::vector<std::string>{"_schema.sql", "a@2Fb .sql"}));
  // These database names are not on the server. Each still succeeds and gets a directory under an
  // escaped name.
  for (const char* name : {"..", "a/b", "x\ny"}) {
    EXPECT_TRUE(exportDatabases({name}, out.path())) << name;
  }
  // The top of the tree also holds the lock file and the manifest beside the database directories.
  EXPECT_EQ(FilesIn(out.path()),
            (std::vector<std::string>{".corvane.lock", "@2E. ", "Exp_cs", "_manifest.sql", "a@2Fb ",
                                      "exp_bad", "exp_cs", "exp_missing", "x@0Ay "}));

  auto db = sharedServer().ConnectForExport();
  // With no databases given, resolveDatabases lists the server's databases without the system
  // ones. Exp_cs appears exactly once, so names differing only in case are neither merged nor
  // doubled.
  Exporter all(*db, {.outputDir = out.path(), .quiet = true});
  auto names = all.resolveDatabases();
  ASSERT_TRUE(names);
  for (const char* system : {"information_schema", "performance_schema", "mysql", "sys"}) {
    EXPECT_EQ(std::count(names->begin(), names->end(), system), 0) << system;
  }
  EXPECT_EQ(std::count(names->begin(), names->end(), "Exp_cs"), 1);
}

TEST_F(ExportTest, AFailingTableLeavesItsOldFileAndTheLaterOnesUntouched) {
  sharedServer().Exec(
      "DROP DATABASE IF EXISTS exp_fail; CREATE DATABASE exp_fail;"
      "CREATE TABLE exp_fail.t1 (a INT); CREATE TABLE exp_fail.t2 (a INT);"
      "CREATE TABLE exp_fail.t3 (a INT); CREATE TABLE exp_fail.t4 (a INT);"
      "CREATE TABLE exp_fail.t5 (a INT); CREATE VIEW exp_fail.v AS SELECT 1 AS x");
  TempDir out;
  ASSERT_TRUE(exportDatabases({"exp_fail"}, out.path()));
  std::map<std::string, std::string> before;
  for (const auto& f : FilesIn(out / "exp_fail")) before[f] = ReadFile(out / ("exp_fail/" + f));
  // Tables t1 to t4 and the view change, so any file the failing run rewrites would differ from
  // its first copy; t5 stays empty.
  sharedServer().Exec(
      "INSERT INTO exp_fail.t1 VALUES (1); INSERT INTO exp_fail.t2 VALUES (1);"
      "INSERT INTO exp_fail.t3 VALUES (1); INSERT INTO exp_fail.t4 VALUES (1);"
      "CREATE OR REPLACE VIEW exp_fail.v AS SELECT 2 AS x");

  auto real = sharedServer().ConnectForExport();
  // The expectations show that the third SHOW CREATE TABLE, the one for t3, fails with a
  // lost-connection error.
  FaultyDatabase db(*real, "SHOW CREATE TABLE", 3);
  Exporter exporter(db, {.outputDir = out.path(), .databases = {"exp_fail"}, .quiet = true});
  auto st = exporter.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "exporting database \"exp_fail\": table \"t3\": Error 2013 (HY000): Lost connection "
            "to server during query");
  // The server error number 2013 is kept on the returned error, not only in its message.
  EXPECT_EQ(st.error().serverNumber(), 2013u);
  for (const auto& [f, content] : before) {
    // Only t1 and t2, exported before the failure, are replaced. t3, t4 and _views.sql keep their
    // first content although their data changed.
    bool rewritten = f == "t1.sql" || f == "t2.sql";
    EXPECT_EQ(ReadFile(out / ("exp_fail/" + f)) != content, rewritten) << f;
  }
  // The directory holds the same number of files as before, so the failed table left no temporary
  // file.
  EXPECT_EQ(FilesIn(out / "exp_fail").size(), before.size());  // no temporary file left
}

TEST(ExportCrashTest, AServerKilledMidTableLeavesThePreviousFileAndFailsWithOneLine) {
  // A private server is used so that killing it leaves the shared server to the other tests. Its
  // 400000 rows of 200 bytes make the export of t slow enough to interrupt.
  corvane::testing::TestServer server;
  ASSERT_EQ(server.Start(), "");
  server.Exec(
      "CREATE DATABASE big; CREATE TABLE big.t (id INT PRIMARY KEY, v VARCHAR(200));"
      "INSERT INTO big.t SELECT seq, REPEAT('x', 200) FROM mysql.seq_1_to_400000");
  TempDir out;
  std::vector<std::string> args = {"export", "-S", server.socket(), "-d", "big", "-o", out.path()};
  auto first = corvane::testing::RunCorvane(args);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string file = out / "big/t.sql";
  std::string before = ReadFile(file);
  // One row changes, so a second export that completed would give a file that differs from before.
  server.Exec("UPDATE big.t SET v = 'changed' WHERE id = 1");

  corvane::testing::CommandResult second;
  // The second export runs on its own thread. The main thread polls every millisecond, up to 20000
  // times, for the temporary file ".t.sql…". Once that file passes 4 MiB, the server is killed
  // mid-table.
  std::thread run([&] { second = corvane::testing::RunCorvane(args); });
  bool killed = false;
  for (int i = 0; i < 20000 && !killed; ++i) {
    for (const auto& e : fs::directory_iterator(out / "big")) {
      std::string name = e.path().filename().string();
      std::error_code ec;
      // The error_code overload of file_size does not throw if the file disappears between the
      // listing and the size call.
      if (name.starts_with(".t.sql") && fs::file_size(e.path(), ec) > 4 * 1024 * 1024) {
        server.Kill();
        killed = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.join();
  // If the export finished before the file grew past 4 MiB, nothing was interrupted and the checks
  // below would prove nothing.
  ASSERT_TRUE(killed) << "the export finished before the server could be killed";
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.err.ends_with(
      "Export failed: exporting database \"big\": table \"t\": Error 2013 (HY000): Lost "
      "connection to server during query\n"))
      << second.err;
  size_t failedLines = 0;
  // The failure must be reported on exactly one "Export failed:" line.
  for (size_t at = 0; (at = second.err.find("Export failed:", at)) != std::string::npos; ++at) {
    ++failedLines;
  }
  EXPECT_EQ(failedLines, 1u);
  // The earlier copy of t.sql is unchanged byte for byte, and the listing shows no leftover
  // temporary file.
  EXPECT_TRUE(ReadFile(file) == before) << "the previous copy of the table file changed";
  EXPECT_EQ(FilesIn(out / "big"), (std::vector<std::string>{"_schema.sql", "t.sql"}));
}

}  // namespace
}  // namespace corvane::exporter
