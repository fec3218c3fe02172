// The settings of option files on corvane's connection and TLS flags: which
// files the flags --defaults-file, --defaults-extra-file and --no-defaults
// name, which keys count, and the precedence of the command line over the
// files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "dbutil/error.h"

namespace corvane::cmd {

// The groups read from option files. Their lines count in the order they are
// read, whatever their group: a later line wins.
inline const std::vector<std::string_view> kOptionGroups = {"client", "client-server",
                                                            "client-mariadb", "corvane"};

// Reads the option files that the global flags name (none without
// --defaults-file or --defaults-extra-file) and stores their settings in the
// global flags that the command line of `command` left unset. Keys of the
// client groups that corvane does not know are passed over; in [corvane] they
// are refused unless written with the prefix "loose-". A file that holds a
// password and that others may read gets a warning, through `warn`.
Status ApplyOptionFiles(const Command& command, const std::function<void(std::string)>& warn);

}  // namespace corvane::cmd
