// The last-import marker, its digests, and the partial-mode file tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "importer/importer.h"
#include "importer/instant.h"
#include "support/scratch_dir.h"

namespace corvane::importer {
namespace {

// A handle whose every call fails: these tests must not reach a server.
class NoServer : public dbutil::Database {
 public:
  // Each override returns the failure built by no(), so any code path that reaches the database
  // ends in an error instead of a connection. LimitOpen and Close return nothing and so do
  // nothing.
  Result<dbutil::Rows> Query(std::string_view, std::vector<std::string>) override { return no(); }
  Result<std::vector<std::optional<std::string>>> QueryRowValues(std::string_view) override {
    return no();
  }
  Status Exec(std::string_view) override { return no(); }
  Result<std::unique_ptr<dbutil::Transaction>> BeginSnapshot() override { return no(); }
  Result<std::unique_ptr<dbutil::Transaction>> BeginConsistentSnapshot() override { return no(); }
  Result<std::unique_ptr<dbutil::Session>> OpenSession() override { return no(); }
  void LimitOpen(int) override {}
  void Close() override {}

 private:
  static std::unexpected<Error> no() { return Fail("no server in this test"); }
};

// Sets the access time (times[0]) and modification time (times[1]) to the same second and
// nanosecond. A relative path resolves against the current directory (AT_FDCWD). A failing ASSERT
// here only returns from this helper, so the calling test keeps running with the failure recorded.
void setTime(const std::string& path, time_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Builds the trailer that the partial-mode check reads: a TAIL line, then the sha256 hex on a HASH
// line. The leading newline puts the trailer on its own lines after a body that ends without one.
std::string trailerFor(const std::string& hex) {
  return "\n-- TAIL\n-- HASH sha256: " + hex + "\n";
}

// Two different 64-character hex strings, the length of a sha256 digest in hex. A plays the
// recorded digest and B a different one.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// For each case the test checks whether parsing succeeds, then the UTC seconds and nanos, then the
// text formatRfc3339 gives back in the parsed offset with no fraction. For example, 10:05:09+02:00
// yields the same 1931241909 as 08:05:09Z and is shown again with +02:00. The rejected inputs are
// a space instead of T, February 29 of a non-leap year, no offset, a dot with no digits, ten
// fraction digits, and garbage.
TEST(Rfc3339, ParseAndFormat) {
  struct Case {
    std::string text;
    bool ok;
    // Seconds are floored, so nanos stay non-negative: 23:59:59.5 on the day before the epoch is
    // -1 seconds plus 500000000 nanos.
    int64_t seconds;
    int32_t nanos;
    std::string shown;  // in the marker's own offset, no fraction
  } cases[] = {
      {"2031-03-14T08:05:09.25Z", true, 1931241909, 250000000, "2031-03-14T08:05:09Z"},
      {"2031-03-14T08:05:09Z", true, 1931241909, 0, "2031-03-14T08:05:09Z"},
      {"2031-03-14T10:05:09.000000001+02:00", true, 1931241909, 1, "2031-03-14T10:05:09+02:00"},
      {"2031-03-14T03:35:09-04:30", true, 1931241909, 0, "2031-03-14T03:35:09-04:30"},
      {"1969-12-31T23:59:59.5Z", true, -1, 500000000, "1969-12-31T23:59:59Z"},
      {"2031-03-14 08:05:09Z", false, 0, 0, ""},
      {"2031-02-29T08:05:09Z", false, 0, 0, ""},
      {"2031-03-14T08:05:09", false, 0, 0, ""},
      {"2031-03-14T08:05:09.Z", false, 0, 0, ""},
      {"2031-03-14T08:05:09.1234567891Z", false, 0, 0, ""},
      {"garbage", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(formatRfc3339(*t), c.shown) << c.text;
  }
  // formatRfc3339Nano prints Z even with a non-zero third field (7200 here). It trims trailing
  // zeros of the fraction (.25) and drops the fraction when it is zero.
  EXPECT_EQ(formatRfc3339Nano(Instant{1931241909, 250000000, 7200}), "2031-03-14T08:05:09.25Z");
  EXPECT_EQ(formatRfc3339Nano(Instant{1931241909, 0, 0}), "2031-03-14T08:05:09Z");
  EXPECT_EQ(formatRfc3339Nano(Instant{1931241909, 123456789, 0}), "2031-03-14T08:05:09.123456789Z");
  // Midnight of year 1 is the zero instant, whatever offset writes it: 02:00+02:00 is the same
  // moment.
  EXPECT_TRUE(parseRfc3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_TRUE(parseRfc3339("0001-01-01T02:00:00+02:00")->isZero());
}

// Blank lines and spaces around the value are tolerated, and an offset is accepted. Unparseable,
// empty or missing content all yield the zero instant, because readLastImport returns an instant
// rather than a status.
TEST(Marker, ReadLastImport) {
  struct Case {
    std::string content;
    bool zero;
  } cases[] = {
      {"2031-03-14T08:05:09.25Z\n", false},
      {"\n  2031-03-14T08:05:09Z  \n\n", false},
      {"2031-03-14T10:05:09+02:00", false},
      {"0001-01-01T00:00:00Z\n", true},
      {"yesterday\n", true},
      {"", true},
  };
  NoServer db;
  for (const Case& c : cases) {
    // A fresh directory per case, so no marker carries over from the previous case.
    testing::ScratchDir dir;
    dir.write(".last_import", c.content);
    Importer imp(db, {.inputDir = dir.path(), .quiet = true, .partial = true});
    EXPECT_EQ(imp.readLastImport().isZero(), c.zero) << c.content;
  }
  testing::ScratchDir empty;
  Importer imp(db, {.inputDir = empty.path(), .quiet = true, .partial = true});
  EXPECT_TRUE(imp.readLastImport().isZero());
}

TEST(Marker, WriteRecordsTheStartAtomicallyAndKeepsAnExistingMode) {
  NoServer db;
  testing::ScratchDir dir;
  Importer imp(db, {.inputDir = dir.path(), .quiet = true, .partial = true});
  imp.setStartInstant(Instant{1931241909, 250000000, 0});
  ASSERT_TRUE(imp.writeLastImport());
  struct stat st {};
  ASSERT_EQ(stat((dir / ".last_import").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and the old mask is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  std::string content = testing::ScratchDir::read(dir / ".last_import");
  // The 250000000 nanos are written as .25, and a trailing newline ends the value.
  EXPECT_EQ(content, "2031-03-14T08:05:09.25Z\n");

  // Narrowing the mode to 0600 before the second write shows that the replacing file takes over
  // the existing mode rather than the default one.
  ASSERT_EQ(chmod((dir / ".last_import").c_str(), 0600), 0);
  imp.setStartInstant(Instant{1931241909, 0, 0});
  ASSERT_TRUE(imp.writeLastImport());
  ASSERT_EQ(stat((dir / ".last_import").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A start instant with zero nanos is written with no fraction.
  EXPECT_EQ(testing::ScratchDir::read(dir / ".last_import"), "2031-03-14T08:05:09Z\n");
  // Only the marker and its digests are there: no temporary file is left.
  EXPECT_EQ(testing::ScratchDir::names(dir.path()),
            (std::vector<std::string>{".last_import", ".last_import.digests"}));
}

TEST(Marker, WriteFailureKeepsTheOldMarker) {
  NoServer db;
  testing::ScratchDir dir;
  dir.write(".last_import", "2031-03-14T08:05:09Z\n");
  ASSERT_EQ(mkdir((dir / ".last_import.digests").c_str(), 0755), 0);  // cannot be replaced
  Importer imp(db, {.inputDir = dir.path(), .quiet = true, .partial = true});
  // A directory sits where the digests file must go, so the write fails. The marker keeps its old
  // content, and no temporary file is left beside it.
  EXPECT_FALSE(imp.writeLastImport());
  EXPECT_EQ(testing::ScratchDir::read(dir / ".last_import"), "2031-03-14T08:05:09Z\n");
  EXPECT_EQ(testing::ScratchDir::names(dir.path()),
            (std::vector<std::string>{".last_import", ".last_import.digests"}));
}

TEST(Marker, ShouldImportComparesToTheNanosecond) {
  NoServer db;
  testing::ScratchDir dir;
  dir.write(".last_import", "2031-03-14T08:05:09.5Z\n");
  std::string same = dir.write("d/same.sql", "x");
  std::string later = dir.write("d/later.sql", "x");
  std::string earlier = dir.write("d/earlier.sql", "x");
  setTime(same, 1931241909, 500000000);
  setTime(later, 1931241909, 500000001);
  setTime(earlier, 1931241909, 499999999);

  Importer partial(db, {.inputDir = dir.path(), .quiet = true, .partial = true});
  // readLastImport loads the marker into the importer. shouldImport compares each file's
  // modification time against that loaded instant.
  partial.readLastImport();
  // The marker is 09.5Z, and the files sit one nanosecond either side of it. A file at the same
  // instant is skipped, only a strictly later one is imported, and a missing file is imported.
  EXPECT_FALSE(partial.shouldImport("d", "same.sql"));
  EXPECT_TRUE(partial.shouldImport("d", "later.sql"));
  EXPECT_FALSE(partial.shouldImport("d", "earlier.sql"));
  EXPECT_TRUE(partial.shouldImport("d", "missing.sql"));

  // Without partial, time is not consulted, and no marker needs to be read.
  Importer full(db, {.inputDir = dir.path(), .quiet = true});
  EXPECT_TRUE(full.shouldImport("d", "earlier.sql"));

  // The same instant written with another offset compares equal.
  dir.write(".last_import", "2031-03-14T10:05:09.5+02:00\n");
  Importer offset(db, {.inputDir = dir.path(), .quiet = true, .partial = true});
  offset.readLastImport();
  EXPECT_FALSE(offset.shouldImport("d", "same.sql"));
  EXPECT_TRUE(offset.shouldImport("d", "later.sql"));
}

TEST(Marker, AFileWithAnOldTimeButANewTrailerIsImported) {
  NoServer db;
  testing::ScratchDir dir;
  dir.write(".last_import", "2031-03-14T08:05:09Z\n");
  // Each digests line is the hex, one space, then the path relative to the input directory.
  dir.write(".last_import.digests", kHexA + " d/same.sql\n" + kHexA + " d/changed.sql\n");
  for (auto [name, hex] :
       {std::pair{"same.sql", kHexA}, {"changed.sql", kHexB}, {"unrecorded.sql", kHexA}}) {
    // Every file is dated 109 seconds before the marker, so time alone would skip it. The digests
    // then decide: a matching trailer is skipped, while a different hash or an unrecorded path is
    // imported.
    setTime(dir.write(std::string("d/") + name, "SELECT 1;\n" + trailerFor(hex)), 1931241800, 0);
  }
  setTime(dir.write("d/no_trailer.sql", "SELECT 1;\n"), 1931241800, 0);

  Importer imp(db, {.inputDir = dir.path(), .quiet = true, .partial = true});
  imp.readLastImport();
  EXPECT_FALSE(imp.shouldImport("d", "same.sql"));
  EXPECT_TRUE(imp.shouldImport("d", "changed.sql"));
  EXPECT_TRUE(imp.shouldImport("d", "unrecorded.sql"));
  // A file without a trailer falls back to the time comparison.
  EXPECT_FALSE(imp.shouldImport("d", "no_trailer.sql"));

  // Without the digests file, the time alone decides.
  unlink((dir / ".last_import.digests").c_str());
  Importer timeOnly(db, {.inputDir = dir.path(), .quiet = true, .partial = true});
  timeOnly.readLastImport();
  // Once the digests file is gone, changed.sql's new trailer no longer matters.
  EXPECT_FALSE(timeOnly.shouldImport("d", "changed.sql"));
}

// Lines whose path is not "<database>/<file>" inside the tree are dropped when
// read: neither stat'ed outside the tree nor kept for ever.
TEST(Marker, DigestLinesOutsideTheTreeAreDropped) {
  NoServer db;
  testing::ScratchDir dir;
  dir.write(".last_import", "2031-03-14T08:05:09Z\n");
  dir.write("d/t.sql", "SELECT 1;\n" + trailerFor(kHexA));
  std::string outside = dir.write("x.sql", "SELECT 1;\n" + trailerFor(kHexA));
  std::string lines = kHexA + " d/t.sql\n";
  // Each path is outside the tree, absolute, not in normalised database/file form, nested too
  // deep, without a file name, or not a .sql file. Each is given digest B.
  for (const std::string& path :
       {std::string("x.sql"), std::string("../x.sql"), std::string("./x.sql"),
        std::string("d/../x.sql"), std::string("d/./t.sql"), std::string("d//t.sql"),
        std::string("/d/t.sql"), std::string("d/sub/t.sql"), std::string("d/"),
        std::string("d/t.txt"), std::string("../") + dir.path() + "/x.sql", outside}) {
    lines += kHexB + " " + path + "\n";
  }
  dir.write(".last_import.digests", lines);
  Importer imp(db, {.inputDir = dir.path(), .quiet = true, .partial = true});
  imp.readLastImport();
  imp.setStartInstant(Instant{1931241909, 0, 0});
  ASSERT_TRUE(imp.writeLastImport());
  // After one read and one write, only the line for d/t.sql is written back.
  EXPECT_EQ(testing::ScratchDir::read(dir / ".last_import.digests"), kHexA + " d/t.sql\n");
}

TEST(Marker, AnyChanged) {
  testing::ScratchDir dir;
  const Instant marker{1931241909, 0, 0};
  setTime(dir.write("old/t.sql", "x"), 1931241909, 0);
  setTime(dir.write("old/_schema.sql", "x"), 1931241800, 0);
  setTime(dir.write("old/new.txt", "x"), 1931242000, 0);  // not a .sql file
  ASSERT_EQ(mkdir((dir / "old/sub.sql").c_str(), 0755), 0);
  setTime(dir / "old/sub.sql", 1931242000, 0);  // a directory
  // anyChanged counts only regular .sql files strictly newer than the marker. Here t.sql equals
  // it, _schema.sql is older, and the newer .txt file and the newer directory are ignored.
  EXPECT_FALSE(anyChanged(dir / "old", marker));

  setTime(dir.write("schema_only/_schema.sql", "x"), 1931241910, 0);
  // A newer _schema.sql alone counts as a change.
  EXPECT_TRUE(anyChanged(dir / "schema_only", marker));
  // A directory that does not exist counts as changed.
  EXPECT_TRUE(anyChanged(dir / "missing", marker));
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  // An empty directory has no file that could be newer, even than the zero instant.
  EXPECT_FALSE(anyChanged(dir / "empty", Instant{}));
}

}  // namespace
}  // namespace corvane::importer
