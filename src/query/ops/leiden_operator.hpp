// `LeidenOperator` ("leiden_modularity"): Leiden communities (`leiden::run_leiden`) of the subgraph the
// subset of `mode` induces; every target that received a community gets a row (its input row or a new
// row with only the id) whose `community` is the community's number (1, 2, … by smallest member). Input
// rows that are not targets, and targets in dropped communities, give no row; rows come out in ascending
// id order. Runs on the calling thread.
//
// The snapshot holds, per subset node, its out-edges into the subset as (target, weight) in stored order,
// labels ignored, parallel edges kept apart. Errors, in order: `graph_subset`'s; QueryExecution "Leiden
// 检查边数量超过预算 (Leiden examined-edge budget exceeded)" at the first out-edge of the subset over
// `max_edges` (every out-edge counts, also those leaving the subset).
#pragma once

#include <cstddef>
#include <utility>

#include "query/ops/graph_subset.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

inline constexpr const char* kLeidenEdgeBudget = "Leiden 检查边数量超过预算 (Leiden examined-edge budget exceeded)";

template <class T>
class LeidenOperator final : public PipelineOperator<T> {
 public:
  LeidenOperator() = default;
  LeidenOperator(GraphSubsetMode subset_mode, std::size_t min_size, std::size_t iterations)
      : mode(std::move(subset_mode)), min_community_size(min_size), max_iterations(iterations) {}

  const char* name() const override { return "leiden_modularity"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  GraphSubsetMode mode;
  std::size_t min_community_size = 1;
  std::size_t max_iterations = 32;
};

}  // namespace vizodozav
