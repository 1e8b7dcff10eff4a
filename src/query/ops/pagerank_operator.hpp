// `PageRankOperator` ("subset_pagerank"): PageRank over the subgraph that the subset of `mode` induces
// (`graph_subset`), written into the `graph_score` (rank as a 32-bit float, kind 1) of every target's row;
// a target without an input row gets a default row. Input rows that are not targets are dropped. Rows
// come out in ascending id order.
//
// Serial below `parallel_threshold` subset nodes or with one thread (`subset::subset_pagerank`), else
// `subset::subset_pagerank_parallel` in the query pool: the same ranks in every iteration; only the
// convergence measure is summed in another order, so at the tolerance edge the two may stop one
// iteration apart.
//
// Errors, in order: `graph_subset`'s; the pool's; QueryExecution "PageRank 配置非法：damping 必须位于
// [0,1)，迭代次数和 tolerance 必须为正 (Invalid PageRank configuration)" (also on an empty subset);
// "PageRank 超过边访问预算 (PageRank exceeds edge examination budget)" when the subset's out-edges exceed
// the context's `max_edges`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "query/ops/graph_subset.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class PageRankOperator final : public PipelineOperator<T> {
 public:
  PageRankOperator() = default;
  PageRankOperator(std::optional<std::string> label, GraphSubsetMode subset_mode, double d, std::size_t iterations,
                   double tol)
      : edge_label(std::move(label)), mode(std::move(subset_mode)), damping(d), max_iterations(iterations),
        tolerance(tol) {}

  const char* name() const override { return "subset_pagerank"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::optional<std::string> edge_label;
  GraphSubsetMode mode;
  double damping = 0.85;
  std::size_t max_iterations = 100;
  double tolerance = 1e-6;
};

}  // namespace vizodozav
