// Leiden communities: repeated levels of greedy local moving by modularity gain, refinement of every
// community into its connected parts, and aggregation of the parts into the nodes of the next level.
// Fully deterministic: nodes and candidate communities are visited in ascending index order, ties within
// 1e-12 go to the smaller community index, and every level graph is built in a fixed order, so every
// floating-point sum is formed the same way on every run.
//
// The algorithm works on an `AdjacencySnapshot` the caller copies out of the store under its read lock;
// `run_leiden` and `compute_centroids` touch no store and cannot fail.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph_view.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}

namespace vizodozav::leiden {

// Below or at this total weight no node moves (the f64 machine epsilon).
inline constexpr double TRIVIAL_TOTAL_WEIGHT = 2.220446049250313e-16;
// A move must beat the best gain by more than this; within it the smaller community index wins.
inline constexpr double GAIN_TOLERANCE = 1e-12;

struct AdjacencySnapshot {
  // The node set (distinct ids, any order).
  std::vector<std::uint64_t> node_ids;
  // A node's out-edges as (target id, weight); a node may be missing or have none. Entries and edges that
  // mention ids outside `node_ids` are ignored, as are weights that are not finite and positive.
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, float>>> adjacency;
};

struct LeidenResult {
  // Community number of each node in a kept community.
  std::unordered_map<std::uint64_t, std::uint32_t> node_communities;
  // Members per kept community.
  std::unordered_map<std::uint32_t, std::uint64_t> community_sizes;
  // Mean vector per community; empty until `compute_centroids` fills it.
  std::unordered_map<std::uint32_t, std::vector<float>> centroids;
  // Kept communities, numbered 1..num_clusters in ascending order of their smallest node id.
  std::uint32_t num_clusters = 0;
};

// The undirected graph of one level, in compressed rows: node i's neighbours are
// neighbours[offsets[i] .. offsets[i + 1]), ascending, each at most once; an edge {i, j} with i ≠ j is in
// both rows, a loop {i, i} once in row i. strengths[i] sums row i in row order; total_weight sums the
// strengths in index order (so an undirected edge counts twice, a loop once).
struct WeightedGraph {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> neighbours;
  std::vector<double> weights;
  std::vector<double> strengths;
  double total_weight = 0.0;

  std::size_t node_count() const { return strengths.size(); }

  // Node i is the i-th smallest of `sorted_ids` (ascending, distinct). An edge kept in both directions
  // becomes one undirected edge carrying the larger weight; a loop stays.
  static WeightedGraph from_snapshot(const AdjacencySnapshot& snapshot, std::span<const std::uint64_t> sorted_ids);
  // The next level: node i becomes node part[i] (parts numbered 0..parts−1); the weights of the edges
  // between two parts add up (in ascending order of the lower end, then of the other end), an edge inside
  // a part becomes a loop of the new node.
  WeightedGraph aggregate(std::span<const std::uint64_t> part, std::uint64_t parts) const;
};

// Called after each level with the level number (from 1), the level graph's node count and the number of
// refined parts it was cut into.
using LevelReport = std::function<void(std::uint64_t level, std::size_t nodes, std::uint64_t parts)>;

// Partitions the snapshot's nodes. A `max_iterations` of 0 acts as 1; it bounds both the levels and the
// sweeps per level. Communities with fewer than `min_community_size` members are dropped (0 and 1 keep
// every node). Every community returned is connected through positive-weight edges.
// Inside an interrupt::Region the work stops between sweeps and levels when a stop is requested
// (interrupt.hpp); the result is then meaningless and the caller, which sees the request, drops it.
LeidenResult run_leiden(const AdjacencySnapshot& snapshot, std::uint64_t min_community_size,
                        std::uint64_t max_iterations, const LevelReport& on_level = {});

// Fills `result.centroids`: per community, the mean of its members' vectors (the first min(length, dim)
// components, summed in f64 in ascending node id order, divided by the number of members that have a
// vector, stored as f32). Members without a vector do not count; a community without any gets no centroid.
void compute_centroids(LeidenResult& result, const std::unordered_map<std::uint64_t, std::vector<float>>& vectors,
                       std::size_t dim);

// The snapshot of the whole store: every live node and its out-edges (target, weight) in stored order.
AdjacencySnapshot snapshot_of(const GraphView& graph);

// The vectors of the nodes `result` assigns, as 32-bit floats (f16 exactly, f32 as stored, u64 each word
// to the nearest float), for `compute_centroids`. Call under the store's read lock.
template <class T>
std::unordered_map<std::uint64_t, std::vector<float>> centroid_vectors(const MemTable<T>& store,
                                                                       const LeidenResult& result);

}  // namespace vizodozav::leiden
