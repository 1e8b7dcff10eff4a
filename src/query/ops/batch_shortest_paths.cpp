/*
 * Runs one budgeted bidirectional search per (source row, target) pair while keeping running
 * totals of visited nodes and examined edges across all pairs. Each found path becomes a row for
 * its target, gathered in a map keyed by target id; repeated targets are merged, and the map order
 * gives the ascending output.
 */
#include "query/ops/batch_shortest_paths.hpp"

#include <algorithm>
#include <map>

#include "checked.hpp"
#include "f16.hpp"
#include "graph/pathfinding.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> BatchShortestPaths<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  // Empty input or no targets return before the budget check, so zero budgets go unreported then.
  if (input.empty() || targets.empty()) return NodeSet{};
  if (ctx.max_visited == 0 || ctx.max_edges == 0 || ctx.max_frontier == 0) {
    return fail(UlvarenError::invalid_input(kZeroTraversalBudget));
  }
  const GraphView view = ctx.store.graph_view();
  const TraversalBudget budget{ctx.max_visited, ctx.max_edges, ctx.max_frontier, ctx.max_depth, ctx.allow_partial};
  const std::string* edge_label = label ? &*label : nullptr;
  std::map<std::uint64_t, NodeRow> found;
  std::uint64_t visited = 0, examined = 0;
  for (const NodeRow& source : input.rows) {
    for (std::uint64_t target : targets) {
      auto r = pathfinding::bidirectional_shortest_path(view, source.id, target, edge_label, budget);
      if (!r) return fail(std::move(r).error());
      visited = saturating_add(visited, r->visited_nodes);
      examined = saturating_add(examined, r->traversed_edges);
      // Checked after each pair, so a pair that stays within its own budget can still fail the
      // whole operator.
      if (visited > ctx.max_visited || examined > ctx.max_edges) {
        return fail(UlvarenError::query_execution(kShortestPathsGlobalBudget));
      }
      if (!r->path) continue;
      // The path lists both ends, so 3 nodes give 2 hops and a score of 0.5.
      const std::size_t hops = r->path->size() - 1;
      NodeRow row(target);
      row.path_count = 1;
      row.depth = hops;
      row.origins = {source.id};
      row.matched_property = source.matched_property;
      row.path = std::move(*r->path);
      row.graph_score = ScoreSlot::of(1.0f / static_cast<float>(std::max<std::size_t>(hops, 1)), 1);
      auto [it, inserted] = found.try_emplace(target);
      if (inserted) {
        it->second = std::move(row);
      } else {
        merge_row(it->second, row);
      }
    }
  }
  // Input rows are released before the output is built.
  input = NodeSet{};
  NodeSet out;
  out.rows.reserve(found.size());
  for (auto& [id, row] : found) out.rows.push_back(std::move(row));
  out.normalize();
  return out;
}

template class BatchShortestPaths<float>;
template class BatchShortestPaths<f16>;
template class BatchShortestPaths<std::uint64_t>;

}  // namespace vizodozav
