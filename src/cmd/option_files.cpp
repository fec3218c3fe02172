// The reading of option files (cmd/option_files.h).
#include "cmd/option_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "dbutil/text.h"

namespace corvane::cmd {
namespace {

// How deep `!include` and `!includedir` nest before further ones are passed
// over (the clients' limit).
constexpr int kMaxIncludeDepth = 10;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Letter case is ignored, so "Client" and "client" count as the same group.
bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The line up to a `#` outside quotes (a backslash inside quotes escapes the
// next character).
std::string_view withoutComment(std::string_view line) {
  // Quotes are tracked so that a '#' inside them stays: in `password = "a#b" # note`, the cut is
  // at the second '#'.
  char quote = 0;
  bool escape = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if ((c == '\'' || c == '"') && !escape) {
      if (quote == 0) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
    }
    if (quote == 0 && c == '#') return line.substr(0, i);
    // Escapes count only inside quotes, and a backslash escaped by the one before it escapes
    // nothing.
    escape = quote != 0 && c == '\\' && !escape;
  }
  return line;
}

// The word after `!name` when the line is that directive followed by a
// blank; nullopt when it is not the directive.
std::optional<std::string_view> directive(std::string_view line, std::string_view name) {
  // A blank must follow the name: with the name "!include", "!includedir x" fails because 'd'
  // follows, and so does a bare "!include".
  if (!line.starts_with(name) || line.size() == name.size() || !isBlank(line[name.size()])) {
    return std::nullopt;
  }
  return trimRight(trimLeft(line.substr(name.size())));
}

// Holds references to the caller's group list, output vector and warning callback. It lives only
// inside readOptionFile, so they stay valid. Every file it reads, included ones too, appends to
// the same output in the order read.
class Reader {
 public:
  Reader(const std::vector<std::string_view>& groups, std::vector<OptionLine>& out,
         const std::function<void(std::string)>& warn)
      : groups_(groups), out_(out), warn_(warn) {}

  Status ReadFile(const std::string& path, bool required, int depth) {
    struct stat st {};
    // A regular file that others may write is skipped with a warning, even when it is required;
    // the mode is shown as, for example, 0666.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0 && S_ISREG(st.st_mode)) {
      if (warn_) {
        warn_(
            fmt::format("warning: option file {} can be written by other users (mode {:04o}); "
                        "it is not read",
                        quoteText(path), st.st_mode & 07777));
      }
      return Ok();
    }
    std::ifstream in(path, std::ios::binary);
    // When stat fails, `st` stays zeroed and S_ISDIR is false, so the error comes from the failed
    // open; a directory is reported as EISDIR.
    if (!in || S_ISDIR(st.st_mode)) {
      int errnum = S_ISDIR(st.st_mode) ? EISDIR : errno;
      if (!required) return Ok();
      return Fail(SystemError("option file " + quoteText(path), errnum));
    }
    std::string group;
    // Group state belongs to one file: an included file starts outside any group and needs its own
    // group line.
    bool inGroup = false;  // a group line was seen in this file
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      auto at = [&](std::string message) {
        return Fail(fmt::format("option file {}, line {}: {}", quoteText(path), number, message));
      };
      std::string_view line = trimLeft(text);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      // Directives are followed wherever they appear, even before the first group or inside a
      // group that is not wanted.
      if (line[0] == '!') {
        CORVANE_TRY(include(path, number, line, depth));
        continue;
      }
      if (line[0] == '[') {
        size_t end = line.find(']');
        if (end == line.npos) return at("a group line without \"]\"");
        // The name is the text between '[' and the first ']', with trailing blanks removed;
        // whatever follows ']' is ignored.
        group = std::string(trimRight(line.substr(1, end - 1)));
        inGroup = true;
        continue;
      }
      // This error applies to every setting before the first group line, including those that
      // would not be wanted.
      if (!inGroup) return at("a setting before the first [group] line");
      if (!wanted(group)) continue;
      std::string_view body = trimRight(withoutComment(line));
      size_t eq = body.find('=');
      OptionLine option{.file = path, .line = number, .group = group, .key = {}, .value = {}};
      // A line without '=' keeps only its key, such as "skip-ssl", and its value stays nullopt.
      if (eq == body.npos) {
        option.key = std::string(body);
      } else {
        option.key = std::string(trimRight(body.substr(0, eq)));
        // For example, `password = "se\"c"` gives the value se"c.
        option.value = optionValue(body.substr(eq + 1));
      }
      out_.push_back(std::move(option));
    }
    return Ok();
  }

 private:
  bool wanted(std::string_view group) const {
    return std::any_of(groups_.begin(), groups_.end(),
                       [&](std::string_view g) { return sameLetters(g, group); });
  }

  // `!include FILE` and `!includedir DIR`; other `!` lines are passed over.
  Status include(const std::string& path, int number, std::string_view line, int depth) {
    auto at = [&](std::string message) {
      return Fail(fmt::format("option file {}, line {}: {}", quoteText(path), number, message));
    };
    std::optional<std::string_view> dir = directive(line, "!includedir");
    // "!includedir" is tried first, since "!include" is a prefix of it.
    std::optional<std::string_view> file = dir ? std::nullopt : directive(line, "!include");
    if (!dir && !file) {
      // A bare directive is an error, while other unknown '!' lines are skipped.
      if (trimRight(line) == "!include" || trimRight(line) == "!includedir") {
        return at(std::string(trimRight(line)) + " without a name");
      }
      return Ok();
    }
    if ((dir && dir->empty()) || (file && file->empty())) {
      return at(std::string(dir ? "!includedir" : "!include") + " without a name");
    }
    // The top file has depth 0 and each nested include adds one; an include that would go past 10
    // levels is skipped with a warning, and reading goes on.
    if (depth + 1 > kMaxIncludeDepth) {
      if (warn_) {
        warn_(
            fmt::format("warning: option file {}, line {}: includes nested deeper than {} are "
                        "not read",
                        quoteText(path), number, kMaxIncludeDepth));
      }
      return Ok();
    }
    // An included file is optional, so a missing one is skipped silently. Its path is opened as
    // written, so a relative path is taken from the process's working directory.
    if (file) return ReadFile(std::string(*file), false, depth + 1);
    // Unlike a missing file, a directory that cannot be opened is an error.
    return readDirectory(std::string(*dir), depth + 1);
  }

  // The files of `dir` whose names end in ".cnf", in byte order of the names.
  Status readDirectory(const std::string& dir, int depth) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(SystemError("option file directory " + quoteText(dir), errno));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // Requiring more than four characters leaves out a file named only ".cnf".
      if (name.size() > 4 && name.ends_with(".cnf")) names.emplace_back(name);
    }
    ::closedir(d);
    // Names sort by bytes, so "10.cnf" is read before "2.cnf".
    std::sort(names.begin(), names.end());
    std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    // The files of the directory are read at its depth, and the first failure stops the rest.
    for (const std::string& name : names) CORVANE_TRY(ReadFile(prefix + name, false, depth));
    return Ok();
  }

  const std::vector<std::string_view>& groups_;
  std::vector<OptionLine>& out_;
  const std::function<void(std::string)>& warn_;
};

}  // namespace

std::string optionValue(std::string_view raw) {
  std::string_view v = trimRight(trimLeft(raw));
  // Quotes are removed only when both ends match: `"abc'` keeps both quote characters.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 's':
        out += ' ';
        break;
      case '"':
      case '\'':
      case '\\':
        out += c;
        break;
      // An unknown escape keeps both characters: "\d" stays "\d".
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

// The order matters because later lines win. MARIADB_HOME is preferred over MYSQL_HOME, and when
// HOME is unset there is no per-user file.
std::vector<std::string> defaultOptionFiles(const std::string& extraFile) {
  std::vector<std::string> files = {"/etc/my.cnf", "/etc/mysql/my.cnf"};
  const char* home = std::getenv("MARIADB_HOME");
  if (home == nullptr) home = std::getenv("MYSQL_HOME");
  if (home != nullptr) files.push_back(std::string(home) + "/my.cnf");
  if (!extraFile.empty()) files.push_back(extraFile);
  if (const char* user = std::getenv("HOME"); user != nullptr) {
    files.push_back(std::string(user) + "/.my.cnf");
  }
  return files;
}

Status readOptionFile(const std::string& path, const std::vector<std::string_view>& groups,
                      bool required, std::vector<OptionLine>& out,
                      const std::function<void(std::string)>& warn) {
  // A fresh Reader reads the top file at depth 0.
  return Reader(groups, out, warn).ReadFile(path, required, 0);
}

}  // namespace corvane::cmd
