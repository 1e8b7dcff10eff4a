// `SaPprOperator` ("sa_ppr_depth_bounded"): depth-bounded spreading activation (personalised-PageRank
// style) seeded by the input rows. Each stored input row seeds with its similarity, else its graph score,
// raised to at least 0 (NaN 0), or 1.0 when it has neither. The expansion
// (`traversal::expand_graph_with_labels`) runs min(context `max_depth`, `max_depth`) levels outward with
// the context's `max_rows` as frontier cap, no damping, fatigue or bias. Every node it returns becomes a
// row: `graph_score` = (activation, kind 2), `depth` = the operator's `max_depth`, `origins` = the ids of
// all input rows in input order. Rows come out in ascending id order.
//
// All rows share one origin list (it is copy-on-write), so the rows cost one list, not one per row. The
// expansion returns distinct nodes: when they number more than the context's `max_rows` (or their 192
// bytes each pass `max_bytes`) the operator fails before building rows with the driver's NodeSet-budget
// error, QueryExecution "管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {}
// nodes, {} bytes)" with the same figures. No other error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class SaPprOperator final : public PipelineOperator<T> {
 public:
  SaPprOperator() = default;
  SaPprOperator(std::optional<std::vector<std::string>> edge_labels, std::size_t depth, std::size_t edges_per_node,
                float alpha, float min_weight)
      : labels(std::move(edge_labels)), max_depth(depth), max_edges_per_node(edges_per_node), teleport_alpha(alpha),
        min_edge_weight(min_weight) {}

  const char* name() const override { return "sa_ppr_depth_bounded"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::optional<std::vector<std::string>> labels;
  std::size_t max_depth = 4;
  std::size_t max_edges_per_node = 64;
  float teleport_alpha = 0.15f;
  float min_edge_weight = 0.0f;
};

}  // namespace vizodozav
