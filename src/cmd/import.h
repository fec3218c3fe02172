// The `import` subcommand: its flags and its action runImport.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"
#include "dbutil/error.h"

namespace corvane::cmd {

// The settings of the flags of `import`, filled by the parser.
struct ImportFlags {
  std::string inputDir;
  std::vector<std::string> databases;
  bool drop = false;
  bool relaxed = false;
  bool partial = false;
  std::vector<std::string> tables;
  bool verify = false;
  bool users = false;
  bool force = false;
  bool prune = false;
  int threads = 1;
};

// The process-wide settings of the flags of `import`.
ImportFlags& importFlags();

// Adds `import` with its flags to the root command.
void AddImportCommand(Command& root);

// The action of `import`: connects, runs the import and closes the handle.
// A failure to connect is returned (the parser prints it with the usage); a
// failed run prints "Import failed: ..." and ends the process with status 1.
Status runImport(Command& command, const std::vector<std::string>& args);

}  // namespace corvane::cmd
