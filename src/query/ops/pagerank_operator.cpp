/*
 * Computes PageRank over the node subset built from the input rows and stores each rank in the
 * matching row's graph_score. The ranks are sorted by id and merged against the ascending targets
 * with one forward cursor. Input rows are scored in place when they already are the targets;
 * otherwise a new set is built in target order.
 */
#include "query/ops/pagerank_operator.hpp"

#include <algorithm>

#include "f16.hpp"
#include "graph/subset.hpp"
#include "query/ops/analytics_frame.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> PageRankOperator<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  auto subset = graph_subset<T>(input.rows, mode, ctx);
  if (!subset) return fail(std::move(subset).error());
  auto pool = analytics_pool(subset->nodes.size(), ctx);
  if (!pool) return fail(std::move(pool).error());
  const GraphView view = ctx.store.graph_view();
  const std::optional<std::string_view> label =
      edge_label ? std::optional<std::string_view>(*edge_label) : std::nullopt;
  // A null pool from analytics_pool selects the serial form on this thread; otherwise the parallel
  // form runs inside the pool.
  Result<subset::SubsetPageRankResult> result =
      *pool ? run_in_pool(**pool, "PageRank 内存不足 (Out of memory during PageRank)",
                          [&] {
                            return subset::subset_pagerank_parallel(view, subset->nodes, label, damping,
                                                                     max_iterations, tolerance, ctx.max_edges);
                          })
            : subset::subset_pagerank(view, subset->nodes, label, damping, max_iterations, tolerance, ctx.max_edges);
  if (!result) return fail(std::move(result).error());

  // Ranks by id, walked beside the ascending targets.
  std::vector<std::pair<std::uint64_t, double>> ranks = std::move(result->scores);
  // Sorting the ranks by id lets the cursor below move only forward.
  std::sort(ranks.begin(), ranks.end());
  if (rows_are_targets(input, subset->targets)) {
    auto r = ranks.begin();
    for (NodeRow& row : input.rows) {
      while (r != ranks.end() && r->first < row.id) ++r;
      if (r != ranks.end() && r->first == row.id) row.graph_score = ScoreSlot::of(static_cast<float>(r->second), 1);
    }
    return input;
  }
  InputRows rows(std::move(input));
  NodeSet out;
  out.rows.reserve(subset->targets.size());
  auto r = ranks.begin();
  for (std::uint64_t id : subset->targets) {
    while (r != ranks.end() && r->first < id) ++r;
    const bool scored = r != ranks.end() && r->first == id;
    std::optional<NodeRow> row = rows.take(id);
    // A target with neither an input row nor a rank is skipped. Example: targets {2,5,9}, ranks
    // for 2 and 9, and an input row for 5 give a new row 2 with its rank, row 5 unscored, and a
    // new row 9 with its rank.
    if (!row && !scored) continue;
    if (!row) row.emplace(id);
    if (scored) row->graph_score = ScoreSlot::of(static_cast<float>(r->second), 1);
    out.rows.push_back(std::move(*row));
  }
  return out;
}

template class PageRankOperator<float>;
template class PageRankOperator<f16>;
template class PageRankOperator<std::uint64_t>;

}  // namespace vizodozav
