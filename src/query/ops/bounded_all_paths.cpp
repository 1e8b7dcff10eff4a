/*
 * Enumerates the bounded simple paths of each (source row, target) pair under per-pair budgets,
 * while also summing visited nodes and examined edges across pairs. A pair with paths becomes one
 * row for its target, built from a representative path plus a strength that aggregates all the
 * pair's paths. Rows are collected in a map keyed by target id, merged on repeats and emitted in
 * ascending order.
 */
#include "query/ops/bounded_all_paths.hpp"

#include <map>

#include "checked.hpp"
#include "f16.hpp"
#include "graph/pathfinding.hpp"
#include "storage/memtable.hpp"
#include "total_order.hpp"

namespace vizodozav {

namespace {

// Reads `front()`, so `paths` must be non-empty; `apply` calls it only after skipping empty
// results. For example, mean weights 0.5 and 1.0 average to 0.75.
float strength_of(const std::vector<BoundedPath>& paths, uql::PathAggregation aggregate) {
  switch (aggregate) {
    case uql::PathAggregation::MaxProduct: {
      float best = paths.front().product;
      for (const BoundedPath& p : paths) {
        if (total_order_key(p.product) > total_order_key(best)) best = p.product;
      }
      return best;
    }
    case uql::PathAggregation::SumProduct: {
      // Starting from -0.0 keeps a sum of negative zeros negative; products 0.5 and 0.25 sum to
      // 0.75.
      float s = -0.0f;
      for (const BoundedPath& p : paths) s += p.product;
      return s;
    }
    default: {
      float s = -0.0f;
      for (const BoundedPath& p : paths) s += p.mean;
      return s / static_cast<float>(paths.size());
    }
  }
}

// The path with the largest product in total order; the paths are sorted by node sequence, so the first
// of equal products is the one with the smallest sequence.
const BoundedPath& representative(const std::vector<BoundedPath>& paths) {
  // A strict greater-than keeps the first of equal products.
  const BoundedPath* best = &paths.front();
  for (const BoundedPath& p : paths) {
    if (total_order_key(p.product) > total_order_key(best->product)) best = &p;
  }
  return *best;
}

}  // namespace

template <class T>
Result<NodeSet> BoundedAllPaths<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  if (input.empty()) return NodeSet{};
  const GraphView view = ctx.store.graph_view();
  const TraversalBudget budget{ctx.max_visited, ctx.max_edges, ctx.max_frontier, ctx.max_depth, ctx.allow_partial};
  BoundedPathConfig config;
  config.label_pattern = labels;
  config.max_depth = max_depth;
  config.max_paths = max_paths;
  config.avoid_nodes = avoid;
  std::map<std::uint64_t, NodeRow> found;
  std::uint64_t visited = 0, examined = 0;
  for (const NodeRow& source : input.rows) {
    // Skipping when there are no targets puts the zero-budget check below only on source rows that
    // have targets.
    if (targets.empty()) continue;
    if (ctx.max_visited == 0 || ctx.max_edges == 0 || ctx.max_frontier == 0) {
      return fail(UlvarenError::invalid_input(kZeroTraversalBudget));
    }
    for (std::uint64_t target : targets) {
      auto r = pathfinding::bounded_all_paths(view, source.id, target, config, budget);
      if (!r) return fail(std::move(r).error());
      visited = saturating_add(visited, r->visited_nodes);
      examined = saturating_add(examined, r->traversed_edges);
      if (visited > ctx.max_visited || examined > ctx.max_edges) {
        return fail(UlvarenError::query_execution(kAllPathsGlobalBudget));
      }
      if (r->paths.empty()) continue;
      const BoundedPath& rep = representative(r->paths);
      NodeRow row(target);
      row.path_count = r->paths.size();
      // The representative supplies depth and path; `path_count` counts every path of the pair.
      row.depth = rep.nodes.size() - 1;
      row.origins = {source.id};
      row.matched_property = source.matched_property;
      row.path = rep.nodes;
      row.path_strength = ScoreSlot::of(strength_of(r->paths, aggregate), 1);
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

template class BoundedAllPaths<float>;
template class BoundedAllPaths<f16>;
template class BoundedAllPaths<std::uint64_t>;

}  // namespace vizodozav
