// Runs of corvane in the background, for tests that signal or pause a run
// in the middle of a table: the run on another thread, and the export's
// temporary files, which tell how far it got and its process id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace corvane::testing {

// Waits up to 60 s for a temporary file of the export whose name starts with
// `prefix` (e.g. ".t.sql.") to appear in `dir` with at least `minSize` bytes;
// returns its name, or nothing.
inline std::optional<std::string> waitForTemporaryFile(const std::string& dir,
                                                       const std::string& prefix,
                                                       uintmax_t minSize = 0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".tmp") &&
          std::filesystem::file_size(e.path(), ec) >= minSize && !ec) {
        return name;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The process id in a temporary file's name ".<name>.<pid>-<n>.tmp".
inline pid_t pidOfTemporaryFile(const std::string& name) {
  size_t dash = name.rfind('-');
  size_t dot = name.rfind('.', dash);
  return static_cast<pid_t>(std::stol(name.substr(dot + 1, dash - dot - 1)));
}

// corvane run on another thread.
class BackgroundRun {
 public:
  explicit BackgroundRun(std::vector<std::string> args)
      : thread_([this, args = std::move(args)] {
          result_ = RunCorvane(args);
          finished_ = true;
        }) {}
  ~BackgroundRun() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether the run ends within `timeout`.
  bool finishesWithin(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!finished_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return finished_;
  }
  const CommandResult& wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  CommandResult result_;
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

}  // namespace corvane::testing
