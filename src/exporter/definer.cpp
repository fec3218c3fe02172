// Removal of the DEFINER=user@host clause from the CREATE statements of views,
// routines and triggers, so that the objects are re-created for the account
// that loads the backup.
#include <string>
#include <string_view>

#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

constexpr std::string_view kClause = "DEFINER=";

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Position of the first "DEFINER=" in any letter case, or npos.
size_t findClause(std::string_view text) {
  if (text.size() < kClause.size()) return std::string_view::npos;
  for (size_t at = 0; at + kClause.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < kClause.size() && asciiUpper(text[at + i]) == kClause[i]) ++i;
    if (i == kClause.size()) return at;
  }
  return std::string_view::npos;
}

bool isQuote(char c) { return c == '`' || c == '"' || c == '\''; }

// Position just behind the user or host part that starts at `p`. A quoted
// part ends at its closing quote (a doubled quote stands for the character
// itself); an unquoted one stops in front of an at sign or a space.
size_t skipPart(std::string_view text, size_t p) {
  if (p < text.size() && isQuote(text[p])) {
    const char quote = text[p++];
    while (p < text.size()) {
      if (text[p] != quote) {
        ++p;
      } else if (p + 1 < text.size() && text[p + 1] == quote) {
        p += 2;
      } else {
        return p + 1;
      }
    }
    return text.size();
  }
  while (p < text.size() && text[p] != '@' && text[p] != ' ') ++p;
  return p;
}

}  // namespace

std::string stripDefiner(std::string_view statement) {
  const size_t at = findClause(statement);
  if (at == std::string_view::npos) return std::string(statement);
  size_t p = skipPart(statement, at + kClause.size());
  if (p < statement.size() && statement[p] == '@') ++p;
  p = skipPart(statement, p);
  while (p < statement.size() && statement[p] == ' ') ++p;
  std::string out(statement.substr(0, at));
  out.append(statement.substr(p));
  return out;
}

}  // namespace corvane::exporter
