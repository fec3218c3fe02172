#include "tree/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "tree/verify.h"

namespace corvane::tree {
namespace {

using corvane::testing::ScratchDir;

// Sixty-four lowercase hex characters, the length of a hex SHA-256 digest. The refusal cases cut
// one character off and add a 'g' to show that only such digests parse.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Covers a top file, a file name holding spaces, and a dropped database. The names that begin like
// "-- database" and "-- file" show that the rest of a line is taken as the name.
Manifest sample() {
  Manifest m;
  m.end = "2031-03-14T08:05:09Z";
  m.topFiles["_position.sql"] = kA;
  m.databases["shop"].files = {{"_schema.sql", kA}, {"orders.sql", kB}, {"a b .sql", kA}};
  m.databases["gone"].dropped = true;
  m.databases["-- database x"].files = {{"-- file y.sql", kB}};  // names that look like lines
  return m;
}

TEST(ManifestTest, FormatsLinesThatParseBack) {
  Manifest m = sample();
  std::string text = formatManifest(m);
  // The digest comes before the name on a file line, so a name with spaces, such as "a b .sql",
  // can run to the end of the line. Sorting by bytes puts "-- database x" before "gone" and
  // "shop", and puts "_schema.sql" before "a b .sql".
  EXPECT_EQ(text,
            "-- corvane export manifest\n"
            "-- end 2031-03-14T08:05:09Z\n"
            "-- top " +
                kA +
                " _position.sql\n"
                "-- database -- database x\n"
                "-- file " +
                kB +
                " -- file y.sql\n"
                "-- dropped gone\n"
                "-- database shop\n"
                "-- file " +
                kA +
                " _schema.sql\n"
                "-- file " +
                kA +
                " a b .sql\n"
                "-- file " +
                kB + " orders.sql\n");
  auto parsed = parseManifest(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->end, m.end);
  EXPECT_TRUE(parsed->sameEntries(m));
  EXPECT_TRUE(parsed->database("gone")->dropped);
  EXPECT_EQ(parsed->database("nope"), nullptr);
}

TEST(ManifestTest, RefusesWhatIsNotAManifest) {
  const std::string head = "-- corvane export manifest\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty"},
      {"-- something else\n", "line 1: not a manifest's first line"},
      {head + "-- end 2031", "line 2: no line feed at its end"},
      {head + "-- file " + kA + " orders.sql\n", "line 2: not a manifest line"},  // no database
      {head + "-- database shop\n-- file " + kA.substr(1) + "g orders.sql\n",
       "line 3: not a manifest line"},
      {head + "-- database shop\n-- file " + kA + "\n", "line 3: not a manifest line"},
      {head + "-- database \n", "line 2: not a manifest line"},
      {head + "-- database shop\n-- database shop\n", "line 3: shop listed twice"},
      {head + "-- database shop\n-- file " + kA + " a.sql\n-- file " + kB + " a.sql\n",
       "line 4: a.sql listed twice"},
      {head + "DROP DATABASE shop;\n", "line 2: not a manifest line"},
  };
  for (const Case& c : cases) {
    auto parsed = parseManifest(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

TEST(ManifestTest, MergeMarksDroppedOrKeepsEarlierEntries) {
  Manifest previous;
  previous.databases["blog"].files = {{"_schema.sql", kA}};
  previous.databases["shop"].files = {{"_schema.sql", kA}, {"old.sql", kA}};
  previous.databases["gone"].dropped = true;
  ManifestDatabase shopNow;
  shopNow.files = {{"_schema.sql", kB}};
  // "handmade" is in no manifest. It shows that a name absent from `previous` is marked dropped
  // only when every database was exported.
  const std::vector<std::string> others = {"blog", "gone", "handmade", "shop"};
  struct Case {
    bool allDatabases;
    const Manifest* previous;
    std::string want;  // the database lines
  } cases[] = {
      // Every database exported: the others were dropped on the source.
      {true, &previous,
       "-- dropped blog\n-- dropped gone\n-- dropped handmade\n-- database shop\n"},
      // With -d: the others keep their earlier entries; one never listed stays unlisted.
      {false, &previous, "-- database blog\n-- dropped gone\n-- database shop\n"},
      {false, nullptr, "-- database shop\n"},
  };
  for (const Case& c : cases) {
    Manifest m = mergeManifest({{"shop", shopNow}}, others, c.allDatabases, c.previous);
    std::string lines;
    // m.databases iterates in name order, which is why each expected string is sorted.
    for (const auto& [name, db] : m.databases) {
      lines += (db.dropped ? "-- dropped " : "-- database ") + name + "\n";
    }
    EXPECT_EQ(lines, c.want);
    EXPECT_EQ(m.databases.at("shop"), shopNow);  // what the run wrote wins
    if (!c.allDatabases && c.previous != nullptr) {
      EXPECT_EQ(m.databases.at("blog"), previous.databases.at("blog"));
    }
  }
}

TEST(ManifestTest, WrittenWithATrailerThatVerifyAccepts) {
  ScratchDir dir;
  // When there is no manifest file, the read succeeds and holds an empty optional rather than
  // failing.
  auto none = readManifest(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(writeManifest(dir.path(), sample(), nullptr));
  // VerifyFile accepts the written file, so its trailer has the same form that table files carry.
  auto check = VerifyFile(dir / std::string(kManifestName));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->verdict, Verdict::kMatches);
  auto read = readManifest(dir.path());
  ASSERT_TRUE(read && read->has_value());
  EXPECT_TRUE((*read)->manifest.sameEntries(sample()));
  EXPECT_EQ((*read)->manifest.end, sample().end);

  // A changed byte is caught by the trailer.
  std::string bytes = ScratchDir::read(dir / std::string(kManifestName));
  // The first "orders" is on the shop database's file line, so the change falls inside the content
  // that the trailer covers.
  bytes[bytes.find("orders")] = 'O';
  dir.write(std::string(kManifestName), bytes);
  auto damaged = readManifest(dir.path());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "content does not match its trailer (file changed or damaged)");
  dir.write(std::string(kManifestName), bytes.substr(0, 40));
  ASSERT_FALSE(readManifest(dir.path()));
}

TEST(ManifestTest, SameEntriesKeepThePreviousBytesAndTime) {
  ScratchDir dir;
  const std::string path = dir / std::string(kManifestName);
  ASSERT_TRUE(writeManifest(dir.path(), sample(), nullptr));
  // A fixed past time: if the mtime is unchanged after the write, the file was not rewritten,
  // because a rewrite would stamp the current time.
  const struct timespec old = {1000000000, 5};
  const struct timespec times[2] = {old, old};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto previous = readManifest(dir.path());
  ASSERT_TRUE(previous && previous->has_value());
  const std::string bytes = ScratchDir::read(path);

  Manifest later = sample();
  later.end = "2031-03-15T08:00:00Z";
  // previous is a result that holds an optional. The two dereferences reach the stored manifest,
  // and its address tells writeManifest what is already on disk.
  ASSERT_TRUE(writeManifest(dir.path(), later, &**previous));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(ScratchDir::read(path), bytes);
  EXPECT_EQ(st.st_mtim.tv_sec, old.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, old.tv_nsec);

  // A changed digest, or an unfinished previous manifest: the new one is written.
  Manifest changed = later;
  changed.databases["shop"].files["orders.sql"] = kA;
  Manifest unfinished = sample();
  unfinished.unfinished = "2031-03-15T07:00:00Z";
  // Each pair first writes `prior` with no previous manifest, so every round starts from a file
  // that holds `prior`. The pair {unfinished, later} has the same entries and is still rewritten,
  // because the stored manifest carried an unfinished time.
  for (const auto& [prior, next] : {std::pair{sample(), changed}, std::pair{unfinished, later}}) {
    ASSERT_TRUE(writeManifest(dir.path(), prior, nullptr));
    auto stored = readManifest(dir.path());
    ASSERT_TRUE(stored && stored->has_value());
    ASSERT_TRUE(writeManifest(dir.path(), next, &**stored));
    auto now = readManifest(dir.path());
    ASSERT_TRUE(now && now->has_value());
    EXPECT_TRUE((*now)->manifest.sameEntries(next));
    EXPECT_EQ((*now)->manifest.end, "2031-03-15T08:00:00Z");
    EXPECT_EQ((*now)->manifest.unfinished, "");
  }
}

}  // namespace
}  // namespace corvane::tree
