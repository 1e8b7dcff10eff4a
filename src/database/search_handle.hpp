// A search-only handle on a database: shared references to exactly what a search needs (the store, the
// hook in force when the handle was made, the build set and the life cycle) plus a copy of the memory
// limit, so that batch searches run on pool workers without touching the Database or its Python object.
// The handle keeps those parts alive on its own; its operation guard keeps a close waiting until the
// batch returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "database/database.hpp"
#include "database/duroro_builds.hpp"
#include "database/lifecycle.hpp"
#include "error.hpp"
#include "hook.hpp"
#include "node.hpp"
#include "search/search_config.hpp"
#include "storage/shared_state.hpp"

namespace vizodozav {

inline constexpr const char* BATCH_NO_FATIGUE = "批量并行查询不支持 enable_refractory_fatigue";
inline constexpr const char* BATCH_TOP_K_ZERO = "批量查询 top_k 必须大于 0";
inline constexpr const char* BATCH_PARALLELISM_TOO_LARGE = "批量查询 parallelism 不得超过 64";
// What a batch stopped by its poll function (Ctrl-C in Python) fails with.
inline constexpr const char* BATCH_INTERRUPTED = "批量查询已中断 (Batch search interrupted)";

template <class T>
struct SearchHandle {
  std::shared_ptr<SharedStore<T>> memtable;
  std::shared_ptr<SearchHook> hook;
  std::shared_ptr<DuroroBuilds> duroro_builds;
  std::shared_ptr<Lifecycle> lifecycle;
  std::uint64_t memory_limit = 0;

  // The database must be alive; the handle then needs it no more.
  static SearchHandle of(const Database<T>& db);

  Result<OperationGuard> enter_operation() const { return vizodozav::enter_operation(lifecycle); }

  // One hybrid search of one query with a fresh context and no query text; the final hits.
  Result<std::vector<SearchHit>> search_one(std::span<const T> query, const SearchConfig& config) const;

  // One hit list per query, in query order. In this order, all before any search: DatabaseClosed (or
  // the count overflow), InvalidInput BATCH_NO_FATIGUE, BATCH_TOP_K_ZERO, BATCH_PARALLELISM_TOO_LARGE
  // (a parallelism of 0 counts as absent); no queries → empty; then every query's length
  // (DimensionMismatch) and, for f32 and f16, finiteness (InvalidVector), query after query. The first
  // query runs on the calling thread, the rest in chunks on the batch pool (pool errors as
  // batch_search_pool); the pool starts after the first query, or, when no hook is installed and the
  // search has nothing to build or refresh, just before it. A failing query fails the batch with the error of the first failing query in
  // query order; no partial result. `poll` is asked about every 100 ms while the pool runs; true stops
  // the batch with QueryExecution BATCH_INTERRUPTED once running chunks have finished their query.
  // `on_ready`, when given, is called on the calling thread while the pool runs, each time more leading
  // queries have their final hits, with the results of all of them so far (from query 0); the caller may
  // move those lists out, and gets back whatever it left. It must not throw. The batch may still fail
  // afterwards, and then returns no result.
  using ReadyResults = std::function<void(std::span<std::vector<SearchHit>>)>;
  Result<std::vector<std::vector<SearchHit>>> search_batch(std::span<const std::vector<T>> queries,
                                                           const SearchConfig& config,
                                                           std::optional<std::uint64_t> parallelism,
                                                           const std::function<bool()>* poll = nullptr,
                                                           const ReadyResults* on_ready = nullptr) const;
};

}  // namespace vizodozav
