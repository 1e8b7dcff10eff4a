// The hybrid search from start to end: every search that runs the staged pipeline (the database's search
// entry, each query of a batch, grouped search, search with its context) goes through
// `execute_pipeline_with_limit`.
//
// One call runs three phases on the caller's thread, taking the store lock several times in sequence,
// never nested (lock.hpp gives the order). When one read lock finds that phases 1 and 2 have nothing to
// do (the usual case), phase 3 runs under that same lock:
//   1. automatic graph-index build: under a read lock decide and snapshot the signatures; build with no
//      store lock held (so writers and other searches go on); install under the write lock only when no
//      vector changed meanwhile. At most one build per vector generation runs (the build set); a second
//      search of the same generation does not wait for it but searches without the index.
//   2. refresh of derived data: stale signatures and the merged vector copy, under the write lock, only
//      when a read lock found them needed.
//   3. the search proper, under one read lock held to the end: query checks, configuration checks, the six
//      hook stages around text and vector recall, fusion, the residual stage, seed aggregation, expansion,
//      the payload filter and diversity selection or truncation, with timings, counts and observations
//      recorded in the context.
//
// Errors, in the order they can occur: InvalidInput "DuROro 自动构建预计峰值 {}MB 超过内存上限 {}MB";
// DimensionMismatch {dim, query length}; InvalidVector "查询向量包含 NaN 或 Infinity (...)" (f32, f16);
// the configuration checks of sanitize_config; the hooked-query checks of validate_hooked_query;
// HookExecution carrying a hook's abort reason. An abort reason is taken out of the context and fails
// the search before every return that follows the pre-search hook (the empty-seed return, the diversity
// branch and the truncation branch included), so a hook's failure is never reported as an empty success.
// No hit list is returned with an error; the context keeps what was recorded up to the failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "database/duroro_builds.hpp"
#include "error.hpp"
#include "hook.hpp"
#include "node.hpp"
#include "search/search_config.hpp"
#include "storage/shared_state.hpp"

namespace vizodozav::pipeline {

// Automatic build: tried for stores of at least this many live nodes and at most this dimension.
inline constexpr std::uint64_t AUTO_BUILD_MIN_NODES = 10000;
inline constexpr std::uint64_t AUTO_BUILD_MAX_DIM = 3072;
inline constexpr const char* AUTO_BUILD_OVER_LIMIT = "DuROro 自动构建预计峰值 {}MB 超过内存上限 {}MB";
inline constexpr const char* QUERY_NOT_FINITE = "查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";

struct PipelineOutput {
  std::vector<SearchHit> hits;           // the final result, at most top_k
  std::vector<SearchHit> semantic_hits;  // the seeds after the pre-graph-expand hook, with payloads, cut to top_k
  std::vector<SearchHit> graph_hits;     // expanded hits that are not seeds, after the filter, cut to top_k
};

// Which lists a caller reads: callers of the final hits only spare the copies of the seeds and of the
// expanded hits that are not seeds (both lists are then left empty); the final hits are the same. Such a
// caller does not read the context's record either: with the no-op hook, which reads nothing, the
// timings, counts and observations (and their clock reads) are skipped and the context stays empty.
enum class PipelineLists { All, HitsOnly };

// Estimated peak bytes of an automatic build over n nodes: the store's estimate plus, per node,
// 16 bytes per 64 dimensions (at least one word), 520 and 45 bytes, plus 64 bytes per 8 nodes; saturating.
std::uint64_t auto_build_peak_bytes(std::uint64_t store_bytes, std::uint64_t nodes, std::uint64_t dim);

// Runs one search. `builds` is the database's build set, `memory_limit` its live budget (0 = none; only
// the automatic build reads it), `hook` the hook in force for this search, `text` the optional query text.
// `config` is read only; the pipeline works on a sanitised copy.
template <class T>
Result<PipelineOutput> execute_pipeline_with_limit(SharedStore<T>& store, const std::shared_ptr<DuroroBuilds>& builds,
                                                   std::uint64_t memory_limit, SearchHook& hook,
                                                   std::optional<std::string_view> text, std::span<const T> query,
                                                   const SearchConfig& config, HookContext& ctx,
                                                   PipelineLists lists = PipelineLists::All);

// Whether a search with `config` would find nothing to build or refresh first (the graph index, the
// signatures, the merged copy of the vectors), so that it only reads the store.
template <class T>
bool search_reads_only(SharedStore<T>& store, const SearchConfig& config);

// Phases 1 and 2 alone (the automatic build and the refresh of derived data for `config`), as
// execute_pipeline_with_limit runs them; nothing on a thread whose searches of `store` take no write lock
// (a hook's, or one inside a WritesHeldOff scope). Its error is the build's memory-limit refusal.
template <class T>
Result<void> prepare_search(SharedStore<T>& store, const std::shared_ptr<DuroroBuilds>& builds,
                            std::uint64_t memory_limit, const SearchConfig& config);

// For its scope, searches of `store` on this thread run phase 3 only, as searches from a hook do: they
// take no write lock. For a thread that holds what a reader of the store may wait for (a fatigue search's
// state, which a hook of another search may ask for while it reads): waiting for the readers to leave
// would then wait for good. Phase 3 reads out-of-date derived data as such a hook's search does.
class WritesHeldOff {
 public:
  explicit WritesHeldOff(const void* store);
  ~WritesHeldOff();
  WritesHeldOff(const WritesHeldOff&) = delete;
  WritesHeldOff& operator=(const WritesHeldOff&) = delete;
};

// The finiteness test of a query (f32, f16: every component widened to f32 is finite; u64: always).
template <class T>
bool query_is_finite(std::span<const T> query);

}  // namespace vizodozav::pipeline
