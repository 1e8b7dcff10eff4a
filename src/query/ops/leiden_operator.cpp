/*
 * Implements `LeidenOperator::apply` on the calling thread. After `graph_subset` it copies the
 * subset's internal out-edges into an `AdjacencySnapshot` under the edge budget. It then runs
 * `run_leiden` and frees the snapshot. Finally it gives target rows their community numbers.
 */
#include "query/ops/leiden_operator.hpp"

#include <algorithm>

#include "checked.hpp"
#include "f16.hpp"
#include "graph/leiden.hpp"
#include "query/ops/analytics_frame.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> LeidenOperator<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  auto subset = graph_subset<T>(input.rows, mode, ctx);
  if (!subset) return fail(std::move(subset).error());
  const std::vector<std::uint64_t>& nodes = subset->nodes;
  const GraphView view = ctx.store.graph_view();

  leiden::AdjacencySnapshot snapshot;
  snapshot.adjacency.reserve(nodes.size());
  std::uint64_t examined = 0;
  for (std::uint64_t u : nodes) {
    // `operator[]` creates an entry for every subset node, so nodes with no internal edges still
    // appear in the snapshot.
    std::vector<std::pair<std::uint64_t, float>>& list = snapshot.adjacency[u];
    for (const Edge& e : view.out_edges(u)) {
      examined = saturating_add(examined, 1);
      // Counted before the membership test, so edges leaving the subset use budget too: with
      // max_edges 3 the fourth out-edge fails.
      if (examined > ctx.max_edges) return fail(UlvarenError::query_execution(kLeidenEdgeBudget));
      // `binary_search` needs nodes ascending and distinct, which `graph_subset` guarantees.
      if (std::binary_search(nodes.begin(), nodes.end(), e.target_id)) list.emplace_back(e.target_id, e.weight);
    }
  }
  snapshot.node_ids = nodes;
  const leiden::LeidenResult result = leiden::run_leiden(snapshot, min_community_size, max_iterations);
  // Freed before the rows are built, so the adjacency and the output are not held at the same
  // time.
  snapshot = {};

  InputRows rows(std::move(input));
  NodeSet out;
  for (std::uint64_t id : subset->targets) {
    auto it = result.node_communities.find(id);
    if (it == result.node_communities.end()) continue;
    NodeRow row = rows.take_or_default(id);
    row.community = it->second;
    out.rows.push_back(std::move(row));
  }
  return out;
}

template class LeidenOperator<float>;
template class LeidenOperator<f16>;
template class LeidenOperator<std::uint64_t>;

}  // namespace vizodozav
