/*
 * Lists a directory's entries through one filter, listEntries, which the other functions call with
 * a predicate on the name and the entry's own metadata, and returns the names sorted.
 * listDatabaseNames builds on listDatabaseDirs and turns each directory name into a database name.
 */
#include "tree/listing.h"

#include "tree/chunk_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>

#include "tree/names.h"

namespace corvane::tree {
Result<std::vector<std::string>> listEntries(
    const std::string& dir, const std::function<bool(std::string_view, const struct stat&)>& keep) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Fail(SystemError("open " + dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only a nonzero errno tells them
  // apart; errno is cleared here and again after each entry, since fstatat or keep may have set
  // it.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    struct stat st {};
    // An entry whose fstatat fails is skipped rather than failing the listing.
    if (name != "." && name != ".." &&
        fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && keep(name, st)) {
      names.emplace_back(name);
    }
    errno = 0;
  }
  // errno is saved before closedir, which may change it.
  int err = errno;
  closedir(d);
  if (err != 0) return Fail(SystemError("readdir " + dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> listSqlFiles(const std::string& dir) {
  return listEntries(dir, [](std::string_view name, const struct stat& st) {
    return name.ends_with(".sql") && !S_ISDIR(st.st_mode);
  });
}

Result<std::vector<std::string>> listTreeFiles(const std::string& dir) {
  return listEntries(dir, [](std::string_view name, const struct stat& st) {
    return (name.ends_with(".sql") || chunkTableFile(name)) && !S_ISDIR(st.st_mode);
  });
}

Result<std::vector<std::string>> listDatabaseDirs(const std::string& inputDir) {
  auto names = listEntries(
      inputDir, [](std::string_view, const struct stat& st) { return S_ISDIR(st.st_mode); });
  if (!names) return Wrapped("reading input directory: ", std::move(names).error());
  return names;
}

Result<std::vector<std::string>> listDatabaseNames(const std::string& inputDir) {
  auto names = listDatabaseDirs(inputDir);
  if (!names) return names;
  for (std::string& name : *names) name = databaseNameFromDir(name);
  return names;
}

}  // namespace corvane::tree
