// `BoundedAllPaths` ("bounded_all_paths"): for every (input row, target) pair, in input order then target
// order, the simple out-edge paths from the source to the target (`pathfinding::bounded_all_paths`: hop
// limit min(context `max_depth`, `max_depth`), per-hop label pattern `labels`, `avoid`, at most
// `max_paths` per pair, the context's full budgets per pair), sorted by node sequence. A pair with paths
// gives its target a row: `path_count` = the pair's paths, `path` and `depth` of the representative (the
// largest product in total order, then the smallest node sequence), `origins` [source], `path_strength`
// (kind 1) by `aggregate`: MaxProduct the largest product, SumProduct the sum of the products,
// AverageWeight the mean of the paths' mean weights (32-bit float sums in sorted order from -0.0), and the
// source row's `matched_property`. Rows of one target are merged (`merge_row`). The input rows are not
// returned; the output is in ascending id order.
//
// Errors, per input row with a non-empty target list: InvalidInput "遍历预算必须大于 0 (Traversal budgets
// must be greater than zero)"; per pair NodeNotFound (source, then target), InvalidInput "最大路径数必须大于
// 0 (max_paths must be greater than zero)", the enumeration's TraversalBudgetExceeded (`allow_partial`
// keeps the paths found instead); QueryExecution "批量全路径超过全局遍历预算 (Batch all-paths exceed global
// traversal budget)" once the saturating sums of visited or examined counts pass the context's budgets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/ops/pipeline.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {

inline constexpr const char* kAllPathsGlobalBudget =
    "批量全路径超过全局遍历预算 (Batch all-paths exceed global traversal budget)";

template <class T>
class BoundedAllPaths final : public PipelineOperator<T> {
 public:
  BoundedAllPaths(std::vector<std::uint64_t> target_ids, std::optional<std::vector<std::string>> label_pattern,
                  std::size_t depth, std::size_t paths, std::set<std::uint64_t> avoided,
                  uql::PathAggregation aggregation)
      : targets(std::move(target_ids)), labels(std::move(label_pattern)), max_depth(depth), max_paths(paths),
        avoid(std::move(avoided)), aggregate(aggregation) {}

  const char* name() const override { return "bounded_all_paths"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::vector<std::uint64_t> targets;
  std::optional<std::vector<std::string>> labels;
  std::size_t max_depth = 0;
  std::size_t max_paths = 1;
  std::set<std::uint64_t> avoid;
  uql::PathAggregation aggregate = uql::PathAggregation::MaxProduct;
};

}  // namespace vizodozav
