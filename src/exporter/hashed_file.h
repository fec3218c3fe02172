// A backup file written so that unchanged content keeps its modification time.
//
// The content goes to a temporary file beside the target while a SHA-256 of it
// is computed. Commit() appends the trailer "\n-- TAIL\n-- HASH sha256: <hex>\n",
// flushes the file to disk and renames it over the target; when the digest
// equals the one recorded in the trailer of the file it replaces, the file gets
// the replaced file's modification time back. Until Commit() succeeds the
// target is untouched; an uncommitted file is removed when destroyed.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dbutil/error.h"

namespace corvane::exporter {

// What readExistingHash found in the trailer of a file.
struct ExistingHash {
  std::string hex;           // the recorded digest: the 64 bytes behind the marker
  struct timespec mtime {};  // the file's modification time
};

// The recorded hash and modification time of the file at `path`, or nothing
// when the file is missing, unreadable, too short or has no trailer.
std::optional<ExistingHash> readExistingHash(const std::string& path);

// True for names the temporary files of the export are given; the import and
// other tools pass over them.
bool isTemporaryName(std::string_view fileName);

// Replaces the file at `path` with `content` as a whole: written to a
// temporary file beside it, flushed to disk, then renamed over it, so that a
// crash leaves either the old or the new file. A new file gets the mode
// `mode` (less the umask); an existing one keeps its permission bits.
Status replaceFile(const std::string& path, std::string_view content, mode_t mode);

class HashedFile {
 public:
  // Starts writing a new version of the file at `path`.
  static Result<std::unique_ptr<HashedFile>> Create(const std::string& path);
  ~HashedFile();  // removes the temporary file unless committed
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;

  // Appends content (buffered). A write failure is remembered and reported by
  // Commit(); ok() tells whether every write so far succeeded.
  void Write(std::string_view data);
  template <class... Args>
  void Print(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
    if (buffer_.size() >= kBufferSize) flushBuffer();
  }
  bool ok() const { return !writeError_; }

  // Writes the trailer, syncs, and renames the file over the target. Errors
  // name the file; on any error the target stays as it was.
  Status Commit();

  const std::string& path() const { return path_; }

 private:
  static constexpr size_t kBufferSize = 256 * 1024;  // content is written in pieces this large

  HashedFile() = default;
  void flushBuffer();
  void writeOut(std::string_view data);  // to the file; records the first failure
  void discard();                        // closes and removes the temporary file

  std::string path_;
  std::string tmpPath_;
  int fd_ = -1;
  bool committed_ = false;
  std::optional<ExistingHash> old_;
  std::optional<int> oldMode_;
  std::string buffer_;
  std::optional<int> writeError_;  // errno of the first failed write
  std::unique_ptr<struct HashState> hash_;
};

}  // namespace corvane::exporter
