/*
 * Runs a SEARCH entry by lowering it to pipeline operators, executing them under fixed limits and
 * turning the resulting node rows into binding rows. A row survives only if it passes the query's
 * WHERE clause, evaluated on its node id against the store's graph view. It must also resolve
 * through the caller's node cache.
 */
#include "query/exec/search_entry.hpp"

#include "f16.hpp"
#include "query/exec/eval.hpp"
#include "query/ops/pipeline.hpp"
#include "query/ops/search_lowering.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

template <class T>
Result<std::vector<BindingRow<T>>> execute_search_entry(const uql::QueryEntry::Search& search,
                                                        const uql::UqlQuery& query, const MemTable<T>& store,
                                                        std::uint64_t max_rows, NodeViewCache<T>& cache) {
  OperatorList<T> ops =
      lower_search_entry<T>(search.vector, static_cast<std::size_t>(search.top_k), search.expand, search.exact_ints);
  PipelineContext<T> ctx(store);
  ctx.threads = 0;
  ctx.parallel_threshold = 4096;
  ctx.max_stages = 16;
  ctx.max_rows = 100000;
  ctx.max_bytes = 19200000;
  ctx.vector_byte_budget = vector_byte_budget(store, 0);
  ctx.max_visited = 100000;
  ctx.max_edges = 100000;
  ctx.max_frontier = 100000;
  // Expansion depth follows the clause's max_hops; with no expansion the depth limit is 1.
  ctx.max_depth = search.expand ? static_cast<std::size_t>(search.expand->max_hops) : 1;
  ctx.allow_partial = false;
  auto set = execute_pipeline(ops, ctx);
  if (!set) return std::unexpected(std::move(set.error()));

  const GraphView view = store.graph_view();
  const uql::Predicate* where = query.where_clause ? &*query.where_clause : nullptr;
  std::vector<BindingRow<T>> rows;
  for (const NodeRow& r : set->rows) {
    // The cap counts emitted rows, so rows rejected by WHERE or the cache do not use it up; a
    // max_rows of 0 yields no rows.
    if (rows.size() >= max_rows) break;
    if (where && !eval_predicate_single(*where, r.id, view)) continue;
    NodeRef<T> ref = cache.get(r.id);
    // An id the cache cannot resolve is skipped, not reported as an error.
    if (!ref) continue;
    BindingRow<T> row;
    row.emplace("_", std::move(ref));
    rows.push_back(std::move(row));
  }
  return rows;
}

#define VZ_INSTANTIATE(T)                                                                                     \
  template Result<std::vector<BindingRow<T>>> execute_search_entry<T>(                                        \
      const uql::QueryEntry::Search&, const uql::UqlQuery&, const MemTable<T>&, std::uint64_t, NodeViewCache<T>&);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
