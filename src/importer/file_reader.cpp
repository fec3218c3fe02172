#include "importer/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::importer {

FileReader::~FileReader() {
  if (fd_ >= 0) close(fd_);
}

Result<bool> FileReader::Open(const std::string& path) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) {
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
  }
  if (errno == ENOENT) return false;
  return Fail(SystemError("open " + path, errno));
}

Result<size_t> FileReader::ReadInto(std::string& buffer) {
  const size_t old = buffer.size();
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
