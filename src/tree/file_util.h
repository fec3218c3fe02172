// Small file-system helpers of the tree layer.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <thread>
#include <utility>

namespace corvane::tree {

// Reads exactly `size` bytes at `offset`; false on an error or a short read.
bool readFully(int fd, char* data, size_t size, off_t offset);

// The directory holding `path` ("." for a bare file name) and the name in it.
std::pair<std::string, std::string> splitPath(const std::string& path);

// Flushes the directory `dir` (the entries of its renames) to disk; 0 or an
// errno.
int syncDirectory(const std::string& dir);

// Starts a thread that leaves the interrupting signals to the others, so
// that they reach the thread that checks for them.
template <class F>
std::thread startQuietThread(F&& body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread thread(std::forward<F>(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

}  // namespace corvane::tree
