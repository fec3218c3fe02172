// Stopping a run cleanly on SIGINT, SIGTERM or SIGHUP (Ctrl-C at a terminal,
// `systemctl stop`, a timeout, a closed terminal).
//
// installInterruptHandlers sets handlers that only record the signal; the run
// asks checkInterrupted at each row, file or statement and stops with the
// error "interrupted (SIGINT)", cleaning up on its way out as after any other
// error. The handlers are installed with SA_RESTART, so a system call that
// the signal meets is resumed and the statement or write in flight completes.
//
// A second of these signals after the first one was recorded ends the process
// at once: the handler restores the signal's default action and raises it
// again, so the process dies by that signal (a shell shows status 128 plus
// its number) without any cleanup. Temporary files it leaves are removed by
// the next export; the tree's lock dies with the process.
#pragma once

#include <atomic>

#include "dbutil/error.h"

namespace corvane {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP. A signal that was
// ignored when the process started (`nohup`, a background job of a
// non-interactive shell) stays ignored. Calling it again changes nothing.
void installInterruptHandlers();

// The number of the first signal recorded, or 0 when none was.
int interruptSignal();

// The error "interrupted (<name>)" with the recorded signal's name (SIGINT,
// SIGTERM or SIGHUP) once a signal was recorded; until then no error.
Status checkInterrupted();

// A run's own request that the readers on its threads stop, after one of
// them failed: while a StopScope lives on a thread, stopRequested() there
// also tells whether `flag` is set. A streamed result given back early then
// ends its query on the server first, as on a signal.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>& flag);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// Whether a signal was recorded, or the StopScope of this thread was asked
// to stop.
bool stopRequested();

}  // namespace corvane
