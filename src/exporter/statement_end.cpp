// The check that a CREATE statement written to a table file or `_views.sql`
// holds no ";" followed by a line feed: the import cuts those files into
// statements at every such pair, wherever it stands.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "dbutil/text.h"
#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

constexpr std::string_view kStatementEnd = ";\n";

// A name in backticks found in a definition.
struct QuotedName {
  size_t begin = 0;  // of the opening backtick
  size_t end = 0;    // behind the closing backtick
  std::string name;  // without the backticks, doubled ones made single
};

// The name in backticks that begins at `text[begin]`; its end is the text's
// end when the closing backtick is missing.
QuotedName readQuotedName(std::string_view text, size_t begin) {
  QuotedName q{.begin = begin, .end = text.size(), .name = {}};
  for (size_t i = begin + 1; i < text.size(); ++i) {
    if (text[i] != '`') {
      q.name += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '`') {
      q.name += '`';
      ++i;
    } else {
      q.end = i + 1;
      break;
    }
  }
  return q;
}

// The word (letters and "_") that ends right before `end`, upper case, after
// skipping white space; empty when another character stands there.
std::string wordBefore(std::string_view text, size_t end) {
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t begin = end;
  while (begin > 0 &&
         (std::isalpha(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '_')) {
    --begin;
  }
  std::string word(text.substr(begin, end - begin));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// The character other than white space right before `end`, or '\0'.
char charBefore(std::string_view text, size_t end) {
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return end > 0 ? text[end - 1] : '\0';
}

// What the name at `q` stands for, by the words before it: "column" for the
// first name of an element of a table's body (at `depth` 1, behind "(" or ",")
// and for a view's column named behind AS, "index", "constraint",
// "partition", or "name" where the place tells nothing more.
std::string_view kindOf(std::string_view text, const QuotedName& q, int depth, bool table) {
  const std::string word = wordBefore(text, q.begin);
  if (word == "KEY" || word == "INDEX") return "index";
  if (word == "CONSTRAINT") return "constraint";
  if (word == "PARTITION" || word == "SUBPARTITION") return "partition";
  if (!table && word == "AS") return "column";
  const char before = charBefore(text, q.begin);
  if (table && depth == 1 && (before == '(' || before == ',')) return "column";
  return "name";
}

}  // namespace

Status checkStatementEnds(std::string_view definition, bool table) {
  if (definition.find(kStatementEnd) == std::string_view::npos) return Ok();
  // The first name that holds the pair; its kind is the first one that any
  // of its places tells (a column is named in its definition and may be
  // named before it, in an expression of another column).
  std::optional<QuotedName> found;
  std::string_view kind = "name";
  int depth = 0;
  for (size_t i = 0; i < definition.size();) {
    const char c = definition[i];
    if (c == '\'' || c == '"') {
      i = afterQuoted(definition, i);
      if (i == std::string_view::npos) i = definition.size();
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c != '`') {
      ++i;
      continue;
    }
    QuotedName q = readQuotedName(definition, i);
    i = q.end;
    if (!found && q.name.find(kStatementEnd) != std::string::npos) found = q;
    if (found && q.name == found->name && kind == "name") {
      kind = kindOf(definition, q, depth, table);
    }
  }
  if (!found) {
    return Fail("its definition holds \";\" and a line feed, which a restore would cut apart");
  }
  // The name up to the ";" of the first pair: the rest would begin a line.
  const std::string shown = found->name.substr(0, found->name.find(kStatementEnd) + 1) + "…";
  return Fail("its definition holds \";\" and a line feed inside a name (" + std::string(kind) +
              " " + quoteText(shown) + "), which a restore would cut apart");
}

}  // namespace corvane::exporter
