// The `export` subcommand: its flags and its action runExport.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"
#include "dbutil/error.h"

namespace corvane::cmd {

// The settings of the flags of `export`, filled by the parser.
struct ExportFlags {
  std::string outputDir;
  std::vector<std::string> databases;
  bool noData = false;
  bool users = false;
  bool history = false;
  std::vector<std::string> exclude;
  int threads = 1;
  bool consistent = false;
  int lockWaitTimeout = 5;  // the flags give exporter::kDefaultLockWaitTimeout
  int maxLockTime = 120;    // the flags give exporter::kDefaultMaxLockTime
  std::string chunkSize;    // empty: no chunks
};

// The bytes of a size given as digits with an optional suffix K, M, G or T
// (powers of 1024): "256M" is 268435456. Errors say what is wrong.
Result<uint64_t> parseSize(std::string_view text);

// The process-wide settings of the flags of `export`.
ExportFlags& exportFlags();

// Adds `export` with its flags to the root command.
void AddExportCommand(Command& root);

// The action of `export`: connects, runs the export and closes the handle.
// A failure to connect is returned (the parser prints it with the usage); a
// failed run prints "Export failed: ..." and ends the process with status 1.
Status runExport(Command& command, const std::vector<std::string>& args);

}  // namespace corvane::cmd
