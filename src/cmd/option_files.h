// Option files as the MariaDB clients read them: `[group]` lines, `key =
// value` lines (quotes, backslash escapes, `#` comments), `!include FILE` and
// `!includedir DIR`, and the list of files a client reads by default. Only the
// lines of the groups asked for are kept, in the order read: a later line wins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"

namespace corvane::cmd {

// One `key = value` line of a group that was asked for.
struct OptionLine {
  std::string file;  // the path as it was opened
  int line = 0;      // 1 for the first line
  std::string group;
  std::string key;                   // as written
  std::optional<std::string> value;  // none for a key without "="
};

// The files a MariaDB client reads by default, in its order: /etc/my.cnf,
// /etc/mysql/my.cnf, $MARIADB_HOME/my.cnf (else $MYSQL_HOME/my.cnf) and
// $HOME/.my.cnf. `extraFile`, when not empty, goes before the last one.
std::vector<std::string> defaultOptionFiles(const std::string& extraFile);

// Appends the lines of `groups` (compared without regard to letter case)
// that `path` and the files it includes hold. A file that cannot be opened is
// passed over unless `required`; a regular file that other users may write
// is passed over with a warning, as the clients do. Errors name the file and the line.
Status readOptionFile(const std::string& path, const std::vector<std::string_view>& groups,
                      bool required, std::vector<OptionLine>& out,
                      const std::function<void(std::string)>& warn);

// A value's text as the clients read it: a comment from a `#` outside quotes
// to the end of the line already cut off, blanks around it dropped, one pair
// of enclosing quotes taken off, then `\n`, `\t`, `\r`, `\b`, `\s` (a blank),
// `\"`, `\'` and `\\` replaced; any other backslash is kept.
std::string optionValue(std::string_view raw);

}  // namespace corvane::cmd
