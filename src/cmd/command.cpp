// The command tree: flags as declared on a command (FlagSet), subcommands,
// and the lookups that follow the tree. Its help and usage texts are made in
// cmd/help.cpp, the parsing of a command line in cmd/parse.cpp.
#include "cmd/command.h"

#include <memory>
#include <utility>

#include "dbutil/text.h"

namespace corvane::cmd {
namespace {

std::string joinList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

std::string Flag::displayName() const {
  return shorthand != 0 ? std::string("-") + shorthand + ", --" + name : "--" + name;
}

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

Flag::Path pathByName(std::string_view name) {
  if (name == "input" || name == "output") return Flag::Path::kDirectory;
  if (name.starts_with("ssl-")) {
    return name.ends_with("path") ? Flag::Path::kDirectory : Flag::Path::kFile;
  }
  if (name == "socket") return Flag::Path::kFile;
  return Flag::Path::kNone;
}

// --- FlagSet ---

Flag& FlagSet::add(Flag flag) {
  flag.persistent = persistent_;
  if (flag.takesValue()) flag.path = pathByName(flag.name);
  command_.flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *command_.flags_.back();
}

Flag& FlagSet::StringVar(std::string* target, std::string name, char shorthand, std::string value,
                         std::string usage) {
  *target = value;
  return add(Flag{.kind = Flag::Kind::kString,
                  .name = std::move(name),
                  .shorthand = shorthand,
                  .usage = std::move(usage),
                  .defValue = std::move(value),
                  .target = target});
}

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
  Flags().BoolVar(&help_, "help", 'h', false, "help for " + name_);
}

Command::~Command() = default;

void Command::SetVersion(std::string text) {
  version_ = std::move(text);
  Flags().BoolVar(&showVersion_, "version", 0, false, "version for " + name_);
}

Command& Command::AddCommand(std::string name, std::string shortText, std::string longText,
                             Action action) {
  commands_.push_back(std::make_unique<Command>(std::move(name), std::move(shortText),
                                                std::move(longText), std::move(action)));
  commands_.back()->parent_ = this;
  return *commands_.back();
}

std::string Command::Path() const {
  return parent_ != nullptr ? parent_->Path() + " " + name_ : name_;
}

const Command* Command::findCommand(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

const Flag* Command::lookupFlag(std::string_view name) const {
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
      if (f->persistent && lookupFlag(f->name) == f.get()) out.push_back(f.get());
    }
  }
  return out;
}

Status refuseWords(const std::vector<std::string>& words, std::string_view dirFlag) {
  if (words.empty()) return Ok();
  return Fail("unexpected argument " + quoteText(words.front()) + ": give the directory with " +
              std::string(dirFlag));
}

}  // namespace corvane::cmd
