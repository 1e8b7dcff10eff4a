#include "database/search_entries.hpp"

#include <algorithm>

#include "index/constrained.hpp"
#include "index/exact.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
Result<pipeline::PipelineOutput> run_search(Database<T>& db, std::optional<std::string_view> text,
                                            std::span<const T> query, const SearchConfig& config, HookContext& ctx,
                                            pipeline::PipelineLists lists) {
  if (!db.is_read_write() && config.enable_refractory_fatigue)
    return fail(UlvarenError::invalid_input(READER_NO_FATIGUE));
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  std::optional<MutexGuard> serial;
  if (config.enable_refractory_fatigue) serial.emplace(lock_or_recover(*db.search_state));
  const std::shared_ptr<SearchHook> hook = db.current_hook();
  return pipeline::execute_pipeline_with_limit(*db.memtable, db.duroro_builds,
                                               db.memory_limit.load(std::memory_order_relaxed), *hook, text, query,
                                               config, ctx, lists);
}

template <class T>
Result<std::vector<SearchHit>> Database<T>::search_hybrid(std::optional<std::string_view> text,
                                                          std::span<const T> query, const SearchConfig& config) {
  HookContext ctx;
  auto out = run_search(*this, text, query, config, ctx, pipeline::PipelineLists::HitsOnly);
  if (!out) return fail(std::move(out).error());
  return std::move(out->hits);
}

template <class T>
Result<std::vector<SearchHit>> search_exact(const Database<T>& db, std::span<const T> query, std::uint64_t top_k) {
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  ReadGuard lock = read_or_recover(db.memtable->lock);
  const MemTable<T>& t = db.memtable->store;
  if (query.size() != t.dim()) return fail(UlvarenError::dimension_mismatch(t.dim(), query.size()));
  if (!pipeline::query_is_finite(query)) return fail(UlvarenError::invalid_vector(pipeline::QUERY_NOT_FINITE));
  if (top_k == 0) return fail(UlvarenError::invalid_input(EXACT_TOP_K_ZERO));
  const std::uint64_t k = std::min<std::uint64_t>(top_k, t.slot_count());
  if (k == 0) return std::vector<SearchHit>{};
  return exact::search(t, query, static_cast<std::size_t>(k));
}

template <class T>
Result<std::vector<SearchHit>> search_graph_first(const Database<T>& db, std::span<const T> query,
                                                  std::span<const std::uint64_t> anchors, std::uint64_t top_k,
                                                  std::uint64_t max_anchor_nodes) {
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  ReadGuard lock = read_or_recover(db.memtable->lock);
  const MemTable<T>& t = db.memtable->store;
  if (query.size() != t.dim()) return fail(UlvarenError::dimension_mismatch(t.dim(), query.size()));
  if (!pipeline::query_is_finite(query)) return fail(UlvarenError::invalid_vector(pipeline::QUERY_NOT_FINITE));
  if (top_k == 0 || max_anchor_nodes == 0) return fail(UlvarenError::invalid_input(GRAPH_FIRST_ZERO));
  if (anchors.empty()) return std::vector<SearchHit>{};
  return constrained::rank_within(t, query, anchors, top_k, max_anchor_nodes);
}

template <class T>
void clear_search_state(Database<T>& db) {
  MutexGuard serial = lock_or_recover(*db.search_state);
  ReadGuard read = read_or_recover(db.memtable->lock);
  const MemTable<T>& t = db.memtable->store;
  RecoveringSharedMutex& fatigue_lock = t.fatigue_lock();
  if (!fatigue_lock.try_lock()) {
    if (LockWaiter* w = thread_lock_waiter()) {
      w->wait([&] { fatigue_lock.lock(); });
    } else {
      fatigue_lock.lock();
    }
  }
  WriteGuard fatigue(fatigue_lock, std::adopt_lock);
  t.clear_fatigue_locked();
}

#define VZ_INSTANTIATE(T)                                                                                       \
  template void clear_search_state<T>(Database<T>&);                                                           \
                                                                                       \
  template Result<pipeline::PipelineOutput> run_search<T>(Database<T>&, std::optional<std::string_view>,        \
                                                          std::span<const T>, const SearchConfig&, HookContext&,  \
                                                          pipeline::PipelineLists);                               \
  template Result<std::vector<SearchHit>> Database<T>::search_hybrid(std::optional<std::string_view>,            \
                                                                     std::span<const T>, const SearchConfig&);  \
  template Result<std::vector<SearchHit>> search_exact<T>(const Database<T>&, std::span<const T>, std::uint64_t); \
  template Result<std::vector<SearchHit>> search_graph_first<T>(const Database<T>&, std::span<const T>,         \
                                                                std::span<const std::uint64_t>, std::uint64_t,  \
                                                                std::uint64_t);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
