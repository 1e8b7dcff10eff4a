/*
 * Runs graph queries and Leiden clustering over the store, holding its read lock only as long as
 * each step needs. neighbors and the three traversal methods each take the lock once and pass the
 * store's graph view to the reachability routines. All except neighbors first enter an operation,
 * so a closing handle refuses them. leiden_communities copies the adjacency under a short lock and
 * clusters with no lock held. For centroids it locks again only to gather vectors, and it then
 * regroups the node labels into sorted communities.
 */
#include "database/graph_methods.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <utility>

#include "compact_adjacency.hpp"
#include "graph/leiden.hpp"
#include "graph_view.hpp"
#include "interrupt.hpp"
#include "lock.hpp"
#include "log.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
std::vector<std::uint64_t> neighbors(const Database<T>& db, std::uint64_t start, std::uint64_t depth,
                                     const std::vector<std::string>* labels) {
  ReadGuard r = read_or_recover(db.memtable->lock);
  const GraphView graph = db.memtable->store.graph_view();
  // The shared pointer keeps the compact adjacency alive while the walk uses it through a raw
  // pointer.
  const std::shared_ptr<const CompactAdjacency> adjacency = graph.compact();
  return reachability::neighbourhood(graph, start, depth, labels, adjacency.get());
}

template <class T>
Result<DetailedTraversal> reachable_detailed(const Database<T>& db, std::uint64_t start,
                                             const ReachabilityConfig& config) {
  // The operation guard is taken before the read lock, and both live until return.
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  ReadGuard r = read_or_recover(db.memtable->lock);
  return reachability::traverse_detailed(db.memtable->store.graph_view(), start, config);
}

template <class T>
Result<ReachedTree> reachable_tree(const Database<T>& db, std::uint64_t start, const ReachabilityConfig& config) {
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  ReadGuard r = read_or_recover(db.memtable->lock);
  return reachability::walk_detailed(db.memtable->store.graph_view(), start, config);
}

template <class T>
Result<SubgraphResult> subgraph_around(const Database<T>& db, std::uint64_t start, const ReachabilityConfig& config) {
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  ReadGuard r = read_or_recover(db.memtable->lock);
  return reachability::query_subgraph(db.memtable->store.graph_view(), start, config);
}

namespace {
constexpr const char* LEIDEN_TARGET = "vizodozav::database";
}  // namespace

template <class T>
Result<LeidenCommunities> leiden_communities(const Database<T>& db, std::uint64_t min_community_size,
                                             std::uint64_t max_iterations, bool with_centroids) {
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  leiden::LeidenResult result;
  // One start time serves every progress and completion log line through the lambda below.
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  {
    leiden::AdjacencySnapshot snapshot;
    {
      ReadGuard r = read_or_recover(db.memtable->lock);
      // The read lock ends with this block, so the clustering below runs against the copy with no
      // store lock held.
      snapshot = leiden::snapshot_of(db.memtable->store.graph_view());
    }
    std::size_t edges = 0;
    // The edge total is only reported in the log line.
    for (const auto& entry : snapshot.adjacency) edges += entry.second.size();
    log::info(LEIDEN_TARGET, "Leiden 聚类开始 (Leiden clustering started): {} nodes, {} edges, max_iterations={}",
              snapshot.node_ids.size(), edges, max_iterations);
    // Levels shrink the graph quickly, so each level is one progress step.
    const leiden::LevelReport report = [&](std::uint64_t level, std::size_t nodes, std::uint64_t parts) {
      log::info(LEIDEN_TARGET, "Leiden 层完成 (Leiden level done): level {}, {} nodes -> {} parts, {:.2f}s", level,
                nodes, parts, seconds());
    };
    // Between sweeps and levels the clustering may be given up (Ctrl-C); it has changed nothing.
    interrupt::Region region;
    result = leiden::run_leiden(snapshot, min_community_size, max_iterations, report);
    // The partial result is discarded; leaving the block ends the interrupt region and frees the
    // snapshot.
    if (interrupt::requested()) {
      log::info(LEIDEN_TARGET, "Leiden 聚类已中断 (Leiden clustering interrupted) after {:.2f}s", seconds());
      return fail(interrupt::error());
    }
  }
  // No clustered node means no centroid work and no second lock.
  if (with_centroids && !result.node_communities.empty()) {
    std::unordered_map<std::uint64_t, std::vector<float>> vectors;
    std::size_t dim;
    {
      ReadGuard r = read_or_recover(db.memtable->lock);
      // The store may have changed since the snapshot, so vectors and dimension are read as they
      // stand now, under a fresh lock.
      vectors = leiden::centroid_vectors(db.memtable->store, result);
      dim = db.memtable->store.dim();
    }
    leiden::compute_centroids(result, vectors, dim);
  }
  LeidenCommunities out;
  out.num_clusters = result.num_clusters;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> labelled;  // (label, id)
  labelled.reserve(result.node_communities.size());
  for (const auto& [id, label] : result.node_communities) labelled.emplace_back(label, id);
  // Pairs sort by label, then id: (2,9), (1,4), (1,3) become (1,3), (1,4), (2,9), which the loop
  // below groups into [[3,4],[9]].
  std::sort(labelled.begin(), labelled.end());
  for (std::size_t i = 0; i < labelled.size(); ++i) {
    // A new list starts at the first pair and at each change of label.
    if (i == 0 || labelled[i].first != labelled[i - 1].first) out.communities.emplace_back();
    out.communities.back().push_back(labelled[i].second);
  }
  std::vector<std::uint32_t> labels;
  labels.reserve(result.centroids.size());
  // Labels are gathered and sorted so that centroids come out in ascending label order, whatever
  // order the container iterates in.
  for (const auto& [label, _] : result.centroids) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  // Each centroid vector is moved out of the result, which only supplies its node count to the
  // final log line after this.
  for (std::uint32_t label : labels) out.centroids.emplace_back(label, std::move(result.centroids[label]));
  log::info(LEIDEN_TARGET, "Leiden 聚类完成 (Leiden clustering done): {} communities, {} nodes clustered, {:.2f}s",
            out.num_clusters, result.node_communities.size(), seconds());
  return out;
}

#define VZ_INSTANTIATE(T)                                                                             \
  template std::vector<std::uint64_t> neighbors<T>(const Database<T>&, std::uint64_t, std::uint64_t, \
                                                   const std::vector<std::string>*);         \
  template Result<DetailedTraversal> reachable_detailed<T>(const Database<T>&, std::uint64_t,            \
                                                           const ReachabilityConfig&);                   \
  template Result<ReachedTree> reachable_tree<T>(const Database<T>&, std::uint64_t, const ReachabilityConfig&);    \
  template Result<SubgraphResult> subgraph_around<T>(const Database<T>&, std::uint64_t, const ReachabilityConfig&); \
  template Result<LeidenCommunities> leiden_communities<T>(const Database<T>&, std::uint64_t, std::uint64_t, bool);
// Instantiates the five functions for each element type.
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
