/*
 * POSIX helpers: positional reads that loop over partial reads, splitting a path at its last
 * slash, and flushing a directory's entries.
 */
#include "tree/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::tree {

bool readFully(int fd, char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file came before `size` bytes, so a short file counts as a failure.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // For example "/a" gives {"/", "a"}, "d/f" gives {"d", "f"}, and "d/" gives {"d", ""}.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int syncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

}  // namespace corvane::tree
