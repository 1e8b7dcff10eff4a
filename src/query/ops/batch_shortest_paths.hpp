// `BatchShortestPaths` ("batch_shortest_paths"): for every (input row, target) pair, in input order then
// target order, one fewest-hops path by the bidirectional breadth-first search of
// `pathfinding::bidirectional_shortest_path` (out-edges forward, incoming edges backward, optionally one
// label), each pair under the context's full traversal budgets. Every reached target gets one row:
// `path` (source to target), `depth` = hops, `path_count` 1, `origins` [source], `graph_score` =
// 1 / max(hops, 1) (kind 1), the source row's `matched_property`; rows of one target from several
// sources are merged (`merge_row`). The input rows are not returned; the output is in ascending id order.
//
// Errors, in order: InvalidInput "遍历预算必须大于 0 (Traversal budgets must be greater than zero)" when
// `max_visited`, `max_edges` or `max_frontier` is 0 (only with input rows and targets); per pair
// NodeNotFound (source first, then target) and TraversalBudgetExceeded {dimension, the pair's visited,
// examined, peak frontier, depth reached} (`allow_partial` instead ends that pair's search); QueryExecution
// "批量最短路径超过全局遍历预算 (Batch shortest paths exceed global traversal budget)" once the saturating
// sums of the pairs' visited or examined counts pass `max_visited` / `max_edges`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/ops/pipeline.hpp"

namespace vizodozav {

inline constexpr const char* kShortestPathsGlobalBudget =
    "批量最短路径超过全局遍历预算 (Batch shortest paths exceed global traversal budget)";

template <class T>
class BatchShortestPaths final : public PipelineOperator<T> {
 public:
  BatchShortestPaths(std::vector<std::uint64_t> target_ids, std::optional<std::string> edge_label)
      : targets(std::move(target_ids)), label(std::move(edge_label)) {}

  const char* name() const override { return "batch_shortest_paths"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::vector<std::uint64_t> targets;
  std::optional<std::string> label;
};

}  // namespace vizodozav
