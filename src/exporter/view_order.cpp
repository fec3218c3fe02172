#include "exporter/view_order.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "dbutil/dependency_order.h"
#include "dbutil/text.h"

namespace corvane::exporter {
namespace {

// The identifier whose text starts at `p` and ends at a single backtick, with
// doubled backticks made single again; nothing when the text ends first.
std::optional<std::string> identifierAt(std::string_view text, size_t p) {
  std::string name;
  while (p < text.size()) {
    if (text[p] != '`') {
      name.push_back(text[p++]);
    } else if (p + 1 < text.size() && text[p + 1] == '`') {
      name.push_back('`');
      p += 2;
    } else {
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<size_t> viewsUsedBy(std::string_view definition, std::string_view database,
                                const std::vector<std::string>& names) {
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < names.size(); ++i) position.emplace(names[i], i);

  const std::string prefix = quoteIdent(database) + ".`";
  std::vector<size_t> used;
  // Every occurrence counts, also one that overlaps a spurious one before it.
  for (size_t at = definition.find(prefix); at != std::string_view::npos;
       at = definition.find(prefix, at + 1)) {
    auto name = identifierAt(definition, at + prefix.size());
    if (!name) continue;
    if (auto it = position.find(*name); it != position.end()) used.push_back(it->second);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

std::vector<size_t> orderViews(std::string_view database, const std::vector<std::string>& names,
                               const std::vector<std::string>& definitions) {
  std::vector<std::vector<size_t>> uses(names.size());
  for (size_t i = 0; i < names.size() && i < definitions.size(); ++i) {
    uses[i] = viewsUsedBy(definitions[i], database, names);
  }
  return dependencyOrder(uses);
}

}  // namespace corvane::exporter
