// Search hooks: user code that observes and reshapes six stages of every hybrid search, the per-search
// context they share with the pipeline, and the thread-local depth that keeps a hook from writing to
// the database whose search it serves.
//
// Hooks run while the search holds the store's read lock. A write from the same thread would wait
// for the write lock forever, so every write path refuses to run while this thread's hook depth is
// not 0 (see `ensure_not_in_hook`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "node.hpp"
#include "search/search_config.hpp"

namespace vizodozav {

// The refusal of a write attempted from inside a hook on the searching thread.
inline constexpr const char* HOOK_REENTRANT_WRITE = "Hook 在检索读锁内禁止重入同一线程的数据库写操作";

// One search's record of timings, counts and observations (appended by the pipeline, names may
// repeat), free data for hooks, and the two ways a hook ends a search.
struct HookContext {
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> timings;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::vector<std::pair<std::string, std::uint64_t>> observations;
  // Set to fail the search: the pipeline takes it at its check points and fails with HookExecution.
  std::optional<std::string> abort_reason;
  Json custom_data;  // null; never read or written by the pipeline
  // The last custom data a Python hook wrote into its stage's own copy of the context, when one did. The
  // next stage is still handed custom_data; this is what search_with_context reports as the data hooks left.
  std::optional<Json> custom_data_left;
  // Set by the pre-search hook to end the search early with empty results (no error).
  bool aborted = false;

  void record_timing(std::string_view name, std::chrono::nanoseconds d) { timings.emplace_back(name, d); }
  void record_count(std::string_view name, std::uint64_t n) { counts.emplace_back(name, n); }
  void record_observation(std::string_view name, std::uint64_t v) { observations.emplace_back(name, v); }
};

// The hook interface, one operation per stage, in slot order. One hook is shared by every search of a
// database and may be called from several threads at once: implementations must be safe for that.
// Operations report failure through the context's abort reason, never by throwing.
class SearchHook {
 public:
  virtual ~SearchHook() = default;
  // 1: may change the working query and the configuration (both are checked again afterwards).
  virtual void on_pre_search(std::vector<float>& query, SearchConfig& config, HookContext& ctx) = 0;
  // 2: a returned list replaces text recall, vector recall, fusion and residual recall.
  virtual std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> query,
                                                                 const SearchConfig& config,
                                                                 HookContext& ctx) = 0;
  // 3: may change the seeds.
  virtual void on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx) = 0;
  // 4: may change the seeds (payloads attached) before graph expansion.
  virtual void on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) = 0;
  // 5: a returned list replaces the expanded hits.
  virtual std::optional<std::vector<SearchHit>> on_rerank(std::vector<SearchHit>& hits, HookContext& ctx) = 0;
  // 6: may change the final hits.
  virtual void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) = 0;
  // True only for a hook whose every operation does nothing and reads nothing (NoopHook): the pipeline
  // then skips the work that only serves hooks.
  virtual bool does_nothing() const { return false; }
};

// The hook of a database without a user hook: every operation does nothing.
class NoopHook final : public SearchHook {
 public:
  void on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) override {}
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float>, const SearchConfig&,
                                                         HookContext&) override {
    return std::nullopt;
  }
  void on_post_recall(std::vector<SearchHit>&, HookContext&) override {}
  void on_pre_graph_expand(std::vector<SearchHit>&, HookContext&) override {}
  std::optional<std::vector<SearchHit>> on_rerank(std::vector<SearchHit>&, HookContext&) override {
    return std::nullopt;
  }
  void on_post_search(std::vector<SearchHit>&, HookContext&) override {}
  bool does_nothing() const override { return true; }
};

// Number of hook calls in progress on this thread (0 on every new thread).
std::size_t hook_read_depth() noexcept;

// Raises this thread's hook depth for its lifetime; the depth is lowered again on every path,
// exceptions included, and never below 0.
class HookDepthGuard {
 public:
  HookDepthGuard() noexcept;
  ~HookDepthGuard();
  HookDepthGuard(const HookDepthGuard&) = delete;
  HookDepthGuard& operator=(const HookDepthGuard&) = delete;
};

// Runs one hook operation with the hook depth raised, passing its result through.
template <class F>
decltype(auto) call_hook(F&& call) {
  HookDepthGuard depth;
  return std::forward<F>(call)();
}

// InvalidInput HOOK_REENTRANT_WRITE when this thread is inside a hook; what every write path checks.
Result<void> ensure_not_in_hook();

}  // namespace vizodozav
