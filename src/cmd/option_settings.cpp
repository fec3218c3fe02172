// The settings of option files on the global flags (cmd/option_settings.h).
#include "cmd/option_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cmd/option_files.h"
#include "cmd/root.h"
#include "dbutil/text.h"

namespace corvane::cmd {
namespace {

// The keys that name a global flag of the same name.
constexpr std::array<std::string_view, 13> kFlagKeys = {"host",
                                                        "port",
                                                        "user",
                                                        "password",
                                                        "socket",
                                                        "ssl",
                                                        "ssl-ca",
                                                        "ssl-capath",
                                                        "ssl-cert",
                                                        "ssl-key",
                                                        "ssl-crl",
                                                        "tls-version",
                                                        "ssl-verify-server-cert"};

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool cutPrefix(std::string& key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return false;
  key.erase(0, prefix.size());
  return true;
}

// A key as the clients compare it: letter case aside, "_" as "-".
std::string normalKey(std::string_view key) {
  std::string out = lowerCase(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The switch value of a text: true, on, 1 / false, off, 0 (letter case aside).
std::optional<bool> switchValue(std::string_view text) {
  std::string t = lowerCase(text);
  if (t == "true" || t == "on" || t == "1") return true;
  if (t == "false" || t == "off" || t == "0") return false;
  return std::nullopt;
}

std::unexpected<Error> at(const OptionLine& line, std::string message) {
  return Fail(fmt::format("option file {}, line {}: {}", quoteText(line.file), line.line, message));
}

// What one line sets, once its key is understood.
struct Setting {
  const Flag* flag = nullptr;  // null: passed over
  std::string text;            // the value in the flag's own form
};

// The flag and the value that `line` gives, or nothing for a line that
// corvane passes over. The error never shows a password.
Result<Setting> settingOf(const Command& command, const OptionLine& line,
                          std::optional<std::string>& protocol) {
  std::string key = normalKey(line.key);
  const bool loose = cutPrefix(key, "loose-");
  std::optional<bool> forced;
  if (cutPrefix(key, "skip-") || cutPrefix(key, "disable-")) {
    forced = false;
  } else if (cutPrefix(key, "enable-")) {
    forced = true;
  } else if (key.starts_with("maximum-")) {
    return Setting{};
  }
  if (key == "protocol" && line.value) {
    std::string p = lowerCase(*line.value);
    if (p != "tcp" && p != "socket") {
      return at(line, "protocol " + quoteText(*line.value) + " is not one of tcp, socket");
    }
    protocol = p;
    return Setting{};
  }
  const Flag* flag = nullptr;
  if (std::find(kFlagKeys.begin(), kFlagKeys.end(), key) != kFlagKeys.end()) {
    flag = command.lookupFlag(key);
  }
  if (flag == nullptr) {
    if (normalKey(line.group) == "corvane" && !loose) {
      return at(line, "unknown option " + quoteText(line.key) + " in [" + line.group + "]");
    }
    return Setting{};
  }
  const bool isSwitch = !flag->takesValue();
  if (forced) return Setting{flag, isSwitch ? (*forced ? "true" : "false") : flag->defValue};
  if (isSwitch) {
    if (!line.value) return Setting{flag, "true"};
    std::optional<bool> on = switchValue(*line.value);
    if (!on) {
      return at(line,
                key + ": " + quoteText(*line.value) + " is not one of true, false, on, off, 1, 0");
    }
    return Setting{flag, *on ? "true" : "false"};
  }
  if (!line.value) {
    // The clients ask for a password given without a value; corvane asks no
    // questions, so it says so instead of logging in without one.
    if (key == "password") return at(line, "password without a value (corvane does not ask)");
    return Setting{};
  }
  return Setting{flag, *line.value};
}

// A warning for each file that gives a password and that others may read.
void warnReadablePasswords(const std::vector<OptionLine>& lines,
                           const std::function<void(std::string)>& warn) {
  std::set<std::string> seen;
  for (const OptionLine& line : lines) {
    if (normalKey(line.key).find("password") == std::string::npos || !line.value) continue;
    if (!seen.insert(line.file).second || !warn) continue;
    struct stat st {};
    if (::stat(line.file.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) continue;
    warn(fmt::format(
        "warning: option file {} holds a password and can be read by other users (mode {:04o}); "
        "chmod 600 it",
        quoteText(line.file), st.st_mode & 07777));
  }
}

Result<std::vector<OptionLine>> readChosenFiles(const GlobalFlags& g,
                                                const std::function<void(std::string)>& warn) {
  std::vector<OptionLine> lines;
  if (!g.defaultsFile.empty()) {
    CORVANE_TRY(readOptionFile(g.defaultsFile, kOptionGroups, true, lines, warn));
    return lines;
  }
  for (const std::string& file : defaultOptionFiles(g.defaultsExtraFile)) {
    CORVANE_TRY(readOptionFile(file, kOptionGroups, file == g.defaultsExtraFile, lines, warn));
  }
  return lines;
}

}  // namespace

Status ApplyOptionFiles(const Command& command, const std::function<void(std::string)>& warn) {
  GlobalFlags& g = globalFlags();
  if (g.noDefaults && (!g.defaultsFile.empty() || !g.defaultsExtraFile.empty())) {
    return Fail("--no-defaults and --defaults-file or --defaults-extra-file exclude each other");
  }
  if (g.defaultsFile.empty() && g.defaultsExtraFile.empty()) return Ok();
  Result<std::vector<OptionLine>> lines = readChosenFiles(g, warn);
  if (!lines) return std::unexpected(lines.error());

  std::optional<std::string> protocol;
  std::optional<std::string> socket;
  const Flag* password = command.lookupFlag("password");
  const bool passwordGiven = password->changed && !g.password.empty();
  for (const OptionLine& line : *lines) {
    Result<Setting> s = settingOf(command, line, protocol);
    if (!s) return std::unexpected(s.error());
    if (s->flag == nullptr) continue;
    if (s->flag == password) {
      if (passwordGiven) continue;
      g.password = s->text;
      g.passwordFromFile = true;
      continue;
    }
    if (s->flag->changed) continue;
    if (s->flag->name == "socket") {
      socket = s->text;
      continue;
    }
    if (Status st = SetFlagText(*s->flag, s->text); !st) {
      return at(line, s->flag->name + ": " + quoteText(s->text) + ": " + st.error().message());
    }
  }
  // As the clients do, a socket of the files serves "localhost" only; and a
  // host or port on the command line means TCP, as it does without files.
  if (socket && !command.lookupFlag("socket")->changed && !command.lookupFlag("host")->changed &&
      !command.lookupFlag("port")->changed && g.host == "localhost" && protocol != "tcp") {
    g.socket = *socket;
  }
  warnReadablePasswords(*lines, warn);
  return Ok();
}

}  // namespace corvane::cmd
