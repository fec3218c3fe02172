// The command tree of the command line: commands with their flags, the
// parsing of a command line (done by CLI11), and the help, usage and error
// texts that users see. CLI11's own help formatter and error printing are not
// used; every text is made here from the declared commands and flags. The
// tree is built in cmd/command.cpp, parsed in cmd/parse.cpp and described in
// cmd/help.cpp.
#pragma once

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dbutil/error.h"

namespace corvane::cmd {

class Command;

// The action of a command: receives the command and the positional words that
// followed it, and returns the error to report, if any.
using Action = std::function<Status(Command& command, const std::vector<std::string>& args)>;

// One declared flag. The parser fills its target; the target holds the default
// from the declaration until then.
struct Flag {
  enum class Kind { kString, kInt, kBool, kStringList };
  // What the value names on disk, for the completion scripts.
  enum class Path { kNone, kFile, kDirectory };

  Kind kind = Kind::kString;
  std::string name;         // long name, without "--"
  char shorthand = 0;       // short name, or 0 for none
  std::string usage;        // help text
  bool persistent = false;  // accepted by the subcommands as well
  bool secret = false;      // the value is wiped from the process's arguments
  bool keepEmpty = false;   // a list flag keeps its empty names, for the action to refuse
  std::string defValue;     // the default as the help shows it: "./backup", "3306", "false", "[]"
  // The values an integer flag takes; others are refused as the parser refuses
  // a value that is no integer.
  int minInt = INT_MIN;
  int maxInt = INT_MAX;
  // Set by the flag's name when declared (see pathByName); a declaration may
  // change it.
  Path path = Path::kNone;
  std::variant<std::string*, int*, bool*, std::vector<std::string>*> target;
  // When set, the parser sets it to true when the flag is given on the command
  // line (whatever its value), for settings whose default depends on others.
  // The declaring code resets it.
  bool* given = nullptr;
  // Set by the parser when the flag is on the command line; cleared at the
  // start of each parse.
  bool changed = false;

  bool takesValue() const { return kind != Kind::kBool; }
  // The word after the flag's names in the help: "string", "int", "strings",
  // or empty for a switch.
  std::string valueWord() const;
  // The default as the help shows it after the text ("./backup" quoted, 3306),
  // or empty when it is the zero value (empty, 0, false, []).
  std::string defaultText() const;
  // "-P, --port" or "--no-data", as error messages name the flag.
  std::string displayName() const;
};

// Whether a flag of this name takes a path: "input" and "output" name
// directories, "socket", the option files and the "ssl-" flags name files (an "ssl-" flag
// ending in "path" a directory).
Flag::Path pathByName(std::string_view name);

// Declares flags on one command: its own (local) flags or the persistent ones
// that its subcommands inherit. Each declaration stores the default in the
// target and returns the flag for further marks (e.g. secret).
class FlagSet {
 public:
  FlagSet(Command& command, bool persistent) : command_(command), persistent_(persistent) {}

  Flag& StringVar(std::string* target, std::string name, char shorthand, std::string value,
                  std::string usage);
  Flag& IntVar(int* target, std::string name, char shorthand, int value, std::string usage);
  Flag& BoolVar(bool* target, std::string name, char shorthand, bool value, std::string usage);
  // Comma-separated names; the flag may be given several times and the names
  // accumulate in order. Empty names are dropped unless the flag is marked
  // keepEmpty.
  Flag& StringListVar(std::vector<std::string>* target, std::string name, char shorthand,
                      std::vector<std::string> value, std::string usage);

 private:
  Flag& add(Flag flag);

  Command& command_;
  bool persistent_;
};

class Command {
 public:
  // A command without an action only shows its help.
  Command(std::string name, std::string shortText, std::string longText = {}, Action action = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand; the tree owns it.
  Command& AddCommand(std::string name, std::string shortText, std::string longText, Action action);

  FlagSet Flags() { return FlagSet(*this, false); }
  FlagSet PersistentFlags() { return FlagSet(*this, true); }

  // Sets the step that runs after the flags are stored and before the chosen
  // command's action (not for the help or --version); set on the root, it
  // runs for every command. Its error is reported as the action's would be.
  void SetPreRun(Action preRun) { preRun_ = std::move(preRun); }

  // Declares the root-only flag --version, which prints `text` and a line
  // feed.
  void SetVersion(std::string text);

  const std::string& name() const { return name_; }
  const Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  const std::string& shortText() const { return shortText_; }
  const std::string& longText() const { return longText_; }
  bool runnable() const { return static_cast<bool>(action_); }
  // The words the command takes after its flags, when they are a fixed set
  // (offered by the completion scripts); empty for any or none.
  const std::vector<std::string>& wordChoices() const { return wordChoices_; }
  void SetWordChoices(std::vector<std::string> words) { wordChoices_ = std::move(words); }
  // The flags declared on this command, in declaration order.
  std::vector<const Flag*> localFlags() const;
  // The persistent flags of the ancestors that this command accepts and does
  // not declare itself.
  std::vector<const Flag*> inheritedFlags() const;
  // The names from the root down, e.g. "corvane export".
  std::string Path() const;
  // The subcommand of that name, or null.
  const Command* findCommand(std::string_view name) const;
  // The name of the subcommand closest to `word` (at most two letters added,
  // dropped, changed or swapped, letter case aside), or empty when none is.
  std::string suggestCommand(std::string_view word) const;
  // "unknown command "exprot" for "corvane"", with "; did you mean "export"?"
  // when a subcommand's name is close to `word`.
  std::string unknownCommandMessage(std::string_view word) const;
  // The flag of that long name (or shorthand) that this command accepts: its
  // own, else the nearest ancestor's. Null when there is none.
  const Flag* lookupFlag(std::string_view name) const;
  const Flag* lookupShorthand(char shorthand) const;

  // The long description (or the one-line one), a blank line, the usage text.
  std::string HelpText() const;
  // "Usage:", the commands, the flags and the inherited flags.
  std::string UsageText() const;

  // Parses `args` (without the program name), then shows the help or runs the
  // chosen command's action. Help goes to `out`; an error is written to `err`
  // as "Error: <message>" with the usage text (or the hint for an unknown
  // command) and returned, for the caller to print once more and exit.
  // Call on the root only.
  Status Execute(const std::vector<std::string>& args, std::FILE* out = stdout,
                 std::FILE* err = stderr);

 private:
  friend class FlagSet;
  struct Parse;

  std::string name_;
  std::string shortText_;
  std::string longText_;
  Action action_;
  Action preRun_;
  Command* parent_ = nullptr;
  bool help_ = false;
  std::string version_;
  std::vector<std::string> wordChoices_;
  bool showVersion_ = false;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Calls `found(index, offset, flag)` for each value of a value-taking flag in
// `args` (without the program name): the value starts at byte `offset` of
// args[index] and runs to its end ("--output=dir", "-odir", or a separate word
// with offset 0). Follows the parser's rules: flags of the current command and
// its ancestors, short flags clustered ("-vpsecret"), a flag's value taken
// from the next word whatever it looks like, a subcommand name switching the
// command, nothing after "--". Letters that no flag has are passed over, so
// that a value behind them is still found. Returns the index of the "--" that
// ends the flags, or args.size().
size_t forEachFlagValue(
    const Command& root, const std::vector<std::string_view>& args,
    const std::function<void(size_t index, size_t offset, const Flag& flag)>& found);

// Adds the command `help [command]`, which prints the help of the command
// named (of the root without a name), as --help does.
void AddHelpCommand(Command& root);

// Stores `text` in the flag's target as the parser stores a value given on
// the command line, and marks it given (Flag::given); does not mark it changed.
// The error says why the text is no value of the flag ("not an integer").
Status SetFlagText(const Flag& flag, const std::string& text);

// For a command that takes no positional words: an error naming the first
// word and the flag that gives the directory (`dirFlag`, e.g. "-i"), so that
// `corvane verify /srv/copy` is refused instead of checking ./backup.
Status refuseWords(const std::vector<std::string>& words, std::string_view dirFlag);

}  // namespace corvane::cmd
