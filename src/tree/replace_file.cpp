/*
 * Writes the tree's small files so that the target is replaced as a whole, and reads such files
 * back. replaceFile creates a fresh temporary beside the target with temporaryPath, then writes
 * it, flushes it, renames it over the target and syncs the parent directory. A failure before the
 * rename closes and unlinks the temporary. readSmallFile refuses links and anything but a regular
 * file, then reads to end of file.
 */
#include "tree/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "tree/file_util.h"
#include "tree/temporary.h"

namespace corvane::tree {

Status replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  struct stat st {};
  // An existing target's permission bits take the place of `mode`, so the rename keeps them.
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that already exists; a clash draws a new counter value and is retried,
  // at most 101 tries in all.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = temporaryPath(path);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) {
      return Fail(SystemError("creating " + path, errno));
    }
  }
  auto fail = [&](std::string_view what, int err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(SystemError(fmt::format("{} {}", what, path), err));
  };
  // open applies the umask, so an existing target's bits are set exactly with fchmod.
  if (stat(path.c_str(), &st) == 0 && fchmod(fd, mode) != 0) return fail("creating", errno);
  for (std::string_view rest = content; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes would loop forever, so it is reported as EIO.
    if (n <= 0) return fail("writing", n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return fail("syncing", errno);
  int closing = close(fd);
  // fd is cleared before the check so that fail does not close it a second time.
  fd = -1;
  if (closing != 0) return fail("closing", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("replacing", errno);
  if (int err = syncDirectory(splitPath(path).first); err != 0) {
    return Fail(SystemError(fmt::format("syncing the directory of {}", path), err));
  }
  return Ok();
}

Result<std::string> readSmallFile(const std::string& path, struct timespec* mtime) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(path + ": not a regular file");
  }
  if (mtime != nullptr) *mtime = st.st_mtim;
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Fail(SystemError("read " + path, err));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

}  // namespace corvane::tree
