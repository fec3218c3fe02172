#include "dbutil/interrupt.h"

#include <signal.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

namespace corvane {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal recorded; written by the handler on whatever thread it
// runs, read by the run.
std::atomic<int> recorded{0};

// The stop flag of the StopScope that lives on this thread, if any.
thread_local const std::atomic<bool>* scopeFlag = nullptr;
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");

extern "C" void onInterrupt(int sig) {
  int none = 0;
  if (recorded.compare_exchange_strong(none, sig)) return;
  // A second signal while the run is stopping: die by it. The signal is
  // blocked while its handler runs, so it arrives as the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

void installInterruptHandlers() {
  for (int sig : kSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

int interruptSignal() { return recorded.load(); }

Status checkInterrupted() {
  int sig = interruptSignal();
  if (sig == 0) return Ok();
  return Fail(fmt::format("interrupted ({})", signalName(sig)));
}

StopScope::StopScope(const std::atomic<bool>& flag) : outer_(scopeFlag) { scopeFlag = &flag; }

StopScope::~StopScope() { scopeFlag = outer_; }

bool stopRequested() {
  return interruptSignal() != 0 || (scopeFlag != nullptr && scopeFlag->load());
}

}  // namespace corvane
