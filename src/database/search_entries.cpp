/*
 * Entry points for searching. run_search runs the hybrid pipeline; with refractory fatigue it
 * serializes on the database's search-state mutex. search_exact and search_graph_first rank under
 * the store's read lock only. Each search counts itself in with enter_operation first.
 * SearchStateHold makes the search-state mutex reentrant per thread, so that clear_search_state or
 * a fatigue search, called from a hook inside a fatigue search, does not wait on its own thread.
 */
#include "database/search_entries.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "index/constrained.hpp"
#include "index/exact.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

// The search-state mutexes this thread holds. A fatigue search holds its database's mutex while its hooks
// run on the searching thread; a clear_search_state, or another fatigue search, called from such a hook
// would wait for this very thread and never return. It runs under the hold it is called inside of instead:
// the outer search is paused in its hook, so nothing interleaves with it.
thread_local std::vector<const RecoveringMutex*> t_search_states_held;

// A nested hold on a mutex this thread already holds takes no lock and leaves the thread list
// untouched; only the outermost hold locks and records it.
class SearchStateHold {
 public:
  explicit SearchStateHold(RecoveringMutex& m) : m_(&m) {
    if (std::find(t_search_states_held.begin(), t_search_states_held.end(), m_) != t_search_states_held.end())
      return;
    guard_.emplace(lock_or_recover(m));
    t_search_states_held.push_back(m_);
  }
  ~SearchStateHold() {
    // Only the hold that locked removes the entry. guard_ is destroyed after this body runs, so
    // the mutex is unlocked only after the list no longer names it.
    if (!guard_) return;
    t_search_states_held.erase(std::find(t_search_states_held.begin(), t_search_states_held.end(), m_));
  }
  SearchStateHold(const SearchStateHold&) = delete;
  SearchStateHold& operator=(const SearchStateHold&) = delete;

 private:
  const RecoveringMutex* m_;
  std::optional<MutexGuard> guard_;
};

}  // namespace

// True while this thread is inside a fatigue search or a clear_search_state.
bool holds_search_state_here() { return !t_search_states_held.empty(); }

template <class T>
Result<pipeline::PipelineOutput> run_search(Database<T>& db, std::optional<std::string_view> text,
                                            std::span<const T> query, const SearchConfig& config, HookContext& ctx,
                                            pipeline::PipelineLists lists) {
  // Fatigue changes search state, so a handle that is not read-write is refused before the
  // operation is counted.
  if (!db.is_read_write() && config.enable_refractory_fatigue)
    return fail(UlvarenError::invalid_input(READER_NO_FATIGUE));
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  const std::uint64_t memory_limit = db.memory_limit.load(std::memory_order_relaxed);
  std::optional<SearchStateHold> serial;
  std::optional<pipeline::WritesHeldOff> reads_only;
  if (config.enable_refractory_fatigue) {
    // A hook of another search may wait for the state while it holds the store's read lock (a reset, a
    // fatigue search): holding the state, this search must not wait for the write lock. It builds and
    // refreshes before it takes the state, and afterwards only reads.
    VZ_TRY_VOID(pipeline::prepare_search(*db.memtable, db.duroro_builds, memory_limit, config));
    serial.emplace(*db.search_state);
    // Both holds last until run_search returns. Being declared later, reads_only is destroyed
    // before serial releases the search state.
    reads_only.emplace(db.memtable.get());
  }
  // The local shared_ptr keeps this hook object alive for the whole pipeline call.
  const std::shared_ptr<SearchHook> hook = db.current_hook();
  return pipeline::execute_pipeline_with_limit(*db.memtable, db.duroro_builds, memory_limit, *hook, text, query,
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
  // k is clamped to slot_count. For example, top_k 10 over 3 slots asks exact::search for 3, and
  // an empty store gives k 0 and an empty result without a scan.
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
  // Zero limits are refused before the anchor test, so no anchors with top_k 0 still fails; with
  // valid limits, no anchors gives no hits.
  if (top_k == 0 || max_anchor_nodes == 0) return fail(UlvarenError::invalid_input(GRAPH_FIRST_ZERO));
  if (anchors.empty()) return std::vector<SearchHit>{};
  return constrained::rank_within(t, query, anchors, top_k, max_anchor_nodes);
}

template <class T>
void clear_search_state(Database<T>& db) {
  // When called from a fatigue search's hook on this thread, this reuses that search's hold
  // instead of waiting on the same mutex.
  SearchStateHold serial(*db.search_state);
  ReadGuard read = read_or_recover(db.memtable->lock);
  const MemTable<T>& t = db.memtable->store;
  RecoveringSharedMutex& fatigue_lock = t.fatigue_lock();
  // The lock is tried first; on contention it blocks through the thread's LockWaiter when there is
  // one. Either way it ends up held, and WriteGuard adopts it so it is released on return.
  if (!fatigue_lock.try_lock()) {
    if (LockWaiter* w = thread_lock_waiter()) {
      w->wait([&] { fatigue_lock.lock(); });
    } else {
      fatigue_lock.lock();
    }
  }
  WriteGuard fatigue(fatigue_lock, std::adopt_lock);
  // This runs with the fatigue lock held exclusively, under only the store's read lock.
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
