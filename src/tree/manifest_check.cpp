// Checking a tree against its manifest, and finding the temporary files an
// export left.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "tree/chunk_file.h"
#include "tree/listing.h"
#include "tree/manifest.h"
#include "tree/names.h"
#include "tree/temporary.h"
#include "tree/trailer.h"

namespace corvane::tree {
namespace {

constexpr std::string_view kPositionFile = "_position.sql";
constexpr std::string_view kCopiedHint = "(copied while an export was writing?)";

std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// The problem of a listed file, or nothing when it is as listed.
std::optional<std::string> listedFileProblem(const std::string& path, const std::string& label,
                                             const std::string& digest) {
  struct stat st {};
  // lstat counts a symbolic link at the listed name as present; only then is the trailer read.
  if (lstat(path.c_str(), &st) != 0) {
    return printableName(label) + ": missing, but listed in the last export's manifest";
  }
  auto existing = readExistingHash(path);
  // A trailer that cannot be read is reported the same way as a digest that differs.
  if (!existing || existing->hex != digest) {
    return fmt::format("{}: differs from the last export's manifest {}", printableName(label),
                       kCopiedHint);
  }
  return std::nullopt;
}

}  // namespace

ManifestCheck checkManifest(const std::string& top, const std::vector<std::string>& databases) {
  ManifestCheck check;
  auto read = readManifest(top);
  // An unusable manifest gives a single problem and nothing else is checked; check.manifest stays
  // empty.
  if (!read) {
    check.problems.push_back(
        fmt::format("{}: {}", kManifestName, printableText(read.error().message())));
    return check;
  }
  // A tree without a manifest gives no problem at all.
  if (!*read) return check;
  const Manifest& m = (*read)->manifest;
  if (!m.unfinished.empty()) {
    check.problems.push_back(fmt::format(
        "{}: the export that began at {} did not finish (it was stopped, or is still writing)",
        kManifestName, printableText(m.unfinished)));
  }
  for (const auto& [name, digest] : m.topFiles) {
    if (auto p = listedFileProblem(joinPath(top, name), name, digest)) check.problems.push_back(*p);
  }
  struct stat st {};
  // A position file the manifest lists was checked above; one it does not list but that is present
  // is reported here.
  if (!m.topFiles.contains(kPositionFile) &&
      lstat(joinPath(top, kPositionFile).c_str(), &st) == 0) {
    check.problems.push_back(fmt::format(
        "{}: not part of the last export (left by an earlier one; copied while an export was "
        "writing?)",
        kPositionFile));
  }
  for (const std::string& database : databases) {
    // The manifest is keyed by directory names on disk, so each database name is turned into its
    // directory name first.
    const std::string dirName = databaseDirName(database);
    const std::string dir = joinPath(top, dirName);
    const ManifestDatabase* listed = m.database(dirName);
    if (listed == nullptr) {
      // An unlisted directory is reported only when it holds ".sql" files; a directory that is
      // missing or cannot be listed gives no line.
      auto files = listSqlFiles(dir);
      if (files && !files->empty()) {
        check.problems.push_back(fmt::format("{}: not in the last export's manifest {}",
                                             printableName(database), kCopiedHint));
      }
      continue;
    }
    for (const auto& [file, digest] : listed->files) {
      if (auto p = listedFileProblem(joinPath(dir, file), database + "/" + file, digest)) {
        check.problems.push_back(*p);
      }
    }
    // A chunk file that the manifest does not list would add rows to its
    // table, or miss them from another chunk.
    auto present = listTreeFiles(dir);
    if (present) {
      for (const std::string& file : *present) {
        // Only unlisted chunk files are reported here; an unlisted plain ".sql" file in a listed
        // directory is not.
        if (chunkTableFile(file) && !listed->files.contains(file)) {
          check.problems.push_back(
              fmt::format("{}: a chunk file that is not part of the last export {}",
                          printableName(database + "/" + file), kCopiedHint));
        }
      }
    }
  }
  // The manifest is returned whenever it could be used, even when problems were found.
  check.manifest = m;
  return check;
}

std::vector<std::string> temporaryFileProblems(const std::string& top,
                                               const std::vector<std::string>& databases) {
  std::vector<std::string> problems;
  // A directory that cannot be listed, such as a database directory that is missing, adds no line.
  auto scan = [&](const std::string& dir, const std::string& prefix) {
    auto names = listEntries(dir, [](std::string_view name, const struct stat& st) {
      // Only regular files whose name is a temporary name for a ".sql" file count.
      return S_ISREG(st.st_mode) && isTemporaryNameOf(name, ".sql");
    });
    if (!names) return;
    for (const std::string& name : *names) {
      problems.push_back(printableName(prefix + name) +
                         ": temporary file of an export (the export was stopped, or is still "
                         "writing)");
    }
  };
  scan(top, "");
  for (const std::string& database : databases) {
    scan(joinPath(top, databaseDirName(database)), database + "/");
  }
  return problems;
}

}  // namespace corvane::tree
