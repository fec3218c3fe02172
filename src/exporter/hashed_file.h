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

#include <atomic>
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

// The trailer that ends every file of the tree: kTrailerHead, the SHA-256 of
// the content before it as kDigestHexLength lowercase hex digits, and "\n".
inline constexpr std::string_view kTrailerHead = "\n-- TAIL\n-- HASH sha256: ";
inline constexpr size_t kDigestHexLength = 64;

// Whether `s` is a digest as a trailer carries it.
bool isLowerHexDigest(std::string_view s);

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

// True only for names of the exact form HashedFile gives the temporary file of
// a target whose name ends in `targetSuffix`: "." + the target's name (cut to
// its first 200 bytes, when longer, and then ending in anything) + "." + a
// process id + "-" + a counter + ".tmp", both numbers decimal without leading
// zeros. Strict enough to remove such files that a killed run left behind.
bool isTemporaryNameOf(std::string_view fileName, std::string_view targetSuffix);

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
//
// After HandOver(), committing a new or changed file no longer waits for its
// flush: the file is written out and its trailer added, then a background
// thread flushes it to disk and renames it over the target, in the order of
// the commits, while the caller goes on with the next file. Such a file's
// failure is reported by a later Check(), Wait() or Finish(), behind the
// context given to HandOver() when it was committed. Every file handed over
// is flushed and renamed before Wait() or Finish() returns, and before the
// batch is destroyed.
class CommitBatch {
 public:
  CommitBatch();
  ~CommitBatch();
  CommitBatch(const CommitBatch&) = delete;
  CommitBatch& operator=(const CommitBatch&) = delete;

  // Files committed on this thread from now on are handed to the background
  // thread; a failure of one of them is reported as `context` + its error.
  void HandOver(std::string context);
  // The first failure of a file handed over, without waiting for the others.
  Status Check();
  // Stops handing over, waits for the files handed over and returns the first
  // failure of one of them.
  Status Wait();
  // Wait(), then flushes every directory noted; the first failure is returned.
  Status Finish();

  // The batch of this thread, or null.
  static CommitBatch* Current();
  // Notes `dir` for this batch.
  void NoteDirectory(const std::string& dir);

  // A complete file waiting to be flushed and renamed.
  struct Pending {
    int fd = -1;
    std::string tmpPath;
    std::string path;
    std::optional<struct timespec> keepTime;  // the modification time it keeps
    std::string context;
  };
  // True when committed files are handed over now.
  bool accepting() const { return accepting_; }
  // Takes the file: it is flushed and renamed by the background thread.
  void Add(Pending file);

 private:
  struct Flusher;
  std::vector<std::string> dirs_;
  std::string context_;
  bool accepting_ = false;
  std::unique_ptr<Flusher> flusher_;
  CommitBatch* outer_;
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
    if (buffer_.size() >= kBufferSize) passBuffer();
  }
  bool ok() const { return !failed_.load(std::memory_order_relaxed); }

  // Writes the trailer, syncs, and renames the file over the target. Errors
  // name the file; on any error the target stays as it was. Once a signal
  // was recorded (dbutil/interrupt.h) the file is discarded instead and the
  // interruption's error returned.
  Status Commit();

  const std::string& path() const { return path_; }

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
  std::string buffer_;
  std::optional<int> writeError_;    // errno of the first failed write
  std::atomic<bool> failed_{false};  // set with writeError_ or createError_, by any thread
  std::unique_ptr<struct HashState> hash_;
  // Hashes and writes the full buffers of a large file on another thread
  // while the next one is filled.
  std::unique_ptr<struct FileWorker> worker_;
};

}  // namespace corvane::exporter
