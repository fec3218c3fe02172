#include "cmd/command.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <list>
#include <optional>
#include <utility>

#include <CLI/CLI.hpp>

#include "dbutil/text.h"

namespace corvane::cmd {
namespace {

// Commands in the command list are padded to at least this width.
constexpr size_t kMinNamePadding = 11;

std::string trimRight(std::string text) {
  while (!text.empty() && std::string_view(" \t\n\r\v\f").find(text.back()) != std::string::npos) {
    text.pop_back();
  }
  return text;
}

std::string joinList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out + "]";
}

std::string usageWord(const Flag& flag) {
  switch (flag.kind) {
    case Flag::Kind::kString:
      return "string";
    case Flag::Kind::kInt:
      return "int";
    case Flag::Kind::kStringList:
      return "strings";
    case Flag::Kind::kBool:
      break;
  }
  return "";
}

bool defaultIsZero(const Flag& flag) {
  switch (flag.kind) {
    case Flag::Kind::kString:
      return flag.defValue.empty();
    case Flag::Kind::kInt:
      return flag.defValue == "0";
    case Flag::Kind::kBool:
      return flag.defValue == "false";
    case Flag::Kind::kStringList:
      return flag.defValue == "[]";
  }
  return true;
}

// The flag lines of one section, sorted by long name; the help texts start in
// one column, three blanks after the longest name part.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name
                                         : "      --" + f->name;
    if (std::string word = usageWord(*f); !word.empty()) left += " " + word;
    std::string right = f->usage;
    if (!defaultIsZero(*f)) {
      right += " (default " +
               (f->kind == Flag::Kind::kString ? quoteText(f->defValue) : f->defValue) + ")";
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) {
    std::string indent = "\n" + std::string(width + 3, ' ');
    std::string text;
    for (char c : right) {
      if (c == '\n') {
        text += indent;
      } else {
        text += c;
      }
    }
    out += left + std::string(width - left.size() + 3, ' ') + text + "\n";
  }
  return out;
}

Status parseInt(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || ptr != end || text.empty()) return Fail("not an integer");
  return Ok();
}

Status parseBool(const std::string& text, bool& value) {
  static const std::vector<std::string> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::vector<std::string> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    value = true;
  } else if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    value = false;
  } else {
    return Fail("not a boolean");
  }
  return Ok();
}

// Stores what the parser collected for `flag` (one entry per occurrence) in
// its target.
Status assignFlag(const Flag& flag, const std::vector<std::string>& given) {
  auto invalid = [&](const std::string& text, const Error& why) {
    return Fail("invalid argument " + quoteText(text) + " for " + quoteText(flag.displayName()) +
                " flag: " + why.message());
  };
  switch (flag.kind) {
    case Flag::Kind::kString:
      *std::get<std::string*>(flag.target) = given.back();
      break;
    case Flag::Kind::kInt:
      for (const std::string& text : given) {
        if (Status st = parseInt(text, *std::get<int*>(flag.target)); !st) {
          return invalid(text, st.error());
        }
      }
      break;
    case Flag::Kind::kBool:
      for (const std::string& text : given) {
        if (Status st = parseBool(text, *std::get<bool*>(flag.target)); !st) {
          return invalid(text, st.error());
        }
      }
      break;
    case Flag::Kind::kStringList: {
      std::vector<std::string>& names = *std::get<std::vector<std::string>*>(flag.target);
      names.clear();
      for (const std::string& text : given) {
        size_t start = 0;
        while (start <= text.size()) {
          size_t comma = std::min(text.find(',', start), text.size());
          if (comma > start || flag.keepEmpty) names.push_back(text.substr(start, comma - start));
          start = comma + 1;
        }
      }
      break;
    }
  }
  return Ok();
}

// "flag needs an argument" for the word the parser was reading when the
// arguments ran out: that is always the last one.
std::string missingValueMessage(const std::vector<std::string>& args) {
  if (args.empty()) return "flag needs an argument";
  const std::string& last = args.back();
  if (last.starts_with("--")) return "flag needs an argument: " + last.substr(0, last.find('='));
  return std::string("flag needs an argument: '") + last.back() + "' in " + last;
}

// The message for a word the parser did not recognise as a flag. Only the
// flag's name is shown, never a value that was attached to it.
std::string unknownFlagMessage(const std::string& word) {
  if (word.starts_with("--")) return "unknown flag: " + word.substr(0, word.find('='));
  return std::string("unknown shorthand flag: '") + word[1] + "'";
}

bool looksLikeFlag(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// The arguments made ready for the parser: the words after "--" are taken
// off (CLI11 would go on reading flags after a subcommand's "--"), and
// "--name=" (a value flag with an empty value attached) becomes "--name" and
// an empty word, as the parser would otherwise take the next word as value.
struct PreparedArgs {
  std::vector<std::string> flagPart;
  std::vector<std::string> trailingWords;
};

PreparedArgs prepareArgs(const Command& root, const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  std::vector<bool> split(args.size(), false);
  size_t end = forEachFlagValue(root, views, [&](size_t index, size_t offset, const Flag&) {
    if (offset == args[index].size() && args[index].starts_with("--")) split[index] = true;
  });
  PreparedArgs out;
  for (size_t i = 0; i < end; ++i) {
    if (split[i]) {
      out.flagPart.push_back(args[i].substr(0, args[i].size() - 1));
      out.flagPart.emplace_back();
    } else {
      out.flagPart.push_back(args[i]);
    }
  }
  if (end < args.size()) out.trailingWords.assign(args.begin() + end + 1, args.end());
  return out;
}

void writeText(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string Flag::displayName() const {
  return shorthand != 0 ? std::string("-") + shorthand + ", --" + name : "--" + name;
}

// --- FlagSet ---

Flag& FlagSet::add(Flag flag) {
  flag.persistent = persistent_;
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

std::string Command::HelpText() const {
  std::string text = trimRight(longText_.empty() ? shortText_ : longText_);
  std::string out = text.empty() ? "" : text + "\n\n";
  if (action_ || !commands_.empty()) out += UsageText();
  return out;
}

std::string Command::UsageText() const {
  std::string out = "Usage:";
  if (action_) out += "\n  " + Path() + " [flags]";
  if (!commands_.empty()) {
    out += "\n  " + Path() + " [command]";
    out += "\n\nAvailable Commands:";
    std::vector<const Command*> sorted;
    size_t width = kMinNamePadding;
    for (const auto& c : commands_) {
      sorted.push_back(c.get());
      width = std::max(width, c->name_.size());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    for (const Command* c : sorted) {
      out += "\n  " + c->name_ + std::string(width - c->name_.size(), ' ') + " " + c->shortText_;
    }
  }
  if (auto local = localFlags(); !local.empty()) {
    out += "\n\nFlags:\n" + trimRight(flagUsages(local));
  }
  if (auto inherited = inheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + trimRight(flagUsages(inherited));
  }
  if (!commands_.empty()) {
    out += "\n\nUse \"" + Path() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

// --- Parsing ---

// One parse: the commands as declared to CLI11, and the steps that turn its
// outcome into settings, help, an action or an error.
struct Command::Parse {
  // One command as declared to CLI11.
  struct Node {
    Command* command;
    CLI::App* app;
    std::vector<std::pair<const Flag*, CLI::Option*>> options;
    CLI::Option* words = nullptr;  // positional words (subcommands only)
  };

  static void declare(Command& command, CLI::App& app, std::list<Node>& nodes) {
    Node& node = nodes.emplace_back(Node{&command, &app, {}, nullptr});
    for (const auto& f : command.flags_) {
      std::string names =
          f->shorthand != 0 ? std::string("-") + f->shorthand + ",--" + f->name : "--" + f->name;
      // Every occurrence is kept as given; assignFlag converts them.
      CLI::Option* opt = f->takesValue()
                             ? app.add_option(names)->expected(1)->allow_extra_args(false)
                             : app.add_flag(names);
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      node.options.emplace_back(f.get(), opt);
    }
    if (command.parent_ != nullptr) {
      node.words = app.add_option("words")
                       ->expected(0, CLI::detail::expected_max_vector_size)
                       ->allow_extra_args(true)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    for (const auto& child : command.commands_) {
      CLI::App* sub = app.add_subcommand(child->name_, child->shortText_);
      sub->set_help_flag();
      sub->fallthrough();  // the ancestors' flags are accepted after the name
      sub->require_subcommand(0, 1);
      declare(*child, *sub, nodes);
    }
  }

  // Runs CLI11 over the words; returns its complaint, if any.
  static std::optional<std::string> parse(CLI::App& app, const std::vector<std::string>& args) {
    try {
      app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::ArgumentMismatch&) {
      return missingValueMessage(args);
    } catch (const CLI::ParseError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  // The nodes from the root down to the deepest command the parser entered.
  static std::vector<Node*> parsedPath(std::list<Node>& nodes) {
    std::vector<Node*> path;
    for (Node& node : nodes) {
      if (node.command->parent_ == nullptr || node.app->parsed()) path.push_back(&node);
    }
    return path;
  }

  // Stores the values given on the path's commands; returns whether help was
  // asked for.
  static Result<bool> assignValues(const std::vector<Node*>& path) {
    bool help = false;
    for (Node* node : path) {
      for (auto& [flag, opt] : node->options) {
        if (!opt->results().empty()) CORVANE_TRY(assignFlag(*flag, opt->results()));
      }
      help = help || node->command->help_;
    }
    return help;
  }

  // "Error: <message>", the usage text and a blank line.
  static Status usageError(const Command& command, Error error, std::FILE* err) {
    writeText(err, "Error: " + error.message() + "\n" + command.UsageText() + "\n");
    return Fail(std::move(error));
  }

  static Status unknownCommand(const Command& command, const std::string& word, std::FILE* err) {
    std::string message =
        "unknown command " + quoteText(word) + " for " + quoteText(command.Path());
    writeText(err, "Error: " + message + "\nRun '" + command.Path() + " --help' for usage.\n");
    return Fail(message);
  }

  static Status run(Command& root, const std::vector<std::string>& rawArgs, std::FILE* out,
                    std::FILE* err) {
    PreparedArgs args = prepareArgs(root, rawArgs);
    CLI::App app("", root.name_);
    app.set_help_flag();
    app.allow_extras();  // unknown flags and words are reported below
    app.require_subcommand(0, 1);
    std::list<Node> nodes;
    declare(root, app, nodes);

    std::optional<std::string> parseError = parse(app, args.flagPart);
    std::vector<Node*> path = parsedPath(nodes);
    const Node& last = *path.back();
    Command& chosen = *last.command;
    if (parseError) return usageError(chosen, Error::Msg(*parseError), err);

    // Words go to a subcommand's action; the root takes none.
    std::vector<std::string> words;
    if (last.words != nullptr) words = last.words->results();
    words.insert(words.end(), args.trailingWords.begin(), args.trailingWords.end());
    std::vector<std::string> unknownFlags, strays;
    for (const std::string& word : app.remaining(true)) {
      (looksLikeFlag(word) ? unknownFlags : strays).push_back(word);
    }
    if (last.words == nullptr) strays.insert(strays.end(), words.begin(), words.end());
    if (!strays.empty()) return unknownCommand(root, strays.front(), err);
    if (!unknownFlags.empty()) {
      return usageError(chosen, Error::Msg(unknownFlagMessage(unknownFlags.front())), err);
    }

    Result<bool> help = assignValues(path);
    if (!help) return usageError(chosen, help.error(), err);
    if (*help || !chosen.action_) {
      writeText(out, chosen.HelpText());
      return Ok();
    }

    Status st;
    try {
      st = chosen.action_(chosen, words);
    } catch (const std::exception& e) {
      st = Fail(e.what());
    }
    if (!st) return usageError(chosen, st.error(), err);
    return Ok();
  }
};

Status Command::Execute(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  try {
    return Parse::run(*this, args, out, err);
  } catch (const std::exception& e) {
    // CLI11 reports mistakes in the declarations by exceptions.
    return Parse::usageError(*this, Error::Msg(e.what()), err);
  }
}

size_t forEachFlagValue(const Command& root, const std::vector<std::string_view>& args,
                        const std::function<void(size_t, size_t, const Flag&)>& found) {
  const Command* current = &root;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "--") return i;
    if (word.starts_with("--")) {
      size_t eq = word.find('=');
      const Flag* flag = current->lookupFlag(word.substr(2, eq == word.npos ? eq : eq - 2));
      if (flag == nullptr || !flag->takesValue()) continue;
      if (eq != word.npos) {
        found(i, eq + 1, *flag);
      } else if (i + 1 < args.size()) {
        ++i;
        found(i, 0, *flag);
      }
      continue;
    }
    if (looksLikeFlag(word)) {
      for (size_t j = 1; j < word.size(); ++j) {
        const Flag* flag = current->lookupShorthand(word[j]);
        if (flag == nullptr || !flag->takesValue()) continue;
        if (j + 1 < word.size()) {
          found(i, j + 1, *flag);
        } else if (i + 1 < args.size()) {
          ++i;
          found(i, 0, *flag);
        }
        break;
      }
      continue;
    }
    if (const Command* sub = current->findCommand(word)) current = sub;
  }
  return args.size();
}

}  // namespace corvane::cmd
