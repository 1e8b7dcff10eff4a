/*
 * Starts a new set from the nodes whose payload field equals the value. It tries the index first,
 * then falls back to a serial or pooled scan, and stamps every row with a full match score and the
 * matched property.
 */
#include "query/ops/property_lookup.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "query/ops/parallel.hpp"
#include "query/ops/worker_failure.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

template <class T>
Result<NodeSet> PropertyLookup<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  input = NodeSet{};
  const MemTable<T>& store = ctx.store;
  std::vector<std::uint64_t> found;
  if (auto ids = store.property_indexes.lookup(field, value)) {
    found = std::move(*ids);
  } else {
    // Stores below parallel_threshold live nodes always scan serially, as does any thread count
    // under 2.
    const std::size_t threads =
        store.node_count() >= ctx.parallel_threshold ? query_thread_count(ctx.threads) : std::size_t{1};
    if (threads < 2) {
      found = store.find_nodes_by_field(field, value);
    } else {
      auto pool = query_pool(threads);
      if (!pool) return fail(std::move(pool).error());
      // The guard records a worker's out-of-memory failure, and result() returns that failure
      // here.
      WorkerFailure failure("属性扫描内存不足 (Out of memory during property scan)");
      (*pool)->execute([&] { failure.guard([&] { found = store.find_nodes_by_field_parallel(field, value); }); });
      VZ_TRY_VOID(failure.result());
    }
  }
  NodeSet out = NodeSet::from_ids(std::move(found));
  for (NodeRow& row : out.rows) {
    row.match_score = ScoreSlot::of(1.0f, 1);
    row.matched_property.emplace(field, value);
  }
  return out;
}

template class PropertyLookup<float>;
template class PropertyLookup<f16>;
template class PropertyLookup<std::uint64_t>;

}  // namespace vizodozav
