// The command tree: flags as declared on a command (FlagSet), subcommands,
// and the lookups that follow the tree. Its help and usage texts are made in
// cmd/help.cpp, the parsing of a command line in cmd/parse.cpp.
#include "cmd/command.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "dbutil/text.h"

namespace corvane::cmd {
namespace {

// Writes the list default as the help shows it: names joined by commas without spaces inside
// brackets, so {"a","b"} gives "[a,b]" and an empty list gives "[]", the text defaultText treats
// as no default.
std::string joinList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out + "]";
}

// Lowers only the ASCII letters A to Z; every other byte, including those of multibyte letters, is
// compared unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The letters to add, drop, change or swap (two neighbours) to make `b` of
// `a`, letter case aside (optimal string alignment).
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j letters of `b`.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Turning i letters into none takes i drops, and the first row likewise takes j additions.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of two neighbouring letters counts as one edit: "exprot" against "export" reaches 1
      // here through d[i-2][j-2], where adds, drops and changes alone would give 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Suggestions go no further than this many edits.
constexpr size_t kMaxSuggestionDistance = 2;

}  // namespace

// Gives "-P, --port" for a flag with a shorthand and just "--no-data" for one without.
std::string Flag::displayName() const {
  return shorthand != 0 ? std::string("-") + shorthand + ", --" + name : "--" + name;
}

// A switch breaks out of the switch to the empty return, so the help shows no value word after it.
std::string Flag::valueWord() const {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kStringList:
      return "strings";
    case Kind::kBool:
      break;
  }
  return "";
}

// Compares the stored default text with each kind's zero value: a string default is quoted only
// when non-empty, and an int "0", bool "false" or list "[]" gives empty, so 3306 shows as 3306 and
// 0 shows nothing.
std::string Flag::defaultText() const {
  switch (kind) {
    case Kind::kString:
      return defValue.empty() ? "" : quoteText(defValue);
    case Kind::kInt:
      return defValue == "0" ? "" : defValue;
    case Kind::kBool:
      return defValue == "false" ? "" : defValue;
    case Kind::kStringList:
      return defValue == "[]" ? "" : defValue;
  }
  return "";
}

// Checks the exact names first, then the "ssl-" prefix: "ssl-capath" ends in "path" and gives a
// directory, "ssl-ca" a file; every other name gives kNone.
Flag::Path pathByName(std::string_view name) {
  if (name == "input" || name == "output") return Flag::Path::kDirectory;
  if (name.starts_with("ssl-")) {
    return name.ends_with("path") ? Flag::Path::kDirectory : Flag::Path::kFile;
  }
  if (name == "socket" || name == "defaults-file" || name == "defaults-extra-file") {
    return Flag::Path::kFile;
  }
  return Flag::Path::kNone;
}

// --- FlagSet ---

Flag& FlagSet::add(Flag flag) {
  // The flag takes the set's persistence, and only a value-taking flag gets a path from its name,
  // so a switch keeps kNone whatever it is called.
  flag.persistent = persistent_;
  if (flag.takesValue()) flag.path = pathByName(flag.name);
  // Each flag lives in its own heap object, so the reference returned here stays valid when flags_
  // grows; push_back keeps the declaration order that localFlags returns.
  command_.flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *command_.flags_.back();
}

Flag& FlagSet::StringVar(std::string* target, std::string name, char shorthand, std::string value,
                         std::string usage) {
  *target = value;
  // The default was copied into the target before `value` is moved into defValue; in the other
  // order the target would get a moved-from string.
  return add(Flag{.kind = Flag::Kind::kString,
                  .name = std::move(name),
                  .shorthand = shorthand,
                  .usage = std::move(usage),
                  .defValue = std::move(value),
                  .target = target});
}

// The default goes into the target as is and into defValue as decimal text, so 3306 is stored as
// "3306"; minInt and maxInt keep the full int range until the caller narrows them on the returned
// flag.
Flag& FlagSet::IntVar(int* target, std::string name, char shorthand, int value, std::string usage) {
  *target = value;
  return add(Flag{.kind = Flag::Kind::kInt,
                  .name = std::move(name),
                  .shorthand = shorthand,
                  .usage = std::move(usage),
                  .defValue = std::to_string(value),
                  .target = target});
}

Flag& FlagSet::BoolVar(bool* target, std::string name, char shorthand, bool value,
                       std::string usage) {
  *target = value;
  // defValue is the text "true" or "false"; defaultText hides the "false" one.
  return add(Flag{.kind = Flag::Kind::kBool,
                  .name = std::move(name),
                  .shorthand = shorthand,
                  .usage = std::move(usage),
                  .defValue = value ? "true" : "false",
                  .target = target});
}

Flag& FlagSet::StringListVar(std::vector<std::string>* target, std::string name, char shorthand,
                             std::vector<std::string> value, std::string usage) {
  *target = value;
  // The list default is stored in the target as given and shown through joinList, so {} becomes
  // "[]".
  return add(Flag{.kind = Flag::Kind::kStringList,
                  .name = std::move(name),
                  .shorthand = shorthand,
                  .usage = std::move(usage),
                  .defValue = joinList(value),
                  .target = target});
}

// --- Command ---

Command::Command(std::string name, std::string shortText, std::string longText, Action action)
    : name_(std::move(name)),
      shortText_(std::move(shortText)),
      longText_(std::move(longText)),
      action_(std::move(action)) {
  // Every command declares its own local -h/--help first, so it leads localFlags; being local, it
  // is never listed among a subcommand's inherited flags.
  Flags().BoolVar(&help_, "help", 'h', false, "help for " + name_);
}

Command::~Command() = default;

// --version is declared through Flags(), so it is local to this command with no shorthand, and
// inheritedFlags of a subcommand does not list it.
void Command::SetVersion(std::string text) {
  version_ = std::move(text);
  Flags().BoolVar(&showVersion_, "version", 0, false, "version for " + name_);
}

// The new command is owned through a unique_ptr, so the returned reference survives later
// additions; parent_ is what Path, the flag lookups and inheritedFlags walk up through.
Command& Command::AddCommand(std::string name, std::string shortText, std::string longText,
                             Action action) {
  commands_.push_back(std::make_unique<Command>(std::move(name), std::move(shortText),
                                                std::move(longText), std::move(action)));
  commands_.back()->parent_ = this;
  return *commands_.back();
}

// Recurses to the root and joins the names with spaces: a child "export" of the root "corvane"
// gives "corvane export".
std::string Command::Path() const {
  return parent_ != nullptr ? parent_->Path() + " " + name_ : name_;
}

// Exact, case-sensitive match among direct children only; near misses are left to suggestCommand.
const Command* Command::findCommand(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

std::string Command::suggestCommand(std::string_view word) const {
  std::string best;
  // Starting one above the limit means only names within two edits can win; with no subcommands,
  // or none close enough, `best` stays empty.
  size_t bestDistance = kMaxSuggestionDistance + 1;
  for (const auto& c : commands_) {
    size_t distance = editDistance(word, c->name_);
    // A tie in distance goes to the name that sorts first, so the suggestion does not depend on
    // declaration order.
    if (distance < bestDistance || (distance == bestDistance && c->name_ < best)) {
      best = c->name_;
      bestDistance = distance;
    }
  }
  return best;
}

std::string Command::unknownCommandMessage(std::string_view word) const {
  // The hint is added only when suggestCommand found a name, e.g. "exprot" under the root gets
  // "export" at one edit.
  std::string message = "unknown command " + quoteText(word) + " for " + quoteText(Path());
  if (std::string near = suggestCommand(word); !near.empty()) {
    message += "; did you mean " + quoteText(near) + "?";
  }
  return message;
}

const Flag* Command::lookupFlag(std::string_view name) const {
  // Walks from this command up to the root and checks each command's flags, persistent or not, so
  // the nearest declaration of a name wins and shadows those above it.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f->name == name) return f.get();
    }
  }
  return nullptr;
}

const Flag* Command::lookupShorthand(char shorthand) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f->shorthand == shorthand) return f.get();
    }
  }
  return nullptr;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      // Only persistent ancestor flags count, and only when lookupFlag from this command resolves
      // to that very flag, so a name declared again further down is not listed twice.
      if (f->persistent && lookupFlag(f->name) == f.get()) out.push_back(f.get());
    }
  }
  return out;
}

Status refuseWords(const std::vector<std::string>& words, std::string_view dirFlag) {
  // No words is success; otherwise only the first word is named, e.g. `verify /srv/copy` with "-i"
  // reports /srv/copy and points at -i.
  if (words.empty()) return Ok();
  return Fail("unexpected argument " + quoteText(words.front()) + ": give the directory with " +
              std::string(dirFlag));
}

}  // namespace corvane::cmd
