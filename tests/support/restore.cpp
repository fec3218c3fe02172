/*
 * Runs corvane export and import against a test server and provides helpers for comparing the
 * results. It splits captured output into the lines a terminal would show and counts substrings.
 * It dumps databases with mariadb-dump with the DEFINER clauses stripped, and checksums tables. It
 * also builds and reads the sha256 trailer at the end of backup files, sets file times and removes
 * a tree's manifest. Both corvane runs go through RunCorvane with "MYSQL_PWD=" as an environment
 * override.
 */
#include "support/restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "dbutil/text.h"

namespace corvane::testing {

CommandResult ExportTree(const TestServer& server, const std::vector<std::string>& databases,
                         const std::string& tree) {
  std::string list;
  // Joins the names with commas: {"a", "b"} gives "a,b".
  for (const auto& db : databases) list += (list.empty() ? "" : ",") + db;
  // A "MYSQL_PWD=" entry with nothing after '=' makes RunCommand remove MYSQL_PWD from the child's
  // environment, so a password in the runner's environment does not reach corvane.
  return RunCorvane({"export", "-S", server.socket(), "-d", list, "-o", tree, "-q"},
                    {"MYSQL_PWD="});
}

CommandResult ImportTree(const TestServer& server, const std::string& tree,
                         const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"import", "-S", server.socket(), "-i", tree};
  // Caller flags come after the fixed arguments.
  args.insert(args.end(), flags.begin(), flags.end());
  return RunCorvane(args, {"MYSQL_PWD="});
}

namespace {

// The end of the quoted name that starts at `at` (in backticks, or in double
// quotes under ANSI_QUOTES; the quote doubled inside), or npos when none
// starts there.
size_t quotedNameEnd(const std::string& text, size_t at) {
  if (at >= text.size() || (text[at] != '`' && text[at] != '"')) return std::string::npos;
  const char q = text[at];
  // Returns the index just past the closing quote; a doubled quote is skipped. For "`a``b`", the
  // search finds index 2, sees index 3 is also a backtick, resumes at 4, finds 5 and returns 6.
  for (size_t pos = at + 1;;) {
    size_t quote = text.find(q, pos);
    // An unterminated name yields npos.
    if (quote == std::string::npos) return quote;
    if (quote + 1 < text.size() && text[quote + 1] == q) {
      pos = quote + 2;
    } else {
      return quote + 1;
    }
  }
}

// `text` without its DEFINER=`user`@`host` clauses and the blank before each.
std::string withoutDefiners(const std::string& text) {
  constexpr std::string_view kDefiner = "DEFINER=";
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(kDefiner, pos)) != std::string::npos;) {
    // For "DEFINER=`root`@`localhost`", `user` lands on the '@' and `host` lands just past the
    // closing backtick of `localhost`.
    size_t user = quotedNameEnd(text, at + kDefiner.size());
    size_t host = user == std::string::npos || text.compare(user, 1, "@") != 0
                      ? std::string::npos
                      : quotedNameEnd(text, user + 1);
    // Not a complete quoted user@host pair, so "DEFINER=" is copied unchanged and the search
    // resumes after it.
    if (host == std::string::npos) {
      out.append(text, pos, at + kDefiner.size() - pos);
      pos = at + kDefiner.size();
      continue;
    }
    // The single blank before the clause is dropped only if it is still uncopied (at > pos). This
    // turns "CREATE DEFINER=`u`@`h` PROCEDURE" into "CREATE PROCEDURE".
    size_t from = at > pos && text[at - 1] == ' ' ? at - 1 : at;
    out.append(text, pos, from - pos);
    // Copying resumes right after the host's closing quote.
    pos = host;
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::vector<std::string> ScreenLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // Only the text after the last carriage return survives: "40%\r80%\rdone" becomes "done".
    if (size_t cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
    lines.push_back(line);
    // A final newline adds no empty line. "a\n\nb" gives "a", "", "b", and empty output gives no
    // lines.
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : ScreenLines(output)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one past each match, so overlapping matches count: Count("aaa", "aa") is 2.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string DumpWithoutDefiners(const TestServer& server,
                                const std::vector<std::string>& databases) {
  std::vector<std::string> argv = {"mariadb-dump",    "--no-defaults", "-S",
                                   server.socket(),   "-uroot",        "--skip-dump-date",
                                   "--routines",      "--triggers",    "--events",
                                   "--skip-comments", "--databases"};
  argv.insert(argv.end(), databases.begin(), databases.end());
  CommandResult r = RunCommand(argv);
  // A failed dump records a test failure but still returns whatever it printed, stripped.
  EXPECT_EQ(r.status, 0) << r.err;
  return withoutDefiners(r.out);
}

std::map<std::string, std::string> Checksums(const TestServer& server, const std::string& db) {
  std::map<std::string, std::string> out;
  auto handle = server.Connect();
  std::vector<std::string> tables;
  {
    // Only rows whose TABLE_TYPE is 'BASE TABLE' or 'SEQUENCE' are taken. The block ends this row
    // set before the same handle runs CHECKSUM TABLE.
    auto rows = handle->Query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
        "TABLE_TYPE IN ('BASE TABLE', 'SEQUENCE') ORDER BY TABLE_NAME",
        {db});
    EXPECT_TRUE(rows) << rows.error().message();
    // On a failed query the map comes back empty.
    if (!rows) return out;
    while (rows->Next()) tables.emplace_back(*rows->Values()[0]);
  }
  for (const auto& table : tables) {
    auto values = handle->QueryRowValues("CHECKSUM TABLE " + qualifiedName(db, table));
    EXPECT_TRUE(values) << table << ": " << values.error().message();
    // Column 1 of CHECKSUM TABLE holds the checksum; a NULL checksum is stored as the text "NULL".
    if (values) out[table] = values->at(1).value_or("NULL");
  }
  return out;
}

std::string WithTrailer(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // EVP_Digest sets `size` to 32 for sha256, which gives 64 lowercase hex digits.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return content + "\n-- TAIL\n-- HASH sha256: " + hex + "\n";
}

std::string TrailerDigest(const std::string& path) {
  constexpr std::string_view kHead = "\n-- TAIL\n-- HASH sha256: ";
  // The header, 64 hex digits and the final newline; the file must end with exactly this block.
  constexpr size_t kSize = kHead.size() + 64 + 1;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A file that cannot be opened or is shorter than the block yields "".
  if (!in || static_cast<size_t>(in.tellg()) < kSize) return "";
  in.seekg(-static_cast<std::streamoff>(kSize), std::ios::end);
  std::string tail(kSize, '\0');
  in.read(tail.data(), kSize);
  std::string hex = tail.substr(kHead.size(), 64);
  // Accepts only lowercase hex, the form WithTrailer writes.
  if (!tail.starts_with(kHead) || !tail.ends_with("\n") ||
      hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return "";
  }
  return hex;
}

bool SetTime(const std::string& path, long seconds, long nanos) {
  // Index 0 sets the access time and index 1 the modification time; flags 0 follows symbolic
  // links.
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

void RemoveManifest(const std::string& tree) {
  std::error_code ec;
  // The error_code overload means a missing manifest is neither an error nor an exception.
  std::filesystem::remove(std::filesystem::path(tree) / "_manifest.sql", ec);
}

}  // namespace corvane::testing
