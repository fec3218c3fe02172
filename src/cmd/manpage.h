// The manual page corvane(1): a hand-written roff text whose placeholder lines
// are filled from the command tree, so that the commands, flags and defaults
// in it are those of --help.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.h"
#include "dbutil/error.h"

namespace corvane::cmd {

// Replaces, in `page`, the lines "@SYNOPSIS@" (a usage line per command),
// "@COMMANDS@" (each subcommand: its description and its own flags) and
// "@GLOBAL_OPTIONS@" (the root's flags), and "@VERSION@" anywhere. Fails when
// one of the three lines is missing.
Result<std::string> ManPage(const Command& root, std::string_view page, std::string_view version);

// Text as roff reads it: backslashes and hyphens escaped, and a line that
// would start with a control character guarded.
std::string roffText(std::string_view text);

}  // namespace corvane::cmd
