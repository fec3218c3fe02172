// A backup file written so that unchanged content keeps its modification time.
//
// The content goes to a temporary file beside the target while a SHA-256 of it
// is computed. Commit() appends the trailer "\n-- TAIL\n-- HASH sha256: <hex>\n",
// flushes the file to disk and renames it over the target; when the digest
// equals the one recorded in the trailer of the file it replaces, the file gets
// the replaced file's modification time back. Until Commit() succeeds the
// target is untouched; an uncommitted file is removed when destroyed.
//
// While the content equals the start of the file it replaces, nothing is
// written: it is compared with that file instead. The temporary file is made
// only once they differ (and begins with the equal part, copied). A file whose
// whole content and trailer are unchanged is left in place and only given the
// times a replacement would have had, so an unchanged file costs no writes.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// While one lives on a thread, the files committed on that thread leave the
// flush of their directory entries to it, so that a directory of many files
// is flushed once: Finish() flushes each directory. The files themselves are
// on disk before they replace the old ones either way; until then a crash can
// only bring back an old, complete file. Without Finish() (when an error ends
// the work) the directories are flushed when it is destroyed.
class DirectorySyncBatch {
 public:
  DirectorySyncBatch();
  ~DirectorySyncBatch();
  DirectorySyncBatch(const DirectorySyncBatch&) = delete;
  DirectorySyncBatch& operator=(const DirectorySyncBatch&) = delete;

  // Flushes every directory noted; the first failure is returned.
  Status Finish();
  // Notes `dir` for the batch of this thread; false when there is none.
  static bool Defer(const std::string& dir);

 private:
  std::vector<std::string> dirs_;
  DirectorySyncBatch* outer_;
};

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
  bool ok() const { return !writeError_ && !createError_; }

  // Writes the trailer, syncs, and renames the file over the target. Errors
  // name the file; on any error the target stays as it was.
  Status Commit();

  const std::string& path() const { return path_; }

 private:
  static constexpr size_t kBufferSize = 256 * 1024;  // content is written in pieces this large

  static constexpr uint64_t kWriteBackStep = 8 * 1024 * 1024;  // written bytes between kicks

  HashedFile() = default;
  void flushBuffer();
  // Compares `data` with the old file while they are equal, else writes it.
  void emit(std::string_view data);
  // Whether `data` equals the old file's bytes that follow the equal part.
  bool matchesOld(std::string_view data);
  // Makes the temporary file and copies the equal part of the old file into
  // it; a failure is recorded for Commit().
  void diverge();
  Status openTemporary();
  void writeOut(std::string_view data);  // to the file; records the first failure
  void discard();                        // closes and removes the temporary file

  std::string path_;
  std::string tmpPath_;
  int fd_ = -1;     // the temporary file, once made
  int oldFd_ = -1;  // the file replaced, while the content still equals its start
  off_t oldSize_ = 0;
  uint64_t matched_ = 0;  // bytes of content equal to the old file's first bytes
  std::string compare_;   // the old file's bytes being compared
  uint64_t written_ = 0;  // bytes in the temporary file
  uint64_t kicked_ = 0;   // bytes whose write-back has been started
  std::optional<Error> createError_;
  bool committed_ = false;
  std::optional<ExistingHash> old_;
  std::optional<int> oldMode_;
  std::string buffer_;
  std::optional<int> writeError_;  // errno of the first failed write
  std::unique_ptr<struct HashState> hash_;
};

}  // namespace corvane::exporter
