// The console output of a run: log lines that stay, one status line that is
// rewritten in place, and a progress bar of bytes redrawn every 100 ms by a
// ticker thread. Everything goes to one stream (standard error by default).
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
  // A total above 0 (and quiet off) turns on the bar and its ticker thread.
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
  // A log line that quiet mode prints too, for a warning the user must see.
  template <class... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Status(fmt::format_string<Args...> format, Args&&... args) {
    if (quiet_) return;
    statusLine(fmt::format(format, std::forward<Args>(args)...));
  }
  // Ends the status line so that it stays on screen.
  void Flush();
  // Stops the ticker and leaves the final bar on screen. At most once (a second
  // call does nothing).
  void Close();

  int64_t done() const { return done_.load(); }

 private:
  void logLine(std::string_view text);
  void statusLine(std::string_view text);
  void run();
  void printBarLocked(int64_t done, int64_t total);
  void clearLocked();
  void writeLocked(std::string_view text);

  const int64_t total_;
  std::atomic<int64_t> done_{0};
  const bool quiet_;
  const bool hasBar_;
  std::FILE* const out_;

  // Guarded by mu_: lastWidth_ and every write to out_.
  std::mutex mu_;
  int lastWidth_ = 0;

  // The stop signal for the ticker thread; the thread has ended once joined.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  std::thread ticker_;
};

}  // namespace corvane::progress
