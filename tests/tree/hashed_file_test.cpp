/*
 * Exercises HashedFile, which gathers content in a hidden temporary file beside its target,
 * appends a trailer with the SHA-256 of that content and renames the file into place on Commit,
 * together with readExistingHash and CommitBatch. SetUp makes a fresh directory with mkdtemp for
 * each test, and TearDown removes it with all it holds. Expected trailers are built independently
 * with OpenSSL, and old files are planted with raw writes and fixed times, so a test can tell
 * whether a target was left in place or replaced, and whether it kept its old time and mode bits.
 */
#include "tree/hashed_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tree/commit_batch.h"
#include "tree/temporary.h"

namespace corvane::tree {
namespace {

namespace fs = std::filesystem;

// An old modification time with nanoseconds, set before a rewrite.
constexpr struct timespec kOldTime = {1600000000, 123456789};
// The access time differs from kOldTime, so a test can see that a restored file gets kOldTime as
// its access time too, not the access time it had before.
constexpr struct timespec kOlderAccess = {1500000000, 987654321};

// EVP_Digest hashes the bytes in one call; each of the 32 digest bytes becomes two lowercase hex
// digits, giving the 64 characters a trailer holds.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The trailer HashedFile is expected to write; its digest covers the content alone, not the
// trailer's own text.
std::string trailer(std::string_view content) {
  return "\n-- TAIL\n-- HASH sha256: " + sha256Hex(content) + "\n";
}

// Builds a trailer whose digest is in uppercase, which the writer does not count as matching while
// readExistingHash returns it unchanged.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// struct timespec has no operator==, and times must match to the nanosecond.
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class HashedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hashed_file_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so pattern then holds the directory's
    // real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  static std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Bypasses HashedFile to plant an old file with any bytes, trailer or none.
  static void writeRaw(const std::string& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  // times[0] is the access time and times[1] the modification time; flag 0 follows a symbolic
  // link.
  static void setTimes(const std::string& file, struct timespec atime, struct timespec mtime) {
    const struct timespec times[2] = {atime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  static struct stat statOf(const std::string& file) {
    struct stat st {};
    // EXPECT rather than ASSERT, since a gtest ASSERT can only return from a void function.
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    return st;
  }
  // Hidden names count too, so a temporary file left behind shows up here.
  std::vector<std::string> listDir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static void writeHashed(const std::string& file, std::string_view content) {
    auto created = HashedFile::Create(file);
    ASSERT_TRUE(created) << created.error().message();
    (*created)->Write(content);
    auto committed = (*created)->Commit();
    ASSERT_TRUE(committed) << committed.error().message();
  }

  std::string dir_;
};

TEST_F(HashedFileTest, NewFileHoldsContentAndTrailer) {
  std::string target = path("t.sql");
  auto file = HashedFile::Create(target);
  ASSERT_TRUE(file) << file.error().message();
  (*file)->Write("hel");
  (*file)->Print("{}\n", "lo");
  ASSERT_TRUE((*file)->Commit());

  // The digest is that of "hello\n", the bytes from Write and Print in order; afterwards only the
  // target remains, and a second Commit fails.
  EXPECT_EQ(readFile(target),
            "hello\n\n-- TAIL\n-- HASH sha256: "
            "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\n");
  EXPECT_EQ(listDir(), std::vector<std::string>{"t.sql"});
  EXPECT_FALSE((*file)->Commit());
}

TEST_F(HashedFileTest, EmptyContentIsTheTrailerAlone) {
  std::string target = path("empty.sql");
  writeHashed(target, "");
  std::string bytes = readFile(target);
  EXPECT_EQ(bytes,
            "\n-- TAIL\n-- HASH sha256: "
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
  // Worked: "\n-- TAIL\n" is 9 bytes, "-- HASH sha256: " 16, the digest 64 and the final newline
  // 1, so 90 in all.
  EXPECT_EQ(bytes.size(), 90u);
}

// Pieces of every size, some far larger than the write buffer, keep their order
// in the file and in the digest.
TEST_F(HashedFileTest, ManyPiecesOfMixedSize) {
  std::string target = path("big.sql");
  auto file = HashedFile::Create(target);
  ASSERT_TRUE(file) << file.error().message();
  std::string expected;
  auto write = [&](const std::string& piece) {
    (*file)->Write(piece);
    expected += piece;
  };
  for (int i = 0; i < 20000; ++i) {
    (*file)->Print("row {}\n", i);
    expected += fmt::format("row {}\n", i);
  }
  write(std::string(300 * 1024, 'a'));
  write("b");
  // Pieces just under and at 256 KiB, between pieces of other sizes, meet every position in a
  // buffer of that size.
  write(std::string(256 * 1024 - 1, 'c'));
  write(std::string(256 * 1024, 'd'));
  write(std::string(1000, 'e'));
  write(std::string(700 * 1024, 'f'));
  ASSERT_TRUE((*file)->Commit());
  // EXPECT_TRUE with == keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(readFile(target) == expected + trailer(expected));
}

// The old file's mtime is kept only when the digest recorded in its trailer equals the new
// content's digest, whatever body that trailer stands under.
TEST_F(HashedFileTest, OldTimeRestoredOnlyWhenRecordedDigestMatches) {
  const struct {
    const char* name;
    std::string oldBytes;
    std::string content;
    bool restored;
  } cases[] = {
      {"unchanged", "a;\n" + trailer("a;\n"), "a;\n", true},
      {"unchanged empty", trailer(""), "", true},
      {"changed", "a;\n" + trailer("a;\n"), "b;\n", false},
      // The recorded digest counts, not the body it stands under.
      {"body edited by hand", "edited;\n" + trailer("b;\n"), "b;\n", true},
      {"uppercase digest", "b;\n" + upper(trailer("b;\n")), "b;\n", false},
      {"no trailer", "b;\n", "b;\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = path("t.sql");
    writeRaw(target, c.oldBytes);
    setTimes(target, kOlderAccess, kOldTime);

    writeHashed(target, c.content);

    struct stat st = statOf(target);  // before reading, which may move the access time
    EXPECT_EQ(readFile(target), c.content + trailer(c.content));
    if (c.restored) {
      EXPECT_TRUE(sameTime(st.st_mtim, kOldTime)) << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
      // Both times become kOldTime, the old modification time, not kOlderAccess.
      EXPECT_TRUE(sameTime(st.st_atim, kOldTime)) << st.st_atim.tv_sec << "." << st.st_atim.tv_nsec;
    } else {
      // A new time is only checked to lie past the old second.
      EXPECT_GT(st.st_mtim.tv_sec, kOldTime.tv_sec);
    }
  }
}

// Content is compared with the file it replaces while they are equal: the
// outcome must be what a full rewrite gives, and an unchanged file is left in
// place (the same inode: nothing was written).
TEST_F(HashedFileTest, ComparingWithTheOldFileGivesTheSameOutcome) {
  // A file is left in place only when its bytes, trailer included, equal the new content plus
  // trailer; it gets the old time whenever its recorded digest matches, so "old file longer" and
  // "edited by hand" are replaced yet keep kOldTime.
  const std::string big(700 * 1024, 'b');  // longer than the write buffer
  std::string bigChanged = big;
  bigChanged[400 * 1024] = 'x';
  const struct {
    const char* name;
    std::string oldBytes;
    std::string content;
    bool sameFile;  // left in place, not replaced
    bool oldTime;   // given the old file's modification time
  } cases[] = {
      {"unchanged", "a;\n" + trailer("a;\n"), "a;\n", true, true},
      {"unchanged and large", big + trailer(big), big, true, true},
      {"last content byte differs", "a;\n" + trailer("a;\n"), "a;\r", false, false},
      {"middle of a large file differs", big + trailer(big), bigChanged, false, false},
      {"only the trailer differs", "a;\n" + trailer("b;\n"), "a;\n", false, false},
      {"trailer cut short", "a;\n" + trailer("a;\n").substr(0, 30), "a;\n", false, false},
      {"old file longer", "a;\nmore;\n" + trailer("a;\n"), "a;\n", false, true},
      {"old file holds only the start", "a;\n", "a;\nb;\n", false, false},
      {"edited by hand, trailer unchanged", "a;\nX;\n" + trailer("a;\nb;\n"), "a;\nb;\n", false,
       true},
  };
  // Hashed and written by a second thread, and on the writing thread itself.
  for (bool sameThread : {false, true}) {
    std::optional<HashedFile::SameThreadScope> scope;
    // The scope lives until this pass of the outer loop ends, so the whole second pass hashes and
    // writes on the calling thread.
    if (sameThread) scope.emplace();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sameThread ? ", on the writing thread" : ""));
      std::string target = path("t.sql");
      writeRaw(target, c.oldBytes);
      // A mode other than the default shows that both a kept and a replaced file end with the old
      // file's bits.
      ASSERT_EQ(chmod(target.c_str(), 0604), 0);
      setTimes(target, kOlderAccess, kOldTime);
      // The inode tells a file left in place from one renamed over it.
      ino_t inode = statOf(target).st_ino;

      writeHashed(target, c.content);

      struct stat st = statOf(target);
      EXPECT_TRUE(readFile(target) == c.content + trailer(c.content));
      EXPECT_EQ(st.st_ino == inode, c.sameFile);
      EXPECT_EQ(st.st_mode & 07777, 0604u);
      if (c.oldTime) {
        EXPECT_TRUE(sameTime(st.st_mtim, kOldTime));
        EXPECT_TRUE(sameTime(st.st_atim, kOldTime));
      } else {
        EXPECT_GT(st.st_mtim.tv_sec, kOldTime.tv_sec);
      }
      // Neither path leaves a temporary file behind.
      EXPECT_EQ(listDir(), std::vector<std::string>{"t.sql"});
    }
  }
}

TEST_F(HashedFileTest, ReadExistingHash) {
  const std::string hex = sha256Hex("x");
  const std::string marker = "-- HASH sha256: ";
  const struct {
    const char* name;
    std::optional<std::string> bytes;  // none: no file at all
    std::optional<std::string> want;
  } cases[] = {
      {"missing file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"nine bytes", "-- HASH s", std::nullopt},
      {"written trailer", "x" + trailer("x"), hex},
      {"uppercase digest", marker + upper(hex) + "\n", upper(hex)},
      {"marker twice", marker + "old\n" + marker + hex + "\n", hex},
      {"longer than 64", marker + hex + "abcdef\n", hex},
      {"64 non-hex characters", marker + std::string(64, 'z') + "\n", std::string(64, 'z')},
      {"63 characters", marker + hex.substr(1) + "\n", std::nullopt},
      {"white space around", marker + " \t" + hex + " \r\n\n", hex},
      {"no marker", "a file without any trailer at all\n", std::nullopt},
      {"marker starts the last 128 bytes",
       std::string(200, 'x') + marker + hex + std::string(48, ' '), hex},
      {"marker before the last 128 bytes", marker + hex + std::string(49, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("f.sql");
    fs::remove(file);
    if (c.bytes) {
      writeRaw(file, *c.bytes);
      setTimes(file, kOlderAccess, kOldTime);
    }
    // The 64 characters after the last marker are returned as they stand, after leading white
    // space, with no check that they are hex; fewer than 64 give nothing.
    std::optional<ExistingHash> got = readExistingHash(file);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->hex, *c.want);
      // The modification time is returned with the hash, read from the file.
      EXPECT_TRUE(sameTime(got->mtime, kOldTime));
    }
  }
  // A directory yields no hash.
  EXPECT_FALSE(readExistingHash(dir_));
}

TEST_F(HashedFileTest, UncommittedFileLeavesTargetUntouched) {
  std::string target = path("t.sql");
  writeRaw(target, "old content\n");
  setTimes(target, kOlderAccess, kOldTime);
  {
    auto file = HashedFile::Create(target);
    ASSERT_TRUE(file) << file.error().message();
    (*file)->Write(std::string(600 * 1024, 'n'));

    // Meanwhile the content lies in a hidden temporary file beside the target.
    std::vector<std::string> names = listDir();
    ASSERT_EQ(names.size(), 2u);
    // The temporary name starts with a dot and the target's name.
    EXPECT_TRUE(names[0].starts_with(".t.sql.")) << names[0];
    EXPECT_TRUE(isTemporaryName(names[0])) << names[0];
    EXPECT_EQ(names[1], "t.sql");
    EXPECT_EQ(readFile(target), "old content\n");
  }
  // Destroying an uncommitted file removes its temporary file and leaves the target's content and
  // mtime as they were.
  EXPECT_EQ(listDir(), std::vector<std::string>{"t.sql"});
  EXPECT_EQ(readFile(target), "old content\n");
  EXPECT_TRUE(sameTime(statOf(target).st_mtim, kOldTime));

  {
    auto file = HashedFile::Create(path("new.sql"));
    ASSERT_TRUE(file) << file.error().message();
    (*file)->Write("never committed");
  }
  // The same happens when no target existed: no file is created.
  EXPECT_EQ(listDir(), std::vector<std::string>{"t.sql"});
}

// Restores the file size limit and the SIGXFSZ handler of the process.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with EFBIG instead of ending the
  // process; only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    savedHandler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // Limit and handler go back even when an assertion ends the test early.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, savedHandler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t savedHandler_;
};

TEST_F(HashedFileTest, FailedWriteFailsCommitAndKeepsTarget) {
  std::string target = path("t.sql");
  writeRaw(target, "old content\n");
  auto file = HashedFile::Create(target);
  ASSERT_TRUE(file) << file.error().message();
  Status committed;
  {
    FileSizeLimit limit(64 * 1024);
    // Worked: 256 writes of 4096 bytes make 1 MiB against a 64 KiB limit, so writes fail long
    // before the end.
    for (int i = 0; i < 256; ++i) (*file)->Write(std::string(4096, 'x'));
    EXPECT_FALSE((*file)->ok());
    // Commit runs inside the limit's scope, so whatever is still buffered fails to write as well.
    committed = (*file)->Commit();
  }
  ASSERT_FALSE(committed);
  // The error names the target, not the temporary file.
  EXPECT_EQ(committed.error().message(), "writing " + target + ": File too large");
  EXPECT_EQ(readFile(target), "old content\n");
  EXPECT_EQ(listDir(), std::vector<std::string>{"t.sql"});
}

TEST_F(HashedFileTest, FailedRenameRemovesTemporaryFile) {
  std::string target = path("t.sql");
  auto file = HashedFile::Create(target);
  ASSERT_TRUE(file) << file.error().message();
  (*file)->Write("content");
  // The target turns into a directory that a file cannot replace.
  fs::create_directory(target);
  // The directory is not empty, so a rename onto it fails.
  writeRaw(target + "/inside", "x");

  auto committed = (*file)->Commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "replacing " + target + ": Is a directory");
  EXPECT_EQ(listDir(), std::vector<std::string>{"t.sql"});
  // The temporary file is removed, and the directory and its content stay untouched.
  EXPECT_EQ(readFile(target + "/inside"), "x");
}

TEST_F(HashedFileTest, CreateErrorsNameThePath) {
  std::string missing = path("missing/t.sql");
  auto file = HashedFile::Create(missing);
  ASSERT_FALSE(file);
  // Create's errors read "creating <path>: " followed by the system's error text.
  EXPECT_EQ(file.error().message(), "creating " + missing + ": No such file or directory");

  auto directory = HashedFile::Create(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "creating " + dir_ + ": Is a directory");
  // A failed Create leaves no temporary file.
  EXPECT_TRUE(listDir().empty());
}

TEST_F(HashedFileTest, PermissionBits) {
  mode_t savedMask = umask(027);
  std::string fresh = path("new.sql");
  writeHashed(fresh, "a");
  // Worked: the default mode 0666 less umask 027 gives 0640.
  EXPECT_EQ(statOf(fresh).st_mode & 07777, 0640u);

  // An existing file keeps its bits, whether its content changes or not.
  std::string existing = path("old.sql");
  writeRaw(existing, "old");
  ASSERT_EQ(chmod(existing.c_str(), 0604), 0);
  writeHashed(existing, "b");
  EXPECT_EQ(statOf(existing).st_mode & 07777, 0604u);
  // The second write has the same content, so the file is left in place; its bits stay in both
  // cases.
  writeHashed(existing, "b");
  EXPECT_EQ(statOf(existing).st_mode & 07777, 0604u);
  umask(savedMask);
}

// A file made with a mode of its own gets exactly that mode whatever the
// umask, also when the umask would leave more; a file it replaces keeps its
// own bits.
TEST_F(HashedFileTest, NewModeIgnoresTheUmask) {
  mode_t savedMask = umask(0);
  auto write = [&](const std::string& target, std::string_view content) {
    auto file = HashedFile::Create(target, 0600);
    ASSERT_TRUE(file) << file.error().message();
    (*file)->Write(content);
    auto committed = (*file)->Commit();
    ASSERT_TRUE(committed) << committed.error().message();
  };
  std::string fresh = path("secret.sql");
  write(fresh, "a");
  // The given mode 0600 is used as it stands, not reduced by any umask.
  EXPECT_EQ(statOf(fresh).st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(fresh), std::string("a") + trailer("a"));

  std::string existing = path("kept.sql");
  writeRaw(existing, "old");
  ASSERT_EQ(chmod(existing.c_str(), 0400), 0);
  write(existing, "b");
  // The replaced file keeps 0400, its own bits, even though its owner may not write to it.
  EXPECT_EQ(statOf(existing).st_mode & 07777, 0400u);
  umask(savedMask);
}

// Files committed after HandOver() are flushed and renamed by the batch's
// thread: when Wait() returns they are in place exactly as a plain commit
// leaves them, and a file committed after it is settled at once again.
TEST_F(HashedFileTest, HandedOverFilesAreSettledByWait) {
  const std::string big(700 * 1024, 'g');
  writeRaw(path("same.sql"), "s;\n" + trailer("s;\n"));
  writeRaw(path("changed.sql"), "old;\n" + trailer("old;\n"));
  writeRaw(path("edited.sql"), "by hand;\n" + trailer("e;\n"));
  for (const char* name : {"same.sql", "changed.sql", "edited.sql"}) {
    setTimes(path(name), kOlderAccess, kOldTime);
  }
  const ino_t sameInode = statOf(path("same.sql")).st_ino;
  const std::pair<const char*, std::string> files[] = {
      {"new.sql", "n;\n"},    {"same.sql", "s;\n"}, {"changed.sql", "new;\n"},
      {"edited.sql", "e;\n"}, {"big.sql", big},
  };
  {
    CommitBatch batch;
    batch.HandOver("table \"x\": ");
    for (const auto& [name, content] : files) writeHashed(path(name), content);
    // Wait returns only when every handed-over commit is settled, and returns their combined
    // status.
    ASSERT_TRUE(batch.Wait());
    for (const auto& [name, content] : files) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(readFile(path(name)) == content + trailer(content));
    }
    EXPECT_EQ(statOf(path("same.sql")).st_ino, sameInode);
    EXPECT_TRUE(sameTime(statOf(path("same.sql")).st_mtim, kOldTime));
    EXPECT_TRUE(sameTime(statOf(path("edited.sql")).st_mtim, kOldTime));
    // Unchanged and hand-edited files keep the old time because their recorded digests match; the
    // changed one gets a new time.
    EXPECT_GT(statOf(path("changed.sql")).st_mtim.tv_sec, kOldTime.tv_sec);

    // Not handed over any more: settled before Commit() returns.
    auto late = HashedFile::Create(path("late.sql"));
    ASSERT_TRUE(late);
    (*late)->Write("l;\n");
    ASSERT_TRUE((*late)->Commit());
    EXPECT_EQ(readFile(path("late.sql")), "l;\n" + trailer("l;\n"));
    // Finish ends the batch and gives its status; here there is no failure to report.
    EXPECT_TRUE(batch.Finish());
  }
  EXPECT_EQ(listDir(), (std::vector<std::string>{"big.sql", "changed.sql", "edited.sql", "late.sql",
                                                 "new.sql", "same.sql"}));

  // A batch that ends without Wait(), as when an error ends the work, still
  // settles what was handed over.
  {
    CommitBatch batch;
    batch.HandOver("");
    writeHashed(path("last.sql"), "z;\n");
  }
  EXPECT_EQ(readFile(path("last.sql")), "z;\n" + trailer("z;\n"));
}

// A handed-over file that cannot be settled is reported later, behind the
// context it was handed over with; the files around it are settled.
TEST_F(HashedFileTest, FailureOfAHandedOverFileIsReportedWithItsContext) {
  CommitBatch batch;
  batch.HandOver("table \"a\": ");
  writeHashed(path("a.sql"), "a;\n");

  batch.HandOver("table \"b\": ");
  std::string blocked = path("b.sql");
  auto file = HashedFile::Create(blocked);
  ASSERT_TRUE(file);
  (*file)->Write("b;\n");
  fs::create_directory(blocked);  // a file cannot replace a directory
  writeRaw(blocked + "/inside", "x");
  // A handed-over Commit succeeds at once; its failure is only found when the batch settles the
  // file.
  ASSERT_TRUE((*file)->Commit());

  batch.HandOver("table \"c\": ");
  writeHashed(path("c.sql"), "c;\n");

  const std::string want = "table \"b\": replacing " + blocked + ": Is a directory";
  Status waited = batch.Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), want);
  Status checked = batch.Check();
  ASSERT_FALSE(checked);
  // Check reports the same error after Wait, with the context given to HandOver just before that
  // file was committed.
  EXPECT_EQ(checked.error().message(), want);
  EXPECT_EQ(readFile(path("a.sql")), "a;\n" + trailer("a;\n"));
  EXPECT_EQ(readFile(path("c.sql")), "c;\n" + trailer("c;\n"));
  EXPECT_EQ(readFile(blocked + "/inside"), "x");
  // The failed file's temporary copy is removed as well.
  EXPECT_EQ(listDir(), (std::vector<std::string>{"a.sql", "b.sql", "c.sql"}));
}

TEST_F(HashedFileTest, TemporaryFilesHaveTheExactPattern) {
  // A long name is cut in the temporary name, and its suffix with it.
  const std::pair<std::string, bool> cases[] = {{"t.sql", false},
                                                {std::string(240, 'n') + ".sql", true}};
  for (const auto& [name, cut] : cases) {
    // Create alone already makes the temporary file; it is removed when file goes out of scope at
    // the end of each pass, so each pass sees one name.
    auto file = HashedFile::Create(path(name));
    ASSERT_TRUE(file) << file.error().message();
    std::vector<std::string> names = listDir();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(isTemporaryNameOf(names[0], ".sql")) << names[0];
    // A cut name lost its suffix, so it is taken as a temporary name of any suffix, ".txt"
    // included; an uncut one only of its own suffix.
    EXPECT_EQ(isTemporaryNameOf(names[0], ".txt"), cut) << names[0];
  }
}

}  // namespace
}  // namespace corvane::tree
