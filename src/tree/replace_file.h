// Whole-file replacement, for the small files the tree's tools keep beside
// the backup files (such as the import's marker).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "dbutil/error.h"

namespace corvane::tree {

// Replaces the file at `path` with `content` as a whole: written to a
// temporary file beside it, flushed to disk, then renamed over it, so that a
// crash leaves either the old or the new file. A new file gets the mode
// `mode` (less the umask); an existing one keeps its permission bits.
Status replaceFile(const std::string& path, std::string_view content, mode_t mode);

// The whole content of the regular file at `path` (a symbolic link is not
// followed), and its modification time in `mtime` when given.
Result<std::string> readSmallFile(const std::string& path, struct timespec* mtime = nullptr);

}  // namespace corvane::tree
