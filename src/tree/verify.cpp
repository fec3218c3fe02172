/*
 * Checks files of the backup tree against the SHA-256 their trailers record, and judges whether an
 * export's file was cut short. Checker streams a file through one reusable buffer, hashing all but
 * its last kHeldBack bytes, and leaves those to judge. judge finds the trailer, hashes what
 * precedes it and compares the digests. VerifyTree builds a Plan, which lists each database
 * directory and sums the sizes for the progress bar. It then checks the planned files in order,
 * emitting each listing problem at its recorded index, and finally adds the optional
 * temporary-file and manifest lines.
 */
#include "tree/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "tree/listing.h"
#include "tree/manifest.h"
#include "tree/names.h"
#include "tree/trailer.h"

namespace corvane::tree {
namespace {

// 25 bytes of head, 64 hex digits and the final line feed: 90 bytes.
constexpr size_t kTrailerSize = kTrailerHead.size() + kDigestHexLength + 1;
// The last bytes read are held back from the digest until the end of the
// file shows whether they are the trailer; a few more than the trailer are
// kept to tell a damaged trailer from none.
constexpr size_t kHeldBack = 128;
static_assert(kHeldBack >= kTrailerSize);

// The digest a well-formed trailer records, or "" when `tail` (the trailer's
// length of bytes) is not one.
std::string_view trailerDigest(std::string_view tail) {
  // `tail` is exactly kTrailerSize bytes, so the head must open it and the line feed close it,
  // leaving exactly the 64 digits between them.
  if (!tail.starts_with(kTrailerHead) || !tail.ends_with('\n')) return {};
  std::string_view hex = tail.substr(kTrailerHead.size(), kDigestHexLength);
  return tree::isLowerHexDigest(hex) ? hex : std::string_view();
}

FileCheck unreadable(std::string reason) {
  return FileCheck{.verdict = Verdict::kUnreadable, .reason = std::move(reason)};
}

FileCheck notRegular() { return FileCheck{.verdict = Verdict::kNotRegular, .reason = {}}; }

// Reads files one after the other through one buffer and one digest state.
class Checker {
 public:
  // The buffer holds the kHeldBack carried bytes plus one full read. ctx_ may be null if
  // allocation fails, and checkOpen refuses to start then.
  explicit Checker(progress::Tracker* tracker)
      : buffer_(std::make_unique<char[]>(kHeldBack + kVerifyChunkSize)),
        ctx_(EVP_MD_CTX_new()),
        tracker_(tracker) {}
  ~Checker() { EVP_MD_CTX_free(ctx_); }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  Result<FileCheck> check(const std::string& path) {
    // O_NONBLOCK: a FIFO must not block the open; it is refused below.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW fails with ELOOP on a symbolic link, which becomes a verdict rather than an
    // unreadable file.
    if (fd < 0 && errno == ELOOP) return notRegular();  // a symbolic link
    if (fd < 0) return unreadable(std::strerror(errno));
    Result<FileCheck> result = checkOpen(fd);
    close(fd);
    return result;
  }

 private:
  Result<FileCheck> checkOpen(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return unreadable(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return notRegular();
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The digest is reinitialized for every file, so one context serves a whole run, even after a
    // file whose check ended early.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      return Fail("cannot start a SHA-256 digest");
    }
    char* buf = buffer_.get();
    size_t held = 0;  // bytes at the start of the buffer not yet hashed
    for (;;) {
      // An interruption ends the check with an error between reads.
      CORVANE_TRY(checkInterrupted());
      ssize_t n = read(fd, buf + held, kVerifyChunkSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unreadable(std::strerror(errno));
      if (n == 0) break;
      if (tracker_ != nullptr) tracker_->Add(n);
      held += static_cast<size_t>(n);
      // Only bytes beyond the last kHeldBack are hashed. For example, a first read of 1048576
      // bytes hashes 1048448 and moves the last 128 to the front. memmove is used because the
      // ranges overlap when fewer than 128 bytes are hashed.
      if (held > kHeldBack) {
        size_t hashed = held - kHeldBack;
        EVP_DigestUpdate(ctx_, buf, hashed);
        std::memmove(buf, buf + hashed, kHeldBack);
        held = kHeldBack;
      }
    }
    // A file of at most 128 bytes reaches judge with nothing hashed yet.
    return judge(std::string_view(buf, held));
  }

  // The verdict on a file whose last bytes (at most kHeldBack) are `tail`
  // and whose earlier bytes went into the digest.
  Result<FileCheck> judge(std::string_view tail) {
    std::string_view recorded;
    // A tail shorter than 90 bytes cannot hold a trailer, so it is judged as having none.
    if (tail.size() >= kTrailerSize) {
      recorded = trailerDigest(tail.substr(tail.size() - kTrailerSize));
    }
    if (recorded.empty()) {
      // A marker anywhere in the last 128 bytes, without a well-formed trailer at the end, counts
      // as a damaged trailer rather than none.
      bool damaged = tail.find("-- TAIL") != tail.npos || tail.find("-- HASH") != tail.npos;
      return FileCheck{.verdict = damaged ? Verdict::kMalformedTrailer : Verdict::kNoTrailer,
                       .reason = {}};
    }
    // The held bytes before the trailer still belong to the digest; with a 128-byte tail there are
    // 38 of them.
    EVP_DigestUpdate(ctx_, tail.data(), tail.size() - kTrailerSize);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1) {
      return Fail("cannot finish a SHA-256 digest");
    }
    bool same = toLowerHex(digest, size) == recorded;
    return FileCheck{.verdict = same ? Verdict::kMatches : Verdict::kMismatch, .reason = {}};
  }

  std::unique_ptr<char[]> buffer_;
  EVP_MD_CTX* ctx_;
  progress::Tracker* tracker_;
};

// One file chosen for the check.
struct Planned {
  std::string database;
  std::string file;
  std::string path;
};

// The files to check and the problems of the directories that could not be
// listed; adds up their sizes.
struct Plan {
  std::vector<Planned> files;
  // The index into files before which the line is reported, so that a directory's problem comes
  // where its files would.
  std::vector<std::pair<size_t, std::string>> listingProblems;  // before files[first]
  int64_t totalBytes = 0;
};

// Top files come first, then each database's files. A missing top file is left out, but one that
// is not regular is planned so that the check reports it.
Plan makePlan(const std::string& inputDir, const std::vector<std::string>& databases,
              const VerifyOptions& options) {
  const FileFilter& chosen = options.chosen;
  Plan plan;
  for (const std::string& name : options.topFiles) {
    std::string path = (std::filesystem::path(inputDir) / name).string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) plan.totalBytes += st.st_size;
    plan.files.push_back(Planned{"", name, std::move(path)});
  }
  for (const std::string& database : databases) {
    std::string dir =
        (std::filesystem::path(inputDir) / databaseDirName(database)).lexically_normal().string();
    auto names = listTreeFiles(dir);
    if (!names) {
      plan.listingProblems.emplace_back(
          plan.files.size(),
          printableName(database) + ": " + printableText(names.error().message()));
      continue;
    }
    // binary_search needs the listing sorted; an empty directory is not reported for lacking a
    // schema.
    if (options.requireSchema && !names->empty() &&
        !std::binary_search(names->begin(), names->end(), "_schema.sql")) {
      plan.listingProblems.emplace_back(plan.files.size(),
                                        printableName(database) + ": no _schema.sql");
    }
    for (const std::string& name : *names) {
      if (chosen && !chosen(database, name)) continue;
      std::string path = (std::filesystem::path(dir) / name).string();
      struct stat st {};
      // Only regular files add to the total, the files Checker reads through.
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) plan.totalBytes += st.st_size;
      plan.files.push_back(Planned{database, name, std::move(path)});
    }
  }
  return plan;
}

std::string plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string FileCheck::describe() const {
  switch (verdict) {
    case Verdict::kMatches:
      return "";
    case Verdict::kNoTrailer:
      return "no trailer (file cut short, or not written by the export)";
    case Verdict::kMalformedTrailer:
      return "malformed trailer (file cut short or damaged)";
    case Verdict::kMismatch:
      return "content does not match its trailer (file changed or damaged)";
    case Verdict::kUnreadable:
      return "cannot be read: " + reason;
    case Verdict::kNotRegular:
      return "not a regular file";
  }
  return "";
}

bool isCutShort(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool cut = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Reads up to `size` bytes at `offset`, stopping short at end of file or on an error; the
    // result holds only what was read.
    auto readAt = [&](off_t offset, size_t size) {
      std::string bytes(size, '\0');
      size_t got = 0;
      while (got < size) {
        ssize_t n = pread(fd, bytes.data() + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      bytes.resize(got);
      return bytes;
    };
    constexpr size_t kHeadBytes = 64;  // longer than every head
    const size_t size = static_cast<size_t>(st.st_size);
    std::string head = readAt(0, std::min(size, kHeadBytes));
    bool exported = std::any_of(std::begin(kExportHeads), std::end(kExportHeads),
                                [&](std::string_view h) { return head.starts_with(h); });
    // An empty file is cut short whether or not it is an export's.
    if (size == 0) {
      cut = true;
    } else if (exported) {
      size_t tailSize = std::min(size, kHeldBack);
      std::string tail = readAt(static_cast<off_t>(size - tailSize), tailSize);
      // Only the trailer's form is checked, not its digest; a file whose tail is below 90 bytes
      // counts as cut.
      cut = tail.size() < kTrailerSize ||
            trailerDigest(std::string_view(tail).substr(tail.size() - kTrailerSize)).empty();
    }
  }
  close(fd);
  return cut;
}

Result<FileCheck> VerifyFile(const std::string& path, progress::Tracker* tracker) {
  // A fresh Checker is made per call, so no buffer or digest context is shared between calls.
  return Checker(tracker).check(path);
}

std::string VerifyReport::summary() const {
  return fmt::format("checked {} in {}, {}", plural(files, "file", "files"),
                     plural(databases, "database", "databases"),
                     plural(problems.size(), "problem", "problems"));
}

Result<VerifyReport> VerifyTree(const std::string& inputDir,
                                const std::vector<std::string>& databases,
                                const VerifyOptions& options) {
  // The plan comes first so that the tracker knows the total bytes to expect.
  Plan plan = makePlan(inputDir, databases, options);
  progress::Tracker tracker(plan.totalBytes, options.quiet, options.console);
  // Closes the bar on every return, the early error return included.
  struct CloseTracker {
    progress::Tracker& t;
    ~CloseTracker() { t.Close(); }
  } closeTracker{tracker};

  VerifyReport report;
  report.databases = databases.size();
  auto problem = [&](std::string line) {
    if (options.printProblems) tracker.Warn("{}", line);
    report.problems.push_back(std::move(line));
  };
  Checker checker(&tracker);
  std::vector<std::string> failed;  // the files named in a problem line
  auto listing = plan.listingProblems.begin();
  for (size_t i = 0; i < plan.files.size(); ++i) {
    // Listing problems recorded at index i come before file i.
    for (; listing != plan.listingProblems.end() && listing->first == i; ++listing) {
      problem(listing->second);
    }
    const Planned& f = plan.files[i];
    auto checked = checker.check(f.path);
    // Only the checker's own errors abort the run; a bad file becomes a problem line.
    if (!checked) return std::unexpected(std::move(checked).error());
    ++report.files;
    // Top files have an empty database and are not counted here.
    if (!f.database.empty()) ++report.databaseFiles;
    if (checked->verdict != Verdict::kMatches) {
      std::string label = printableName(f.database.empty() ? f.file : f.database + "/" + f.file);
      problem(fmt::format("{}: {}", label, printableText(checked->describe())));
      failed.push_back(std::move(label));
    }
  }
  for (; listing != plan.listingProblems.end(); ++listing) problem(listing->second);
  if (options.checkManifest) {
    for (std::string& line : temporaryFileProblems(inputDir, databases)) problem(std::move(line));
    ManifestCheck check = checkManifest(inputDir, databases);
    for (std::string& line : check.problems) {
      // A file that failed its trailer check is named once.
      if (std::any_of(failed.begin(), failed.end(),
                      [&](const std::string& label) { return line.starts_with(label + ": "); })) {
        continue;
      }
      problem(std::move(line));
    }
  }
  return report;
}

}  // namespace corvane::tree
