/*
 * Implements `LabelPropagationOperator::apply`. `graph_subset` supplies the nodes and targets.
 * `analytics_pool` decides from the subset size whether the parallel or the serial propagation
 * runs. The communities found are then written onto target rows, reusing input rows through
 * `InputRows`.
 */
#include "query/ops/label_propagation_operator.hpp"

#include "f16.hpp"
#include "graph/subset.hpp"
#include "query/ops/analytics_frame.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> LabelPropagationOperator<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  auto subset = graph_subset<T>(input.rows, mode, ctx);
  if (!subset) return fail(std::move(subset).error());
  // A pool failure ends the call before any propagation; an empty pool value selects the serial
  // call on this thread.
  auto pool = analytics_pool(subset->nodes.size(), ctx);
  if (!pool) return fail(std::move(pool).error());
  const GraphView view = ctx.store.graph_view();
  // Views into edge_label, which the operator owns for the whole call, so the view stays valid in
  // both branches.
  const std::optional<std::string_view> label =
      edge_label ? std::optional<std::string_view>(*edge_label) : std::nullopt;
  Result<subset::LabelPropagationResult> result =
      *pool ? run_in_pool(**pool, "标签传播内存不足 (Out of memory during label propagation)",
                          [&] {
                            return subset::deterministic_label_propagation_parallel(
                                view, subset->nodes, label, max_iterations, min_community_size, ctx.max_edges);
                          })
            : subset::deterministic_label_propagation(view, subset->nodes, label, max_iterations,
                                                      min_community_size, ctx.max_edges);
  if (!result) return fail(std::move(result).error());

  InputRows rows(std::move(input));
  NodeSet out;
  // Targets are ascending, which gives the output its id order; a target without a community, for
  // example one in a community below min_community_size, gets no row.
  for (std::uint64_t id : subset->targets) {
    auto it = result->communities.find(id);
    if (it == result->communities.end()) continue;
    NodeRow row = rows.take_or_default(id);
    row.community = it->second;
    out.rows.push_back(std::move(row));
  }
  return out;
}

template class LabelPropagationOperator<float>;
template class LabelPropagationOperator<f16>;
template class LabelPropagationOperator<std::uint64_t>;

}  // namespace vizodozav
