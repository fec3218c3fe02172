// Whether a run's console draws its status lines and progress bar (carriage
// return animations), set once for the process from --progress and
// --no-progress. Log lines and warnings are printed either way.
#pragma once

#include <cstdio>
#include <optional>

namespace corvane::progress {

enum class Drawing {
  kAuto,    // only where the stream is a terminal
  kAlways,  // also into a file or a pipe (--progress)
  kNever,   // not even on a terminal (--no-progress)
};

// The process-wide choice; kAuto until set.
void SetDrawing(Drawing drawing);
Drawing drawing();

// Whether `out` is taken for a terminal: isatty, unless tests said otherwise
// with SetTerminalForTests.
bool isTerminal(std::FILE* out);
// Tests: every stream is (true) or is not (false) a terminal; nullopt asks
// isatty again.
void SetTerminalForTests(std::optional<bool> terminal);

// Whether status lines and the bar are drawn on `out` under the current
// choice.
bool drawsOn(std::FILE* out);

}  // namespace corvane::progress
