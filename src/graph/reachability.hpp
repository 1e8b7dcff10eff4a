// Bounded reachability from one start node: the detailed traversal (paths and steps of every reached
// node, truncating or failing on a budget), the induced neighbourhood built on it, and the compact
// traversals (node and hop count only) that graph expansion runs, serially or level-parallel.
//
// All functions read the store through a `GraphView` (and, for the level-parallel form, the slot table)
// while the caller holds the store's read lock; nothing here writes or locks.
//
// Errors, in the order `validate` tests them (before any edge is read):
// - NodeNotFound(start) when the start node is not live;
// - InvalidInput "Reachability min_depth 不能大于 max_depth";
// - InvalidInput "Reachability 查询预算必须大于 0" when max_visited_nodes, max_results,
//   max_examined_edges or max_frontier_size is 0.
// The detailed traversal then stops (truncate on) or fails with TraversalBudgetExceeded {dimension,
// visited, edges, frontier, depth}; reaching max_results always truncates. The compact traversals
// never truncate: each exhausted budget is a QueryExecution error with its own text (see kExpand*).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "graph_view.hpp"
#include "flat_id_map.hpp"
#include "json.hpp"

namespace vizodozav {

class CompactAdjacency;

struct ReachabilityConfig {
  std::optional<std::vector<std::string>> labels;  // absent = every label; present but empty = none
  std::size_t min_depth = 1;
  std::size_t max_depth = 1;
  std::size_t max_visited_nodes = 10000;
  std::size_t max_results = 10000;
  std::size_t max_examined_edges = 50000;
  std::size_t max_frontier_size = 10000;
  bool truncate = true;
  std::uint8_t direction = 0;  // 0 outgoing, 1 incoming, 2 both
};

// One traversed edge: from/to give the direction of travel, edge_source/edge_target the stored one.
struct ReachabilityStep {
  std::string label;
  Json metadata;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t edge_source = 0;
  std::uint64_t edge_target = 0;
  float weight = 1.0f;
};

struct ReachabilityResult {
  std::vector<std::uint64_t> path;  // start first, reported node last
  std::vector<ReachabilityStep> steps;
  std::uint64_t source_id = 0;
  std::uint64_t target_id = 0;
  std::size_t depth = 0;
};

struct DetailedTraversal {
  std::vector<ReachabilityResult> results;  // by depth, target id, then path
  std::size_t visited_nodes = 0;
  std::size_t traversed_edges = 0;
  std::size_t peak_frontier_size = 0;
  std::size_t depth_reached = 0;
  bool truncated = false;
};

// The detailed walk as the tree of the nodes it reached: every entry keeps the edge that reached its node
// and its parent's entry, so the path and steps of a result are read back along the parents. The tree
// owns everything it holds (nothing points into the store); labels and metadata are kept once per tree.
struct ReachedEntry {
  static constexpr std::uint32_t NO_METADATA = ~std::uint32_t{0};
  std::size_t parent = 0;  // the start's entry (0) is its own parent
  std::size_t depth = 0;
  std::uint64_t node = 0;
  float weight = 1.0f;
  std::uint32_t label = 0;               // into ReachedTree::labels (none for the start)
  std::uint32_t metadata = NO_METADATA;  // into ReachedTree::metadata; NO_METADATA for null
  bool against = false;                  // followed from the edge's target to its source
};

struct ReachedTree {
  std::vector<ReachedEntry> entries;  // entries[0] is the start; parents come before their children
  std::vector<std::size_t> results;   // the entries that are results, in DetailedTraversal's order
  std::vector<std::string> labels;
  std::vector<Json> metadata;         // only metadata that is not null
  std::size_t visited_nodes = 0;
  std::size_t traversed_edges = 0;
  std::size_t peak_frontier_size = 0;
  std::size_t depth_reached = 0;
  bool truncated = false;

  // The step that reached the entry's node (not the start's entry).
  std::uint64_t from(std::size_t entry) const { return entries[entries[entry].parent].node; }
  const std::string& label(std::size_t entry) const { return labels[entries[entry].label]; }
  const Json& metadata_of(std::size_t entry) const {
    static const Json null;
    const std::uint32_t m = entries[entry].metadata;
    return m == ReachedEntry::NO_METADATA ? null : metadata[m];
  }
  ReachabilityStep step(std::size_t entry) const {
    const ReachedEntry& e = entries[entry];
    const std::uint64_t f = from(entry);
    return ReachabilityStep{label(entry), metadata_of(entry), f, e.node, e.against ? e.node : f,
                            e.against ? f : e.node, e.weight};
  }
  // The node ids from the start to the entry's node (depth + 1 of them), written into `out`.
  void path_into(std::size_t entry, std::span<std::uint64_t> out) const {
    for (std::size_t k = entry, i = entries[entry].depth; i > 0; --i, k = entries[k].parent) out[i] = entries[k].node;
    out[0] = entries[0].node;
  }
  // The entries whose steps lead from the start to the entry's node, last first: `emit(hop, entry)`
  // with hop counted from 0 at the start.
  template <class F>
  void for_each_step(std::size_t entry, F&& emit) const {
    for (std::size_t k = entry, i = entries[entry].depth; i > 0; --i, k = entries[k].parent) emit(i - 1, k);
  }
};

struct SubgraphNode {
  Json payload;
  std::uint64_t id = 0;
};

struct SubgraphEdge {
  std::string label;
  Json metadata;
  std::uint64_t source_id = 0;
  std::uint64_t target_id = 0;
  float weight = 1.0f;
};

struct SubgraphResult {
  std::vector<SubgraphNode> nodes;  // ascending id
  std::vector<SubgraphEdge> edges;  // by source, target, label
  std::size_t visited_nodes = 0;
  std::size_t traversed_edges = 0;
  bool truncated = false;
};

struct ReachabilityHit {
  std::uint64_t node_id = 0;
  std::size_t depth = 0;
  bool operator==(const ReachabilityHit&) const = default;
};

struct CompactTraversal {
  std::vector<ReachabilityHit> hits;  // by (depth, node id)
  std::size_t visited_nodes = 0;
  std::size_t examined_edges = 0;
};

struct ExpandHit {
  std::uint64_t node_id = 0;
  std::uint64_t source_id = 0;
  std::size_t depth = 0;
  bool operator==(const ExpandHit&) const = default;
};

struct ExpandSourceOutput {
  std::vector<ExpandHit> hits;
  std::size_t visited_nodes = 0;
  std::size_t examined_edges = 0;
  bool operator==(const ExpandSourceOutput&) const = default;
};

// The store's slot table: slot index -> node id (0 = free), and node id -> slot.
struct SlotView {
  std::span<const std::uint64_t> slot_ids;
  const FlatIdMap<std::size_t>* id_to_slot = nullptr;
};

inline constexpr const char* kExpandExaminedBudget =
    "图扩展检查边数超过预算 (Graph expansion examined-edge budget exceeded)";
inline constexpr const char* kExpandVisitedBudget = "图扩展访问节点数超过预算 (Graph expansion visited-node budget exceeded)";
inline constexpr const char* kExpandResultBudget = "图扩展结果数超过预算 (Graph expansion result budget exceeded)";
inline constexpr const char* kExpandFrontierBudget = "图扩展前沿超过预算 (Graph expansion frontier budget exceeded)";

namespace reachability {

// Frontier slots from which a level of the parallel form is cut into chunks.
inline constexpr std::size_t kParallelLevelThreshold = 1024;

// How a level of F frontier slots is cut with T threads: {chunks, chunk size}; one chunk of F slots
// (run on the calling thread) below kParallelLevelThreshold or when min(F, T) < 2.
std::pair<std::size_t, std::size_t> level_chunking(std::size_t frontier, std::size_t threads);

Result<void> validate(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config);

// The node's neighbour ids in the configured direction over edges with an allowed label: ascending, each
// once (a self-loop yields the node itself).
std::vector<std::uint64_t> collect_targets(const GraphView& store, std::uint64_t node,
                                           const ReachabilityConfig& config);

// Sets the slot bit of every id `collect_targets` returns that has a slot; returns how many ids it
// returned (ids without a slot included). `bitmap` has one bit per slot.
std::size_t collect_target_slots(const GraphView& store, const SlotView& slots, std::uint64_t node,
                                 const ReachabilityConfig& config, std::span<std::uint64_t> bitmap);

// The node's candidate steps, sorted by (to, label, edge_source, edge_target) without repeats.
std::vector<ReachabilityStep> collect_steps(const GraphView& store, std::uint64_t node,
                                            const ReachabilityConfig& config);

// The detailed traversal as a tree; traverse_detailed gives the same walk with every result's path and
// steps copied out.
Result<ReachedTree> walk_detailed(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config);
// The same walk over the given compact adjacency of the store's current edges, or over the store's maps
// when it is null or does not describe the store (the form above passes the store's own adjacency).
Result<ReachedTree> walk_detailed(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config,
                                  const CompactAdjacency* adjacency);

// A walk's tree with every result's path and steps copied out (what traverse_detailed returns).
DetailedTraversal expand_tree(const ReachedTree& tree, std::uint64_t start);

Result<DetailedTraversal> traverse_detailed(const GraphView& store, std::uint64_t start,
                                            const ReachabilityConfig& config);

Result<SubgraphResult> query_subgraph(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config);

// Serial breadth-first walk on the calling thread.
Result<CompactTraversal> traverse_compact(const GraphView& store, std::uint64_t start,
                                          const ReachabilityConfig& config);
// The same walk over the given compact adjacency of the store's current edges when it holds the start,
// else over the store's maps (the form above passes the store's own adjacency, when it has one).
Result<CompactTraversal> traverse_compact(const GraphView& store, std::uint64_t start,
                                          const ReachabilityConfig& config, const CompactAdjacency* adjacency);

// Level-synchronous walk over bitmaps of slots (or of positions of the compact adjacency); levels of at
// least kParallelLevelThreshold frontier nodes are cut into min(F, T) chunks run on the current TBB arena
// (T = its concurrency). Call it inside the query pool (`arena.execute`). Also NodeNotFound when the live
// start node has no slot.
Result<CompactTraversal> traverse_compact_parallel(const GraphView& store, const SlotView& slots, std::uint64_t start,
                                                   const ReachabilityConfig& config);
// The same walk over the positions of the given compact adjacency of the store's current edges (every
// live node has a slot, so they are the same nodes), or over the slots when it is null or does not hold
// the start (the form above passes the store's own adjacency, when it has one).
Result<CompactTraversal> traverse_compact_parallel(const GraphView& store, const SlotView& slots, std::uint64_t start,
                                                   const ReachabilityConfig& config, const CompactAdjacency* adjacency);

// The ids reachable from `start` in 1..depth hops along out-edges whose label is in `labels` (every label
// when null; none when empty), each once with its smallest hop count, hop by hop and within a hop
// ascending; the start is never listed. Walks the given compact adjacency of the store's current edges
// when it describes the store, else the store's maps. No budget, no error.
std::vector<std::uint64_t> neighbourhood(const GraphView& store, std::uint64_t start, std::uint64_t depth,
                                         const std::vector<std::string>* labels, const CompactAdjacency* adjacency);

// The hits of one source as the expansion receives them.
ExpandSourceOutput to_expand_output(std::uint64_t source, CompactTraversal traversal);

}  // namespace reachability
}  // namespace vizodozav
