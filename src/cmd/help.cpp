// The help and usage texts of the command tree: a command's description,
// its usage lines, its subcommands and its own and inherited flags.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cmd/command.h"

namespace corvane::cmd {
namespace {

// Commands in the command list are padded to at least this width.
constexpr size_t kMinNamePadding = 11;

// Drops trailing blanks of the six whitespace kinds, so each text ends exactly where the
// separators added by the callers begin.
std::string trimRight(std::string text) {
  while (!text.empty() && std::string_view(" \t\n\r\v\f").find(text.back()) != std::string::npos) {
    text.pop_back();
  }
  return text;
}

// The flag lines of one section, sorted by long name; the help texts start in
// one column, three blanks after the longest name part.
std::string flagUsages(std::vector<const Flag*> flags) {
  // The vector is taken by value, so sorting it leaves the caller's flag order untouched.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // With a shorthand the line starts "  -o, --output"; without one, six blanks put "--" in the
    // same column, because "  -o, " is also six characters long.
    std::string left = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name
                                         : "      --" + f->name;
    if (std::string word = f->valueWord(); !word.empty()) left += " " + word;
    std::string right = f->usage;
    if (std::string def = f->defaultText(); !def.empty()) right += " (default " + def + ")";
    // The widest left part has to be known before any line is written, so the lines are gathered
    // first and padded in a second pass.
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) {
    // Each further line of a multi-line usage is indented by width + 3, so it lines up under the
    // first line of the help text.
    std::string indent = "\n" + std::string(width + 3, ' ');
    std::string text;
    for (char c : right) {
      if (c == '\n') {
        text += indent;
      } else {
        text += c;
      }
    }
    // Pads each line to the common column: with width 20, a left part of 14 characters gets 20 -
    // 14 + 3 = 9 blanks.
    out += left + std::string(width - left.size() + 3, ' ') + text + "\n";
  }
  return out;
}

}  // namespace

std::string Command::HelpText() const {
  // The long text wins when there is one; an empty description adds no blank lines before the
  // usage.
  std::string text = trimRight(longText_.empty() ? shortText_ : longText_);
  std::string out = text.empty() ? "" : text + "\n\n";
  // A command with neither an action nor subcommands gets only its description.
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
    // Starting at kMinNamePadding keeps short names in one column: with the names "help" and
    // "import", width stays 11 and "help" gets 7 blanks, then the one separating blank.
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

void AddHelpCommand(Command& root) {
  Command& help = root.AddCommand(
      "help", "Print the help of a command", "Print the help of a command, as --help does.",
      [&root](Command&, const std::vector<std::string>& words) -> Status {
        // The words walk down from the root, each looked up among the subcommands of the one
        // before; with no words, the root's own help is printed.
        const Command* topic = &root;
        for (const std::string& word : words) {
          const Command* sub = topic->findCommand(word);
          // The error names the command under which the word was not found.
          if (sub == nullptr) return Fail(topic->unknownCommandMessage(word));
          topic = sub;
        }
        std::string text = topic->HelpText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return Ok();
      });
  // The choices are the subcommand names the root has when this runs, sorted; commands added later
  // are not among them.
  std::vector<std::string> names;
  for (const auto& c : root.commands()) names.push_back(c->name());
  std::sort(names.begin(), names.end());
  help.SetWordChoices(std::move(names));
}

}  // namespace corvane::cmd
