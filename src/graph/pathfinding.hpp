// Path searches between two nodes, bounded by a `TraversalBudget`:
// - `bounded_all_paths`: every simple path source -> target along out-edges up to a hop limit, with an
//   optional per-hop label pattern and avoided nodes, stopping after `max_paths`; sorted by node
//   sequence. The depth-first walk keeps its own stack, so a long hop limit never deepens the thread's.
// - `bidirectional_shortest_path`: a fewest-hops path, growing a forward search over out-edges and a
//   backward one over incoming edges, always the smaller frontier; optionally one label only.
// Both read the store's compact adjacency when it holds the start (and, for the shortest path, the
// target), else the store's maps; either way they find the same paths with the same counters.
//
// Errors, in the order tested: InvalidInput "遍历预算必须大于 0 (Traversal budgets must be greater than
// zero)" when max_visited_nodes, max_examined_edges or max_frontier_size is 0; NodeNotFound for the
// source, then the target; for all-paths InvalidInput "最大路径数必须大于 0 (max_paths must be greater
// than zero)"; then TraversalBudgetExceeded {dimension, visited, edges, peak frontier, depth reached}
// when a budget runs out and `truncate` is off (with it on, the search stops and flags its result).
// All-paths never reports `Depth`; the shortest path reports it when the level reaches max_depth with
// both frontiers still open and no meeting.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error.hpp"
#include "graph/budget.hpp"
#include "graph/id_map.hpp"
#include "graph_view.hpp"

namespace vizodozav {

class CompactAdjacency;

struct BoundedPathConfig {
  std::optional<std::vector<std::string>> label_pattern;  // hop i must carry label i
  std::size_t max_depth = 64;
  std::size_t max_paths = 1;
  std::set<std::uint64_t> avoid_nodes;  // no path enters them (the source is never tested)
};

struct BoundedPath {
  std::vector<std::uint64_t> nodes;
  std::vector<float> weights;
  std::vector<std::string> labels;
  float product = 1.0f;
  float mean = 1.0f;
  bool operator==(const BoundedPath&) const = default;
};

struct BoundedPathState {
  std::vector<BoundedPath> paths;
  std::vector<std::uint64_t> path_nodes;
  std::vector<float> path_weights;
  std::vector<std::string> path_labels;
  std::set<std::uint64_t> on_path;
  std::size_t visited_nodes = 0;
  std::size_t traversed_edges = 0;
  std::size_t peak_frontier_size = 0;
  std::size_t depth_reached = 0;
  bool stopped = false;
};

struct BoundedPathsOutput {
  std::vector<BoundedPath> paths;  // by node sequence
  std::size_t visited_nodes = 0;
  std::size_t traversed_edges = 0;
  std::size_t peak_frontier_size = 0;
  std::size_t depth_reached = 0;
  bool truncated = false;
};

struct ParentEntry {
  std::size_t depth = 0;
  std::optional<std::uint64_t> parent;
};

using ParentMap = IdMap<ParentEntry>;

struct ShortestPathOutput {
  std::optional<std::vector<std::uint64_t>> path;  // source first, target last
  std::size_t visited_nodes = 0;
  std::size_t traversed_edges = 0;
  std::size_t peak_frontier_size = 0;
  std::size_t depth_reached = 0;
};

inline constexpr const char* kZeroTraversalBudget = "遍历预算必须大于 0 (Traversal budgets must be greater than zero)";
inline constexpr const char* kZeroMaxPaths = "最大路径数必须大于 0 (max_paths must be greater than zero)";

namespace pathfinding {

Result<BoundedPathsOutput> bounded_all_paths(const GraphView& store, std::uint64_t source, std::uint64_t target,
                                             const BoundedPathConfig& config, const TraversalBudget& budget);
// The same search over the given compact adjacency of the store's current edges when it holds the
// source, else over the store's maps (the form above passes the store's own adjacency, when it has one).
Result<BoundedPathsOutput> bounded_all_paths(const GraphView& store, std::uint64_t source, std::uint64_t target,
                                             const BoundedPathConfig& config, const TraversalBudget& budget,
                                             const CompactAdjacency* adjacency);

// One step of the walk from `current`, which must be the last node of the state's current path; runs
// the whole enumeration below it, over the store's maps. An error ends the search.
Result<void> bounded_path_dfs(const GraphView& store, std::uint64_t current, std::uint64_t target,
                              const BoundedPathConfig& config, const TraversalBudget& budget,
                              std::size_t depth_limit, BoundedPathState& state);

Result<ShortestPathOutput> bidirectional_shortest_path(const GraphView& store, std::uint64_t source,
                                                       std::uint64_t target, const std::string* label,
                                                       const TraversalBudget& budget);
// The same search over the given compact adjacency of the store's current edges when it holds both
// nodes, else over the store's maps (the form above passes the store's own adjacency, when it has one).
Result<ShortestPathOutput> bidirectional_shortest_path(const GraphView& store, std::uint64_t source,
                                                       std::uint64_t target, const std::string* label,
                                                       const TraversalBudget& budget,
                                                       const CompactAdjacency* adjacency);

// The path through `meeting`: forward parents back to the source (reversed), then backward parents to
// the target. Both maps must hold every node of the chains.
std::vector<std::uint64_t> reconstruct_bidirectional(std::uint64_t meeting, const ParentMap& forward,
                                                     const ParentMap& backward);

}  // namespace pathfinding
}  // namespace vizodozav
