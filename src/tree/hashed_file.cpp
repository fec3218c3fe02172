#include "tree/hashed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "progress/run_record.h"
#include "tree/commit_batch.h"
#include "tree/file_util.h"
#include "tree/names.h"
#include "tree/temporary.h"
#include "tree/verify.h"

namespace corvane::tree {

// The running SHA-256 of the content.
struct HashState {
  EVP_MD_CTX* ctx = nullptr;
  ~HashState() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Notes a committed file in the run's record: a file of a database directory
// under its database's name, a file at the tree's top under "".
void noteInRunRecord(const std::string& path, progress::FileFate fate, int64_t bytes) {
  auto [dir, file] = splitPath(path);
  const bool top =
      std::find(std::begin(kTopFiles), std::end(kTopFiles), file) != std::end(kTopFiles);
  const std::string database = top ? "" : databaseNameFromDir(splitPath(dir).second);
  progress::RunRecord::NoteFile(database, file, fate, bytes);
}

}  // namespace

// The thread that hashes and writes the full buffers of a file, one at a time.
struct FileWorker {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::string chunk;  // owned by the thread while busy
  bool busy = false;
  bool stop = false;
};

Result<std::unique_ptr<HashedFile>> HashedFile::Create(const std::string& path,
                                                       std::optional<int> newMode) {
  std::unique_ptr<HashedFile> file(new HashedFile);
  file->path_ = path;
  file->newMode_ = newMode;
  std::string context = fmt::format("creating {}", path);
  if (splitPath(path).second.empty()) return Fail(SystemError(context, EISDIR));

  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(SystemError(context, EISDIR));
    file->oldMode_ = static_cast<int>(st.st_mode & 07777);
  }
  file->old_ = readExistingHash(path);

  // The old file (a regular file, not a link) is compared with; without one
  // the content goes to the temporary file from the start.
  file->oldFd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file->oldFd_ >= 0 && (fstat(file->oldFd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(file->oldFd_);
    file->oldFd_ = -1;
  }
  if (file->oldFd_ >= 0) {
    file->oldSize_ = st.st_size;
  } else {
    CORVANE_TRY(file->openTemporary());
  }

  file->hash_ = std::make_unique<HashState>();
  file->hash_->ctx = EVP_MD_CTX_new();
  if (file->hash_->ctx == nullptr ||
      EVP_DigestInit_ex(file->hash_->ctx, EVP_sha256(), nullptr) != 1) {
    return Fail(fmt::format("{}: cannot start a SHA-256 digest", context));
  }
  file->buffer_.reserve(kBufferSize);
  return file;
}

Status HashedFile::openTemporary() {
  std::string context = fmt::format("creating {}", path_);
  // A name left behind by a crashed process with the same pid is skipped.
  for (int attempt = 0; fd_ < 0; ++attempt) {
    tmpPath_ = temporaryPath(path_);
    // A file with a mode of its own never passes through a wider one.
    const mode_t initial = newMode_ ? static_cast<mode_t>(*newMode_ & 0600) : 0666;
    fd_ = open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, initial);
    if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
      int err = errno;
      tmpPath_.clear();
      return Fail(SystemError(context, err));
    }
  }
  const std::optional<int> mode = oldMode_ ? oldMode_ : newMode_;
  if (mode && fchmod(fd_, static_cast<mode_t>(*mode)) != 0) {
    return Fail(SystemError(context, errno));  // the destructor removes the file
  }
  return Ok();
}

HashedFile::~HashedFile() {
  stopWorker();
  if (!committed_) discard();
}

void HashedFile::Write(std::string_view data) {
  while (buffer_.size() + data.size() >= kBufferSize) {
    size_t take = kBufferSize > buffer_.size() ? kBufferSize - buffer_.size() : 0;
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    passBuffer();
  }
  buffer_.append(data);
}

namespace {
// Whether a SameThreadScope lives on this thread.
thread_local bool sameThread = false;
}  // namespace

HashedFile::SameThreadScope::SameThreadScope() : outer_(sameThread) { sameThread = true; }

HashedFile::SameThreadScope::~SameThreadScope() { sameThread = outer_; }

void HashedFile::passBuffer() {
  if (sameThread) {
    flushBuffer();
    return;
  }
  if (!worker_) {
    worker_ = std::make_unique<FileWorker>();
    worker_->chunk.reserve(kBufferSize);
    worker_->thread = startQuietThread([this, &w = *worker_] {
      std::unique_lock lock(w.mutex);
      for (;;) {
        w.changed.wait(lock, [&] { return w.busy || w.stop; });
        if (!w.busy) return;
        lock.unlock();
        process(w.chunk);
        w.chunk.clear();
        lock.lock();
        w.busy = false;
        w.changed.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(worker_->mutex);
    worker_->changed.wait(lock, [&] { return !worker_->busy; });
    std::swap(buffer_, worker_->chunk);
    worker_->busy = true;
  }
  worker_->changed.notify_all();
  buffer_.clear();
}

void HashedFile::stopWorker() {
  if (!worker_) return;
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stop = true;
  }
  worker_->changed.notify_all();
  worker_->thread.join();  // after the buffer it holds, if any
  worker_.reset();
}

void HashedFile::flushBuffer() {
  if (!buffer_.empty()) process(buffer_);
  buffer_.clear();
}

void HashedFile::process(std::string_view data) {
  EVP_DigestUpdate(hash_->ctx, data.data(), data.size());
  emit(data);
}

void HashedFile::recordWriteError(int err) {
  if (!writeError_) writeError_ = err;
  failed_.store(true, std::memory_order_relaxed);
}

void HashedFile::emit(std::string_view data) {
  if (fd_ < 0 && oldFd_ >= 0) {
    if (matchesOld(data)) {
      matched_ += data.size();
      return;
    }
    diverge();
  }
  if (fd_ >= 0) writeOut(data);
}

bool HashedFile::matchesOld(std::string_view data) {
  if (matched_ + data.size() > static_cast<uint64_t>(oldSize_)) return false;
  compare_.resize(data.size());
  return readFully(oldFd_, compare_.data(), data.size(), static_cast<off_t>(matched_)) &&
         std::memcmp(compare_.data(), data.data(), data.size()) == 0;
}

void HashedFile::diverge() {
  if (auto st = openTemporary(); !st) {
    createError_ = st.error();
    failed_.store(true, std::memory_order_relaxed);
  } else {
    // The equal part comes from the old file: in the kernel where it can.
    off_t in = 0;
    while (static_cast<uint64_t>(in) < matched_ && !writeError_) {
      size_t left = static_cast<size_t>(matched_ - static_cast<uint64_t>(in));
      ssize_t n = copy_file_range(oldFd_, &in, fd_, nullptr, left, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      // Not supported here: copy through memory.
      compare_.resize(std::min<size_t>(left, kBufferSize));
      if (!readFully(oldFd_, compare_.data(), compare_.size(), in)) {
        recordWriteError(errno != 0 ? errno : EIO);
        break;
      }
      writeOut(compare_);
      in += static_cast<off_t>(compare_.size());
    }
    written_ = matched_;
  }
  close(oldFd_);
  oldFd_ = -1;
  compare_.clear();
  compare_.shrink_to_fit();
}

void HashedFile::writeOut(std::string_view data) {
  if (writeError_) return;  // the file is lost already; Commit() reports it
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      recordWriteError(n < 0 ? errno : EIO);
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
    written_ += static_cast<uint64_t>(n);
  }
  // Start writing back what is written so far, so that the final flush to
  // disk has little left to wait for.
  if (written_ - kicked_ >= kWriteBackStep) {
    sync_file_range(fd_, static_cast<off_t>(kicked_), static_cast<off_t>(written_ - kicked_),
                    SYNC_FILE_RANGE_WRITE);
    kicked_ = written_;
  }
}

void HashedFile::discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (oldFd_ >= 0) {
    close(oldFd_);
    oldFd_ = -1;
  }
  if (!tmpPath_.empty()) {
    unlink(tmpPath_.c_str());
    tmpPath_.clear();
  }
}

Status HashedFile::Commit() {
  stopWorker();
  if (committed_ || (fd_ < 0 && oldFd_ < 0 && !createError_)) {
    return Fail(fmt::format("committing {}: the file is closed already", path_));
  }
  if (auto st = checkInterrupted(); !st) {
    discard();  // nothing is replaced once a stop was requested
    return st;
  }
  flushBuffer();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_DigestFinal_ex(hash_->ctx, digest, &digestSize) != 1) {
    discard();
    return Fail(fmt::format("writing {}: cannot finish the SHA-256 digest", path_));
  }
  std::string hex = toLowerHex(digest, digestSize);
  const std::string trailer = fmt::format("{}{}\n", kTrailerHead, hex);

  if (fd_ < 0 && oldFd_ >= 0) {
    if (matched_ + trailer.size() == static_cast<uint64_t>(oldSize_) && matchesOld(trailer)) {
      // The same bytes as the file in place: it stays, with the times a
      // replacement would get. A failure here only costs the time.
      if (old_ && old_->hex == hex) {
        const struct timespec times[2] = {old_->mtime, old_->mtime};
        futimens(oldFd_, times);
      }
      close(oldFd_);
      oldFd_ = -1;
      committed_ = true;
      CommitRecorder::Note(path_, hex);
      noteInRunRecord(path_, progress::FileFate::kUnchanged, oldSize_);
      return Ok();
    }
    diverge();
  }
  if (createError_) {
    discard();
    return Fail(*createError_);
  }
  writeOut(trailer);

  auto fail = [this](std::string_view what, int err) {
    discard();
    return Fail(SystemError(fmt::format("{} {}", what, path_), err));
  };
  if (writeError_) return fail("writing", *writeError_);
  std::optional<struct timespec> keepTime;
  if (old_ && old_->hex == hex) keepTime = old_->mtime;
  const int fd = fd_;
  fd_ = -1;
  std::string tmpPath = std::move(tmpPath_);
  tmpPath_.clear();
  committed_ = true;  // from here on the temporary file is settled or removed below

  // A file the batch fails to settle fails the run, which then writes no
  // manifest.
  CommitRecorder::Note(path_, hex);
  noteInRunRecord(path_, progress::FileFate::kWritten, static_cast<int64_t>(written_));
  CommitBatch* batch = CommitBatch::Current();
  if (batch != nullptr && batch->accepting()) {
    batch->Add({fd, std::move(tmpPath), path_, keepTime, {}});
    return Ok();
  }
  CORVANE_TRY(settleFile(fd, tmpPath, path_, keepTime));
  const std::string dir = splitPath(path_).first;
  if (batch != nullptr) {
    batch->NoteDirectory(dir);
    return Ok();
  }
  if (int err = syncDirectory(dir); err != 0) {
    return Fail(SystemError(fmt::format("syncing the directory of {}", path_), err));
  }
  return Ok();
}

namespace {

std::mutex recordersMutex;
std::vector<CommitRecorder*>& recorders() {
  static std::vector<CommitRecorder*> list;
  return list;
}

}  // namespace

CommitRecorder::CommitRecorder() {
  std::lock_guard lock(recordersMutex);
  recorders().push_back(this);
}

CommitRecorder::~CommitRecorder() {
  std::lock_guard lock(recordersMutex);
  std::erase(recorders(), this);
}

std::optional<std::string> CommitRecorder::digestOf(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void CommitRecorder::Note(const std::string& path, const std::string& digest) {
  std::lock_guard lock(recordersMutex);
  for (CommitRecorder* r : recorders()) {
    std::lock_guard own(r->mutex_);
    r->files_[path] = digest;
  }
}

}  // namespace corvane::tree
