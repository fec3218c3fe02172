// The console output of a run: log lines that stay, one status line that is
// rewritten in place, and a progress bar of bytes redrawn every 100 ms by a
// ticker thread. Everything goes to one stream (standard error by default).
// The status line and the bar are drawn only where progress/console.h says
// so (by default on a terminal); every log line starts a line of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace corvane::progress {

// A byte count as text: "1.00 GB", "1.5 MB", "1.2 KB" or "12 B".
std::string fmtBytes(int64_t n);

class Tracker {
 public:
  // A total above 0 (quiet off, and drawing on for `out`) turns on the bar
  // and its ticker thread.
  Tracker(int64_t total, bool quiet, std::FILE* out = stderr);
  // Stops the ticker if Close was never called; draws no final bar then.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Adds to the bytes done; lock-free, writes nothing.
  void Add(int64_t n);

  template <class... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) {
    if (quiet_) return;
    logLine(fmt::format(format, std::forward<Args>(args)...));
  }
  // A log line that quiet mode prints too, for a warning the user must see;
  // it is noted in the run's record (progress/run_record.h).
  template <class... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    warnLine(fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Status(fmt::format_string<Args...> format, Args&&... args) {
    if (!draws_) return;
    statusLine(fmt::format(format, std::forward<Args>(args)...));
  }
  // Ends the status line so that it stays on screen.
  void Flush();
  // Stops the ticker and leaves the final bar on screen. At most once (a second
  // call does nothing).
  void Close();

  int64_t done() const { return done_.load(); }

  // Ends the status line or bar that any tracker left open on `out`, and
  // stops their drawing, so that a line written next (a run's failure)
  // starts at the beginning of a line.
  static void EndOpenLines(std::FILE* out);

 private:
  void logLine(std::string_view text);
  void warnLine(std::string_view text);
  void statusLine(std::string_view text);
  void run();
  void printBarLocked(int64_t done, int64_t total);
  void clearLocked();
  void writeLocked(std::string_view text);

  const int64_t total_;
  std::atomic<int64_t> done_{0};
  const bool quiet_;
  const bool terminal_;  // a log line clears the open line; elsewhere it ends it
  const bool draws_;     // status lines and the bar are drawn
  const bool hasBar_;
  std::FILE* const out_;

  // Guarded by mu_: lastWidth_, silenced_ and every write to out_.
  std::mutex mu_;
  int lastWidth_ = 0;
  bool silenced_ = false;  // EndOpenLines was called: nothing more is drawn

  // The stop signal for the ticker thread; the thread has ended once joined.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  std::thread ticker_;
};

}  // namespace corvane::progress
