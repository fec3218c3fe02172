// Flushing the finished files of the tree to disk and renaming them into
// place, on the caller's thread or on a background thread.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbutil/error.h"

namespace corvane::tree {

// Flushes the complete temporary file `fd` to disk, gives it the time to keep
// (if any), closes it and renames it over `path`. On failure the temporary
// file is removed and the target stays as it was.
Status settleFile(int fd, const std::string& tmpPath, const std::string& path,
                  const std::optional<struct timespec>& keepTime);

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

}  // namespace corvane::tree
