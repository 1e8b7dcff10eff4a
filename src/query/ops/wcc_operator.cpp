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

  // Component number by node, as (id, number) sorted by id.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> numbers;
  numbers.reserve(subset->nodes.size());
  for (std::size_t k = 0; k < result->components.size(); ++k) {
    for (std::uint64_t id : result->components[k]) numbers.emplace_back(id, k + 1);
  }
  std::sort(numbers.begin(), numbers.end());
  InputRows rows(std::move(input));
  NodeSet out;
  out.rows.reserve(subset->targets.size());
  auto n = numbers.begin();
  for (std::uint64_t id : subset->targets) {
    while (n != numbers.end() && n->first < id) ++n;
    NodeRow row = rows.take_or_default(id);
    row.community = (n != numbers.end() && n->first == id) ? std::optional<std::uint64_t>(n->second) : std::nullopt;
    out.rows.push_back(std::move(row));
  }
  return out;
}

template class WccOperator<float>;
template class WccOperator<f16>;
template class WccOperator<std::uint64_t>;

}  // namespace vizodozav
