// The files of views, routines and triggers against the real server: their
// exact bytes, unchanged files keeping their times, failures leaving the old
// file alone, and a restore of the files with the `mariadb` client.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "support/faulty_database.h"
#include "support/fixtures.h"
#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::exporter {
namespace {

using corvane::testing::CommandResult;
using corvane::testing::FaultyDatabase;
using corvane::testing::FilesIn;
using corvane::testing::FiringTablesSql;
using corvane::testing::FiringTriggersSql;
using corvane::testing::HasOldTime;
using corvane::testing::ObjectsSql;
using corvane::testing::ObjectTablesSql;
using corvane::testing::ReadFile;
using corvane::testing::RunCommand;
using corvane::testing::SetOldTime;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::WithTrailer;
using corvane::testing::WriteFile;

// Fails the test, showing the error, when a Status holds one.
#define ASSERT_OK(expr)                                \
  do {                                                 \
    auto status_ = (expr);                             \
    ASSERT_TRUE(status_) << status_.error().message(); \
  } while (0)

// The three files that one database's views, routines and triggers go to; the loops over it check
// each file alike.
constexpr std::string_view kFiles[] = {"_views.sql", "_routines.sql", "_triggers.sql"};

// The whole _views.sql expected for ObjectsSql(db), with {0} as the database name. a_top comes
// after z_base, which it selects from, although its name sorts first, and each view keeps its own
// ALGORITHM and SQL SECURITY.
std::string expectedViews(const std::string& db) {
  return fmt::format(
      "-- Views for database `{0}`\n"
      "\n"
      "SET NAMES utf8mb4;\n"
      "\n"
      "-- View: `m_func`\n"
      "CREATE OR REPLACE ALGORITHM=TEMPTABLE SQL SECURITY DEFINER VIEW `{0}`.`m_func` AS select "
      "`f_double`(`{0}`.`t`.`v`) AS `dv` from `{0}`.`t`;\n"
      "\n"
      "-- View: `z_base`\n"
      "CREATE OR REPLACE ALGORITHM=MERGE SQL SECURITY INVOKER VIEW `{0}`.`z_base` AS select "
      "`{0}`.`t`.`id` AS `id`,`{0}`.`t`.`v` AS `v` from `{0}`.`t`;\n"
      "\n"
      "-- View: `a_top`\n"
      "CREATE OR REPLACE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `{0}`.`a_top` AS select "
      "`z_base`.`id` AS `id`,`z_base`.`v` * 2 AS `v2` from `{0}`.`z_base`;\n"
      "\n",
      db);
}

// The sql_mode that the package and its body are expected to carry, put into the routines text as
// {1} for both of them.
constexpr std::string_view kOracleMode =
    "PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ORACLE,NO_KEY_OPTIONS,NO_TABLE_OPTIONS,"
    "NO_FIELD_OPTIONS,NO_AUTO_CREATE_USER,SIMULTANEOUS_ASSIGNMENT";

// Routines are expected grouped by type in alphabetical order (FUNCTION, PACKAGE, PACKAGE BODY,
// PROCEDURE) and by name within a type. Each routine is preceded by its own SET SESSION sql_mode,
// and the session's mode is saved at the top and put back at the end. p_dollar's body holds $$, so
// it alone is wrapped in DELIMITER ;; and the file switches back to $$ after it.
std::string expectedRoutines(const std::string& db) {
  return fmt::format(
      "-- Routines for database `{0}`\n"
      "\n"
      "SET NAMES utf8mb4;\n"
      "SET @corvane_saved_sql_mode = @@SESSION.sql_mode;\n"
      "\n"
      "DELIMITER $$\n"
      "\n"
      "-- FUNCTION: `f_double`\n"
      "SET SESSION sql_mode = 'STRICT_ALL_TABLES';\n"
      "DROP FUNCTION IF EXISTS `f_double`$$\n"
      "CREATE FUNCTION `f_double`(x INT) RETURNS int(11)\n"
      "    DETERMINISTIC\n"
      "RETURN x * 2$$\n"
      "\n"
      "-- PACKAGE: `pk`\n"
      "SET SESSION sql_mode = '{1}';\n"
      "DROP PACKAGE IF EXISTS `pk`$$\n"
      "CREATE PACKAGE \"pk\" AS FUNCTION f1 RETURN INT; END$$\n"
      "\n"
      "-- PACKAGE BODY: `pk`\n"
      "SET SESSION sql_mode = '{1}';\n"
      "DROP PACKAGE BODY IF EXISTS `pk`$$\n"
      "CREATE PACKAGE BODY \"pk\" AS FUNCTION f1 RETURN INT AS BEGIN RETURN 7; END; END$$\n"
      "\n"
      "-- PROCEDURE: `p_ansi`\n"
      "SET SESSION sql_mode = 'ANSI_QUOTES';\n"
      "DROP PROCEDURE IF EXISTS `p_ansi`$$\n"
      "CREATE PROCEDURE \"p_ansi\"()\n"
      "SELECT \"v\" FROM \"t\" WHERE \"id\" = 1$$\n"
      "\n"
      "-- PROCEDURE: `p_dollar`\n"
      "SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION';\n"
      "DROP PROCEDURE IF EXISTS `p_dollar`$$\n"
      "DELIMITER ;;\n"
      "CREATE PROCEDURE `p_dollar`()\n"
      "BEGIN\n"
      "  SELECT '$$' AS d; -- comment with $$\n"
      "  SELECT 1 AS one;\n"
      "END;;\n"
      "DELIMITER $$\n"
      "\n"
      "-- PROCEDURE: `p_insert`\n"
      "SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION';\n"
      "DROP PROCEDURE IF EXISTS `p_insert`$$\n"
      "CREATE PROCEDURE `p_insert`(x INT)\n"
      "INSERT INTO t VALUES (x, NULL)$$\n"
      "\n"
      "SET SESSION sql_mode = @corvane_saved_sql_mode$$\n"
      "DELIMITER ;\n",
      db, kOracleMode);
}

// Triggers follow the same pattern as the routines: trg_audit keeps PIPES_AS_CONCAT, under which
// its || concatenates, and trg_dollar, whose body holds '$$', gets the ;; delimiter.
std::string expectedTriggers(const std::string& db) {
  return fmt::format(
      "-- Triggers for database `{0}`\n"
      "\n"
      "SET NAMES utf8mb4;\n"
      "SET @corvane_saved_sql_mode = @@SESSION.sql_mode;\n"
      "\n"
      "DELIMITER $$\n"
      "\n"
      "-- Trigger: `trg_audit`\n"
      "SET SESSION sql_mode = 'PIPES_AS_CONCAT';\n"
      "DROP TRIGGER IF EXISTS `trg_audit`$$\n"
      "CREATE TRIGGER trg_audit AFTER INSERT ON t FOR EACH ROW INSERT INTO audit VALUES ('new ' "
      "|| NEW.id)$$\n"
      "\n"
      "-- Trigger: `trg_dollar`\n"
      "SET SESSION sql_mode = 'STRICT_TRANS_TABLES';\n"
      "DROP TRIGGER IF EXISTS `trg_dollar`$$\n"
      "DELIMITER ;;\n"
      "CREATE TRIGGER trg_dollar BEFORE INSERT ON t FOR EACH ROW SET NEW.v = IFNULL(NEW.v, "
      "LENGTH('$$'));;\n"
      "DELIMITER $$\n"
      "\n"
      "SET SESSION sql_mode = @corvane_saved_sql_mode$$\n"
      "DELIMITER ;\n",
      db);
}

// An ASSERT here ends only this helper, not the calling test; the path is printed to show which
// file failed.
void setOldTime(const std::string& path) { ASSERT_TRUE(SetOldTime(path)) << path; }

void expectOldTime(const std::string& path) { EXPECT_TRUE(HasOldTime(path)) << path; }

// Creates its databases on construction and drops them at the end.
class ObjectsTest : public ::testing::Test {
 protected:
  // Drops every database registered by create, also when the test failed before its end; a name
  // listed twice does no harm because of IF EXISTS.
  void TearDown() override {
    for (const std::string& db : databases_)
      sharedServer().Exec("DROP DATABASE IF EXISTS " + quoteIdent(db));
  }
  // Drops anything left over from an earlier run first, and registers the name before running sql,
  // so a database that the statements created only in part is still dropped in TearDown.
  void create(const std::string& db, const std::string& sql) {
    sharedServer().Exec("DROP DATABASE IF EXISTS " + quoteIdent(db));
    databases_.push_back(db);
    sharedServer().Exec(sql);
  }
  // Runs the views, routines and triggers exports in that order into dir through a quiet Exporter
  // on db; each one writes one of kFiles.
  Status exportAll(dbutil::Database& db, const std::string& database, const std::string& dir) {
    Exporter exporter(db, {.outputDir = dir, .quiet = true});
    CORVANE_TRY(exporter.exportViews(database, dir));
    CORVANE_TRY(exporter.exportRoutines(database, dir));
    return exporter.exportTriggers(database, dir);
  }

  std::vector<std::string> databases_;
};

TEST_F(ObjectsTest, FilesHoldExactBytesAndKeepTheirTimes) {
  const std::string db = "obj_files";
  create(db, ObjectsSql(db));
  TempDir out;
  auto handle = sharedServer().Connect();
  ASSERT_OK(exportAll(*handle, db, out.path()));

  EXPECT_EQ(ReadFile(out / "_views.sql"), WithTrailer(expectedViews(db)));
  EXPECT_EQ(ReadFile(out / "_routines.sql"), WithTrailer(expectedRoutines(db)));
  EXPECT_EQ(ReadFile(out / "_triggers.sql"), WithTrailer(expectedTriggers(db)));

  // Unchanged objects: the same bytes again, and the earlier times back.
  std::map<std::string, std::string> before;
  // Dates each file back after saving its bytes, so a second export that rewrote a file would show
  // in its time even when the bytes are equal.
  for (std::string_view f : kFiles) {
    before[std::string(f)] = ReadFile(out / std::string(f));
    setOldTime(out / std::string(f));
  }
  ASSERT_OK(exportAll(*handle, db, out.path()));
  for (std::string_view f : kFiles) {
    EXPECT_EQ(ReadFile(out / std::string(f)), before[std::string(f)]);
    expectOldTime(out / std::string(f));
  }
  // Exactly the three files and nothing else remain, so no temporary file is left behind.
  EXPECT_EQ(FilesIn(out.path()),
            (std::vector<std::string>{"_routines.sql", "_triggers.sql", "_views.sql"}));
}

// A database with tables only yields no object file: none is created in an empty directory, and
// files already there from an earlier export keep their content and time rather than being emptied
// or removed.
TEST_F(ObjectsTest, NoObjectsNoFile) {
  const std::string db = "obj_none";
  create(db, ObjectTablesSql(db));
  auto handle = sharedServer().Connect();

  TempDir fresh;
  ASSERT_OK(exportAll(*handle, db, fresh.path()));
  EXPECT_TRUE(FilesIn(fresh.path()).empty());

  TempDir old;
  for (std::string_view f : kFiles) {
    WriteFile(old / std::string(f), "old " + std::string(f));
    setOldTime(old / std::string(f));
  }
  ASSERT_OK(exportAll(*handle, db, old.path()));
  for (std::string_view f : kFiles) {
    EXPECT_EQ(ReadFile(old / std::string(f)), "old " + std::string(f));
    expectOldTime(old / std::string(f));
  }
}

TEST_F(ObjectsTest, FailureLeavesTheOldFile) {
  const std::string db = "obj_fail";
  std::string sql = ObjectTablesSql(db);
  // Five views, and three procedures and three triggers, so each faulted object (v3, p2, tr2) has
  // objects both before and after it.
  for (int i = 1; i <= 5; ++i) sql += fmt::format("CREATE VIEW v{0} AS SELECT {0} AS n;", i);
  for (int i = 1; i <= 3; ++i) {
    sql += fmt::format("CREATE PROCEDURE p{0}() SELECT {0};", i);
    sql += fmt::format("CREATE TRIGGER tr{0} BEFORE UPDATE ON t FOR EACH ROW SET NEW.v = {0};", i);
  }
  create(db, sql);
  auto handle = sharedServer().Connect();

  using Method = Status (Exporter::*)(const std::string&, const std::string&);
  const std::string kLost = "Error 2013 (HY000): Lost connection to server during query";
  // One fault per row: the file that is checked, the statement that FaultyDatabase makes fail,
  // whether the fault is a NULL definition or a lost connection, the error the export must return,
  // and the last statement it may send.
  struct Case {
    const char* file;
    Method method;
    std::string target;
    bool nullDefinition;
    // The error names the object in double quotes, while the statement itself uses
    // backtick-qualified names.
    std::string want;
    std::string lastSent;
  } cases[] = {
      {"_views.sql", &Exporter::exportViews, "SHOW CREATE VIEW `obj_fail`.`v3`", false,
       "SHOW CREATE VIEW \"v3\": " + kLost, "SHOW CREATE VIEW `obj_fail`.`v3`"},
      {"_routines.sql", &Exporter::exportRoutines, "SHOW CREATE PROCEDURE `obj_fail`.`p2`", false,
       "SHOW CREATE PROCEDURE \"p2\": " + kLost, "SHOW CREATE PROCEDURE `obj_fail`.`p2`"},
      {"_routines.sql", &Exporter::exportRoutines, "SHOW CREATE PROCEDURE `obj_fail`.`p2`", true,
       "SHOW CREATE PROCEDURE \"p2\": no definition (NULL)",
       "SHOW CREATE PROCEDURE `obj_fail`.`p2`"},
      {"_triggers.sql", &Exporter::exportTriggers, "SHOW CREATE TRIGGER `obj_fail`.`tr2`", false,
       "SHOW CREATE TRIGGER \"tr2\": " + kLost, "SHOW CREATE TRIGGER `obj_fail`.`tr2`"},
      {"_triggers.sql", &Exporter::exportTriggers, "SHOW CREATE TRIGGER `obj_fail`.`tr2`", true,
       "SHOW CREATE TRIGGER \"tr2\": no definition (NULL)", "SHOW CREATE TRIGGER `obj_fail`.`tr2`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir out;
    // An old file with an old time, which the failed export must leave exactly as it was.
    WriteFile(out / c.file, "old content\n");
    setOldTime(out / c.file);
    // Wraps the real handle and faults the statement given by c.target; faulty.sent records the
    // statements sent through it.
    FaultyDatabase faulty(*handle, c.target, 1,
                          c.nullDefinition ? FaultyDatabase::Fault::kNullDefinition
                                           : FaultyDatabase::Fault::kLostConnection);
    Exporter exporter(faulty, {.outputDir = out.path(), .quiet = true});
    auto st = (exporter.*c.method)(db, out.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    ASSERT_FALSE(faulty.sent.empty());
    EXPECT_EQ(faulty.sent.back(), c.lastSent);  // nothing is read behind the failure
    EXPECT_EQ(ReadFile(out / c.file), "old content\n");
    expectOldTime(out / c.file);
    // Only the old file is left: the failed export added neither its temporary file nor any other.
    EXPECT_EQ(FilesIn(out.path()), std::vector<std::string>{c.file});
  }

  // Without the fault the same exports succeed.
  TempDir out;
  // The same database and handle without the wrapper export all three files, so the failures above
  // come from the injected faults alone.
  ASSERT_OK(exportAll(*handle, db, out.path()));
  EXPECT_EQ(FilesIn(out.path()),
            (std::vector<std::string>{"_routines.sql", "_triggers.sql", "_views.sql"}));
}

// Names that hold the files' terminator or a line break are exported: the
// file takes another terminator, the comment line shows the name escaped.
TEST_F(ObjectsTest, NamesWithTheTerminatorOrALineBreak) {
  // The cases reuse one database name; create drops and recreates it for each case, so every
  // export sees only one odd name.
  const std::string db = "obj_names";
  auto handle = sharedServer().Connect();
  struct {
    std::string sql;
    const char* file;
    std::string want;
  } cases[] = {
      {"CREATE VIEW `a\nb` AS SELECT 1", "_views.sql", "\n-- View: `a\\nb`\nCREATE OR REPLACE"},
      {"CREATE PROCEDURE `a$$b`() SELECT 1", "_routines.sql",
       "\nDELIMITER ;;\n\n-- PROCEDURE: `a$$b`\nSET SESSION sql_mode = "},
      {"CREATE TRIGGER `a\rb` BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 1", "_triggers.sql",
       "\nDELIMITER $$\n\n-- Trigger: `a\\rb`\nSET SESSION sql_mode = "},
  };
  // Each want is a piece of the file. A newline in a view name and a carriage return in a trigger
  // name appear escaped as \n and \r in the comment line, and a name holding $$ makes the routines
  // file switch to DELIMITER ;; before its first object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    create(db, ObjectTablesSql(db) + c.sql);
    TempDir out;
    ASSERT_OK(exportAll(*handle, db, out.path()));
    EXPECT_EQ(FilesIn(out.path()), std::vector<std::string>{c.file});
    const std::string content = ReadFile(out / c.file);
    EXPECT_NE(content.find(c.want), std::string::npos) << content;
  }
}

TEST_F(ObjectsTest, SchemaNameComparedExactly) {
  const std::string objects =
      "CREATE VIEW v_{0} AS SELECT 1 AS one;"
      "CREATE PROCEDURE p_{0}() SELECT 1;"
      "CREATE TRIGGER tr_{0} BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 1;";
  // Two databases whose names differ only in letter case, each with objects tagged by its own
  // suffix; fmt::runtime is needed because objects is not a compile-time format string.
  create("obj_Case", ObjectTablesSql("obj_Case") + fmt::format(fmt::runtime(objects), "upper"));
  create("obj_case", ObjectTablesSql("obj_case") + fmt::format(fmt::runtime(objects), "lower"));
  auto handle = sharedServer().Connect();
  for (auto [db, own, other] :
       {std::tuple{"obj_Case", "upper", "lower"}, std::tuple{"obj_case", "lower", "upper"}}) {
    TempDir out;
    ASSERT_OK(exportAll(*handle, db, out.path()));
    for (std::string_view f : kFiles) {
      std::string content = ReadFile(out / std::string(f));
      // Every file must name its own objects (for obj_Case, `v_upper` and the like) and none of
      // the other database's, so the schema filter tells the two names apart.
      EXPECT_NE(content.find(std::string("_") + own + "`"), std::string::npos) << db << f;
      EXPECT_EQ(content.find(std::string("_") + other + "`"), std::string::npos) << db << f;
    }
  }
}

TEST_F(ObjectsTest, VerboseLines) {
  const std::string db = "obj_verbose";
  create(db, ObjectTablesSql(db) +
                 "CREATE VIEW v1 AS SELECT 1 AS one;"
                 "CREATE PROCEDURE p1() SELECT 1;"
                 "CREATE FUNCTION f1() RETURNS INT RETURN 1;"
                 "CREATE TRIGGER tr1 BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 1;");
  auto handle = sharedServer().Connect();
  TempDir out;
  char* buffer = nullptr;
  size_t size = 0;
  // open_memstream collects the console output in memory; buffer and size hold the text only after
  // the stream is flushed or closed, which is why they are read after fclose.
  FILE* console = ::open_memstream(&buffer, &size);
  {
    // The Exporter lives in its own block, so it is destroyed before the stream it writes to is
    // closed.
    Exporter exporter(*handle, {.outputDir = out.path(),
                                .databases = {db},
                                .noData = true,
                                .verbose = true,
                                .console = console});
    auto st = exporter.Run();
    EXPECT_TRUE(st) << st.error().message();
  }
  ::fclose(console);
  std::string text(buffer, size);
  ::free(buffer);
  // The four verbose lines must come in this order and next to each other: the view, then the
  // routines with the function before the procedure, then the trigger, each indented by two
  // spaces.
  EXPECT_NE(text.find("  View: v1\n"
                      "  Routine (FUNCTION): f1\n"
                      "  Routine (PROCEDURE): p1\n"
                      "  Trigger: tr1\n"),
            std::string::npos)
      << text;
}

// SHOW CREATE's SQL mode and statement of every routine and trigger of `db`,
// by type and name.
std::map<std::string, std::pair<std::string, std::string>> storedObjects(dbutil::Database& handle,
                                                                         const std::string& db) {
  // The names are read to the end and the result is released before any SHOW CREATE is sent on the
  // same handle.
  std::vector<std::pair<std::string, std::string>> objects;  // type, name
  auto rows = handle.Query(
      "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES "
      "WHERE ROUTINE_SCHEMA = ? UNION ALL "
      "SELECT 'TRIGGER', TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?",
      {db, db});
  EXPECT_TRUE(rows);
  while (rows->Next()) {
    std::string type, name;
    EXPECT_TRUE(rows->Scan(type, name));
    objects.emplace_back(type, name);
  }
  rows->Release();
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& [type, name] : objects) {
    // type comes straight from ROUTINE_TYPE (for example PACKAGE BODY) or is TRIGGER, so it reads
    // as the object kind that SHOW CREATE expects.
    auto values = handle.QueryRowValues("SHOW CREATE " + type + " " + qualifiedName(db, name));
    EXPECT_TRUE(values) << type << " " << name;
    if (!values) continue;
    // Columns 1 and 2 of SHOW CREATE for a routine or trigger are its sql_mode and its statement.
    // A NULL becomes the text NULL, so a key such as "PROCEDURE p_dollar" still maps to a pair
    // that can be compared.
    out[type + " " + name] = {values->at(1).value_or("NULL"), values->at(2).value_or("NULL")};
  }
  return out;
}

// --no-defaults keeps option files from changing how the client runs; it connects over the test
// server's socket as root, with db as the default database.
std::vector<std::string> clientArgs(const std::string& db) {
  return {"mariadb", "--no-defaults", "-S", sharedServer().socket(), "-uroot", db};
}

// Runs the file at `path`, followed by `extra`, with the client.
CommandResult loadWithClient(const std::string& db, const std::string& path,
                             const std::string& extra) {
  // The file and the extra statements go into one temporary input, so they run in the same client
  // session; that is how an appended SELECT sees the session's sql_mode after the file has run.
  TempDir tmp;
  WriteFile(tmp / "input.sql", ReadFile(path) + extra);
  return RunCommand(clientArgs(db), tmp / "input.sql");
}

// The client's output of `sql` without column names.
std::string clientQuery(const std::string& db, const std::string& sql) {
  std::vector<std::string> args = clientArgs(db);
  // -N leaves out the column names and -e runs sql and exits; a nonzero status fails the test, but
  // the output is still returned.
  args.insert(args.end(), {"-N", "-e", sql});
  CommandResult r = RunCommand(args);
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

TEST_F(ObjectsTest, FilesRestoreWithTheClient) {
  const std::string db = "obj_restore";
  create(db, ObjectsSql(db));
  TempDir out;
  auto handle = sharedServer().Connect();
  ASSERT_OK(exportAll(*handle, db, out.path()));
  const auto before = storedObjects(*handle, db);
  // Eight objects: f_double, pk, its body, p_ansi, p_dollar and p_insert among the routines, and
  // trg_audit and trg_dollar among the triggers.
  ASSERT_EQ(before.size(), 8u);

  // A fresh database that holds the tables only.
  sharedServer().Exec("DROP DATABASE " + quoteIdent(db));
  sharedServer().Exec(ObjectTablesSql(db));
  // A new client session starts from the global sql_mode, so this is the mode every file must
  // leave the session in.
  const std::string defaultMode = sharedServer().Value("SELECT @@GLOBAL.sql_mode");
  // The second round loads over the objects that the first one made, as a
  // partial import does. Routines go first: a view that calls a stored
  // function can only be made once the function exists.
  for (int round = 1; round <= 2; ++round) {
    for (const char* f : {"_routines.sql", "_views.sql", "_triggers.sql"}) {
      SCOPED_TRACE(fmt::format("round {}, {}", round, f));
      // The appended SELECT prints the session's sql_mode after the file has run; batch output
      // gives a header line and then the value.
      CommandResult r = loadWithClient(db, out / f, "SELECT @@SESSION.sql_mode;\n");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "@@SESSION.sql_mode\n" + defaultMode + "\n");  // restored
    }
  }

  // Every routine and trigger is back, under the SQL mode it had. The client
  // drops comments, so the comment of p_dollar's body does not come back.
  const auto after = storedObjects(*handle, db);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, value] : before) {
    ASSERT_TRUE(after.contains(key)) << key;
    EXPECT_EQ(after.at(key).first, value.first) << key;
    if (key != "PROCEDURE p_dollar") {
      EXPECT_EQ(after.at(key).second, value.second) << key;
    }
  }

  const std::string q = quoteIdent(db);
  // Both views double t.v, one with * 2 and one through f_double, so they must agree after the
  // restore.
  EXPECT_EQ(sharedServer().Value("SELECT GROUP_CONCAT(v2 ORDER BY id) FROM " + q + ".a_top"),
            "20,40");
  EXPECT_EQ(sharedServer().Value("SELECT GROUP_CONCAT(dv ORDER BY dv) FROM " + q + ".m_func"),
            "20,40");
  EXPECT_EQ(sharedServer().Value("SELECT " + q + ".f_double(21)"), "42");
  EXPECT_EQ(sharedServer().Value("SELECT " + q + ".pk.f1()"), "7");
  // p_ansi reads its value from t only because its stored sql_mode makes the double-quoted names
  // identifiers.
  EXPECT_EQ(clientQuery(db, "CALL p_ansi()"), "10\n");
  EXPECT_EQ(clientQuery(db, "CALL p_dollar()"), "$$\n1\n");
  // The insert goes through the client; its output is not checked, only the rows that the restored
  // triggers leave.
  clientQuery(db, "CALL p_insert(5)");
  // trg_dollar filled in LENGTH('$$'); trg_audit concatenated under PIPES_AS_CONCAT.
  EXPECT_EQ(sharedServer().Value("SELECT v FROM " + q + ".t WHERE id = 5"), "2");
  EXPECT_EQ(sharedServer().Value("SELECT GROUP_CONCAT(msg) FROM " + q + ".audit"), "new 5");
}

TEST_F(ObjectsTest, TriggersFireInTheirOldOrderAfterARestore) {
  const std::string db = "obj_firing";
  const std::string tables = FiringTablesSql(db);
  create(db, tables + FiringTriggersSql());
  TempDir out;
  auto handle = sharedServer().Connect();
  ASSERT_OK(exportAll(*handle, db, out.path()));
  std::string file = ReadFile(out / "_triggers.sql");
  std::vector<std::string> order;
  // 13 is the length of "-- Trigger: `", so each substr takes the two-character name that follows
  // it.
  for (size_t at = 0; (at = file.find("-- Trigger: `", at)) != std::string::npos; ++at) {
    order.push_back(file.substr(at + 13, 2));
  }
  // Name order, except that the BEFORE INSERT triggers take their slots in firing order.
  EXPECT_EQ(order, (std::vector<std::string>{"mm", "bb", "zz", "aa"}));

  sharedServer().Exec("DROP DATABASE " + quoteIdent(db));
  sharedServer().Exec(tables);
  // Only the tables were recreated, so the triggers come from the file alone.
  ASSERT_EQ(loadWithClient(db, out / "_triggers.sql", "").status, 0);
  sharedServer().Exec("INSERT INTO " + quoteIdent(db) + ".t VALUES (1)");
  // One insert after the restore; both t and log must hold 1020, the values the test expects when
  // the triggers fire in their old order.
  EXPECT_EQ(sharedServer().Value("SELECT v FROM " + quoteIdent(db) + ".t"), "1020");
  EXPECT_EQ(sharedServer().Value("SELECT m FROM " + quoteIdent(db) + ".log"), "1020");
}

}  // namespace
}  // namespace corvane::exporter
