// `WccOperator` ("subset_wcc"): weakly connected components of the induced subgraph (edge direction
// ignored), numbered from 1 by size descending, then by their id lists; every target gets a row (its
// input row or a default row) whose `community` is its component number (absent for a target outside
// the subset). Input rows that are not targets are dropped; rows come out in ascending id order.
//
// Serial below `parallel_threshold` subset nodes or with one thread (`subset::subset_wcc`), else
// `subset::subset_wcc_parallel` in the query pool; the same components either way.
//
// Errors, in order: `graph_subset`'s; the pool's; QueryExecution "WCC 超过边访问预算 (WCC exceeds edge
// examination budget)" when the subset's out-edges exceed `max_edges`.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "query/ops/graph_subset.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class WccOperator final : public PipelineOperator<T> {
 public:
  WccOperator() = default;
  WccOperator(std::optional<std::string> label, GraphSubsetMode subset_mode)
      : edge_label(std::move(label)), mode(std::move(subset_mode)) {}

  const char* name() const override { return "subset_wcc"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::optional<std::string> edge_label;
  GraphSubsetMode mode;
};

}  // namespace vizodozav
