// The end of a run as operators and monitoring see it: the flags --progress,
// --no-progress and --report, the summary line that ends a run that is not
// quiet, and the JSON report of the run that --report writes (success or
// failure), replaced whole so that a reader never sees half of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "dbutil/error.h"
#include "progress/run_record.h"
#include "tree/verify.h"

namespace corvane::cmd {

// The settings of the run flags, filled by the parser.
struct RunFlags {
  bool progress = false;
  bool noProgress = false;
  std::string report;
};

// The process-wide settings of the run flags.
RunFlags& runFlags();

// Declares --progress, --no-progress and --report on a command that runs.
void AddRunFlags(FlagSet flags);

// A byte count in decimal units (1 kB = 1000 B): "0 B", "999 B", "1.0 kB",
// "1.4 GB"; one decimal from kB up.
std::string sizeText(int64_t bytes);

// The summary line of a finished run of `command` ("export" or "import"),
// without its line feed:
// "Export finished: 3 databases, 41 tables, 2 files written, 39 unchanged,
// 1.4 GB read, 0 warnings in 38.2 s" or "Import finished: 2 databases, 41
// tables, 3 files loaded, 38 skipped, 1.4 GB loaded, 0 warnings in 12.0 s"
// (a count of one in the singular). Empty for another command.
std::string summaryLine(std::string_view command, const progress::RunTally& tally, double seconds);

// `text` as a JSON string, quotes included: control characters escaped, and
// each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view text);

// Everything the report of one run tells.
struct RunReport {
  std::string command{};
  std::string directory{};  // the tree's top (--output or --input)
  std::chrono::system_clock::time_point start{};
  std::chrono::system_clock::time_point end{};
  double seconds = 0;
  int exitStatus = 0;
  std::optional<std::string> failure{};  // the failure message
  progress::RunTally tally{};
  std::optional<tree::VerifyReport> verify{};  // verify's result, once it has one
};

// The report as one JSON document, ending in a line feed.
std::string reportJson(const RunReport& report);

// Starts the run of `command` on the tree at `directory`: applies --progress
// and --no-progress, starts the clock and the run's record. Fails when both
// flags are given.
Status BeginRun(std::string command, std::string directory);

// Hands verify's result to the run's report.
void NoteVerifyReport(const tree::VerifyReport& report);

// Ends the run once (later calls do nothing): on success prints the summary
// line unless quiet, and writes the report when --report was given. A report
// that cannot be written is returned.
Status FinishRun(int exitStatus, const Error* failure);

// FinishRun, with a report that cannot be written printed as "Report failed:
// <message>"; after a run that succeeded the process then ends with status 1.
void EndRun(int exitStatus, const Error* failure);

// For a command line that failed before or outside a run's own end (a flag
// refused, no connection): ends the run begun, or else writes the report of
// the command named in `args` (the program's arguments) when they give
// --report.
void FinishFailedCommandLine(const Command& root, const std::vector<std::string>& args,
                             const Error& error);

}  // namespace corvane::cmd
