// The temporary files of the tree: a file is written under a temporary name
// beside its target and renamed over it once complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"

namespace corvane::tree {

// A fresh temporary name beside `path`: "." + the target's name (cut to its
// first 200 bytes when longer) + "." + this process's id + "-" + a counter +
// ".tmp".
std::string temporaryPath(const std::string& path);

// True for names the temporary files of the tree are given; the import and
// other tools pass over them.
bool isTemporaryName(std::string_view fileName);

// True only for names of the exact form temporaryPath gives the temporary
// file of a target whose name ends in `targetSuffix`: "." + the target's name
// (cut to its first 200 bytes, when longer, and then ending in anything) +
// "." + a process id + "-" + a counter + ".tmp", both numbers decimal without
// leading zeros. Strict enough to remove such files that a killed run left
// behind.
bool isTemporaryNameOf(std::string_view fileName, std::string_view targetSuffix);

// The process id in a name that isTemporaryNameOf accepts; 0 for others.
long temporaryNameProcess(std::string_view fileName);

// Removes the temporary files that an earlier run, killed while it wrote a
// file in `dir`, left there: regular files named exactly as temporaryPath
// names the temporary file of a target ending in `targetSuffix`, nothing
// else. With `onlyOfEndedProcesses`, a file whose process id names a running
// process (another live run, which may be about to rename it) is kept.
// Returns the names removed, sorted.
Result<std::vector<std::string>> removeLeftTemporaryFiles(const std::string& dir,
                                                          std::string_view targetSuffix,
                                                          bool onlyOfEndedProcesses = false);

}  // namespace corvane::tree
