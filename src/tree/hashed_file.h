// A backup file written so that unchanged content keeps its modification time.
//
// The content goes to a temporary file beside the target while a SHA-256 of it
// is computed. Commit() appends the trailer (tree/trailer.h), flushes the file
// to disk and renames it over the target; when the digest equals the one
// recorded in the trailer of the file it replaces, the file gets the replaced
// file's modification time back. Until Commit() succeeds the target is
// untouched; an uncommitted file is removed when destroyed.
//
// While the content equals the start of the file it replaces, nothing is
// written: it is compared with that file instead. The temporary file is made
// only once they differ (and begins with the equal part, copied). A file whose
// whole content and trailer are unchanged is left in place and only given the
// times a replacement would have had, so an unchanged file costs no writes.
//
// Committed while a CommitBatch (tree/commit_batch.h) of its thread accepts
// files, a file is flushed and renamed by the batch's background thread.
#pragma once

#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dbutil/error.h"
#include "tree/trailer.h"

namespace corvane::tree {

class HashedFile {
 public:
  // Starts writing a new version of the file at `path`. A file that replaces
  // another takes the replaced file's mode; a new one is made with the mode
  // the umask leaves of 0666, or with exactly `newMode` when one is given
  // (whatever the umask).
  static Result<std::unique_ptr<HashedFile>> Create(const std::string& path,
                                                    std::optional<int> newMode = std::nullopt);
  ~HashedFile();  // removes the temporary file unless committed
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;

  // Appends content (buffered). A write failure is remembered and reported by
  // Commit(); ok() tells whether every write so far succeeded.
  void Write(std::string_view data);
  template <class... Args>
  void Print(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
    if (buffer_.size() >= kBufferSize) passBuffer();
  }
  bool ok() const { return !failed_.load(std::memory_order_relaxed); }

  // Writes the trailer, syncs, and renames the file over the target. Errors
  // name the file; on any error the target stays as it was. Once a signal
  // was recorded (dbutil/interrupt.h) the file is discarded instead and the
  // interruption's error returned.
  Status Commit();

  const std::string& path() const { return path_; }

  // While one lives on a thread, the files written on that thread hash and
  // write their content on that thread instead of on a second one: where
  // several threads write files at once, the second threads only add
  // hand-overs between the cores.
  class SameThreadScope {
   public:
    SameThreadScope();
    ~SameThreadScope();
    SameThreadScope(const SameThreadScope&) = delete;
    SameThreadScope& operator=(const SameThreadScope&) = delete;

   private:
    bool outer_;
  };

 private:
  static constexpr size_t kBufferSize = 256 * 1024;  // content is written in pieces this large

  static constexpr uint64_t kWriteBackStep = 8 * 1024 * 1024;  // written bytes between kicks

  HashedFile() = default;
  // Hands the full buffer to the worker (started on the first call), after
  // the one before it is done.
  void passBuffer();
  // Waits for the worker and stops it; afterwards everything runs here.
  void stopWorker();
  // Hashes and writes out the buffer on this thread.
  void flushBuffer();
  // Hashes and writes out `data`.
  void process(std::string_view data);
  void recordWriteError(int err);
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
  std::optional<int> newMode_;  // the mode of a new file, when not left to the umask
  std::string buffer_;
  std::optional<int> writeError_;    // errno of the first failed write
  std::atomic<bool> failed_{false};  // set with writeError_ or createError_, by any thread
  std::unique_ptr<struct HashState> hash_;
  // Hashes and writes the full buffers of a large file on another thread
  // while the next one is filled.
  std::unique_ptr<struct FileWorker> worker_;
};

// While one lives, every HashedFile committed in the process, on any thread,
// is noted in it with its digest (also one left unchanged): the export lists
// the files it wrote from it (tree/manifest.h).
class CommitRecorder {
 public:
  CommitRecorder();
  ~CommitRecorder();
  CommitRecorder(const CommitRecorder&) = delete;
  CommitRecorder& operator=(const CommitRecorder&) = delete;

  // The digest of the file committed last at `path`, or nothing.
  std::optional<std::string> digestOf(const std::string& path) const;
  // Notes a committed file in every recorder that lives.
  static void Note(const std::string& path, const std::string& digest);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> files_;  // path -> digest
};

}  // namespace corvane::tree
