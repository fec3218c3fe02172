// The end of a run as a log and a monitoring job read it: log lines without
// carriage returns when standard error is no terminal, the failure on a line
// of its own, the summary line, and the JSON report of --report for a
// success and a failure of export, import and verify.
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using testing::Json;
using testing::JsonReader;
using testing::ReadFile;
using testing::RunCorvane;
using testing::sharedServer;
using testing::TempDir;
using testing::WriteFile;
using Type = Json::Type;

// The complaints about `doc` as the report of `command`: a key missing or of
// another JSON type. Empty when it has the report's shape.
std::vector<std::string> SchemaProblems(const Json& doc, const std::string& command) {
  std::vector<std::string> problems;
  auto expect = [&](const Json& object, const std::string& where, const std::string& key,
                    std::vector<Type> types) -> const Json* {
    const Json* v = object.find(key);
    if (v == nullptr) {
      problems.push_back(where + key + ": missing");
      return nullptr;
    }
    for (Type t : types) {
      if (v->type == t) return v;
    }
    problems.push_back(where + key + ": wrong type");
    return nullptr;
  };
  std::vector<std::string> fates =
      command == "export"   ? std::vector<std::string>{"written", "unchanged", "kept"}
      : command == "import" ? std::vector<std::string>{"loaded", "skipped"}
                            : std::vector<std::string>{};
  auto expectFates = [&](const Json& object, const std::string& where) {
    for (const std::string& fate : fates) {
      if (const Json* f = expect(object, where, fate, {Type::kObject})) {
        expect(*f, where + fate + ".", "files", {Type::kNumber});
        expect(*f, where + fate + ".", "bytes", {Type::kNumber});
      }
    }
  };
  auto expectStrings = [&](const Json& object, const std::string& where, const std::string& key) {
    if (const Json* list = expect(object, where, key, {Type::kArray})) {
      for (const Json& item : list->items) {
        if (item.type != Type::kString) problems.push_back(where + key + ": an item not a string");
      }
    }
  };
  if (doc.type != Type::kObject) return {"not an object"};
  for (const char* key : {"command", "version", "directory", "started_at", "ended_at"}) {
    expect(doc, "", key, {Type::kString});
  }
  expect(doc, "", "duration_seconds", {Type::kNumber});
  expect(doc, "", "exit_status", {Type::kNumber});
  expect(doc, "", "error", {Type::kString, Type::kNull});
  expect(doc, "", "position", {Type::kObject, Type::kNull});
  expectStrings(doc, "", "warnings");
  if (const Json* totals = expect(doc, "", "totals", {Type::kObject})) {
    for (const char* key : {"databases", "tables", "warnings"}) {
      expect(*totals, "totals.", key, {Type::kNumber});
    }
    expectFates(*totals, "totals.");
  }
  if (const Json* top = expect(doc, "", "top", {Type::kObject})) expectFates(*top, "top.");
  if (const Json* list = expect(doc, "", "databases", {Type::kArray})) {
    for (const Json& d : list->items) {
      expect(d, "databases[].", "name", {Type::kString});
      expect(d, "databases[].", "tables", {Type::kNumber});
      expectFates(d, "databases[].");
      expectStrings(d, "databases[].", "warnings");
    }
  }
  if (command == "verify") {
    if (const Json* checked = expect(doc, "", "checked", {Type::kObject})) {
      expect(*checked, "checked.", "files", {Type::kNumber});
      expect(*checked, "checked.", "databases", {Type::kNumber});
    }
    expectStrings(doc, "", "problems");
  }
  return problems;
}

// The report at `path`, parsed and checked against the shape of `command`'s
// report with the exit status and failure expected.
Json CheckedReport(const std::string& path, const std::string& command, int exitStatus) {
  std::optional<Json> doc = JsonReader::Parse(ReadFile(path));
  EXPECT_TRUE(doc.has_value()) << ReadFile(path);
  if (!doc) return {};
  EXPECT_EQ(SchemaProblems(*doc, command), std::vector<std::string>{}) << ReadFile(path);
  const Json* cmd = doc->find("command");
  const Json* status = doc->find("exit_status");
  const Json* error = doc->find("error");
  EXPECT_TRUE(cmd && cmd->text == command) << ReadFile(path);
  EXPECT_TRUE(status && status->number == exitStatus) << ReadFile(path);
  EXPECT_TRUE(error && (error->type == Type::kNull) == (exitStatus == 0)) << ReadFile(path);
  return *doc;
}

// The last line of `err`, without its line feed.
std::string LastLine(const std::string& err) {
  std::string s = err;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

// `line` with the number before its first " kB" and the one before its
// closing " s" replaced by "#": "... # kB read, 0 warnings in # s".
std::string Masked(std::string line) {
  auto mask = [&](size_t end) {
    size_t begin = end;
    while (begin > 0 && (std::isdigit(static_cast<unsigned char>(line[begin - 1])) != 0 ||
                         line[begin - 1] == '.')) {
      --begin;
    }
    if (begin < end) line.replace(begin, end - begin, "#");
  };
  if (line.ends_with(" s")) mask(line.size() - 2);
  if (size_t kb = line.find(" kB"); kb != std::string::npos) mask(kb);
  return line;
}

// Whether a line of `err` starts with `prefix`.
bool HasLineStarting(const std::string& err, const std::string& prefix) {
  return err.starts_with(prefix) || err.find("\n" + prefix) != std::string::npos;
}

int64_t Number(const Json& doc, std::initializer_list<const char*> path) {
  const Json* v = &doc;
  for (const char* key : path) {
    v = v->find(key);
    if (v == nullptr) return -1;
  }
  return static_cast<int64_t>(v->number);
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sharedServer().Exec(
        "DROP DATABASE IF EXISTS rep_a; DROP DATABASE IF EXISTS rep_b;"
        "CREATE DATABASE rep_a; CREATE DATABASE rep_b;"
        "CREATE TABLE rep_a.t1 (id INT PRIMARY KEY, v VARCHAR(20));"
        "INSERT INTO rep_a.t1 VALUES (1, 'one'), (2, 'two');"
        "CREATE TABLE rep_a.t2 (id INT PRIMARY KEY);"
        "INSERT INTO rep_a.t2 VALUES (1);"
        "CREATE TABLE rep_b.t3 (id INT PRIMARY KEY);");
  }
  void TearDown() override {
    sharedServer().Exec("DROP DATABASE IF EXISTS rep_a; DROP DATABASE IF EXISTS rep_b;");
  }
  std::vector<std::string> Export(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "export", "-S", sharedServer().socket(), "-o", out_.path(), "-d", "rep_a,rep_b"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  TempDir out_;
  TempDir work_;
};

// Export twice (the second time one table changed), import, verify: the log
// has no carriage return and ends with the summary line; each run's report
// has the report's shape and its counts.
TEST_F(ReportTest, SuccessfulRunsEndWithSummaryAndReport) {
  const std::string report = work_ / "run.json";
  auto first = RunCorvane(Export({"--report", report}));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err.find('\r'), std::string::npos) << first.err;
  EXPECT_EQ(Masked(LastLine(first.err)),
            "Export finished: 2 databases, 3 tables, 5 files written, 0 unchanged, # kB read, 0 "
            "warnings in # s")
      << first.err;
  Json doc = CheckedReport(report, "export", 0);
  EXPECT_EQ(Number(doc, {"totals", "tables"}), 3);
  EXPECT_EQ(Number(doc, {"totals", "written", "files"}), 5);
  ASSERT_EQ(doc.find("databases")->items.size(), 2u);
  const Json& a = doc.find("databases")->items[0];
  EXPECT_EQ(a.find("name")->text, "rep_a");
  EXPECT_EQ(Number(a, {"written", "files"}), 3);  // _schema.sql, t1.sql, t2.sql
  EXPECT_EQ(Number(a, {"written", "bytes"}),
            static_cast<int64_t>(std::filesystem::file_size(out_ / "rep_a/_schema.sql") +
                                 std::filesystem::file_size(out_ / "rep_a/t1.sql") +
                                 std::filesystem::file_size(out_ / "rep_a/t2.sql")));

  sharedServer().Exec("INSERT INTO rep_a.t2 VALUES (2)");
  auto second = RunCorvane(Export({"--report", report}));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(
      LastLine(second.err)
          .starts_with("Export finished: 2 databases, 3 tables, 1 file written, 4 unchanged, "))
      << second.err;
  doc = CheckedReport(report, "export", 0);
  EXPECT_EQ(Number(doc, {"totals", "unchanged", "files"}), 4);

  // A quiet run prints no summary.
  auto quiet = RunCorvane(Export({"-q"}));
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");

  sharedServer().Exec("DROP DATABASE rep_a; DROP DATABASE rep_b");
  auto imported =
      RunCorvane({"import", "-S", sharedServer().socket(), "-i", out_.path(), "--report", report});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err.find('\r'), std::string::npos) << imported.err;
  EXPECT_EQ(Masked(LastLine(imported.err)),
            "Import finished: 2 databases, 3 tables, 5 files loaded, 0 skipped, # kB loaded, 0 "
            "warnings in # s")
      << imported.err;
  doc = CheckedReport(report, "import", 0);
  EXPECT_EQ(Number(doc, {"totals", "loaded", "files"}), 5);
  EXPECT_EQ(sharedServer().Value("SELECT COUNT(*) FROM rep_a.t2"), "2");

  auto verified = RunCorvane({"verify", "-i", out_.path(), "--report", report});
  ASSERT_EQ(verified.status, 0) << verified.err;
  doc = CheckedReport(report, "verify", 0);
  EXPECT_EQ(Number(doc, {"checked", "files"}), 5);

  // A consistent export reports its position; a warning goes under the
  // database it concerns.
  sharedServer().Exec(
      "CREATE TABLE rep_b.gone (id INT); CREATE VIEW rep_b.v AS SELECT * FROM rep_b.gone;"
      "DROP TABLE rep_b.gone");
  auto consistent = RunCorvane(Export({"-j", "2", "--report", report}));
  ASSERT_EQ(consistent.status, 0) << consistent.err;
  EXPECT_NE(LastLine(consistent.err).find(", 1 warning in "), std::string::npos) << consistent.err;
  doc = CheckedReport(report, "export", 0);
  ASSERT_EQ(doc.find("position")->type, Type::kObject);
  EXPECT_TRUE(doc.find("position")->find("file_written")->boolean);
  const Json& b = doc.find("databases")->items.at(1);
  EXPECT_EQ(b.find("name")->text, "rep_b");
  ASSERT_EQ(b.find("warnings")->items.size(), 1u) << ReadFile(report);
  EXPECT_NE(b.find("warnings")->items[0].text.find("view \"v\" is left out"), std::string::npos)
      << ReadFile(report);
}

// A failure inside a table, with the status line drawn (--progress) and
// without: the failure starts a line of its own, and the report tells it.
TEST_F(ReportTest, FailureStartsItsOwnLineAndIsReported) {
  const std::string report = work_ / "run.json";
  std::filesystem::create_directories(out_ / "rep_a/t2.sql/x");  // not a file
  for (bool drawn : {false, true}) {
    SCOPED_TRACE(drawn ? "--progress" : "default");
    std::vector<std::string> extra = {"--report", report};
    if (drawn) extra.push_back("--progress");
    auto r = RunCorvane(Export(extra));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(HasLineStarting(r.err, "Export failed: exporting database \"rep_a\"")) << r.err;
    EXPECT_TRUE(LastLine(r.err).starts_with("Export failed: ")) << r.err;
    EXPECT_EQ(r.err.find('\r') != std::string::npos, drawn) << r.err;
    Json doc = CheckedReport(report, "export", 1);
    EXPECT_TRUE(doc.find("error")->text.starts_with("exporting database \"rep_a\"")) << r.err;
  }
}

// Import and verify fail on a hand-made tree; flag values refused before
// any connection still give a report.
TEST_F(ReportTest, FailedImportVerifyAndFlagsAreReported) {
  const std::string report = work_ / "run.json";
  const std::string tree = work_ / "tree";
  std::filesystem::create_directories(tree + "/rep_bad");
  WriteFile(tree + "/rep_bad/_schema.sql", "CREATE DATABASE IF NOT EXISTS `rep_bad`;\n");
  WriteFile(tree + "/rep_bad/t.sql", "THIS IS NOT SQL;\n");

  auto imported =
      RunCorvane({"import", "-S", sharedServer().socket(), "-i", tree, "--report", report});
  sharedServer().Exec("DROP DATABASE IF EXISTS rep_bad");
  ASSERT_EQ(imported.status, 1) << imported.err;
  EXPECT_TRUE(HasLineStarting(imported.err, "Import failed: importing database \"rep_bad\""))
      << imported.err;
  Json doc = CheckedReport(report, "import", 1);

  auto verified = RunCorvane({"verify", "-i", tree, "--report", report});
  ASSERT_EQ(verified.status, 1) << verified.err;
  doc = CheckedReport(report, "verify", 1);
  EXPECT_FALSE(doc.find("problems")->items.empty());

  struct Case {
    std::vector<std::string> args;
    std::string command;
  } cases[] = {
      {{"export", "--report", report, "-j", "0"}, "export"},
      {{"import", "--report", report, "--prune"}, "import"},
      {{"verify", "--report", report, "--progress", "--no-progress"}, "verify"},
      {{"export", "--report", report, "-S", work_ / "no.sock"}, "export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::filesystem::remove(report);
    auto r = RunCorvane(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    CheckedReport(report, c.command, 1);
  }
}

}  // namespace
}  // namespace corvane
