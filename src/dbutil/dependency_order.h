// An order of items in which each item comes after the items it depends on.
#pragma once

#include <cstddef>
#include <vector>

namespace corvane {

// The indexes 0..n-1 of `dependsOn` (n = its size; dependsOn[i] lists the
// items that item i needs before it) in an order that places every item
// after those it needs: among the items whose needs are met, the lowest index
// first. Out-of-range and self references are passed over; where a cycle
// leaves no item ready, the lowest index not yet placed goes next, so the
// order always holds every item once.
std::vector<size_t> dependencyOrder(const std::vector<std::vector<size_t>>& dependsOn);

}  // namespace corvane
