#include "dbutil/dependency_order.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace corvane {

std::vector<size_t> dependencyOrder(const std::vector<std::vector<size_t>>& dependsOn) {
  const size_t n = dependsOn.size();
  std::vector<size_t> waitingFor(n, 0);          // needed items not yet placed
  std::vector<std::vector<size_t>> neededBy(n);  // the items that need each item
  for (size_t i = 0; i < n; ++i) {
    std::vector<size_t> needs;
    for (size_t j : dependsOn[i]) {
      if (j < n && j != i) needs.push_back(j);
    }
    std::sort(needs.begin(), needs.end());
    needs.erase(std::unique(needs.begin(), needs.end()), needs.end());
    for (size_t j : needs) neededBy[j].push_back(i);
    waitingFor[i] = needs.size();
  }

  // Items whose needs are all placed, the lowest index on top.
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
      // A cycle: take the first item not yet placed.
      while (placed[firstUnplaced]) ++firstUnplaced;
      next = firstUnplaced;
    }
    placed[next] = true;
    order.push_back(next);
    for (size_t user : neededBy[next]) {
      if (--waitingFor[user] == 0 && !placed[user]) ready.push(user);
    }
  }
  return order;
}

}  // namespace corvane
