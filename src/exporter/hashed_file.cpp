#include "exporter/hashed_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"

namespace corvane::exporter {

// The running SHA-256 of the content.
struct HashState {
  EVP_MD_CTX* ctx = nullptr;
  ~HashState() { EVP_MD_CTX_free(ctx); }
};

// The thread that hashes and writes the full buffers of a file, one at a time.
struct FileWorker {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::string chunk;  // owned by the thread while busy
  bool busy = false;
  bool stop = false;
};

namespace {

// The part of the trailer that readExistingHash looks for.
constexpr std::string_view kMarker = kTrailerHead.substr(kTrailerHead.find("-- HASH"));
constexpr off_t kTrailerWindow = 128;       // only this many bytes at the end are searched
constexpr off_t kMinimumSize = 10;          // smaller files carry no trailer
constexpr size_t kMaxBaseInTempName = 200;  // keeps temporary names below NAME_MAX

// Tells temporary files of one process apart.
std::atomic<unsigned long> tempCounter{0};

// Reads exactly `size` bytes at `offset`; false on an error or a short read.
bool readFully(int fd, char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The recorded digest in the last bytes of a file, or nothing.
std::optional<std::string> digestInWindow(std::string_view window) {
  size_t at = window.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trimSpace(window.substr(at + kMarker.size()));
  if (rest.size() < kDigestHexLength) return std::nullopt;
  return std::string(rest.substr(0, kDigestHexLength));
}

// The directory holding `path` ("." for a bare file name) and the name in it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string temporaryPath(const std::string& path) {
  auto [dir, base] = splitPath(path);
  std::string prefix = path.substr(0, path.size() - base.size());
  if (base.size() > kMaxBaseInTempName) base.resize(kMaxBaseInTempName);
  return fmt::format("{}.{}.{}-{}.tmp", prefix, base, getpid(), tempCounter.fetch_add(1));
}

// Flushes the directory entry of a rename to disk.
int syncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

// Starts a thread that leaves the interrupting signals to the others, so
// that they reach the thread that checks for them.
template <class F>
std::thread startQuietThread(F&& body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread thread(std::forward<F>(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

// Flushes the complete temporary file `fd` to disk, gives it the time to keep
// (if any) and renames it over `path`. On failure the temporary file is
// removed and the target stays as it was.
Status settleFile(int fd, const std::string& tmpPath, const std::string& path,
                  const std::optional<struct timespec>& keepTime) {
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
  fd = -1;
  if (closing != 0) return fail("closing", errno);
  if (rename(tmpPath.c_str(), path.c_str()) != 0) return fail("replacing", errno);
  return Ok();
}

}  // namespace

std::optional<ExistingHash> readExistingHash(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<ExistingHash> found;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMinimumSize) {
    off_t start = st.st_size > kTrailerWindow ? st.st_size - kTrailerWindow : 0;
    std::string window(static_cast<size_t>(st.st_size - start), '\0');
    if (readFully(fd, window.data(), window.size(), start)) {
      if (auto hex = digestInWindow(window)) found = ExistingHash{std::move(*hex), st.st_mtim};
    }
  }
  close(fd);
  return found;
}

bool isLowerHexDigest(std::string_view s) {
  return s.size() == kDigestHexLength &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool isTemporaryName(std::string_view fileName) {
  return fileName.starts_with('.') && fileName.ends_with(".tmp");
}

bool isTemporaryNameOf(std::string_view fileName, std::string_view targetSuffix) {
  // A decimal number as fmt writes it: no sign, no leading zero, at most
  // `maxDigits` digits.
  auto isNumber = [](std::string_view digits, size_t maxDigits) {
    if (digits.empty() || digits.size() > maxDigits || (digits[0] == '0' && digits.size() > 1)) {
      return false;
    }
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  constexpr std::string_view kSuffix = ".tmp";
  if (!fileName.starts_with('.') || !fileName.ends_with(kSuffix)) return false;
  std::string_view rest = fileName.substr(1, fileName.size() - 1 - kSuffix.size());
  size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || !isNumber(rest.substr(dash + 1), 20)) return false;
  rest = rest.substr(0, dash);
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || !isNumber(rest.substr(dot + 1), 10)) return false;
  std::string_view base = rest.substr(0, dot);
  if (base.empty() || base.size() > kMaxBaseInTempName) return false;
  return base.size() == kMaxBaseInTempName || base.ends_with(targetSuffix);
}

Result<std::unique_ptr<HashedFile>> HashedFile::Create(const std::string& path) {
  std::unique_ptr<HashedFile> file(new HashedFile);
  file->path_ = path;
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
    fd_ = open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
      int err = errno;
      tmpPath_.clear();
      return Fail(SystemError(context, err));
    }
  }
  if (oldMode_ && fchmod(fd_, static_cast<mode_t>(*oldMode_)) != 0) {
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

void HashedFile::passBuffer() {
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
thread_local CommitBatch* currentBatch = nullptr;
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
        if (f.queue.empty()) return;
        Pending next = std::move(f.queue.front());
        f.queue.pop_front();
        f.working = true;
        lock.unlock();
        Status st = settleFile(next.fd, next.tmpPath, next.path, next.keepTime);
        lock.lock();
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
  flusher_->changed.wait(lock, [&] { return flusher_->queue.empty() && !flusher_->working; });
  for (std::string& dir : flusher_->dirs) NoteDirectory(dir);
  flusher_->dirs.clear();
  if (flusher_->failure) return Fail(*flusher_->failure);
  return Ok();
}

Status CommitBatch::Finish() {
  Status st = Wait();
  for (const std::string& dir : dirs_) {
    if (int err = syncDirectory(dir); err != 0 && st) {
      st = Fail(SystemError(fmt::format("syncing the directory {}", dir), err));
    }
  }
  dirs_.clear();
  return st;
}

Status replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp;
  int fd = -1;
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
  if (stat(path.c_str(), &st) == 0 && fchmod(fd, mode) != 0) return fail("creating", errno);
  for (std::string_view rest = content; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("writing", n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return fail("syncing", errno);
  int closing = close(fd);
  fd = -1;
  if (closing != 0) return fail("closing", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("replacing", errno);
  if (int err = syncDirectory(splitPath(path).first); err != 0) {
    return Fail(SystemError(fmt::format("syncing the directory of {}", path), err));
  }
  return Ok();
}

}  // namespace corvane::exporter
