/*
 * Settles finished temporary files: flushes each to disk, optionally restores a kept time, closes
 * it and renames it over its target, either at once or through the thread's CommitBatch. A batch
 * makes itself the thread's current one and restores the outer batch when destroyed. On the first
 * Add it starts one background thread, which takes Pending files from a bounded queue in order,
 * settles each, and records the first failure and the directories of the files that succeeded.
 * Wait blocks until no file is queued or in flight, then moves those directories into the batch's
 * own list, and Finish syncs each listed directory once.
 */
#include "tree/commit_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tree/file_util.h"

namespace corvane::tree {

Status settleFile(int fd, const std::string& tmpPath, const std::string& path,
                  const std::optional<struct timespec>& keepTime) {
  // Closes the descriptor only while it is still open, and removes the temporary file so that the
  // target keeps its old content.
  auto fail = [&](std::string_view what, int err) {
    if (fd >= 0) close(fd);
    unlink(tmpPath.c_str());
    return Fail(SystemError(fmt::format("{} {}", what, path), err));
  };
  if (fsync(fd) != 0) return fail("syncing", errno);
  if (keepTime) {
    // Unchanged content: the file keeps the time it had. A failure here only
    // costs the time, so it is not an error.
    const struct timespec times[2] = {*keepTime, *keepTime};
    futimens(fd, times);
  }
  int closing = close(fd);
  // Marked closed even when close failed, so that the failure path does not close the same
  // descriptor a second time.
  fd = -1;
  if (closing != 0) return fail("closing", errno);
  if (rename(tmpPath.c_str(), path.c_str()) != 0) return fail("replacing", errno);
  return Ok();
}

namespace {
// Each batch saves this in its constructor and restores it in its destructor, so nested batches on
// one thread form a stack.
thread_local CommitBatch* currentBatch = nullptr;
// Add blocks while this many files wait, which bounds the open descriptors held in the queue.
constexpr size_t kMaxPending = 64;  // files handed over and not yet settled
}  // namespace

// The background thread of a batch and the files waiting for it.
struct CommitBatch::Flusher {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Pending> queue;
  bool working = false;  // a file taken from the queue is being settled
  bool stop = false;
  std::optional<Error> failure;  // the first
  std::vector<std::string> dirs;
};

CommitBatch::CommitBatch() : outer_(currentBatch) { currentBatch = this; }

// The status is dropped here; the point is that every queued file is settled and every directory
// synced before the thread is stopped.
CommitBatch::~CommitBatch() {
  (void)Finish();
  if (flusher_) {
    {
      std::lock_guard lock(flusher_->mutex);
      flusher_->stop = true;
    }
    flusher_->changed.notify_all();
    flusher_->thread.join();
  }
  currentBatch = outer_;
}

CommitBatch* CommitBatch::Current() { return currentBatch; }

void CommitBatch::HandOver(std::string context) {
  context_ = std::move(context);
  accepting_ = true;
}

void CommitBatch::NoteDirectory(const std::string& dir) {
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(dir);
}

void CommitBatch::Add(Pending file) {
  file.context = context_;
  if (!flusher_) {
    flusher_ = std::make_unique<Flusher>();
    flusher_->thread = startQuietThread([&f = *flusher_] {
      std::unique_lock lock(f.mutex);
      for (;;) {
        f.changed.wait(lock, [&] { return !f.queue.empty() || f.stop; });
        // Stop ends the loop only once the queue is empty, so a file queued before the destructor
        // is still settled.
        if (f.queue.empty()) return;
        Pending next = std::move(f.queue.front());
        f.queue.pop_front();
        f.working = true;
        // Unlocked during the flush and rename so that Add can keep queuing.
        lock.unlock();
        Status st = settleFile(next.fd, next.tmpPath, next.path, next.keepTime);
        lock.lock();
        // Only the first failure is kept; a later failing file has still had its temporary file
        // removed by settleFile.
        if (!st && !f.failure) {
          f.failure = next.context.empty() ? st.error() : Error::Wrap(next.context, st.error());
        } else if (st) {
          std::string dir = splitPath(next.path).first;
          if (std::find(f.dirs.begin(), f.dirs.end(), dir) == f.dirs.end()) {
            f.dirs.push_back(std::move(dir));
          }
        }
        f.working = false;
        f.changed.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(flusher_->mutex);
    // Woken by the worker's notify after each settled file.
    flusher_->changed.wait(lock, [&] { return flusher_->queue.size() < kMaxPending; });
    flusher_->queue.push_back(std::move(file));
  }
  flusher_->changed.notify_all();
}

Status CommitBatch::Check() {
  if (!flusher_) return Ok();
  std::lock_guard lock(flusher_->mutex);
  if (flusher_->failure) return Fail(*flusher_->failure);
  return Ok();
}

Status CommitBatch::Wait() {
  accepting_ = false;
  if (!flusher_) return Ok();
  std::unique_lock lock(flusher_->mutex);
  // The queue being empty is not enough: the last file may still be between being taken and being
  // settled.
  flusher_->changed.wait(lock, [&] { return flusher_->queue.empty() && !flusher_->working; });
  for (std::string& dir : flusher_->dirs) NoteDirectory(dir);
  flusher_->dirs.clear();
  if (flusher_->failure) return Fail(*flusher_->failure);
  return Ok();
}

Status CommitBatch::Finish() {
  Status st = Wait();
  for (const std::string& dir : dirs_) {
    // A directory failure replaces only an Ok status, and the remaining directories are still
    // synced.
    if (int err = syncDirectory(dir); err != 0 && st) {
      st = Fail(SystemError(fmt::format("syncing the directory {}", dir), err));
    }
  }
  dirs_.clear();
  return st;
}

}  // namespace corvane::tree
