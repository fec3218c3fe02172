// The `verify` subcommand: its flags and its action runVerify.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"
#include "dbutil/error.h"

namespace corvane::cmd {

// The settings of the flags of `verify`, filled by the parser.
struct VerifyFlags {
  std::string inputDir;
  std::vector<std::string> databases;
};

// The process-wide settings of the flags of `verify`.
VerifyFlags& verifyFlags();

// Adds `verify` with its flags to the root command.
void AddVerifyCommand(Command& root);

// The action of `verify`: checks the files of the tree against their
// trailers without connecting to any server. Prints a line for each file that
// fails and a summary; when any failed, ends the process with status 1. A
// run that cannot be done (no input directory, a signal) prints
// "Verify failed: ..." and ends the process with status 1.
Status runVerify(Command& command, const std::vector<std::string>& args);

}  // namespace corvane::cmd
