// Statement files: the schema, table and views files, cut at every ";\n".
#include <cstring>

#include <fmt/format.h>

#include "dbutil/database.h"
#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "importer/file_reader.h"
#include "importer/importer.h"
#include "importer/statements.h"

namespace corvane::importer {
namespace {

constexpr std::string_view kSeparator = ";\n";

// The position of the first ";\n" at or after `from`, or npos.
size_t findSeparator(std::string_view text, size_t from) {
  while (from < text.size()) {
    const void* hit = std::memchr(text.data() + from, ';', text.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (at + 1 < text.size() && text[at + 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Errors after which the connection is gone: retrying row by row could only
// fail the same way.
bool isConnectionGone(const Error& error) {
  unsigned n = error.serverNumber();
  return n == 2006 || n == 2013 || n == 1153;
}

constexpr unsigned kLockWaitTimeout = 1205;
constexpr unsigned kDeadlock = 1213;

bool isLockError(const Error& error) {
  unsigned n = error.serverNumber();
  return n == kLockWaitTimeout || n == kDeadlock;
}

// Statements before and after which the server commits: nothing sent before
// them can be rolled back any more.
bool commitsImplicitly(std::string_view statement) {
  for (std::string_view word :
       {"DROP", "CREATE", "ALTER", "RENAME", "TRUNCATE", "LOCK", "UNLOCK", "BEGIN", "START",
        "COMMIT", "ROLLBACK", "GRANT", "REVOKE", "FLUSH", "ANALYZE", "OPTIMIZE", "REPAIR"}) {
    if (startsWithWord(statement, word)) return true;
  }
  return false;
}

// Statements whose effect a rollback leaves: they set the session up.
bool isSessionSetting(std::string_view statement) {
  return startsWithWord(statement, "SET") || startsWithWord(statement, "USE");
}

// "statement 4", "statements 4-6, 9": the numbers of `sent`, in order, with
// runs of numbers that follow each other joined.
template <class Sent>
std::string statementList(const std::vector<Sent>& sent) {
  std::vector<std::pair<int, int>> runs;
  for (const auto& s : sent) {
    if (!runs.empty() && (s.number == runs.back().second || s.number == runs.back().second + 1)) {
      runs.back().second = s.number;
    } else {
      runs.emplace_back(s.number, s.number);
    }
  }
  std::string out =
      runs.size() == 1 && runs[0].first == runs[0].second ? "statement " : "statements ";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) out += ", ";
    out += runs[i].first == runs[i].second ? fmt::format("{}", runs[i].first)
                                           : fmt::format("{}-{}", runs[i].first, runs[i].second);
  }
  return out;
}

}  // namespace

Error statementError(int number, Error cause, std::string_view statement) {
  return Error::Wrap(fmt::format("statement {}: ", number), std::move(cause),
                     fmt::format("\n--- SQL (first 500 chars) ---\n{}",
                                 printableText(firstChars(statement, 500))));
}

bool isOnlyComments(std::string_view text) {
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    std::string_view line = trimSpace(text.substr(pos, end - pos));
    if (!line.empty() && !line.starts_with("--")) return false;
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

std::vector<std::string> splitStatements(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(kSeparator, start);
    std::string_view piece = trimSpace(text.substr(start, at - start));
    if (!piece.empty() && !isOnlyComments(piece)) out.emplace_back(piece);
    if (at == std::string_view::npos) return out;
    start = at + kSeparator.size();
  }
}

Status forEachStatement(const std::string& path, const StatementFn& run, bool* unterminated) {
  FileReader in;
  auto exists = in.Open(path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Ok();

  int number = 0;
  auto emit = [&](std::string_view piece) -> Status {
    std::string_view statement = trimSpace(piece);
    if (statement.empty() || isOnlyComments(statement)) return Ok();
    return run(statement, ++number);
  };

  std::string buffer;
  size_t start = 0;  // where the current statement begins
  size_t scan = 0;   // where the search for its end goes on
  bool atEnd = false;
  for (;;) {
    size_t at = findSeparator(buffer, scan);
    if (at != std::string_view::npos) {
      CORVANE_TRY(emit(std::string_view(buffer).substr(start, at - start)));
      start = scan = at + kSeparator.size();
      continue;
    }
    if (atEnd) break;
    if (buffer.size() - start >= dbutil::kMaxStatementBytes) {
      return Fail(fmt::format("statement {}: no end (\";\" at the end of a line) within {} bytes",
                              number + 1, dbutil::kMaxStatementBytes));
    }
    if (start > 0 && start >= buffer.size() / 2) {
      buffer.erase(0, start);
      start = 0;
    }
    // A ";" at the end of the buffer may meet its line feed in the next chunk.
    scan = std::max(start, buffer.empty() ? 0 : buffer.size() - 1);
    auto n = in.ReadInto(buffer);
    if (!n) return std::unexpected(n.error());
    atEnd = *n == 0;
  }
  // What follows the last ";\n": nothing, comments (the trailer), or a last
  // statement that ends where the file ends.
  std::string_view tail = trimSpace(std::string_view(buffer).substr(start));
  if (unterminated != nullptr) *unterminated = !tail.ends_with(';');
  return emit(tail);
}

Importer::Aftermath Importer::aftermath(Worker& w, const Error& error) {
  if (isConnectionGone(error)) return Aftermath::kConnectionGone;
  // Without a server error nothing was sent (a stop, a statement too large).
  unsigned n = error.serverNumber();
  if (n == 0) return Aftermath::kStatementUndone;
  if (n >= 2000 && n < 3000) return Aftermath::kConnectionGone;  // the client library's
  auto s = session(w);
  if (!s) return Aftermath::kConnectionGone;
  auto flag = (*s)->QueryRowValues("SELECT @@in_transaction");
  if (!flag || flag->empty()) return Aftermath::kConnectionGone;
  bool kept = (*flag)[0].value_or("") == "1";
  if (w.pendingSinceCommit && (!kept || n == kDeadlock)) return Aftermath::kTransactionLost;
  return Aftermath::kStatementUndone;
}

Status Importer::runStatement(Worker& w, std::string_view sql, int number, bool keep) {
  // The statements kept before the last commit are in it.
  if (!w.pendingSinceCommit) forgetSent(w);
  for (int retry = 1;; ++retry) {
    Status st = exec(w, sql);
    if (st) {
      w.pendingSinceCommit = true;
      if (commitsImplicitly(sql)) {
        forgetSent(w);
      } else if (keep && !isSessionSetting(sql)) {
        keepSent(w, sql, number);
      }
      return st;
    }
    const Aftermath after = aftermath(w, st.error());
    if (after == Aftermath::kConnectionGone) return st;
    const bool again = isLockError(st.error()) && retry <= kRetries && interruptSignal() == 0;
    if (after == Aftermath::kTransactionLost && !w.sent.empty()) {
      // The server rolled back every statement since the last commit: they
      // go again, so that the statements before this one stay loaded
      // whether it then goes in or fails.
      std::string tries = again ? fmt::format(", then this one ({} of {})", retry, kRetries) : "";
      tracker().Warn(
          "  Warning: {}: statement {}: {}; the server rolled back the file's uncommitted rows, "
          "running {} again{}",
          fileLabel(w.currentFile), number, st.error().message(), statementList(w.sent), tries);
      CORVANE_TRY(resendKept(w, number, retry));
      if (!again || retry > kRetries) return st;
      continue;
    }
    if (!again) return st;
    tracker().Warn("  Warning: {}: statement {}: {}; running the statement again ({} of {})",
                   fileLabel(w.currentFile), number, st.error().message(), retry, kRetries);
  }
}

void Importer::forgetSent(Worker& w) {
  w.sent.clear();
  w.sentInTransaction = false;
}

void Importer::keepSent(Worker& w, std::string_view sql, int number) {
  if (!w.sentInTransaction) {
    // Until a statement opens the transaction, a rollback undoes none of
    // them (a DO, a SELECT, rows of a table without transactions): they are
    // not kept.
    auto s = session(w);
    if (!s) return;
    auto open = (*s)->QueryRowValues("SELECT @@in_transaction");
    w.sentInTransaction = open && !open->empty() && (*open)[0].value_or("") == "1";
  }
  if (w.sentInTransaction) w.sent.push_back({std::string(sql), number});
}

Status Importer::resendKept(Worker& w, int number, int& retry) {
  size_t next = 0;
  while (next < w.sent.size()) {
    // Also after a stop was asked for: the rows sent before it stay.
    Status st = execAlways(w, w.sent[next].sql);
    if (st) {
      ++next;
      continue;
    }
    const Aftermath after = aftermath(w, st.error());
    if (after == Aftermath::kConnectionGone || !isLockError(st.error()) || ++retry > kRetries ||
        interruptSignal() != 0) {
      return Wrapped(fmt::format("running statement {} again after the server rolled back the "
                                 "file's uncommitted rows: ",
                                 w.sent[next].number),
                     st.error());
    }
    // Undone alone, it runs again; with the transaction, all of them do.
    if (after == Aftermath::kStatementUndone) {
      tracker().Warn("  Warning: {}: statement {}: {}; running the statement again ({} of {})",
                     fileLabel(w.currentFile), w.sent[next].number, st.error().message(), retry,
                     kRetries);
      continue;
    }
    tracker().Warn(
        "  Warning: {}: statement {}: {}; the server rolled back the file's uncommitted rows, "
        "running {} again, then statement {} ({} of {})",
        fileLabel(w.currentFile), w.sent[next].number, st.error().message(), statementList(w.sent),
        number, retry, kRetries);
    next = 0;
  }
  return Ok();
}

Status Importer::runFile(Worker& w, const std::string& path, const std::function<Status()>& body) {
  w.currentFile = path;
  CORVANE_TRY(finishFile(w, body()));
  // Each file runs in its database, whatever a file before it selected.
  if (w.database.empty()) return Ok();
  auto s = session(w);
  if (!s) return std::unexpected(s.error());
  if ((*s)->CurrentDatabase() == w.database) return Ok();
  return selectDatabase(w, w.database);
}

Status Importer::selectDatabase(Worker& w, std::string name) {
  w.database.clear();
  CORVANE_TRY(exec(w, "USE " + quoteIdent(name)));
  w.database = std::move(name);
  return Ok();
}

std::string Importer::fileLabel(const std::string& path) const {
  std::string_view rest = path;
  std::string_view top = inputDir_;
  while (top.ends_with('/')) top.remove_suffix(1);
  if (!top.empty() && rest.starts_with(top) && rest.size() > top.size() &&
      rest[top.size()] == '/') {
    rest.remove_prefix(top.size() + 1);
  }
  return printableName(rest);
}

Status Importer::execFile(const std::string& path) { return execFile(mainWorker(), path); }

Status Importer::runFileStatement(Worker& w, std::string_view statement, int number,
                                  bool unterminated) {
  const bool insert = startsWithWord(statement, "INSERT");
  // A statement after which the group commits is not kept: it is committed
  // before a later one could fail.
  const bool keep = w.uncommitted + statement.size() < kCommitBytes;
  auto done = runStatement(w, statement, number, keep);
  // Row by row only for errors about the rows' data: never for a full disk, a
  // lost connection, a lock or any error the server gives for the whole
  // statement.
  if (!done && insert && isRowDataError(done.error())) {
    done = execInsertRowByRow(w, statement, number, keep);
    if (!done) return Wrapped(fmt::format("statement {}: ", number), done.error());
  }
  if (!done && isOutOfSpace(done.error())) {
    done = Fail(Error::Wrap(fmt::format("the target server has run out of space for table \"{}\": ",
                                        printableName(statementTable(statement, w.currentFile))),
                            std::move(done).error()));
  }
  if (!done) {
    return Fail(packetHint(statementError(number, done.error(), statement), statement.size(),
                           w.maxAllowedPacket, unterminated));
  }
  tracker().Add(static_cast<int64_t>(statement.size()) + 2);
  return commitEvery(w, statement.size());
}

Status Importer::execFile(Worker& w, const std::string& path) {
  return runFile(w, path, [&] {
    bool unterminated = false;
    return forEachStatement(
        path,
        [&](std::string_view statement, int number) -> Status {
          return runFileStatement(w, statement, number, unterminated);
        },
        &unterminated);
  });
}

Error Importer::packetHint(Error error, size_t statementBytes, int64_t maxAllowedPacket,
                           bool unterminated) const {
  unsigned n = error.serverNumber();
  // The server takes statements up to max_allowed_packet - 2 bytes; over it,
  // it answers 1153 and closes the connection, or just closes it.
  bool tooLarge = n == 1153 || ((n == 2006 || n == 2013) && maxAllowedPacket > 0 &&
                                static_cast<int64_t>(statementBytes) > maxAllowedPacket - 2);
  if (!tooLarge) return error;
  if (unterminated) {
    // Not a statement too large for the server but a file that stops in the
    // middle of one: raising the limit would not help.
    return Error::Wrap("", std::move(error),
                       fmt::format("\n\nThe file looks damaged: no statement end (\";\" at the "
                                   "end of a line) within {} bytes, where the file ends.",
                                   statementBytes));
  }
  int64_t suggested = 1024 * 1024;
  while (suggested < static_cast<int64_t>(statementBytes) + 1024 && suggested < kMaxPacket) {
    suggested *= 2;
  }
  std::string limit =
      maxAllowedPacket > 0 ? fmt::format("{} bytes", maxAllowedPacket) : std::string("unknown");
  return Error::Wrap(
      "", std::move(error),
      fmt::format("\n\nHint: this statement is {} bytes, more than the target server's\n"
                  "max_allowed_packet ({}) allows, so the server refused it.\n"
                  "Raise the limit on the target server (it applies to new connections,\n"
                  "{} bytes at most), then re-run the import:\n"
                  "  SET GLOBAL max_allowed_packet = {};",
                  statementBytes, limit, kMaxPacket, suggested));
}

}  // namespace corvane::importer
