/*
 * Rescores rows by similarity to a query vector, drops rows without a readable vector, and then
 * keeps and orders the best rows. `exact_rerank` validates the query and charges one vector per
 * row. It then scores the rows in place, serially or in parallel chunks that write disjoint
 * indices of `rows` and `keep`. Finally it compacts the kept rows and sorts or partially sorts
 * them. Both operator classes forward to it; the fused one expands its input first.
 */
#include "query/ops/exact_rerank.hpp"

#include <algorithm>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "f16.hpp"
#include "query/ops/parallel.hpp"
#include "query/ops/query_vector.hpp"
#include "query/ops/worker_failure.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

// This message is given to `WorkerFailure` for a worker that runs out of memory.
constexpr const char* kRerankOutOfMemory = "精确重排内存不足 (Out of memory during exact rerank)";

// Scores rows[begin, end) in place; keep[i] says whether row i has a readable vector.
template <class T>
void score_rows(const MemTable<T>& store, std::span<const T> query, std::vector<NodeRow>& rows,
                std::vector<std::uint8_t>& keep, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    // `keep` is written for every index in the range, so no flag is left over from another row.
    const auto v = store.get_vector(rows[i].id);
    if (!v) {
      keep[i] = 0;
      continue;
    }
    rows[i].similarity = ScoreSlot::of(VectorType<T>::similarity(query, *v), 1);
    keep[i] = 1;
  }
}

}  // namespace

template <class T>
Result<NodeSet> exact_rerank(NodeSet input, std::span<const T> query, std::optional<std::size_t> top_k,
                             PipelineContext<T>& ctx) {
  const MemTable<T>& store = ctx.store;
  // The query is validated before anything is charged or moved.
  VZ_TRY_VOID(check_query_vector<T>(query, store.dim));
  std::vector<NodeRow> rows = std::move(input.rows);
  const std::size_t n = rows.size();
  // The whole input is charged up front, even for rows later dropped as unreadable.
  VZ_TRY_VOID(charge_vectors(ctx, n));

  std::vector<std::uint8_t> keep(n, 0);
  // Below `parallel_threshold`, or when the thread rule yields one thread, scoring runs on the
  // calling thread.
  const std::size_t threads = n >= ctx.parallel_threshold ? query_thread_count(ctx.threads) : 1;
  if (threads < 2) {
    score_rows(store, query, rows, keep, 0, n);
  } else {
    auto pool = query_pool(threads);
    if (!pool) return fail(std::move(pool).error());
    WorkerFailure failure(kRerankOutOfMemory);
    (*pool)->execute([&] {
      // Chunks of at least 256 rows limit task overhead, and each chunk touches only its own
      // indices of `rows` and `keep`.
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
        // After one chunk fails, the remaining chunks return without scoring.
        if (failure.stopped()) return;
        failure.guard([&] { score_rows(store, query, rows, keep, r.begin(), r.end()); });
      });
    });
    VZ_TRY_VOID(failure.result());
  }

  // Drop unreadable rows in place, keeping the input order.
  std::size_t m = 0;
  // This is a stable compaction: kept rows keep their relative order, and `m` ends as the kept
  // count.
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (m != i) rows[m] = std::move(rows[i]);
    ++m;
  }
  rows.resize(m);

  // A `top_k` of 0 empties the rows without sorting them.
  if (top_k && *top_k == 0) {
    rows.clear();
  } else if (top_k && *top_k < m) {
    // Only the first `top_k` positions are fully ordered, and the rest are then cut off. With 10
    // kept rows and `top_k` 3, the best 3 rows remain in order.
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*top_k), rows.end(),
                      compare_similarity);
    rows.resize(*top_k);
  } else {
    // With `top_k` absent or at least `m`, every kept row is sorted.
    std::stable_sort(rows.begin(), rows.end(), compare_similarity);
  }
  NodeSet out;
  out.rows = std::move(rows);
  return out;
}

template <class T>
Result<NodeSet> ExactRerank<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  // The stored query is passed as a span, so it is not copied.
  return exact_rerank<T>(std::move(input), query, top_k, ctx);
}

template <class T>
Result<NodeSet> ExpandExactRerank<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  // An error from the expansion is returned before the query is checked or anything is charged.
  auto rows = expand.apply(std::move(input), ctx);
  if (!rows) return fail(std::move(rows).error());
  return exact_rerank<T>(std::move(*rows), query, top_k, ctx);
}

#define VZ_INSTANTIATE(T)                         \
  template class ExactRerank<T>;                  \
  template class ExpandExactRerank<T>;            \
  template Result<NodeSet> exact_rerank<T>(NodeSet, std::span<const T>, std::optional<std::size_t>, \
                                           PipelineContext<T>&);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
