// The accounts file of the tree's top: checked with the database directories
// before anything is sent, and run after every database of the run.
#include <sys/stat.h>

#include <filesystem>

#include "dbutil/text.h"
#include "importer/importer.h"
#include "tree/verify.h"

namespace corvane::importer {

Status Importer::planUsers() {
  const std::string top = inputDir_.empty() ? "." : inputDir_;
  const std::string path = (std::filesystem::path(top) / kUsersFile).lexically_normal().string();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return Fail(fmt::format("--users: no {} in {} (export --users writes it): nothing was sent",
                            kUsersFile, printableName(top)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", kUsersFile));
  usersRun_ = shouldImport("", std::string(kUsersFile));
  // The check against the trailers, when asked for, says more.
  if (usersRun_ && !verify_ && tree::isCutShort(path)) {
    return Fail(fmt::format(
        "{}: cut short (it was written by an export but has no trailer); run corvane verify",
        kUsersFile));
  }
  return Ok();
}

Status Importer::importUsers() {
  if (!usersRun_) {
    tracker().Log("  {}: no changes since last import, skipping", kUsersFile);
    return Ok();
  }
  verboseLog("Loading {}", kUsersFile);
  Worker& w = mainWorker();
  // Every name in the file is qualified: it runs in no database.
  w.database.clear();
  noteLoaded("", std::string(kUsersFile));
  const std::string top = inputDir_.empty() ? "." : inputDir_;
  if (auto st = execFile(w, (std::filesystem::path(top) / kUsersFile).lexically_normal().string());
      !st) {
    return Wrapped(std::string(kUsersFile) + ": ", st.error());
  }
  return Ok();
}

}  // namespace corvane::importer
