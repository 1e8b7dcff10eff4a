// What the graph analytics operators (PageRank, degree centrality, components, Leiden, label propagation)
// share around their algorithm:
//
// - `analytics_pool(n, ctx)`: the choice of form. Below the context's `parallel_threshold` subset nodes,
//   or with one thread by the query thread-count rule, it answers no pool (run the serial form);
//   otherwise the query pool of min(t, 64) threads, or that pool's error.
// - `run_in_pool(pool, f)`: runs f inside the pool and gives back its result. An allocation failure in
//   the parallel body becomes CapacityAllocationFailed `allocation_text`; any other exception (an internal
//   fault) is rethrown on the calling thread.
// - `InputRows`: the operator's input rows by id (the last row of an id wins, as `rows_by_id`), taken
//   out once each as the output rows are built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "error.hpp"
#include "query/ops/node_set.hpp"
#include "query/ops/parallel.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
Result<std::shared_ptr<QueryPool>> analytics_pool(std::size_t subset_size, const PipelineContext<T>& ctx) {
  if (subset_size < ctx.parallel_threshold) return std::shared_ptr<QueryPool>();
  const std::size_t t = query_thread_count(ctx.threads);
  if (t < 2) return std::shared_ptr<QueryPool>();
  return query_pool(t);
}

template <class F>
auto run_in_pool(QueryPool& pool, const char* allocation_text, F&& f) -> decltype(f()) {
  try {
    return pool.execute(std::forward<F>(f));
  } catch (const std::bad_alloc&) {
    return fail(UlvarenError::capacity_allocation_failed(allocation_text));
  }
}

class InputRows {
 public:
  explicit InputRows(NodeSet input) {
    rows_.reserve(input.rows.size());
    for (NodeRow& r : input.rows) rows_.insert_or_assign(r.id, std::move(r));
  }
  // The input row of the id (moved out; a second take of one id gives nothing), or nothing.
  std::optional<NodeRow> take(std::uint64_t id) {
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    std::optional<NodeRow> r(std::move(it->second));
    rows_.erase(it);
    return r;
  }
  // The input row of the id, or a default row for it.
  NodeRow take_or_default(std::uint64_t id) {
    auto r = take(id);
    return r ? std::move(*r) : NodeRow(id);
  }
  // For parallel row building: the row's slot, or null. Distinct ids may be moved from concurrently.
  NodeRow* find(std::uint64_t id) {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::uint64_t, NodeRow> rows_;
};

}  // namespace vizodozav
