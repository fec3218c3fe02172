/*
 * Keeps the process-wide drawing choice and a test override of terminal detection in atomics, so
 * any thread may set or read them without a lock; drawsOn answers from the choice alone, except
 * under kAuto, where it asks isTerminal.
 */
#include "progress/console.h"

#include <unistd.h>

#include <atomic>

namespace corvane::progress {
namespace {

std::atomic<Drawing> chosen{Drawing::kAuto};
// -1: ask isatty; 0 or 1: the tests' answer.
std::atomic<int> terminalForTests{-1};

}  // namespace

void SetDrawing(Drawing d) { chosen.store(d); }

Drawing drawing() { return chosen.load(); }

bool isTerminal(std::FILE* out) {
  const int forced = terminalForTests.load();
  if (forced >= 0) return forced == 1;
  return out != nullptr && isatty(fileno(out)) == 1;
}

void SetTerminalForTests(std::optional<bool> terminal) {
  // nullopt stores -1, which sends isTerminal back to isatty.
  terminalForTests.store(terminal ? (*terminal ? 1 : 0) : -1);
}

bool drawsOn(std::FILE* out) {
  switch (drawing()) {
    case Drawing::kAlways:
      return true;
    case Drawing::kNever:
      return false;
    case Drawing::kAuto:
      break;
  }
  return isTerminal(out);
}

}  // namespace corvane::progress
