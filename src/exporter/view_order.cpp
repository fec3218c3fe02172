#include "exporter/view_order.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>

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
  const size_t n = names.size();
  std::vector<size_t> waitingFor(n, 0);        // used views not yet placed
  std::vector<std::vector<size_t>> usedBy(n);  // the views that use each view
  for (size_t i = 0; i < n && i < definitions.size(); ++i) {
    for (size_t j : viewsUsedBy(definitions[i], database, names)) {
      if (j == i) continue;
      usedBy[j].push_back(i);
      ++waitingFor[i];
    }
  }

  // Views whose used views are all placed, the first in listing order on top.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
  for (size_t i = 0; i < n; ++i) {
    if (waitingFor[i] == 0) ready.push(i);
  }
  std::vector<bool> placed(n, false);
  std::vector<size_t> order;
  order.reserve(n);
  size_t firstUnplaced = 0;
  while (order.size() < n) {
    size_t next;
    if (!ready.empty()) {
      next = ready.top();
      ready.pop();
      if (placed[next]) continue;
    } else {
      // A cycle: take the first view not yet placed.
      while (placed[firstUnplaced]) ++firstUnplaced;
      next = firstUnplaced;
    }
    placed[next] = true;
    order.push_back(next);
    for (size_t user : usedBy[next]) {
      if (--waitingFor[user] == 0 && !placed[user]) ready.push(user);
    }
  }
  return order;
}

}  // namespace corvane::exporter
