// The completion scripts: each is written from the command tree when asked
// for, so that it names exactly the commands and flags that the parser knows.
#include "cmd/completion.h"

#include <cstdio>
#include <string>
#include <vector>

namespace corvane::cmd {
namespace {

// Every flag a command accepts: its own, then the inherited ones.
std::vector<const Flag*> acceptedFlags(const Command& command) {
  // The command's own flags come first, then the persistent ancestor flags it does not shadow; the
  // scripts list them in this order.
  std::vector<const Flag*> flags = command.localFlags();
  for (const Flag* f : command.inheritedFlags()) flags.push_back(f);
  return flags;
}

// The commands below the root (the tree has one level of them).
std::vector<const Command*> subcommands(const Command& root) {
  // Only the root's direct children are collected.
  std::vector<const Command*> out;
  for (const auto& c : root.commands()) out.push_back(c.get());
  return out;
}

// With no line feed, find returns npos and substr keeps the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// "-o|--output", as a bash case pattern.
std::string bashPattern(const Flag& f) {
  return f.shorthand != 0 ? std::string("-") + f.shorthand + "|--" + f.name : "--" + f.name;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  // Joins with single spaces; an empty list gives an empty string.
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The words that complete a command's flags: "--output -o ...".
std::string bashFlagWords(const std::vector<const Flag*>& flags) {
  std::vector<std::string> words;
  for (const Flag* f : flags) {
    // Each flag adds its long name and then its short one, as the words compgen -W offers.
    words.push_back("--" + f->name);
    if (f->shorthand != 0) words.push_back(std::string("-") + f->shorthand);
  }
  return joinWords(words);
}

// The case over the previous word: a flag whose value is a path completes
// directories or files; another value-taking flag completes nothing.
std::string bashValueCase(const std::vector<const Flag*>& flags, const std::string& indent) {
  std::string out = indent + "case $prev in\n";
  std::vector<std::string> plain;
  for (const Flag* f : flags) {
    // Switches are left out: the word after a switch is not its value, so it completes as usual.
    if (!f->takesValue()) continue;
    switch (f->path) {
      case Flag::Path::kDirectory:
        out += indent + "  " + bashPattern(*f) + ") _corvane_paths -d; return ;;\n";
        break;
      case Flag::Path::kFile:
        out += indent + "  " + bashPattern(*f) + ") _corvane_paths -f; return ;;\n";
        break;
      case Flag::Path::kNone:
        // Value-taking flags without a path are gathered so that one shared arm covers them all.
        plain.push_back(bashPattern(*f));
        break;
    }
  }
  // The shared arm returns with COMPREPLY still empty, so nothing is offered for a free value such
  // as a number; it is written only when such flags exist, since an arm with an empty pattern is
  // not valid bash.
  if (!plain.empty()) {
    std::string pattern;
    for (const std::string& p : plain) pattern += (pattern.empty() ? "" : "|") + p;
    out += indent + "  " + pattern + ") return ;;\n";
  }
  return out + indent + "esac\n";
}

// Single-quoted for a shell: ' becomes '\''.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Closes the quote, writes an escaped quote and reopens it, so it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A zsh _arguments description: brackets and backslashes escaped.
std::string zshDescription(const std::string& text) {
  std::string out;
  for (char c : firstLine(text)) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One _arguments entry per flag, e.g.
// '(-o --output)'{-o+,--output=}'[Output directory]:directory:_files -/'
std::string zshArgument(const Flag& f) {
  // A list flag may be given again, so its names carry '*' and stay on offer after use; any other
  // flag with a shorthand forms an exclusion group of both its names, so once either is on the
  // line neither is offered again.
  bool repeats = f.kind == Flag::Kind::kStringList;
  std::string names;
  if (f.shorthand != 0) {
    // The + after the short name lets its value follow attached or as the next word; the = after
    // the long name lets it follow after = or as the next word.
    std::string shortName = std::string("-") + f.shorthand + (f.takesValue() ? "+" : "");
    std::string longName = "--" + f.name + (f.takesValue() ? "=" : "");
    std::string group =
        repeats ? "'*'" : shellQuote(std::string("(-") + f.shorthand + " --" + f.name + ")");
    names = group + "{" + shortName + "," + longName + "}";
  } else {
    names =
        shellQuote(std::string(repeats ? "*" : "") + "--" + f.name + (f.takesValue() ? "=" : ""));
  }
  std::string rest = "[" + zshDescription(f.usage) + "]";
  if (f.takesValue()) {
    switch (f.path) {
      case Flag::Path::kDirectory:
        rest += ":directory:_files -/";
        break;
      case Flag::Path::kFile:
        rest += ":file:_files";
        break;
      case Flag::Path::kNone:
        // An action of a single space shows the value word, such as "int", as a hint without
        // offering any completions.
        rest += ":" + f.valueWord() + ": ";
        break;
    }
  }
  return names + shellQuote(rest);
}

std::string zshArguments(const std::vector<const Flag*>& flags, const std::string& indent) {
  std::string out;
  // Each entry ends in a backslash line continuation, so the lines the caller adds after it carry
  // on the same _arguments call.
  for (const Flag* f : flags) out += indent + zshArgument(*f) + " \\\n";
  return out;
}

// Single-quoted for fish: ' and \ escaped.
std::string fishQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // In fish single quotes only the quote and the backslash are special, so both get a backslash.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fishFlag(const Flag& f, const std::string& condition) {
  std::string out = "complete -c corvane";
  // An empty condition adds no -n, so the flag is offered after any subcommand as well as before
  // one.
  if (!condition.empty()) out += " -n " + fishQuote(condition);
  if (f.shorthand != 0) out += std::string(" -s ") + f.shorthand;
  out += " -l " + f.name;
  // -x makes the flag take a value and leaves out file names, to which the directory case adds
  // directory names through -a; -r -F requires a value and completes files.
  if (f.takesValue()) {
    switch (f.path) {
      case Flag::Path::kDirectory:
        out += " -x -a '(__fish_complete_directories)'";
        break;
      case Flag::Path::kFile:
        out += " -r -F";
        break;
      case Flag::Path::kNone:
        out += " -x";
        break;
    }
  }
  return out + " -d " + fishQuote(firstLine(f.usage)) + "\n";
}

}  // namespace

std::string BashCompletion(const Command& root) {
  std::vector<std::string> names;
  for (const auto& c : root.commands()) names.push_back(c->name());
  std::vector<const Flag*> rootValueFlags;
  for (const Flag* f : root.localFlags()) {
    if (f->takesValue()) rootValueFlags.push_back(f);
  }
  // The root's value-taking flags are joined with | into one case pattern, so the loop that finds
  // the command can step over their values.
  std::string skip;
  for (const Flag* f : rootValueFlags) skip += (skip.empty() ? "" : "|") + bashPattern(*f);

  std::string out =
      "# bash completion for corvane, made by `corvane completion bash`.\n"
      "\n"
      "# Completes the current word with directories (-d) or files (-f).\n"
      "_corvane_paths() {\n"
      "  compopt -o filenames 2>/dev/null\n"
      "  local IFS=$'\\n'\n"
      "  COMPREPLY=($(compgen \"$1\" -- \"$cur\"))\n"
      "}\n"
      "\n"
      "_corvane() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  COMPREPLY=()\n"
      "  # \"--output=dir\" arrives as three words: --output, = and dir.\n"
      "  if [[ $cur == = ]]; then\n"
      "    cur=\n"
      "  elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then\n"
      "    prev=${COMP_WORDS[COMP_CWORD-2]}\n"
      "  fi\n"
      "  # The command is the first word that is neither a flag nor a flag's value.\n"
      "  local command= i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in\n";
  // Without root value flags the arm is left out; with them, a split "--flag = value" skips two
  // more words and "-f value" one, the loop's own increment passing the flag, so a value is never
  // taken for the command.
  if (!skip.empty()) {
    out += "      " + skip +
           ")\n"
           "        if [[ ${COMP_WORDS[i+1]} == = ]]; then ((i += 2)); else ((i++)); fi ;;\n";
  }
  // Any other word starting with - is a switch and is passed over; the empty-command arm then
  // completes root flags or subcommand names.
  out +=
      "      -*) ;;\n"
      "      *) command=${COMP_WORDS[i]}; break ;;\n"
      "    esac\n"
      "  done\n"
      "  case $command in\n"
      "    \"\")\n" +
      bashValueCase(root.localFlags(), "      ") +
      "      if [[ $cur == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"" +
      bashFlagWords(root.localFlags()) +
      "\" -- \"$cur\"))\n"
      "      else\n"
      "        COMPREPLY=($(compgen -W \"" +
      joinWords(names) +
      "\" -- \"$cur\"))\n"
      "      fi\n"
      "      ;;\n";
  // Each subcommand's arm offers its own and inherited flags and completes their values with the
  // same case over the previous word as the root.
  for (const Command* c : subcommands(root)) {
    std::vector<const Flag*> flags = acceptedFlags(*c);
    out += "    " + c->name() + ")\n" + bashValueCase(flags, "      ") +
           "      if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"" +
           bashFlagWords(flags) + "\" -- \"$cur\"))\n";
    // Without fixed word choices there is no else branch, so a word not starting with - gets no
    // suggestion.
    if (!c->wordChoices().empty()) {
      out += "      else\n        COMPREPLY=($(compgen -W \"" + joinWords(c->wordChoices()) +
             "\" -- \"$cur\"))\n";
    }
    out += "      fi\n      ;;\n";
  }
  out +=
      "  esac\n"
      "}\n"
      "\n"
      "complete -F _corvane corvane\n";
  return out;
}

std::string ZshCompletion(const Command& root) {
  // '1: :->command' sends the first word to the command state, and '*:: :->args' narrows $words to
  // the words from the subcommand on, so $words[1] is its name in the args state.
  std::string out =
      "#compdef corvane\n"
      "# zsh completion for corvane, made by `corvane completion zsh`.\n"
      "\n"
      "_corvane() {\n"
      "  local curcontext=$curcontext state line ret=1\n"
      "  typeset -A opt_args\n"
      "  _arguments -C \\\n" +
      zshArguments(root.localFlags(), "    ") +
      "    '1: :->command' \\\n"
      "    '*:: :->args' && ret=0\n"
      "  case $state in\n"
      "    command)\n"
      "      local -a commands\n"
      "      commands=(\n";
  for (const auto& c : root.commands()) {
    std::string text;
    for (char ch : c->shortText()) {
      // _describe splits a name from its description at a colon, so colons in the short text are
      // escaped.
      if (ch == ':') text += '\\';
      text += ch;
    }
    out += "        " + shellQuote(c->name() + ":" + text) + "\n";
  }
  out +=
      "      )\n"
      "      _describe -t commands 'corvane command' commands && ret=0\n"
      "      ;;\n"
      "    args)\n"
      "      curcontext=${curcontext%:*:*}:corvane-$words[1]:\n"
      "      case $words[1] in\n";
  for (const Command* c : subcommands(root)) {
    out += "        " + c->name() + ")\n          _arguments \\\n" +
           zshArguments(acceptedFlags(*c), "            ");
    // The fixed words become the first positional argument, e.g. '1:completion:(bash zsh fish)'.
    if (!c->wordChoices().empty()) {
      out += "            " +
             shellQuote("1:" + c->name() + ":(" + joinWords(c->wordChoices()) + ")") + " \\\n";
    }
    out += "            && ret=0\n          ;;\n";
  }
  // When the file is autoloaded from $fpath the function runs at once for the completion in
  // progress; when it is sourced it only registers itself with compdef.
  out +=
      "      esac\n"
      "      ;;\n"
      "  esac\n"
      "  return ret\n"
      "}\n"
      "\n"
      "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
      "  _corvane \"$@\"\n"
      "else\n"
      "  compdef _corvane corvane\n"
      "fi\n";
  return out;
}

std::string FishCompletion(const Command& root) {
  // -f turns off file completion for the whole command, so files are offered only where a flag
  // adds -r -F.
  std::string out =
      "# fish completion for corvane, made by `corvane completion fish`.\n"
      "\n"
      "complete -c corvane -f\n";
  // Subcommand names are offered only while no subcommand is on the line.
  for (const auto& c : root.commands()) {
    out += "complete -c corvane -n __fish_use_subcommand -a " + c->name() + " -d " +
           fishQuote(c->shortText()) + "\n";
  }
  // Persistent root flags get no condition and so are offered under every subcommand; local ones
  // only before a subcommand is given.
  for (const Flag* f : root.localFlags()) {
    out += fishFlag(*f, f->persistent ? "" : "__fish_use_subcommand");
  }
  // Each subcommand lists only its local flags; since the tree has one level, its inherited flags
  // are the root's persistent ones, already offered everywhere.
  for (const Command* c : subcommands(root)) {
    std::string condition = "__fish_seen_subcommand_from " + c->name();
    for (const Flag* f : c->localFlags()) out += fishFlag(*f, condition);
    if (!c->wordChoices().empty()) {
      out += "complete -c corvane -n " + fishQuote(condition) + " -a " +
             fishQuote(joinWords(c->wordChoices())) + "\n";
    }
  }
  return out;
}

Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  // Names are matched exactly and case-sensitively, so "Bash" is refused.
  if (shell == "bash") return BashCompletion(root);
  if (shell == "zsh") return ZshCompletion(root);
  if (shell == "fish") return FishCompletion(root);
  return Fail("unknown shell \"" + std::string(shell) + "\" (expected bash, zsh or fish)");
}

void AddCompletionCommand(Command& root) {
  Command& cmd = root.AddCommand(
      "completion", "Print a shell completion script (bash, zsh or fish)",
      "Prints the completion script of corvane for the shell given: bash, zsh or fish.\n"
      "The Debian package installs all three where the shells look for them. By hand:\n"
      "  bash: corvane completion bash > /etc/bash_completion.d/corvane\n"
      "  zsh:  corvane completion zsh > \"${fpath[1]}/_corvane\"\n"
      "  fish: corvane completion fish > ~/.config/fish/completions/corvane.fish",
      [](Command& command, const std::vector<std::string>& words) -> Status {
        // Exactly one word is accepted; none or several fail before any script is made.
        if (words.size() != 1) return Fail("expected one shell: bash, zsh or fish");
        // The script is made from the parent, the root this command was added to, so it covers
        // every command in the tree, this one included.
        Result<std::string> script = CompletionScript(*command.parent(), words[0]);
        if (!script) return Fail(std::move(script).error());
        // fwrite writes the bytes as they are, and the flush puts them out before the action
        // returns.
        std::fwrite(script->data(), 1, script->size(), stdout);
        std::fflush(stdout);
        return Ok();
      });
  // The shell names become this command's word choices, so the scripts themselves offer bash, zsh
  // and fish after `completion`.
  std::vector<std::string> shells(std::begin(kCompletionShells), std::end(kCompletionShells));
  cmd.SetWordChoices(std::move(shells));
}

}  // namespace corvane::cmd
