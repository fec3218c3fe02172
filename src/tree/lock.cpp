/*
 * Takes a tree's lock by flock() on a lock file at the tree's top, exclusive in Acquire and shared
 * in AcquireShared, and neither waits. The TreeLock owns the descriptor, and closing it releases
 * the lock. When the lock is held elsewhere, holderOf reads /proc/locks and flockHolder finds the
 * pid of the FLOCK entry whose device and inode match the lock file, to name it in the error.
 */
#include "tree/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "dbutil/text.h"

namespace corvane::tree {

pid_t flockHolder(std::string_view table, unsigned major, unsigned minor, ino_t inode) {
  // Lines such as "3: FLOCK  ADVISORY  WRITE 4711 fe:00:10952902 0 EOF"; the
  // processes waiting for a lock are listed as "3: -> FLOCK ...".
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major, minor, inode);
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, type, mode, access, where;
    long pid = 0;
    // On a waiting line the second word is "->", so "WRITE" lands where the pid is read, the read
    // fails and the line is skipped; any other line that does not parse is skipped too.
    if (!(words >> number >> type >> mode >> access >> pid >> where)) continue;
    if (type == "FLOCK" && where == file && pid > 0) return static_cast<pid_t>(pid);
  }
  return 0;
}

namespace {

// The holder of the flock() on the open file `fd`, or 0 when unknown.
pid_t holderOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  std::stringstream table;
  table << in.rdbuf();
  return flockHolder(table.str(), major(st.st_dev), minor(st.st_dev), st.st_ino);
}

// The lock file's path in the tree at `dir`.
std::string lockFilePath(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += kTreeLockFileName;
  return path;
}

}  // namespace

Result<TreeLock> TreeLock::Acquire(const std::string& dir) {
  const std::string path = lockFilePath(dir);
  // O_CREAT with O_RDONLY creates the file without ever writing it; O_NOFOLLOW makes the open fail
  // when the name is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Fail(SystemError("locking " + path, errno));
  // The TreeLock takes the descriptor before flock(), so every failure return below closes it
  // through the destructor.
  TreeLock lock(fd);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A flock() interrupted by a signal is retried; only EWOULDBLOCK means another process holds
    // the lock.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(SystemError("locking " + path, errno));
    std::string message = "backup tree " + quoteText(dir) + " is locked by another corvane process";
    if (pid_t pid = holderOf(fd); pid > 0) message += fmt::format(" (pid {})", pid);
    return Fail(std::move(message));
  }
  return lock;
}

Result<std::optional<TreeLock>> TreeLock::AcquireShared(const std::string& dir) {
  const std::string path = lockFilePath(dir);
  // Without O_CREAT, a tree with no lock file gives ENOENT, which becomes an empty optional below.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<TreeLock>();
    return Fail(SystemError("locking " + path, errno));
  }
  TreeLock lock(fd);
  while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(SystemError("locking " + path, errno));
    std::string message =
        "backup tree " + quoteText(dir) + " is being written by another corvane process";
    if (pid_t pid = holderOf(fd); pid > 0) message += fmt::format(" (pid {})", pid);
    return Fail(std::move(message));
  }
  return std::optional<TreeLock>(std::move(lock));
}

TreeLock& TreeLock::operator=(TreeLock&& other) noexcept {
  if (this != &other) {
    // Closing the descriptor this lock held releases its flock() before the other's is taken over.
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TreeLock::~TreeLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace corvane::tree
