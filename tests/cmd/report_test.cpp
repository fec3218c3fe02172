// The summary line's counts and sizes, JSON strings of any bytes, and the
// report as a JSON document.
#include "cmd/report.h"

#include <string>

#include <gtest/gtest.h>

#include "support/json.h"

namespace corvane::cmd {
namespace {

using progress::FileFate;
using progress::RunRecord;

TEST(ReportTest, SizeTextUsesDecimalUnits) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1449, "1.4 kB"},
      {999949, "999.9 kB"},
      {999950, "1.0 MB"},
      {1400000000, "1.4 GB"},
      {int64_t{3} << 50, "3.4 PB"},
  };
  for (const Case& c : cases) EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

TEST(ReportTest, SummaryLines) {
  // An empty tally still names every count, in the plural when it is zero; 0.04 seconds shows as
  // 0.0 s.
  EXPECT_EQ(summaryLine("export", {}, 0),
            "Export finished: 0 databases, 0 tables, 0 files written, 0 unchanged, 0 B read, "
            "0 warnings in 0.0 s");
  EXPECT_EQ(summaryLine("import", {}, 0.04),
            "Import finished: 0 databases, 0 tables, 0 files loaded, 0 skipped, 0 B loaded, "
            "0 warnings in 0.0 s");
  // Verify has no summary line, so its result is the empty string.
  EXPECT_EQ(summaryLine("verify", {}, 1), "");

  // The Note calls are static, yet the test expects record.tally() to count them, so they must
  // reach the RunRecord made just before.
  RunRecord record;
  RunRecord::NoteDatabase("shop");
  RunRecord::NoteFile("shop", "_schema.sql", FileFate::kWritten, 400000000);
  RunRecord::NoteFile("shop", "orders.sql", FileFate::kWritten, 1000000000);
  RunRecord::NoteFile("shop", "orders.sql", FileFate::kUnchanged, 900000000);  // replaces
  RunRecord::NoteFile("shop", "items.sql", FileFate::kKept, 5);
  RunRecord::NoteFile("crm", "people.sql", FileFate::kWritten, 100000000);
  RunRecord::NoteFile("", "_users.sql", FileFate::kUnchanged, 0);
  RunRecord::NoteWarning("warning: one");
  // Worked numbers: _schema.sql and people.sql are written; orders.sql and _users.sql are
  // unchanged; the file with an empty database name adds no database. 400 MB + 900 MB + 100 MB
  // make 1.4 GB, 38.24 s shows as 38.2 s, and one warning takes the singular.
  EXPECT_EQ(summaryLine("export", record.tally(), 38.24),
            "Export finished: 2 databases, 2 tables, 2 files written, 2 unchanged, 1.4 GB read, "
            "1 warning in 38.2 s");

  RunRecord loads;
  RunRecord::NoteDatabase("crm");
  RunRecord::NoteFile("crm", "people.sql", FileFate::kLoaded, 1500);
  RunRecord::NoteFile("crm", "_views.sql", FileFate::kSkipped, 70);
  // Counts of one take singular nouns; 1500 bytes show as 1.5 kB. The 70 skipped bytes stay out of
  // the loaded size, since 1570 would show as 1.6 kB.
  EXPECT_EQ(summaryLine("import", loads.tally(), 12),
            "Import finished: 1 database, 1 table, 1 file loaded, 1 skipped, 1.5 kB loaded, "
            "0 warnings in 12.0 s");
}

TEST(ReportTest, JsonStringEscapesControlsAndReplacesBadBytes) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"shop", R"("shop")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\t\r\x01\x7f", R"("l1\nl2\t\r\u0001\u007f")"},
      {"Gr\xc3\xb6\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"Gr\xc3\xb6\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"x\xffy", R"("x\ufffdy")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut short
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.json;
}

// A database name that is not UTF-8 keeps its exact bytes in name_hex; the
// document parses, with every count in place.
TEST(ReportTest, ReportIsOneJsonDocument) {
  RunRecord record;
  RunRecord::NoteFile("caf\xe9", "t.sql", FileFate::kWritten, 10);
  RunRecord::NotePosition({.binlogFile = "bin.000002", .binlogPosition = "328", .written = true});
  // Fields not named here keep their defaults, and the document must still parse with every
  // required key.
  RunReport report{.command = "export",
                   .directory = "/srv/backup",
                   .exitStatus = 1,
                   .failure = "exporting database \"x\": disk\nfull",
                   .tally = record.tally()};
  const std::string text = reportJson(report);
  std::optional<testing::Json> doc = testing::JsonReader::Parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(doc->find("error")->text, "exporting database \"x\": disk\nfull");
  const testing::Json& db = doc->find("databases")->items.at(0);
  // The name field holds the replacement character in place of 0xe9, while name_hex keeps the
  // original four bytes.
  EXPECT_EQ(db.find("name")->text, "caf\xef\xbf\xbd");
  EXPECT_EQ(db.find("name_hex")->text, "636166e9");
  EXPECT_EQ(db.find("written")->find("bytes")->number, 10);
  EXPECT_EQ(doc->find("totals")->find("tables")->number, 1);
  EXPECT_EQ(doc->find("position")->find("binlog_file")->text, "bin.000002");
  EXPECT_TRUE(doc->find("position")->find("file_written")->boolean);
  // The document ends with exactly one line feed after its closing brace.
  EXPECT_TRUE(text.ends_with("}\n"));
}

}  // namespace
}  // namespace corvane::cmd
