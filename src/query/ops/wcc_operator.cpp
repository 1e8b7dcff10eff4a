/*
 * Computes weakly connected components over the subset chosen from the input and writes each
 * target's component number into `community`. `apply` builds the subset, then runs the pooled WCC
 * when `analytics_pool` gives a pool and the serial one otherwise. It maps every component id to
 * its position in the subset. Then it either annotates the input rows in place, when they are
 * exactly the targets, or builds one row per target, reusing the matching input row where there is
 * one.
 */
#include "query/ops/wcc_operator.hpp"

#include <algorithm>

#include "f16.hpp"
#include "graph/subset.hpp"
#include "query/ops/analytics_frame.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> WccOperator<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  auto subset = graph_subset<T>(input.rows, mode, ctx);
  if (!subset) return fail(std::move(subset).error());
  auto pool = analytics_pool(subset->nodes.size(), ctx);
  if (!pool) return fail(std::move(pool).error());
  const GraphView view = ctx.store.graph_view();
  const std::optional<std::string_view> label =
      edge_label ? std::optional<std::string_view>(*edge_label) : std::nullopt;
  Result<subset::WccResult> result =
      *pool ? run_in_pool(**pool, "WCC 内存不足 (Out of memory during WCC)",
                          [&] { return subset::subset_wcc_parallel(view, subset->nodes, label, ctx.max_edges); })
            : subset::subset_wcc(view, subset->nodes, label, ctx.max_edges);
  if (!result) return fail(std::move(result).error());

  // Component number by subset position: the subset and every component list are ascending ids.
  const std::vector<std::uint64_t>& nodes = subset->nodes;
  // Ascending distinct ids fill a contiguous run exactly when last minus first equals count minus
  // 1; then an id's position is its offset, e.g. nodes {5,6,7} put id 6 at 6 - 5 = 1.
  const bool dense = !nodes.empty() && nodes.back() - nodes.front() == nodes.size() - 1;
  // A 0 marks a subset node that no component lists; component k is stored as k + 1, so numbers
  // start at 1.
  std::vector<std::uint64_t> number(nodes.size(), 0);
  for (std::size_t k = 0; k < result->components.size(); ++k) {
    auto from = nodes.begin();
    for (std::uint64_t id : result->components[k]) {
      std::size_t p = 0;
      if (dense) {
        p = static_cast<std::size_t>(id - nodes.front());
      } else {
        // Each component list ascends, so the search resumes from the previous hit instead of the
        // start.
        from = std::lower_bound(from, nodes.end(), id);
        p = static_cast<std::size_t>(from - nodes.begin());
      }
      if (p < nodes.size() && nodes[p] == id) number[p] = k + 1;
    }
  }
  std::size_t p = 0;
  // The cursor `p` only moves forward, so ids must be asked for in ascending order; an id outside
  // the subset, or one without a component, gets no number.
  const auto number_of = [&](std::uint64_t id) {
    while (p < nodes.size() && nodes[p] < id) ++p;
    return (p < nodes.size() && nodes[p] == id && number[p] != 0) ? std::optional<std::uint64_t>(number[p])
                                                                  : std::nullopt;
  };
  if (rows_are_targets(input, subset->targets)) {
    for (NodeRow& row : input.rows) row.community = number_of(row.id);
    return input;
  }
  InputRows rows(std::move(input));
  NodeSet out;
  out.rows.reserve(subset->targets.size());
  for (std::uint64_t id : subset->targets) {
    NodeRow row = rows.take_or_default(id);
    row.community = number_of(id);
    out.rows.push_back(std::move(row));
  }
  return out;
}

template class WccOperator<float>;
template class WccOperator<f16>;
template class WccOperator<std::uint64_t>;

}  // namespace vizodozav
