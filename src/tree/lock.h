// One writer per backup tree: an exclusive flock() on a hidden, empty lock
// file at the tree's top, held from Acquire until the lock is destroyed or the
// process ends. Readers (the import) take a shared flock() on the same file,
// so that no reader sees a tree half written and no writer starts while one
// reads; readers do not exclude each other. Locks are released when the
// lock is destroyed or the process ends (the kernel releases it then, so a crash never leaves the
// tree locked). The file is never written, so it keeps its time and does not show up as changed in
// the next rsync; nor is it removed after the run, which would let two runs lock two different
// files of the same name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "dbutil/error.h"

namespace corvane::tree {

// The lock file's name at the top of the tree.
inline constexpr std::string_view kTreeLockFileName = ".corvane.lock";

class TreeLock {
 public:
  // Takes the lock on the tree at `dir`, which must exist; creates the lock
  // file when it is missing. Fails at once, without waiting, when another
  // process holds the lock: "backup tree \"<dir>\" is locked by another
  // corvane process (pid <n>)", the pid left out when the kernel's lock table
  // does not show it.
  static Result<TreeLock> Acquire(const std::string& dir);

  // Takes a shared lock on the tree at `dir` for reading it, through the
  // lock file opened read-only (so a read-only tree can be read). Nothing
  // when the tree has no lock file: no export wrote it with one, and nothing
  // is created. Fails at once when an export holds the lock: "backup tree
  // \"<dir>\" is being written by another corvane process (pid <n>)", the
  // pid left out when unknown.
  static Result<std::optional<TreeLock>> AcquireShared(const std::string& dir);

  TreeLock(TreeLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TreeLock& operator=(TreeLock&& other) noexcept;
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;
  ~TreeLock();  // releases the lock

 private:
  explicit TreeLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// The process that holds a flock() on the file `major:minor:inode` according
// to `table`, the text of /proc/locks; 0 when no such lock is listed. Public
// for tests.
pid_t flockHolder(std::string_view table, unsigned major, unsigned minor, ino_t inode);

}  // namespace corvane::tree
