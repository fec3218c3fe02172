/*
 * Opens one file of the backup tree read-only and hands it out in chunks of up to kChunkSize
 * bytes, appended to a caller's buffer. Open must return true before ReadInto is used, and the
 * descriptor stays open until the reader is destroyed.
 */
#include "importer/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "dbutil/text.h"

namespace corvane::importer {

// A descriptor of -1 means Open got none, so there is nothing to close.
FileReader::~FileReader() {
  if (fd_ >= 0) close(fd_);
}

bool isOptionalFile(std::string_view fileName) {
  return fileName == "_schema.sql" || fileName == "_views.sql" || fileName == "_routines.sql" ||
         fileName == "_triggers.sql" || fileName == "_events.sql";
}

Result<bool> FileReader::Open(const std::string& path) {
  path_ = path;
  auto notRegular = [&] { return Fail("open " + printableName(path) + ": not a regular file"); };
  // O_NONBLOCK: a FIFO must not block the open; it is refused below.
  fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    // Only ENOENT on an optional name counts as absent, and the name tested is the last path
    // component.
    if (err == ENOENT && isOptionalFile(std::filesystem::path(path).filename().native())) {
      return false;
    }
    if (err == ELOOP) return notRegular();  // a symbolic link
    return Fail(SystemError("open " + printableName(path), err));
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) return Fail(SystemError("open " + printableName(path), errno));
  if (!S_ISREG(st.st_mode)) return notRegular();
  // Blocking mode comes back once the file is known to be regular, so reads wait normally.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

Result<size_t> FileReader::ReadInto(std::string& buffer) {
  const size_t old = buffer.size();
  // The buffer grows by a full chunk so read writes straight into it, then shrinks to what came:
  // old 10 and n 300 leave size 310.
  buffer.resize(old + kChunkSize);
  for (;;) {
    ssize_t n = read(fd_, buffer.data() + old, kChunkSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      buffer.resize(old);
      return Fail(SystemError("read " + path_, err));
    }
    buffer.resize(old + static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

}  // namespace corvane::importer
