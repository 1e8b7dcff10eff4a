// Graph walks a method carries out itself over the store's graph, under the store's read lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "error.hpp"
#include "graph/reachability.hpp"

namespace vizodozav {

// The ids reachable from `start` in 1..depth hops along out-edges whose label is in `labels` (every
// label when null; none when empty), each once with its smallest hop count, listed hop by hop and
// within a hop ascending. The start is never listed. No budget: linear in the edges examined. Not
// counted as an operation (answers after close); liveness of the ids is not tested.
template <class T>
std::vector<std::uint64_t> neighbors(const Database<T>& db, std::uint64_t start, std::uint64_t depth,
                                     const std::vector<std::string>* labels);

// The bounded traversal from `start` under the store's read lock, counted as an operation
// (DatabaseClosed once close has begun); then the traversal's own errors (NodeNotFound, the depth
// order, a zero budget; with truncate off an exhausted budget).
template <class T>
Result<DetailedTraversal> reachable_detailed(const Database<T>& db, std::uint64_t start,
                                             const ReachabilityConfig& config);

// The same traversal as reachable_detailed, handed out as the tree of the nodes it reached (paths and
// steps are read back from it). Errors as reachable_detailed.
template <class T>
Result<ReachedTree> reachable_tree(const Database<T>& db, std::uint64_t start, const ReachabilityConfig& config);

// The nodes on the traversal's paths with their payloads and the edges those paths use, built under
// the same read lock as the traversal. Errors as reachable_detailed.
template <class T>
Result<SubgraphResult> subgraph_around(const Database<T>& db, std::uint64_t start, const ReachabilityConfig& config);

// Communities of the whole graph, as a method hands them out.
struct LeidenCommunities {
  // One list per community in ascending label order (labels run from 1), each ascending.
  std::vector<std::vector<std::uint64_t>> communities;
  // (label, mean vector) in ascending label order, for the labels that have one.
  std::vector<std::pair<std::uint32_t, std::vector<float>>> centroids;
  std::uint32_t num_clusters = 0;
};

// Leiden over a snapshot of every live node's out-edges (target, weight) taken under the store's read
// lock; the clustering and the centroids run with no store lock held. Counted as an operation
// (DatabaseClosed once close has begun); reads only, on every kind of handle. The snapshot and the
// clustering's working state are freed before this returns.
template <class T>
Result<LeidenCommunities> leiden_communities(const Database<T>& db, std::uint64_t min_community_size,
                                             std::uint64_t max_iterations, bool with_centroids);

}  // namespace vizodozav
