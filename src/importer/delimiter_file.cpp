// Delimiter files: `_routines.sql` and `_triggers.sql`, whose statements end
// with the terminator that the last DELIMITER line named ("$$" before any).
#include <fmt/format.h>

#include "dbutil/database.h"
#include "dbutil/text.h"
#include "importer/file_reader.h"
#include "importer/importer.h"
#include "importer/statements.h"

namespace corvane::importer {
namespace {

constexpr std::string_view kFirstTerminator = "$$";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Whether the client, having read `text` since the last terminator, stands
// between statements, where it takes a DELIMITER line as its command: only
// white space and complete comments ("--" and "#" to the line's end, closed
// "/* ... */") follow the last statement's end. Inside a statement's text (a
// body, a string literal over several lines, an open comment) such a line is
// text. Before the file's first DELIMITER line the client ends statements at
// ";" (`semicolonEnds`); "/*!" holds statement text, not a comment.
bool betweenStatements(std::string_view text, bool semicolonEnds) {
  bool content = false;  // statement text since the last end
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    if (c == '\'' || c == '"' || c == '`') {
      content = true;
      i = afterQuoted(text, i);
      if (i == std::string_view::npos) return false;  // inside a quoted text
    } else if (c == '#' || rest.starts_with("--")) {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (rest.starts_with("/*") && !rest.starts_with("/*!") && !rest.starts_with("/*M!")) {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return false;  // inside a comment
      i = end + 2;
    } else {
      if (c == ';' && semicolonEnds) {
        content = false;
      } else if (!isBlank(c) && c != '\n') {
        content = true;
      }
      ++i;
    }
  }
  return !content;
}

// Cuts a delimiter file's lines into numbered pieces.
class PieceCutter {
 public:
  explicit PieceCutter(const StatementFn& run) : run_(run) {}

  Status line(std::string_view text) {
    if (std::string_view t = delimiterLineTerminator(text);
        !t.empty() && betweenStatements(piece_, !delimiterSeen_)) {
      terminator_.assign(t);
      delimiterSeen_ = true;
      return Ok();
    }
    if (!firstLine_) piece_ += '\n';
    firstLine_ = false;
    size_t pos = 0;
    for (size_t at; (at = text.find(terminator_, pos)) != std::string_view::npos;) {
      piece_.append(text.substr(pos, at - pos));
      CORVANE_TRY(finish());
      pos = at + terminator_.size();
    }
    piece_.append(text.substr(pos));
    return tooLong(0);
  }

  // Ends the current piece: sends it unless it is empty or only comments.
  Status finish() {
    ++number_;
    std::string_view statement = trimSpace(piece_);
    Status st = Ok();
    if (!statement.empty() && !isOnlyComments(statement)) st = run_(statement, number_);
    piece_.clear();
    return st;
  }

  // An error when the current piece and `pending` more bytes reach the limit.
  Status tooLong(size_t pending) const {
    if (piece_.size() + pending < dbutil::kMaxStatementBytes) return Ok();
    return Fail(fmt::format("statement {}: no end (\"{}\") within {} bytes", number_ + 1,
                            terminator_, dbutil::kMaxStatementBytes));
  }

 private:
  const StatementFn& run_;
  std::string terminator_{kFirstTerminator};
  bool delimiterSeen_ = false;
  std::string piece_;
  bool firstLine_ = true;
  int number_ = 0;
};

}  // namespace

std::string_view delimiterLineTerminator(std::string_view line) {
  static constexpr std::string_view kWord = "DELIMITER";
  std::string_view s = trimSpace(line);
  if (s.size() <= kWord.size() || !isBlank(s[kWord.size()]) || !startsWithWord(s, kWord)) {
    return {};
  }
  s = trimSpace(s.substr(kWord.size()));
  size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) ++end;
  return s.substr(0, end);
}

Status forEachDelimitedStatement(const std::string& path, const StatementFn& run) {
  FileReader in;
  auto exists = in.Open(path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Ok();

  PieceCutter cutter(run);
  std::string buffer;
  size_t start = 0;  // where the current line begins
  size_t scan = 0;   // where the search for its end goes on
  for (;;) {
    size_t at = buffer.find('\n', scan);
    if (at != std::string::npos) {
      CORVANE_TRY(cutter.line(std::string_view(buffer).substr(start, at - start)));
      start = scan = at + 1;
      continue;
    }
    CORVANE_TRY(cutter.tooLong(buffer.size() - start));
    if (start > 0) {
      buffer.erase(0, start);
      start = 0;
    }
    scan = buffer.size();
    auto n = in.ReadInto(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
  }
  // The last line: empty when the file ends with a line feed.
  CORVANE_TRY(cutter.line(std::string_view(buffer).substr(start)));
  return cutter.finish();
}

Status Importer::execDelimiterFile(const std::string& path) {
  Worker& w = mainWorker();
  return runFile(w, path, [&] {
    return forEachDelimitedStatement(path, [&](std::string_view statement, int number) -> Status {
      if (auto st = runStatement(w, statement, number); !st)
        return Fail(statementError(number, st.error(), statement));
      tracker().Add(static_cast<int64_t>(statement.size()) + 2);
      return Ok();
    });
  });
}

}  // namespace corvane::importer
