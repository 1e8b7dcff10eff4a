// Analytics over the subgraph that a set of nodes induces in the store: PageRank, degree centrality,
// weakly connected components and deterministic label propagation, each in a serial and a parallel form
// that give the same result (PageRank's `delta` is the one exception: see below).
//
// What the four share:
// - The subset is an ascending list of distinct node ids (ids the store does not hold have no edges).
//   Nodes are visited in ascending id order.
// - Every out-edge of a subset node is examined and counted, whatever its target and label. An edge is
//   used ("qualifies") only when its target is a subset node and, with `edge_label` given, its label is
//   byte-for-byte equal to it; label propagation also asks for a positive finite weight.
// - The examined-edge count is the saturating total of the subset's out-edges. A total above `edge_budget`
//   fails with the analytic's budget message before any other work; a total equal to it passes.
// - Settings are checked first, the empty subset included (PageRank and label propagation).
// - Every error is `ErrorKind::QueryExecution` with one of the messages below; nothing else is returned
//   with it, and the store is only read.
//
// The parallel forms run their data-parallel loops in the TBB arena of the calling thread (the caller
// enters its query pool first); they create no pool. A pool of one thread gives the serial result.
// Shared mutable state is limited to atomic in-degree counters (degree) and the atomic parent array
// (components); every other per-node value is written by the task that owns the node's position.
//
// The caller holds the store lock (shared) for the whole call; `graph` borrows the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "graph_view.hpp"

namespace vizodozav::subset {

inline constexpr const char* PAGERANK_CONFIG_INVALID =
    "PageRank 配置非法：damping 必须位于 [0,1)，迭代次数和 tolerance 必须为正 (Invalid PageRank configuration)";
inline constexpr const char* PAGERANK_BUDGET_EXCEEDED =
    "PageRank 超过边访问预算 (PageRank exceeds edge examination budget)";
inline constexpr const char* PAGERANK_TARGET_MAPPING =
    "PageRank 诱导子图目标映射不一致 (PageRank induced-subgraph target mapping is inconsistent)";
inline constexpr const char* DEGREE_BUDGET_EXCEEDED =
    "度中心性超过边访问预算 (Degree centrality exceeds edge examination budget)";
inline constexpr const char* WCC_BUDGET_EXCEEDED = "WCC 超过边访问预算 (WCC exceeds edge examination budget)";
inline constexpr const char* LABEL_PROPAGATION_LIMITS =
    "标签传播迭代次数和最小社区大小必须大于 0 (Label propagation limits must be positive)";
inline constexpr const char* LABEL_PROPAGATION_BUDGET_EXCEEDED =
    "标签传播超过边访问预算 (Label propagation exceeds edge examination budget)";

// ---- PageRank ----

struct SubsetPageRankResult {
  // Every subset node with its final rank: rank descending (IEEE total order), then id ascending.
  std::vector<std::pair<std::uint64_t, double>> scores;
  std::uint64_t iterations = 0;
  // L1 change of the last iteration.
  double delta = 0.0;
  std::uint64_t edges_examined = 0;
  // The last delta was below the tolerance (true for an empty subset).
  bool converged = true;
};

// Out-list of u: the distinct targets of u's qualifying edges (a self-loop included); u is dangling when
// it is empty. Ranks start at 1/N; each iteration gives every node (1 − d)/N + (d × S)/N (S = old ranks of
// the dangling nodes, summed in ascending id order) plus, for each u whose out-list holds v, in ascending
// u, (d × old(u)) / outdeg(u). It stops when the L1 change falls below `tolerance` or after
// `max_iterations` iterations.
// Errors: PAGERANK_CONFIG_INVALID unless 0 ≤ damping < 1, tolerance finite and > 0, max_iterations ≥ 1;
// PAGERANK_BUDGET_EXCEEDED.
Result<SubsetPageRankResult> subset_pagerank(const GraphView& graph, std::span<const std::uint64_t> subset,
                                             std::optional<std::string_view> edge_label, double damping,
                                             std::uint64_t max_iterations, double tolerance,
                                             std::uint64_t edge_budget);
// The same ranks, bit for bit, in every iteration. Its delta is summed per piece of a fixed division of
// the positions (the same for every run and pool size), so it may differ from the serial delta in the
// last bits: when the delta lies within rounding of the tolerance the two forms may stop one iteration
// apart.
Result<SubsetPageRankResult> subset_pagerank_parallel(const GraphView& graph,
                                                      std::span<const std::uint64_t> subset,
                                                      std::optional<std::string_view> edge_label,
                                                      double damping, std::uint64_t max_iterations,
                                                      double tolerance, std::uint64_t edge_budget);

// ---- Degree centrality ----

struct SubsetDegreeCentrality {
  std::uint64_t id = 0;
  // Distinct subset nodes reached by a qualifying edge (a self-loop counts the node itself).
  std::uint64_t out_degree = 0;
  // Distinct subset nodes with a qualifying edge to this node.
  std::uint64_t in_degree = 0;
  std::uint64_t degree = 0;  // out_degree + in_degree
  // degree / max(2(n − 1), 1), n the subset size.
  double normalized = 0.0;
};

struct DegreeCentralityResult {
  // One row per subset node: degree descending, then id ascending.
  std::vector<SubsetDegreeCentrality> rows;
  std::uint64_t edges_examined = 0;
};

// Errors: DEGREE_BUDGET_EXCEEDED.
Result<DegreeCentralityResult> subset_degree_centrality(const GraphView& graph,
                                                        std::span<const std::uint64_t> subset,
                                                        std::optional<std::string_view> edge_label,
                                                        std::uint64_t edge_budget);
Result<DegreeCentralityResult> subset_degree_centrality_parallel(const GraphView& graph,
                                                                 std::span<const std::uint64_t> subset,
                                                                 std::optional<std::string_view> edge_label,
                                                                 std::uint64_t edge_budget);

// ---- Weakly connected components ----

struct WccResult {
  // Each component its ids ascending; size descending, then by the id lists element by element (for
  // disjoint components: smallest id ascending). Every subset node is in exactly one component.
  std::vector<std::vector<std::uint64_t>> components;
  std::uint64_t edges_examined = 0;
};

// Errors: WCC_BUDGET_EXCEEDED.
Result<WccResult> subset_wcc(const GraphView& graph, std::span<const std::uint64_t> subset,
                             std::optional<std::string_view> edge_label, std::uint64_t edge_budget);
Result<WccResult> subset_wcc_parallel(const GraphView& graph, std::span<const std::uint64_t> subset,
                                      std::optional<std::string_view> edge_label, std::uint64_t edge_budget);

// ---- Label propagation ----

struct LabelPropagationResult {
  // Nodes of the kept communities only, numbered 1..k in ascending order of the label they carry.
  std::map<std::uint64_t, std::uint64_t> communities;
  // Synchronous steps performed (at least 1, also for an empty subset).
  std::uint64_t iterations = 0;
  std::uint64_t edges_examined = 0;
  // The last step changed no label.
  bool converged = true;
};

// Voting edges are qualifying edges with a positive finite weight; a(u, v) = w(u→v) + w(v→u), each
// directed weight the sum of its edges' weights widened to f64 in stored order (a self-loop counts twice).
// Every node starts with its own id as label; each step gives every node the label with the largest
// summed vote of its neighbours' previous labels (IEEE total order; equal votes: the smallest label), a
// node without neighbours keeps its label. Labels carried by fewer than `min_community_size` nodes are
// dropped. Two nodes joined by one edge swap labels every step: that run ends at `max_iterations`,
// not converged.
// Errors: LABEL_PROPAGATION_LIMITS when max_iterations or min_community_size is 0;
// LABEL_PROPAGATION_BUDGET_EXCEEDED.
Result<LabelPropagationResult> deterministic_label_propagation(const GraphView& graph,
                                                               std::span<const std::uint64_t> subset,
                                                               std::optional<std::string_view> edge_label,
                                                               std::uint64_t max_iterations,
                                                               std::uint64_t min_community_size,
                                                               std::uint64_t edge_budget);
Result<LabelPropagationResult> deterministic_label_propagation_parallel(
    const GraphView& graph, std::span<const std::uint64_t> subset, std::optional<std::string_view> edge_label,
    std::uint64_t max_iterations, std::uint64_t min_community_size, std::uint64_t edge_budget);

}  // namespace vizodozav::subset
