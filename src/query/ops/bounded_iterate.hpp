// `BoundedIterate` ("bounded_iterate"): repeats its body operators, each iteration on a copy of
// everything found so far, and returns the union (`combine_sets` 0: ascending ids, rows of one id merged
// into the accumulated row). Body operators are applied directly with the same context: no stage is
// counted and no trace record written for them.
//
// Stops after `max_iterations` iterations, or earlier:
// - with `stop_when_stable`, after the first iteration whose output holds no id not seen before;
// - always, after an iteration that left the accumulated set unchanged (every row and field, scores by
//   bit pattern) and charged no vector bytes: the body then sees the same input and budgets again and
//   would repeat that iteration exactly, so `TIMES n` costs no more than the iterations that change
//   something, whatever n.
//
// Errors: InvalidInput "ITERATE 最大轮数必须大于 0 (ITERATE max_iterations must be greater than zero)"
// for `max_iterations` 0, before any work; a body operator's error, unchanged; QueryExecution
// "管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)" when a
// body output (normalised) or an iteration's union has more rows than `max_rows` or more bytes (192 per
// row) than `max_bytes`; equal passes.
#pragma once

#include <cstddef>
#include <utility>

#include "query/ops/pipeline.hpp"

namespace vizodozav {

inline constexpr const char* kIterateZeroRounds =
    "ITERATE 最大轮数必须大于 0 (ITERATE max_iterations must be greater than zero)";

template <class T>
class BoundedIterate final : public PipelineOperator<T> {
 public:
  BoundedIterate(OperatorList<T> operators, std::size_t iterations, bool stable_stop)
      : body(std::move(operators)), max_iterations(iterations), stop_when_stable(stable_stop) {}

  const char* name() const override { return "bounded_iterate"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  OperatorList<T> body;
  std::size_t max_iterations = 1;
  bool stop_when_stable = false;
};

// Whether two row sets are the same row for row: every field equal, score slots by kind and (when
// present) by the bit pattern of their value, JSON values by the system's equality.
bool same_rows(const NodeSet& a, const NodeSet& b);

}  // namespace vizodozav
