// Listing the database directories of a backup tree and their files.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"

namespace corvane::tree {

// The names of the entries of `dir` (without "." and "..") for which `keep`
// holds, given the entry's own metadata (links not followed), sorted in byte
// order. Entries whose metadata cannot be read are left out. Errors read
// "open <dir>: ..." or "readdir <dir>: ...".
Result<std::vector<std::string>> listEntries(
    const std::string& dir, const std::function<bool(std::string_view, const struct stat&)>& keep);

// The names of the subdirectories of the tree at `inputDir` (hidden ones
// included, symbolic links not), in byte order: the databases a run takes by
// default. Errors read "reading input directory: ...".
Result<std::vector<std::string>> listDatabaseDirs(const std::string& inputDir);
// The names of the databases whose directories listDatabaseDirs lists, in the
// same order (see databaseNameFromDir in tree/names.h).
Result<std::vector<std::string>> listDatabaseNames(const std::string& inputDir);

// The names of the ".sql" entries of `dir` that are not directories, in byte
// order. Those not beginning with "_" are table files.
Result<std::vector<std::string>> listSqlFiles(const std::string& dir);

// The ".sql" entries and the chunk files (tree/chunk_file.h) of `dir` that
// are not directories, in byte order: every file of a database directory
// that a run may load or check.
Result<std::vector<std::string>> listTreeFiles(const std::string& dir);

}  // namespace corvane::tree
