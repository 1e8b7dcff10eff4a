// Traversal budgets shared by the path searches (bounded all-paths, bidirectional shortest path) and
// the pipeline context that feeds them. `BudgetDimension`, which the traversal-budget error names, lives
// in error.hpp beside the error itself.
#pragma once

#include <cstddef>

namespace vizodozav {

struct TraversalBudget {
  std::size_t max_visited_nodes = 100000;
  std::size_t max_examined_edges = 100000;
  std::size_t max_frontier_size = 100000;  // the path searches: the largest fan-out of a node expanded
  std::size_t max_depth = 64;
  bool truncate = false;  // on exhaustion stop and flag the result instead of failing
};

}  // namespace vizodozav
