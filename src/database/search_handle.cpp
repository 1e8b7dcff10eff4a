#include "database/search_handle.hpp"

#include <exception>

#include "database/search_entries.hpp"
#include "search/batch_search.hpp"
#include "search/pipeline.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
SearchHandle<T> SearchHandle<T>::of(const Database<T>& db) {
  return SearchHandle{db.memtable, db.current_hook(), db.duroro_builds, db.lifecycle,
                      db.memory_limit.load(std::memory_order_relaxed)};
}

template <class T>
Result<std::vector<SearchHit>> SearchHandle<T>::search_one(std::span<const T> query, const SearchConfig& config) const {
  HookContext ctx;
  auto out = pipeline::execute_pipeline_with_limit(*memtable, duroro_builds, memory_limit, *hook, std::nullopt, query,
                                                   config, ctx, pipeline::PipelineLists::HitsOnly);
  if (!out) return fail(std::move(out).error());
  return std::move(out->hits);
}

template <class T>
Result<std::vector<std::vector<SearchHit>>> SearchHandle<T>::search_batch(std::span<const std::vector<T>> queries,
                                                                          const SearchConfig& config,
                                                                          std::optional<std::uint64_t> parallelism,
                                                                          const std::function<bool()>* poll,
                                                                          const ReadyResults* on_ready) const {
  auto guard = enter_operation();
  if (!guard) return fail(std::move(guard).error());
  if (config.enable_refractory_fatigue) return fail(UlvarenError::invalid_input(BATCH_NO_FATIGUE));
  if (config.top_k == 0) return fail(UlvarenError::invalid_input(BATCH_TOP_K_ZERO));
  const std::uint64_t p = parallelism.value_or(0);
  if (p > BATCH_MAX_PARALLELISM) return fail(UlvarenError::invalid_input(BATCH_PARALLELISM_TOO_LARGE));
  std::vector<std::vector<SearchHit>> results;
  if (queries.empty()) return results;

  std::uint64_t dim = 0;
  {
    ReadGuard g = read_or_recover(memtable->lock);
    dim = memtable->store.dim();
  }
  for (const std::vector<T>& q : queries) {
    if (q.size() != dim) return fail(UlvarenError::dimension_mismatch(dim, q.size()));
    if (!pipeline::query_is_finite(std::span<const T>(q)))
      return fail(UlvarenError::invalid_vector(pipeline::QUERY_NOT_FINITE));
  }

  results.resize(queries.size());
  // The first query may build the graph index or refresh what searches derive from the store, which the
  // others then use: it runs before the pool starts. When there is nothing to prepare and no hook to see
  // the order, the pool starts first and the workers wake while this thread runs the first query.
  // A thread holding a fatigue search's state (a batch from that search's hook) runs every query itself, in
  // order, under that hold: the pool's workers may all be running hooks that wait for the state, and chunks
  // queued behind them would never start.
  const bool holds_search_state = holds_search_state_here();
  const bool first_with_pool = queries.size() > 1 && hook->does_nothing() && !holds_search_state &&
                               pipeline::search_reads_only(*memtable, config);
  std::optional<UlvarenError> first_error;
  const std::function<bool()> run_first = [&] {
    auto hits = search_one(queries[0], config);
    if (!hits) {
      first_error = std::move(hits).error();
      return false;
    }
    results[0] = std::move(*hits);
    return true;
  };
  if (!first_with_pool) {
    if (!run_first()) return fail(std::move(*first_error));
    if (queries.size() == 1) return results;
  }
  if (holds_search_state) {
    for (std::size_t i = 1; i < queries.size(); ++i) {
      if (poll != nullptr && (*poll)()) return fail(UlvarenError::query_execution(BATCH_INTERRUPTED));
      auto hits = search_one(queries[i], config);
      if (!hits) return fail(std::move(hits).error());
      results[i] = std::move(*hits);
    }
    return results;
  }

  const std::size_t remaining = queries.size() - 1;
  auto pool = batch_search_pool();
  if (!pool) return fail(std::move(pool).error());
  // A hook sees each chunk's queries one after another on one worker thread, so with a hook the chunks are
  // the ones the parallelism asks for, however many workers there are. Without one, chunks beyond the
  // workers that can run at once would wait for another chunk to end and then run alone (a parallelism
  // above the processors, or a smaller TBB limit set by the application).
  const std::size_t asked = batch_chunk_count(p, remaining);
  const std::size_t chunks = hook->does_nothing() ? std::min(asked, batch_pool_workers(**pool)) : asked;

  std::vector<std::optional<UlvarenError>> errors(queries.size());
  const std::function<bool(std::size_t)> run = [&](std::size_t i) {
    auto hits = search_one(queries[i], config);
    if (!hits) {
      errors[i] = std::move(hits).error();
      return false;
    }
    results[i] = std::move(*hits);
    return true;
  };
  const std::size_t chunk_size = (remaining + chunks - 1) / chunks;
  // With a hook the workers take whole chunks. Without one, which worker runs a query shows nowhere, and
  // they take a few queries at a time: a worker that wakes late or is descheduled then delays only those,
  // not the batch's end; this thread then claims queries too, between handing on those that have ended.
  const std::size_t claim = hook->does_nothing() ? batch_claim_size(chunk_size) : chunk_size;
  const std::function<void(std::size_t)> ready = [&](std::size_t end) {
    (*on_ready)(std::span<std::vector<SearchHit>>(results.data(), end));
  };
  const ChunkRunOutcome outcome =
      run_in_chunks(**pool, 1, queries.size(), chunk_size, claim, run, poll, on_ready != nullptr ? &ready : nullptr,
                    first_with_pool ? &run_first : nullptr, /*caller_claims=*/hook->does_nothing());
  if (first_error) return fail(std::move(*first_error));
  if (outcome.first_failed) {
    if (outcome.exception) std::rethrow_exception(outcome.exception);
    return fail(std::move(*errors[*outcome.first_failed]));
  }
  if (outcome.interrupted) return fail(UlvarenError::query_execution(BATCH_INTERRUPTED));
  return results;
}

template struct SearchHandle<float>;
template struct SearchHandle<f16>;
template struct SearchHandle<std::uint64_t>;

}  // namespace vizodozav
