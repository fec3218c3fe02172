// The generated parts of the manual page.
#include "cmd/manpage.h"

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::cmd {
namespace {

// Only newlines and spaces are cut, so a description does not end in a blank line before the "\n"
// added after it.
std::string trimRight(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "\fB\-o\fR, \fB\-\-output\fR \fIstring\fR"
std::string flagTag(const Flag& f) {
  std::string tag;
  // The shorthand goes through roffText, so "-o" becomes "\-o" inside the bold font.
  if (f.shorthand != 0) tag += "\\fB" + roffText(std::string("-") + f.shorthand) + "\\fR, ";
  tag += "\\fB" + roffText("--" + f.name) + "\\fR";
  if (std::string word = f.valueWord(); !word.empty()) tag += " \\fI" + word + "\\fR";
  return tag;
}

// One .TP entry per flag, sorted by long name as in the help.
std::string flagList(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : flags) {
    std::string text = f->usage;
    if (std::string def = f->defaultText(); !def.empty()) text += " (default " + def + ")";
    // Each entry is a .TP line, the tag line, then the escaped usage with its default.
    out += ".TP\n" + flagTag(*f) + "\n" + roffText(text) + "\n";
  }
  return out;
}

std::string synopsis(const Command& root) {
  std::string out = ".B " + root.name() + "\n.RI [ command ]\n.RI [ flags ]\n";
  for (const auto& c : root.commands()) {
    out += ".br\n.B " + roffText(c->Path()) + "\n";
    if (!c->wordChoices().empty()) {
      std::string choices;
      // The choices are joined with "|": the choices export, help and import give
      // "export|help|import".
      for (const std::string& w : c->wordChoices()) choices += (choices.empty() ? "" : "|") + w;
      out += ".RB " + roffText(choices) + "\n";
    }
    out += ".RI [ flags ]\n";
  }
  return out;
}

std::string commands(const Command& root) {
  std::string out;
  for (const auto& c : root.commands()) {
    std::string text = trimRight(c->longText().empty() ? c->shortText() : c->longText());
    out += ".SS \"" + roffText(c->Path()) + "\"\n" + roffText(text) + "\n";
    // Only a description spanning several lines gets a .PP before its flag entries.
    if (text.find('\n') != std::string::npos) out += ".PP\n";
    out += flagList(c->localFlags());
  }
  return out;
}

}  // namespace

std::string roffText(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // "\&" is put before a leading '.' or '\'', so that roff does not read the line as a request:
    // ".cnf" becomes "\&.cnf".
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    // lineStart is true for the first character and after each newline.
    lineStart = c == '\n';
  }
  return out;
}

Result<std::string> ManPage(const Command& root, std::string_view page, std::string_view version) {
  // All three parts are built before the page is scanned, even when a placeholder turns out to be
  // missing.
  const std::pair<std::string_view, std::string> parts[] = {
      {"@SYNOPSIS@", synopsis(root)},
      {"@COMMANDS@", commands(root)},
      {"@GLOBAL_OPTIONS@", flagList(root.localFlags())},
  };
  std::string out;
  bool seen[std::size(parts)] = {};
  size_t pos = 0;
  while (pos < page.size()) {
    size_t end = page.find('\n', pos);
    // When there is no newline left, npos as the length takes the rest of the page as the last
    // line.
    std::string_view line = page.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? page.size() : end + 1;
    bool replaced = false;
    for (size_t i = 0; i < std::size(parts); ++i) {
      // A placeholder must be the whole line, with no blanks around it. Each part already ends in
      // its own newlines, so none is added.
      if (line == parts[i].first) {
        out += parts[i].second;
        seen[i] = replaced = true;
      }
    }
    if (replaced) continue;
    std::string text(line);
    // The search starts again from the beginning after each replacement, and 9 is the length of
    // "@VERSION@".
    for (size_t at; (at = text.find("@VERSION@")) != std::string::npos;) {
      text.replace(at, 9, version);
    }
    out += text + "\n";
  }
  // Only after the whole page has been read are missing placeholders reported, the first one in
  // the order synopsis, commands, global options.
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (!seen[i]) return Fail("the page has no line " + std::string(parts[i].first));
  }
  return out;
}

}  // namespace corvane::cmd
