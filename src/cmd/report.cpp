/*
 * Keeps the state of one run from BeginRun to FinishRun in a function-local static, and turns it
 * into a summary line on standard error and an optional JSON report file. BeginRun resets that
 * state and sets how progress is drawn. NoteVerifyReport adds verify results to it. FinishRun
 * reads the record's tally, prints the summary after a successful run unless quiet, and writes the
 * report to the --report path. EndRun and FinishFailedCommandLine wrap FinishRun; the latter
 * starts a run itself when the command line failed before any run began, so --report still gets a
 * file.
 */
#include "cmd/report.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "cmd/root.h"
#include "dbutil/text.h"
#include "progress/console.h"
#include "progress/tracker.h"
#include "tree/replace_file.h"
#include "version.h"

namespace corvane::cmd {
namespace {

using progress::FileFate;

// The fates a command's report and summary speak of, with their JSON keys.
struct FateKey {
  FileFate fate;
  const char* key;
};
// The order of these entries is the order of the fate keys in every JSON object the report writes.
constexpr std::array<FateKey, 3> kExportFates = {{{FileFate::kWritten, "written"},
                                                  {FileFate::kUnchanged, "unchanged"},
                                                  {FileFate::kKept, "kept"}}};
constexpr std::array<FateKey, 2> kImportFates = {
    {{FileFate::kLoaded, "loaded"}, {FileFate::kSkipped, "skipped"}}};

// Commands other than export and import get no fate keys, so their totals and databases hold only
// counts and warnings.
std::vector<FateKey> fatesOf(std::string_view command) {
  if (command == "export") return {kExportFates.begin(), kExportFates.end()};
  if (command == "import") return {kImportFates.begin(), kImportFates.end()};
  return {};
}

// For example, n = 1 gives "1 table", while 0 and 2 give "0 tables" and "2 tables".
std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// An empty text counts as UTF-8; a zero sequence length marks a byte that starts no valid
// sequence.
bool isUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t n = utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// "2026-12-18T02:40:00.123Z".
std::string utcText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Milliseconds are split into whole seconds for gmtime_r and a three-digit remainder; 1500 ms
  // gives seconds 1 and ".500".
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// {"a", "b"} becomes ["a", "b"], and an empty vector becomes [].
std::string jsonStrings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : ", ") + jsonString(texts[i]);
  return out + "]";
}

// `"written": {"files": 2, "bytes": 100}, ...` for the command's fates.
std::string jsonFates(const std::vector<FateKey>& fates,
                      const std::function<progress::FileTally(FileFate)>& of) {
  // Each entry begins with ", ", so the caller must already have written a key in the enclosing
  // object.
  std::string out;
  for (const FateKey& f : fates) {
    const progress::FileTally t = of(f.fate);
    out += fmt::format(", \"{}\": {{\"files\": {}, \"bytes\": {}}}", f.key, t.files, t.bytes);
  }
  return out;
}

std::string jsonDatabase(const progress::DatabaseTally& d, const std::vector<FateKey>& fates) {
  std::string out = "{\"name\": " + jsonString(d.name);
  // jsonString replaces invalid bytes with U+FFFD, so the hex form keeps the exact bytes of a name
  // that is not UTF-8.
  if (!isUtf8(d.name))
    out += ", \"name_hex\": \"" +
           toLowerHex(reinterpret_cast<const unsigned char*>(d.name.data()), d.name.size()) + "\"";
  out += fmt::format(", \"tables\": {}", d.tables);
  out += jsonFates(fates, [&](FileFate f) { return d.of(f); });
  return out + ", \"warnings\": " + jsonStrings(d.warnings) + "}";
}

// A run that noted no position gets a JSON null.
std::string jsonPosition(const std::optional<progress::PositionNote>& p) {
  if (!p) return "null";
  return fmt::format(
      "{{\"binlog_file\": {}, \"binlog_position\": {}, \"gtid_position\": {}, \"file_written\": "
      "{}}}",
      jsonString(p->binlogFile), jsonString(p->binlogPosition), jsonString(p->gtidPosition),
      p->written ? "true" : "false");
}

// The run begun by BeginRun, until FinishRun.
struct ActiveRun {
  std::string command;
  std::string directory;
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point clock;
  // A new record is made for each run, since BeginRun emplaces a fresh ActiveRun.
  std::unique_ptr<progress::RunRecord> record = std::make_unique<progress::RunRecord>();
  std::optional<tree::VerifyReport> verify;
  // Set by the first FinishRun so that later calls neither print nor write again.
  bool finished = false;
};

// There is at most one run per process; BeginRun replaces any earlier run.
std::optional<ActiveRun>& activeRun() {
  static std::optional<ActiveRun> run;
  return run;
}

void writeLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

RunFlags& runFlags() {
  static RunFlags flags;
  return flags;
}

// The flags write into the shared runFlags(), which BeginRun and FinishRun read later.
void AddRunFlags(FlagSet flags) {
  RunFlags& r = runFlags();
  flags.BoolVar(&r.progress, "progress", 0, false,
                "Draw the status line and progress bar also when standard error is no terminal");
  flags.BoolVar(&r.noProgress, "no-progress", 0, false,
                "Leave the status line and progress bar out, also on a terminal");
  flags
      .StringVar(&r.report, "report", 0, "",
                 "Write a JSON report of the run to this file at its end (success or failure)")
      .path = Flag::Path::kFile;
}

// The limit 999.95 moves up a unit any value that would round to "1000.0": 999960 bytes gives
// 999.96 kB, which is still at or above the limit, so it becomes "1.0 MB". Below 1000 bytes the
// count is exact, as in "999 B". The units stop at EB.
std::string sizeText(int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// For export, the bytes read are those of the written and unchanged files together. Any other
// command gets an empty line, which FinishRun does not print.
std::string summaryLine(std::string_view command, const progress::RunTally& tally, double seconds) {
  const auto databases = static_cast<int64_t>(tally.databases.size());
  const std::string head = counted(databases, "database", "databases") + ", " +
                           counted(tally.tables(), "table", "tables") + ", ";
  const std::string tail = ", " + counted(tally.warnings(), "warning", "warnings") +
                           fmt::format(" in {:.1f} s", seconds);
  if (command == "export") {
    const progress::FileTally written = tally.total(FileFate::kWritten);
    const progress::FileTally unchanged = tally.total(FileFate::kUnchanged);
    return "Export finished: " + head + counted(written.files, "file written", "files written") +
           fmt::format(", {} unchanged, {} read", unchanged.files,
                       sizeText(written.bytes + unchanged.bytes)) +
           tail;
  }
  if (command == "import") {
    const progress::FileTally loaded = tally.total(FileFate::kLoaded);
    const progress::FileTally skipped = tally.total(FileFate::kSkipped);
    return "Import finished: " + head + counted(loaded.files, "file loaded", "files loaded") +
           fmt::format(", {} skipped, {} loaded", skipped.files, sizeText(loaded.bytes)) + tail;
  }
  return "";
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    const size_t n = utf8SequenceLength(text);
    if (n == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out + "\"";
}

// "top" always reports 0 tables. The checked and problems keys appear only for verify, with zero
// counts when no verify report was noted.
std::string reportJson(const RunReport& r) {
  const std::vector<FateKey> fates = fatesOf(r.command);
  const progress::RunTally& t = r.tally;
  std::string out = "{\n";
  out += "  \"command\": " + jsonString(r.command) + ",\n";
  out += "  \"version\": " + jsonString(CORVANE_VERSION) + ",\n";
  out += "  \"directory\": " + jsonString(r.directory) + ",\n";
  out += "  \"started_at\": \"" + utcText(r.start) + "\",\n";
  out += "  \"ended_at\": \"" + utcText(r.end) + "\",\n";
  out += fmt::format("  \"duration_seconds\": {:.3f},\n", r.seconds);
  out += fmt::format("  \"exit_status\": {},\n", r.exitStatus);
  out += "  \"error\": " + (r.failure ? jsonString(*r.failure) : std::string("null")) + ",\n";
  out += fmt::format("  \"totals\": {{\"databases\": {}, \"tables\": {}, \"warnings\": {}",
                     t.databases.size(), t.tables(), t.warnings());
  out += jsonFates(fates, [&](FileFate f) { return t.total(f); }) + "},\n";
  out += "  \"databases\": [";
  for (size_t i = 0; i < t.databases.size(); ++i) {
    out += (i == 0 ? "\n    " : ",\n    ") + jsonDatabase(t.databases[i], fates);
  }
  // With no databases the array closes on the same line, as "[]".
  out += t.databases.empty() ? "],\n" : "\n  ],\n";
  out += "  \"top\": {\"tables\": 0" + jsonFates(fates, [&](FileFate f) { return t.top.of(f); }) +
         "},\n";
  out += "  \"warnings\": " + jsonStrings(t.top.warnings) + ",\n";
  if (r.command == "verify") {
    const tree::VerifyReport none;
    const tree::VerifyReport& v = r.verify ? *r.verify : none;
    out +=
        fmt::format("  \"checked\": {{\"files\": {}, \"databases\": {}}},\n", v.files, v.databases);
    out += "  \"problems\": " + jsonStrings(v.problems) + ",\n";
  }
  out += "  \"position\": " + jsonPosition(t.position) + "\n";
  return out + "}\n";
}

// The run is recorded before the flag conflict is checked, so even that failure leaves a run for
// FinishRun to report.
Status BeginRun(std::string command, std::string directory) {
  const RunFlags& f = runFlags();
  std::optional<ActiveRun>& run = activeRun();
  run.emplace();
  run->command = std::move(command);
  run->directory = std::move(directory);
  run->start = std::chrono::system_clock::now();
  run->clock = std::chrono::steady_clock::now();
  if (f.progress && f.noProgress) return Fail("--progress cannot be combined with --no-progress");
  progress::SetDrawing(f.progress     ? progress::Drawing::kAlways
                       : f.noProgress ? progress::Drawing::kNever
                                      : progress::Drawing::kAuto);
  return Ok();
}

// When no run has begun, the report is dropped.
void NoteVerifyReport(const tree::VerifyReport& report) {
  if (activeRun()) activeRun()->verify = report;
}

// Returns Ok without doing anything when no run exists or this run was already finished. The
// duration comes from the steady clock, while the timestamps come from the wall clock.
Status FinishRun(int exitStatus, const Error* failure) {
  std::optional<ActiveRun>& run = activeRun();
  if (!run || run->finished) return Ok();
  run->finished = true;
  RunReport report{
      .command = run->command,
      .directory = run->directory,
      .start = run->start,
      .end = std::chrono::system_clock::now(),
      .seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - run->clock).count(),
      .exitStatus = exitStatus,
      .failure = failure ? std::optional(failure->message()) : std::nullopt,
      .tally = run->record->tally(),
      .verify = run->verify};
  // The summary is written only for exit status 0.
  if (exitStatus == 0 && !globalFlags().quiet) {
    progress::Tracker::EndOpenLines(stderr);
    std::string line = summaryLine(report.command, report.tally, report.seconds);
    if (!line.empty()) writeLine(line);
  }
  const std::string& path = runFlags().report;
  if (path.empty()) return Ok();
  // The report is written at mode 0644 whether the run succeeded or failed.
  if (auto st = tree::replaceFile(path, reportJson(report), 0644); !st) {
    return Wrapped("writing the report " + path + ": ", st.error());
  }
  return Ok();
}

// A report that cannot be written turns a successful run into exit status 1. After a failed run,
// exiting is left to the caller.
void EndRun(int exitStatus, const Error* failure) {
  Status st = FinishRun(exitStatus, failure);
  if (st) return;
  writeLine("Report failed: " + st.error().message());
  if (exitStatus == 0) std::exit(1);
}

// This runs only for the report, after a failure in the command line itself.
void FinishFailedCommandLine(const Command& root, const std::vector<std::string>& args,
                             const Error& error) {
  progress::Tracker::EndOpenLines(stderr);
  if (!activeRun()) {
    // The command line failed before its command began its run.
    std::string command;
    std::string report;
    std::vector<std::string_view> views(args.begin(), args.end());
    // forEachFlagValue stops at "--". Each --report value overwrites the previous one, so the last
    // one given is used.
    forEachFlagValue(root, views, [&](size_t index, size_t offset, const Flag& flag) {
      if (flag.name == "report") report = args[index].substr(offset);
    });
    // The command is the first argument that names a subcommand of the root having a report flag.
    for (const std::string& word : args) {
      const Command* sub = root.findCommand(word);
      if (sub != nullptr && sub->lookupFlag("report") != nullptr) {
        command = word;
        break;
      }
    }
    // Without both a command and a report path, no report is written.
    if (command.empty() || report.empty()) return;
    runFlags().report = report;
    (void)BeginRun(command, "");
  }
  // The run started just above, or one that already existed, is ended with exit status 1 and the
  // error.
  EndRun(1, &error);
}

}  // namespace corvane::cmd
