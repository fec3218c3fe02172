// Shell completion scripts for bash, zsh and fish, made from the command
// tree: its commands, their own and inherited flags, which flags take a value
// and which values are files or directories (Flag::path). A flag added to the
// tree is completed without further work.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.h"
#include "dbutil/error.h"

namespace corvane::cmd {

// The shells that have a completion script.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish"};

std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);
std::string FishCompletion(const Command& root);

// The script for the shell of that name; fails for another name.
Result<std::string> CompletionScript(const Command& root, std::string_view shell);

// Adds `corvane completion bash|zsh|fish`, which prints the script.
void AddCompletionCommand(Command& root);

}  // namespace corvane::cmd
