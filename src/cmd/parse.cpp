// The parsing of a command line (by CLI11) into the flags' targets, and its
// outcome: the help, the chosen command's action, or an error with the usage
// text. Also the walk over the flag values that the process's arguments hold.
#include <algorithm>
#include <charconv>
#include <exception>
#include <list>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cmd/command.h"
#include "dbutil/text.h"

namespace corvane::cmd {
namespace {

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

// Stores the values given for `flag` (one entry per occurrence) in its
// target; the error names the text and says why it is no value of the flag.
Status storeValues(const Flag& flag, const std::vector<std::string>& given,
                   const std::function<Status(const std::string&, const Error&)>& invalid) {
  if (flag.given != nullptr) *flag.given = true;
  switch (flag.kind) {
    case Flag::Kind::kString:
      *std::get<std::string*>(flag.target) = given.back();
      break;
    case Flag::Kind::kInt:
      for (const std::string& text : given) {
        int& value = *std::get<int*>(flag.target);
        if (Status st = parseInt(text, value); !st) return invalid(text, st.error());
        if (value < flag.minInt || value > flag.maxInt) {
          return invalid(
              text, Error::Msg(fmt::format("not between {} and {}", flag.minInt, flag.maxInt)));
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

// Stores what the parser collected for `flag` (one entry per occurrence) in
// its target.
Status assignFlag(Flag& flag, const std::vector<std::string>& given) {
  flag.changed = true;
  return storeValues(flag, given, [&](const std::string& text, const Error& why) {
    return Fail("invalid argument " + quoteText(text) + " for " + quoteText(flag.displayName()) +
                " flag: " + why.message());
  });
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

// One parse: the commands as declared to CLI11, and the steps that turn its
// outcome into settings, help, an action or an error.
struct Command::Parse {
  // One command as declared to CLI11.
  struct Node {
    Command* command;
    CLI::App* app;
    std::vector<std::pair<Flag*, CLI::Option*>> options;
    CLI::Option* words = nullptr;  // positional words (subcommands only)
  };

  static void declare(Command& command, CLI::App& app, std::list<Node>& nodes) {
    Node& node = nodes.emplace_back(Node{&command, &app, {}, nullptr});
    for (const auto& f : command.flags_) {
      f->changed = false;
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
    std::string message = command.unknownCommandMessage(word);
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
    // An ancestor's own flag (not persistent, such as --version) belongs to
    // that command alone; CLI11 would take it beside a subcommand.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      for (auto& [flag, opt] : path[i]->options) {
        if (flag->persistent || flag->name == "help" || opt->results().empty()) continue;
        return usageError(chosen, Error::Msg(unknownFlagMessage("--" + flag->name)), err);
      }
    }

    Result<bool> help = assignValues(path);
    if (!help) return usageError(chosen, help.error(), err);
    if (*help) {
      writeText(out, chosen.HelpText());
      return Ok();
    }
    if (chosen.showVersion_) {
      writeText(out, chosen.version_ + "\n");
      return Ok();
    }
    if (!chosen.action_) {
      writeText(out, chosen.HelpText());
      return Ok();
    }

    Status st;
    try {
      if (root.preRun_) st = root.preRun_(chosen, words);
      if (st) st = chosen.action_(chosen, words);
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

Status SetFlagText(const Flag& flag, const std::string& text) {
  return storeValues(flag, {text}, [](const std::string&, const Error& why) { return Fail(why); });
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
