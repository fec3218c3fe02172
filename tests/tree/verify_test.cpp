// The check of backup files against their trailers: the verdict on single
// files (damaged in the ways a copy or an editor damages them, and large
// enough to span several reads), and the walk over the databases of a tree.
#include "tree/verify.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/delimited_file.h"
#include "progress/console.h"
#include "support/scratch_dir.h"

namespace corvane::tree {
namespace {

using corvane::testing::ScratchDir;

// A one-shot EVP_Digest sets size to 32 for SHA-256, so toLowerHex gives the 64 lowercase
// characters a trailer needs. The uppercase case below shows that capitals are refused.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return toLowerHex(digest, size);
}

// `content` with the trailer the export gives it.
std::string exported(const std::string& content) {
  // The trailer is 90 bytes: 1 for the line feed, 8 for "-- TAIL\n", 16 for "-- HASH sha256: ", 64
  // for the digest and 1 for the final line feed. The digest covers `content` alone, not the line
  // feed that follows it.
  return content + "\n-- TAIL\n-- HASH sha256: " + sha256Hex(content) + "\n";
}

// Table-file-like text of `size` bytes whose every byte depends on its place.
std::string content(size_t size) {
  std::string s;
  s.reserve(size + 32);
  // Rows are appended until the length reaches `size`. resize then cuts the last row where `size`
  // falls, so the text seldom ends at a row boundary.
  for (size_t row = 0; s.size() < size; ++row) s += fmt::format("  ({},'v{}'),\n", row, row * 7);
  s.resize(size);
  return s;
}

std::string withByteChanged(std::string s, size_t at) {
  // Flipping the lowest bit always changes the byte. Index 20 of `fresh` is the 'E' of "SET",
  // which becomes 'D'.
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

std::string upper(std::string s) {
  // The cast to unsigned char matters because passing a negative char to toupper is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Comparing names rather than enum values makes a failed EXPECT print readable words. "?" is
// returned only for a value outside the listed cases.
std::string verdictName(Verdict v) {
  switch (v) {
    case Verdict::kMatches:
      return "matches";
    case Verdict::kNoTrailer:
      return "no trailer";
    case Verdict::kMalformedTrailer:
      return "malformed trailer";
    case Verdict::kMismatch:
      return "mismatch";
    case Verdict::kUnreadable:
      return "unreadable";
    case Verdict::kNotRegular:
      return "not regular";
  }
  return "?";
}

TEST(VerifyFileTest, VerdictsOnFreshAndDamagedFiles) {
  const std::string body = "-- Table: `orders`\nSET NAMES utf8mb4;\nINSERT INTO t VALUES (1);\n";
  const std::string fresh = exported(body);
  const std::string digest = sha256Hex(body);
  // The 90-byte trailer sets the boundary cases below. exported(content(chunk - 90)) is exactly
  // one read. With chunk - 45, the trailer's 45th byte ends the first read. With chunk, the whole
  // trailer lies in the second read. big spans three full reads plus 12345 bytes.
  const size_t chunk = kVerifyChunkSize;
  const std::string big = content(3 * chunk + 12345);
  struct Case {
    std::string name;
    std::string bytes;
    Verdict want;
  };
  // These cases separate no trailer from a malformed one from a mismatch. A cut inside the content
  // leaves no trailer, while a cut inside the digest leaves a malformed one. Sixty-four 'z'
  // characters are malformed, but sixty-four '0' characters are a well-formed digest of other
  // content.
  const std::vector<Case> cases = {
      {"fresh file", fresh, Verdict::kMatches},
      {"no content, trailer only", exported(""), Verdict::kMatches},
      {"one byte of content changed", withByteChanged(fresh, 20), Verdict::kMismatch},
      {"last content byte changed", withByteChanged(fresh, body.size() - 1), Verdict::kMismatch},
      {"a line appended to the content", body + "DROP TABLE t;\n" + fresh.substr(body.size()),
       Verdict::kMismatch},
      {"trailer removed", body, Verdict::kNoTrailer},
      {"cut short in the content", fresh.substr(0, 30), Verdict::kNoTrailer},
      {"cut short in the digest", fresh.substr(0, fresh.size() - 10), Verdict::kMalformedTrailer},
      {"final line feed missing", fresh.substr(0, fresh.size() - 1), Verdict::kMalformedTrailer},
      {"TAIL line missing", body + "\n-- HASH sha256: " + digest + "\n",
       Verdict::kMalformedTrailer},
      {"bytes after the trailer", fresh + "\n", Verdict::kMalformedTrailer},
      {"uppercase digest", body + "\n-- TAIL\n-- HASH sha256: " + upper(digest) + "\n",
       Verdict::kMalformedTrailer},
      {"garbage digest", body + "\n-- TAIL\n-- HASH sha256: " + std::string(64, 'z') + "\n",
       Verdict::kMalformedTrailer},
      {"digest of other content",
       body + "\n-- TAIL\n-- HASH sha256: " + std::string(64, '0') + "\n", Verdict::kMismatch},
      {"empty file", "", Verdict::kNoTrailer},
      {"one line feed", "\n", Verdict::kNoTrailer},
      // Larger than one read, the trailer at and across the ends of reads.
      {"several reads", exported(big), Verdict::kMatches},
      {"file of exactly one read", exported(content(chunk - 90)), Verdict::kMatches},
      {"trailer across two reads", exported(content(chunk - 45)), Verdict::kMatches},
      {"trailer in the read after the content", exported(content(chunk)), Verdict::kMatches},
      {"byte changed in a middle read", withByteChanged(exported(big), 2 * chunk + 5),
       Verdict::kMismatch},
      {"byte changed just before the trailer", withByteChanged(exported(big), big.size() - 1),
       Verdict::kMismatch},
      {"large file cut short", exported(big).substr(0, chunk + 7), Verdict::kNoTrailer},
      {"large file, trailer removed", big, Verdict::kNoTrailer},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // Every case rewrites the same f.sql; dir.write returns its path.
    std::string path = dir.write("f.sql", c.bytes);
    auto got = VerifyFile(path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(verdictName(got->verdict), verdictName(c.want)) << c.name;
    // A file that opens and reads gives an empty reason in all these cases, even when its verdict
    // is a problem.
    EXPECT_EQ(got->reason, "") << c.name;
  }
}

TEST(VerifyFileTest, WhatCannotBeReadIsSaidWhy) {
  ScratchDir dir;
  // The dangling link is reported as "not a regular file", not as missing. That shows the link
  // itself is examined and its target is not looked up.
  std::filesystem::create_symlink(dir / "gone.sql", dir / "dangling.sql");
  // A FIFO with no writer would block a plain open for reading. The expected verdict shows that
  // VerifyFile returns instead.
  ASSERT_EQ(mkfifo((dir / "fifo.sql").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir.sql");
  // A symbolic link is not followed (it may lead out of the tree), as the
  // import does not follow it.
  dir.write("real.sql", exported("SELECT 1;\n"));
  std::filesystem::create_symlink(dir / "real.sql", dir / "link.sql");
  const std::pair<std::string, std::string> cases[] = {
      {"gone.sql", "cannot be read: No such file or directory"},
      {"dangling.sql", "not a regular file"},
      {"link.sql", "not a regular file"},
      {"fifo.sql", "not a regular file"},  // and the open does not block
      {"dir.sql", "not a regular file"},
  };
  for (const auto& [name, want] : cases) {
    auto got = VerifyFile(dir / name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->verdict, name == "gone.sql" ? Verdict::kUnreadable : Verdict::kNotRegular)
        << name;
    EXPECT_EQ(got->describe(), want) << name;
  }
  EXPECT_EQ(VerifyFile(dir / "real.sql")->verdict, Verdict::kMatches);
  // With mode 0, only a user other than root is refused the read, so the case would fail under
  // root.
  if (geteuid() != 0) {  // root reads whatever the mode says
    std::string locked = dir.write("locked.sql", exported("x"));
    chmod(locked.c_str(), 0);
    EXPECT_EQ(VerifyFile(locked)->describe(), "cannot be read: Permission denied");
  }
}

// A file an export wrote is known by its first line; without its trailer it
// was cut short. Hand-made files without a trailer are not.
TEST(IsCutShortTest, ExportedHeadWithoutTrailer) {
  ScratchDir dir;
  // A file counts as cut short when it begins with a head the export writes and ends without a
  // trailer. A trailer with a wrong digest still ends the file. "-- Table t" without the colon is
  // not a head, and an empty file counts as cut.
  const std::string table =
      "-- Table: `t`\n-- Database: `d`\n\nSET NAMES utf8mb4;\n"
      "DROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (a INT);\n"
      "INSERT INTO `t` VALUES\n  (1),\n  (2);\n";
  struct Case {
    std::string name, bytes;
    bool cut;
  } cases[] = {
      {"whole table file", exported(table), false},
      {"table file cut after its CREATE", table.substr(0, table.find("INSERT")), true},
      {"table file cut inside its trailer", exported(table).substr(0, table.size() + 20), true},
      {"trailer with a changed digest still ends the file", withByteChanged(exported(table), 40),
       false},
      {"empty file", "", true},
      {"hand-made file", "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\n", false},
      {"hand-made file naming a table in its comment", "-- Table t\nSELECT 1;\n", false},
      {"schema file cut", "-- Schema for database `d`\n\nCREATE DATABASE", true},
      {"views file cut", "-- Views for database `d`\n\nSET NAMES utf8mb4;\n", true},
      {"routines file cut", "-- Routines for database `d`\n\n", true},
      {"triggers file cut", "-- Triggers for database `d`\n", true},
      {"events file cut", "-- Events for database `d`\n", true},
      {"accounts file cut", "-- Accounts and grants\n\n-- Accounts and roles\nCREATE", true},
      {"head alone", "-- Table: ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCutShort(dir.write("f.sql", c.bytes)), c.cut) << c.name;
  }
  // The heads of the delimiter files as the export writes them.
  for (const char* title : {"Routines", "Triggers", "Events"}) {
    // The heads come from the exporter's own builder, so this check follows any change in how they
    // are written.
    std::string head = exporter::delimitedFileHeader(title, "d", false);
    EXPECT_TRUE(isCutShort(dir.write("f.sql", head))) << title;
    EXPECT_FALSE(isCutShort(dir.write("f.sql", exported(head)))) << title;
  }
  // What cannot be opened as a regular file is left to the loading.
  EXPECT_FALSE(isCutShort(dir / "missing.sql"));
  ASSERT_EQ(mkfifo((dir / "fifo.sql").c_str(), 0600), 0);
  EXPECT_FALSE(isCutShort(dir / "fifo.sql"));  // and does not block
}

// The text the tree's check wrote to its console.
std::string consoleText(std::FILE* f) {
  // The check writes through stdio buffers. Flushing and then rewinding makes every byte readable
  // from the start of the temporary file.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

class VerifyTreeTest : public ::testing::Test {
 protected:
  // shop holds three regular .sql files. One more .sql name is a directory, one is a temporary
  // file and one file is not .sql; none of those three is checked. .hidden holds one file with no
  // trailer, and empty holds no .sql file. This gives 4 checked files across 3 databases.
  void SetUp() override {
    dir_.write("shop/_schema.sql", exported("CREATE DATABASE shop;\n"));
    dir_.write("shop/customers.sql", exported("customers\n"));
    // Byte 2 of "orders\n" lies in the content, so this file fails on its digest rather than on
    // its trailer's form.
    dir_.write("shop/orders.sql", withByteChanged(exported("orders\n"), 2));
    dir_.write("shop/notes.txt", "not a backup file\n");
    dir_.write("shop/.items.sql.123-4.tmp", "a temporary file\n");
    std::filesystem::create_directories(dir_ / "shop/sub.sql");
    dir_.write(".hidden/t.sql", "no trailer\n");
    dir_.write("empty/README", "no sql here\n");
  }

  ScratchDir dir_;
};

TEST_F(VerifyTreeTest, ChecksTheSqlFilesOfTheDatabasesInOrderAndNamesTheProblems) {
  VerifyOptions options;
  options.quiet = true;
  auto report = VerifyTree(dir_.path(), {".hidden", "empty", "shop"}, options);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->files, 4u);
  EXPECT_EQ(report->databases, 3u);
  // Problems follow the order of the database list, so ".hidden" comes before "shop".
  EXPECT_EQ(report->problems,
            (std::vector<std::string>{
                ".hidden/t.sql: no trailer (file cut short, or not written by the export)",
                "shop/orders.sql: content does not match its trailer (file changed or damaged)"}));
  EXPECT_EQ(report->summary(), "checked 4 files in 3 databases, 2 problems");

  // Only the files the filter chooses; a database that cannot be listed is
  // a problem of its own, in its place.
  std::vector<std::string> asked;
  // The filter is asked only about regular .sql files, in name order; the temporary file and the
  // directory named sub.sql never reach it. A database that cannot be opened still counts toward
  // the 2 databases.
  options.chosen = [&](const std::string& database, const std::string& file) {
    asked.push_back(database + "/" + file);
    return file == "customers.sql";
  };
  report = VerifyTree(dir_.path(), {"missing", "shop"}, options);
  ASSERT_TRUE(report);
  EXPECT_EQ(asked, (std::vector<std::string>{"shop/_schema.sql", "shop/customers.sql",
                                             "shop/orders.sql"}));
  EXPECT_EQ(report->problems, (std::vector<std::string>{"missing: open " + dir_.path() +
                                                        "/missing: No such file or directory"}));
  EXPECT_EQ(report->summary(), "checked 1 file in 2 databases, 1 problem");

  // The summary uses the singular only for a count of 1, so zero reads "0 files".
  EXPECT_EQ(VerifyReport{}.summary(), "checked 0 files in 0 databases, 0 problems");
  EXPECT_EQ((VerifyReport{.files = 1, .databases = 1, .problems = {}}).summary(),
            "checked 1 file in 1 database, 0 problems");
}

// The files named at the top are checked first, where they exist, and their
// problems name the file alone.
TEST_F(VerifyTreeTest, FilesAtTheTopAreCheckedWhereTheyExist) {
  dir_.write("_users.sql", withByteChanged(exported("-- Accounts and grants\n"), 3));
  VerifyOptions options;
  options.quiet = true;
  options.topFiles = {"_users.sql", "_position.sql"};
  // The filter returns false for "_users.sql", yet that file is checked. The count of 2 is
  // _users.sql plus customers.sql, so top files bypass the filter. "_position.sql" does not exist
  // here and is skipped without a problem.
  options.chosen = [](const std::string&, const std::string& file) {
    return file == "customers.sql";
  };
  auto report = VerifyTree(dir_.path(), {"shop"}, options);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->problems,
            (std::vector<std::string>{
                "_users.sql: content does not match its trailer (file changed or damaged)"}));
  EXPECT_EQ(report->summary(), "checked 2 files in 1 database, 1 problem");

  dir_.write("_users.sql", exported("-- Accounts and grants\n"));
  dir_.write("_position.sql", "cut\n");
  // With no databases listed, only the top files are checked. The cut "_position.sql" is now found
  // because it exists.
  report = VerifyTree(dir_.path(), {}, options);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->problems,
            (std::vector<std::string>{
                "_position.sql: no trailer (file cut short, or not written by the export)"}));
}

TEST_F(VerifyTreeTest, ProgressBarCountsTheBytesAndProblemLinesShowInQuietModeToo) {
  // The bar's total is the byte count of the three .sql files alone; notes.txt and the temporary
  // file add nothing.
  uintmax_t total = 0;
  for (const char* f : {"shop/_schema.sql", "shop/customers.sql", "shop/orders.sql"}) {
    total += std::filesystem::file_size(dir_ / f);
  }
  const std::string orders =
      "shop/orders.sql: content does not match its trailer (file changed or damaged)\n";
  // Forces the bar to be drawn although the console is a temporary file. It is reset after the
  // loop so later tests see the real terminal state.
  progress::SetTerminalForTests(true);  // the bar is drawn on a terminal
  for (bool quiet : {false, true}) {
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    VerifyOptions options;
    options.quiet = quiet;
    options.printProblems = true;
    options.console = console;
    auto report = VerifyTree(dir_.path(), {"shop"}, options);
    ASSERT_TRUE(report);
    std::string out = consoleText(console);
    std::fclose(console);
    if (quiet) {
      EXPECT_EQ(out, orders);
    } else {
      EXPECT_NE(out.find(orders), std::string::npos) << out;
      std::string bar = fmt::format("] 100.0%  {} B / {} B\n", total, total);
      EXPECT_TRUE(out.ends_with(bar)) << out;
    }
  }
  progress::SetTerminalForTests(std::nullopt);
}

TEST_F(VerifyTreeTest, ASignalStopsTheCheck) {
  // EXPECT_EXIT runs the block in a child process, so the installed handlers and the raised
  // SIGTERM never reach the test runner. The expected exit code 0 means the handler only records
  // the signal, and VerifyTree then fails with its name. _exit skips the child's at-exit work.
  EXPECT_EXIT(
      {
        installInterruptHandlers();
        raise(SIGTERM);
        VerifyOptions options;
        options.quiet = true;
        auto report = VerifyTree(dir_.path(), {"shop"}, options);
        bool ok = !report && report.error().message() == "interrupted (SIGTERM)";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::tree
