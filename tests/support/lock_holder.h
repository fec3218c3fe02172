// A child process that holds the lock of a backup tree, as a running export
// (exclusive) or import (shared) does, until the holder is destroyed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tree/lock.h"

namespace corvane::testing {

class LockHolder {
 public:
  enum class Mode { kExclusive, kShared };

  LockHolder(const std::string& dir, Mode mode) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      std::optional<tree::TreeLock> lock;
      if (mode == Mode::kExclusive) {
        if (auto taken = tree::TreeLock::Acquire(dir)) lock = std::move(*taken);
      } else if (auto taken = tree::TreeLock::AcquireShared(dir); taken && taken->has_value()) {
        lock = std::move(**taken);
      }
      char c = lock ? '1' : '0';
      // The lock lives in this process until it is killed.
      if (::write(ready[1], &c, 1) == 1 && lock) ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    if (!held_) ADD_FAILURE() << "the child did not get the lock on " << dir;
  }
  ~LockHolder() {
    if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace corvane::testing
