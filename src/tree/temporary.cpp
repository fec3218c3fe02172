/*
 * Names, recognizes and clears away the tree's temporary files. temporaryPath puts the process id
 * and a per-process counter into a dotted name beside the target. isTemporaryNameOf parses that
 * form strictly from its right end, and temporaryNameProcess takes the process id back out of it.
 * removeLeftTemporaryFiles uses both to pick the leftovers in a directory before unlinking them.
 */
#include "tree/temporary.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "tree/file_util.h"

namespace corvane::tree {
namespace {

// With a 200-byte base, the longest accepted name is 1 + 200 + 1 + 10 + 1 + 20 + 4 = 237 bytes.
constexpr size_t kMaxBaseInTempName = 200;  // keeps temporary names below NAME_MAX

// Tells temporary files of one process apart.
std::atomic<unsigned long> tempCounter{0};

// Whether the process `pid` runs (or cannot be told not to).
bool processRuns(long pid) {
  // kill with 0 or a negative id addresses process groups, so the 0 that temporaryNameProcess
  // gives for a bad name counts as no process.
  if (pid <= 0) return false;
  // Signal 0 only probes; EPERM means the process exists under another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string temporaryPath(const std::string& path) {
  auto [dir, base] = splitPath(path);
  std::string prefix = path.substr(0, path.size() - base.size());
  if (base.size() > kMaxBaseInTempName) base.resize(kMaxBaseInTempName);
  // For example, target d/t.sql, process 42 and counter 7 give d/.t.sql.42-7.tmp; fetch_add gives
  // each call, on any thread, its own counter value.
  return fmt::format("{}.{}.{}-{}.tmp", prefix, base, getpid(), tempCounter.fetch_add(1));
}

bool isTemporaryName(std::string_view fileName) {
  return fileName.starts_with('.') && fileName.ends_with(".tmp");
}

bool isTemporaryNameOf(std::string_view fileName, std::string_view targetSuffix) {
  // A decimal number as fmt writes it: no sign, no leading zero, at most
  // `maxDigits` digits.
  auto isNumber = [](std::string_view digits, size_t maxDigits) {
    if (digits.empty() || digits.size() > maxDigits || (digits[0] == '0' && digits.size() > 1)) {
      return false;
    }
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  constexpr std::string_view kSuffix = ".tmp";
  if (!fileName.starts_with('.') || !fileName.ends_with(kSuffix)) return false;
  std::string_view rest = fileName.substr(1, fileName.size() - 1 - kSuffix.size());
  // Searching from the right lets the target's own name contain dots and dashes.
  size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || !isNumber(rest.substr(dash + 1), 20)) return false;
  rest = rest.substr(0, dash);
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || !isNumber(rest.substr(dot + 1), 10)) return false;
  std::string_view base = rest.substr(0, dot);
  if (base.empty() || base.size() > kMaxBaseInTempName) return false;
  // A 200-byte base may have been cut, so its ending cannot be checked against targetSuffix.
  return base.size() == kMaxBaseInTempName || base.ends_with(targetSuffix);
}

long temporaryNameProcess(std::string_view fileName) {
  if (!fileName.ends_with(".tmp")) return 0;
  std::string_view rest = fileName.substr(0, fileName.size() - 4);
  size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return 0;
  rest = rest.substr(0, dash);
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view digits = rest.substr(dot + 1);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return pid;
}

Result<std::vector<std::string>> removeLeftTemporaryFiles(const std::string& dir,
                                                          std::string_view targetSuffix,
                                                          bool onlyOfEndedProcesses) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep a failing listing from throwing; the loop stops at the first
  // error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code typeError;
    // symlink_status does not follow a link, so only regular files themselves qualify; an entry
    // whose status cannot be read is left out.
    if (isTemporaryNameOf(name, targetSuffix) &&
        it->symlink_status(typeError).type() == std::filesystem::file_type::regular &&
        !(onlyOfEndedProcesses && processRuns(temporaryNameProcess(name)))) {
      names.push_back(std::move(name));
    }
  }
  if (ec) return Fail(SystemError("reading directory " + dir, ec.value()));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    // A file already gone is not an error; any other failure stops the loop, with the earlier
    // names already removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(SystemError("removing " + path, errno));
    }
  }
  return names;
}

}  // namespace corvane::tree
