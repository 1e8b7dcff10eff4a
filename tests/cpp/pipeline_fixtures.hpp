// A hook whose stages are lambdas, and small stores behind their lock, for the pipeline, entry and batch
// tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "database/duroro_builds.hpp"
#include "hook.hpp"
#include "search/pipeline.hpp"
#include "search_fixtures.hpp"
#include "storage/shared_state.hpp"

namespace vizodozav::testing {

// Each stage runs its function when one is set and otherwise does nothing.
class LambdaHook final : public SearchHook {
 public:
  // Each stage's function is optional; leaving one empty makes its override below do nothing, or
  // return std::nullopt for the two stages that return hits.
  std::function<void(std::vector<float>&, SearchConfig&, HookContext&)> pre_search;
  // A set function that returns std::nullopt reaches the caller the same way as leaving this
  // unset, since both give nullopt.
  std::function<std::optional<std::vector<SearchHit>>(std::span<const float>, const SearchConfig&, HookContext&)>
      custom_recall;
  std::function<void(std::vector<SearchHit>&, HookContext&)> post_recall;
  std::function<void(std::vector<SearchHit>&, HookContext&)> pre_graph_expand;
  std::function<std::optional<std::vector<SearchHit>>(std::vector<SearchHit>&, HookContext&)> rerank;
  std::function<void(std::vector<SearchHit>&, HookContext&)> post_search;

  void on_pre_search(std::vector<float>& q, SearchConfig& c, HookContext& ctx) override {
    if (pre_search) pre_search(q, c, ctx);
  }
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> q, const SearchConfig& c,
                                                         HookContext& ctx) override {
    return custom_recall ? custom_recall(q, c, ctx) : std::nullopt;
  }
  void on_post_recall(std::vector<SearchHit>& s, HookContext& ctx) override {
    if (post_recall) post_recall(s, ctx);
  }
  void on_pre_graph_expand(std::vector<SearchHit>& s, HookContext& ctx) override {
    if (pre_graph_expand) pre_graph_expand(s, ctx);
  }
  std::optional<std::vector<SearchHit>> on_rerank(std::vector<SearchHit>& h, HookContext& ctx) override {
    return rerank ? rerank(h, ctx) : std::nullopt;
  }
  void on_post_search(std::vector<SearchHit>& h, HookContext& ctx) override {
    if (post_search) post_search(h, ctx);
  }
};

// Bundles what execute_pipeline_with_limit needs besides the query: a shared store, a build
// registry and a memory limit that a test may change between runs.
template <class T>
struct PipelineRig {
  std::shared_ptr<SharedStore<T>> store;
  std::shared_ptr<DuroroBuilds> builds = std::make_shared<DuroroBuilds>();
  std::uint64_t memory_limit = 0;

  // Moves the table into a new SharedStore, so every run of this rig searches the same store.
  explicit PipelineRig(MemTable<T> t) : store(std::make_shared<SharedStore<T>>(std::move(t))) {}

  Result<pipeline::PipelineOutput> run(SearchHook& hook, std::vector<T> query, const SearchConfig& config,
                                       HookContext& ctx, std::optional<std::string_view> text = std::nullopt) {
    // The optional text and the query go straight to the pipeline, together with this rig's store,
    // builds and memory_limit.
    return pipeline::execute_pipeline_with_limit<T>(*store, builds, memory_limit, hook, text, query, config, ctx);
  }
  Result<pipeline::PipelineOutput> run(std::vector<T> query, const SearchConfig& config) {
    // A fresh NoopHook and HookContext on each call keep runs of this overload from sharing hook
    // state, and no text is passed.
    NoopHook hook;
    HookContext ctx;
    return run(hook, std::move(query), config, ctx);
  }
};

template <class Entries>
std::vector<std::string> names_of(const Entries& entries) {
  // Collects each entry's first member in iteration order; for example, {{"a",1},{"b",2}} gives
  // {"a","b"}.
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

}  // namespace vizodozav::testing
