// `LabelPropagationOperator` ("deterministic_label_propagation"): deterministic weighted label
// propagation over the subgraph the subset of `mode` induces (synchronous sweeps, at most
// `max_iterations`; communities smaller than `min_community_size` dropped; numbers 1, 2, … by the label
// they carry). Every target that kept a community gets a row (its input row or a new row with only the
// id) whose `community` is that number; rows come out in ascending id order.
//
// Serial below `parallel_threshold` subset nodes or with one thread
// (`subset::deterministic_label_propagation`), else the parallel form in the query pool; same result.
//
// Errors, in order: `graph_subset`'s; the pool's; QueryExecution "标签传播迭代次数和最小社区大小必须大于
// 0 (Label propagation limits must be positive)" (also on an empty subset); "标签传播超过边访问预算 (Label
// propagation exceeds edge examination budget)" when the subset's out-edges exceed `max_edges`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "query/ops/graph_subset.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class LabelPropagationOperator final : public PipelineOperator<T> {
 public:
  LabelPropagationOperator() = default;
  LabelPropagationOperator(std::optional<std::string> label, GraphSubsetMode subset_mode, std::size_t iterations,
                           std::size_t min_size)
      : edge_label(std::move(label)), mode(std::move(subset_mode)), max_iterations(iterations),
        min_community_size(min_size) {}

  const char* name() const override { return "deterministic_label_propagation"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::optional<std::string> edge_label;
  GraphSubsetMode mode;
  std::size_t max_iterations = 32;
  std::size_t min_community_size = 1;
};

}  // namespace vizodozav
