// The search hook served by a native plug-in library: four optional C exports and a 16-byte hit record.
//
//   uint32_t ulvaren_hook_abi_version(void);                                   must return 2 with the v2 entry
//   int32_t  ulvaren_hook_invoke_v2(uint32_t stage, const float* query, size_t query_len,
//                                   HookHit* hits, size_t capacity, size_t* count);   one call per stage
//   int32_t  ulvaren_recall(const float* query, size_t query_len, size_t top_k,
//                           HookHit* hits, size_t* count);                     legacy custom recall
//   int32_t  ulvaren_rerank(HookHit* hits, size_t count);                      legacy rescoring
//
// When the v2 entry is present it serves every stage and the legacy entries are never called. A v2
// failure (a non-zero code, or a count above the capacity) becomes the context's abort reason, which the
// pipeline turns into a HookExecution error. Entries with id 0 or a non-finite score never reach the
// hits. The host zeroes every buffer entry it hands over, padding included.
//
// The hook takes no lock: a plug-in must be safe for concurrent calls (batch searches call it from
// several threads). The library stays open for the life of the FfiHook, which the database and every
// running search share; it is closed when the last of them lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "hook.hpp"

namespace vizodozav {

// The record exchanged with a plug-in, in native byte order. id 0 marks an empty entry.
struct HookHit {
  std::uint64_t id = 0;
  float score = 0.0f;
  std::uint32_t padding = 0;  // always zero from the host; the plug-in must ignore it
};
static_assert(sizeof(HookHit) == 16, "the plug-in ABI fixes HookHit at 16 bytes");
static_assert(offsetof(HookHit, score) == 8, "the plug-in ABI fixes the score at offset 8");

// The stage number passed to the v2 entry.
enum class HookStage : std::uint32_t {
  PreSearch = 1,
  CustomRecall = 2,
  PostRecall = 3,
  PreGraphExpand = 4,
  Rerank = 5,
  PostSearch = 6,
};

inline constexpr std::uint32_t FFI_HOOK_ABI_VERSION = 2;
inline constexpr std::size_t FFI_HOOK_MAX_CAPACITY = 1000000;
inline constexpr const char* HOOK_LOG_TARGET = "vizodozav::hook";

using HookAbiVersionFn = std::uint32_t (*)();
using HookInvokeV2Fn = std::int32_t (*)(std::uint32_t, const float*, std::size_t, HookHit*, std::size_t,
                                        std::size_t*);
using HookRecallFn = std::int32_t (*)(const float*, std::size_t, std::size_t, HookHit*, std::size_t*);
using HookRerankFn = std::int32_t (*)(HookHit*, std::size_t);

class FfiHook final : public SearchHook {
 public:
  // Opens the library (lazy binding, local symbols) and looks up the exports. Errors (HookLoad):
  //   "无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '{path}': {loader text}";
  //   "FFI Hook ABI 版本不匹配：期望 2，实际 {Some(n) | None}" when the v2 entry exists without a version
  //   function returning 2 (the library is closed again).
  // Logs "已加载外置 Hook 模块 (FFI Hook loaded): {path} (recall={}, rerank={})" at info on success.
  static Result<std::shared_ptr<FfiHook>> load(const std::string& path);

  ~FfiHook() override;
  FfiHook(const FfiHook&) = delete;
  FfiHook& operator=(const FfiHook&) = delete;

  bool has_v2() const { return v2_ != nullptr; }
  bool has_recall() const { return recall_ != nullptr; }
  bool has_rerank() const { return rerank_ != nullptr; }

  // One v2 call: capacity = max(hits, hint) within 1..1000000; the first min(hits, capacity) hits are
  // handed over. On success the returned entries (ids not 0, finite scores, null payloads) replace the
  // hits; on failure the hits stay and the abort reason is set. Nothing happens without a v2 entry.
  void invoke_v2(HookStage stage, std::span<const float> query, std::vector<SearchHit>& hits, std::size_t hint,
                 HookContext& ctx) const;

  void on_pre_search(std::vector<float>& query, SearchConfig& config, HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> query, const SearchConfig& config,
                                                         HookContext& ctx) override;
  void on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx) override;
  void on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_rerank(std::vector<SearchHit>& hits, HookContext& ctx) override;
  void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) override;

 private:
  FfiHook(void* library, HookInvokeV2Fn v2, HookRecallFn recall, HookRerankFn rerank)
      : library_(library), v2_(v2), recall_(recall), rerank_(rerank) {}

  std::optional<std::vector<SearchHit>> legacy_recall(std::span<const float> query, std::uint64_t top_k) const;
  std::optional<std::vector<SearchHit>> legacy_rerank(const std::vector<SearchHit>& hits) const;

  void* library_;
  HookInvokeV2Fn v2_;
  HookRecallFn recall_;
  HookRerankFn rerank_;
};

}  // namespace vizodozav
