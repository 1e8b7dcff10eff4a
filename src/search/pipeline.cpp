#include "search/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "checked.hpp"
#include "graph/traversal.hpp"
#include "index/duroro.hpp"
#include "index/duroro_build.hpp"
#include "interrupt.hpp"
#include "search/diversity.hpp"
#include "search/ranking.hpp"
#include "search/sparse_residual.hpp"
#include "search/text_recall.hpp"
#include "search/vector_recall.hpp"
#include "vector.hpp"

namespace vizodozav::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

// Settings of the automatic build (the index's defaults are the same; spelled out so a change of the
// defaults does not silently change what searches build).
constexpr DuROroConfig AUTO_BUILD_CONFIG{16, 128, 1.2f};

template <class T>
constexpr std::uint64_t element_bytes() {
  if constexpr (std::is_same_v<T, f16>) return 2;
  if constexpr (std::is_same_v<T, float>) return 4;
  return 8;
}

// Runs f, returning its result, and records its duration under `name` when the record is kept.
template <class F>
decltype(auto) timed(HookContext& ctx, bool record, const char* name, F&& f) {
  if (!record) return f();
  const auto start = Clock::now();
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    ctx.record_timing(name, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
  } else {
    auto r = f();
    ctx.record_timing(name, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
    return r;
  }
}

// Takes the abort reason out of the context: a hook's failure fails the search.
Result<void> take_abort_reason(HookContext& ctx) {
  if (!ctx.abort_reason) return {};
  std::string reason = std::move(*ctx.abort_reason);
  ctx.abort_reason.reset();
  return fail(UlvarenError::hook_execution(std::move(reason)));
}

// The query the recall stages scan with, from the working query the hooks saw. `given` is the caller's query,
// of the same length (both equal the dimension).
template <class T>
std::vector<T> to_element_query(const std::vector<float>& working, [[maybe_unused]] std::span<const T> given) {
  std::vector<T> out(working.size());
  for (std::size_t i = 0; i < working.size(); ++i) {
    if constexpr (std::is_same_v<T, float>) {
      out[i] = working[i];
    } else if constexpr (std::is_same_v<T, f16>) {
      out[i] = f32_to_f16(working[i]);
    } else {
      // A word the hooks left as it was widened is the caller's word: a 32-bit float keeps only its 24 high
      // bits, and scoring by equal bits with the rest cleared ranks by a query nobody gave.
      const float widened = static_cast<float>(given[i]);
      out[i] = std::bit_cast<std::uint32_t>(working[i]) == std::bit_cast<std::uint32_t>(widened)
                   ? given[i]
                   : saturating_cast_u64(working[i]);
    }
  }
  return out;
}

void cut(std::vector<SearchHit>& hits, std::uint64_t k) {
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
}

std::vector<SearchHit> first_copies(const std::vector<SearchHit>& hits, std::uint64_t k) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(hits.size(), k));
  return std::vector<SearchHit>(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---- phase 1: automatic graph-index build ----

// Whether the store is one the automatic build is tried for (the build may still stop at the memory limit
// or find no vector).
template <class T>
bool auto_build_wanted(const MemTable<T>& t) {
  return t.dim() <= AUTO_BUILD_MAX_DIM && t.auto_build_duroro() && t.node_count() >= AUTO_BUILD_MIN_NODES &&
         !t.duroro();
}

template <class T>
Result<void> auto_build(SharedStore<T>& store, const std::shared_ptr<DuroroBuilds>& builds,
                        std::uint64_t memory_limit) {
  DuROroSignatureSnapshot snap;
  std::uint64_t key = 0;
  std::size_t dim = 0;
  {
    ReadGuard g = read_or_recover(store.lock);
    const MemTable<T>& t = store.store;
    const std::uint64_t n = t.node_count();
    if (!auto_build_wanted(t)) return {};
    const std::uint64_t peak = auto_build_peak_bytes(t.estimated_memory_bytes(), n, t.dim());
    if (memory_limit != 0 && peak > memory_limit)
      return fail(UlvarenError::invalid_input(
          fmt::format(fmt::runtime(AUTO_BUILD_OVER_LIMIT), peak >> 20, memory_limit >> 20)));
    if (t.vectors().base_count() + t.vectors().delta_count() == 0) return {};
    {
      // Taking every signature is the first long step of the build and may be given up like it (Ctrl-C).
      interrupt::Region region;
      snap = snapshot_build_signatures(*t.duroro_build_source());
      if (interrupt::requested()) return fail(interrupt::error());
    }
    key = t.vector_generation();
    dim = t.dim();
  }
  if (snap.ids.empty()) return {};
  // Another search already builds this generation: search without the index rather than wait.
  std::optional<DuroroBuildGuard> guard = try_start_duroro_build(builds, key);
  if (!guard) return {};
  std::optional<DuROro> index;
  index.emplace(dim, AUTO_BUILD_CONFIG);
  {
    // The build may be abandoned between its batches (Ctrl-C): nothing is installed, the store is as it
    // was, and the next search builds again.
    interrupt::Region region;
    index->batch_build_from_store(snap.ids, snap.slots, std::move(snap.signatures));
    if (interrupt::requested()) return fail(interrupt::error());
  }
  snap.ids = {};
  snap.slots = {};
  {
    WriteGuard g = write_or_recover(store.lock);
    MemTable<T>& t = store.store;
    // A vector written during the build makes the new index stale: drop it, the next search tries again.
    if (t.vector_generation() == key) {
      t.install_duroro(std::move(*index));
      if (t.vectors().has_mapping()) t.vectors().advise_random();
    }
  }
  return {};  // the guard leaves the build set after the write lock is released
}

// ---- phase 2: derived data ----

template <class T>
bool signatures_stale(const MemTable<T>& t) {
  return t.bq_signatures().size() != t.vectors().base_count() + t.vectors().delta_count() || t.bq_dirty();
}

template <class T>
bool merged_copy_needed(const MemTable<T>& t, const SearchConfig& config) {
  const bool exact_scan_possible = config.payload_filter.has_value() || vector_recall_scans(t, config);
  return exact_scan_possible && t.vectors().has_mapping() && t.vectors().base_count() != 0 && !t.vectors().merged_valid();
}

template <class T>
void refresh_derived(SharedStore<T>& store, const SearchConfig& config) {
  {
    ReadGuard g = read_or_recover(store.lock);
    if (!signatures_stale(store.store) && !merged_copy_needed(store.store, config)) return;
  }
  WriteGuard g = write_or_recover(store.lock);
  MemTable<T>& t = store.store;
  if (signatures_stale(t)) t.refresh_bq_signatures();
  if (merged_copy_needed(t, config)) t.rebuild_merged_vectors();
}

// ---- phase 3: the search ----

// The stores this thread holds the read lock of while hooks of a search run. A search started from such a
// hook (the hook reads the database it serves) must not take that store's write lock: it would wait for
// this very thread forever. It neither builds the graph index nor refreshes derived data; the exact scan
// then reads a private copy of the vectors when the merged copy is out of date (brute_force_pipeline).
thread_local std::vector<const void*> t_stores_in_hooks;

class StoreInHooks {
 public:
  explicit StoreInHooks(const void* store) { t_stores_in_hooks.push_back(store); }
  ~StoreInHooks() { t_stores_in_hooks.pop_back(); }
  StoreInHooks(const StoreInHooks&) = delete;
  StoreInHooks& operator=(const StoreInHooks&) = delete;
};

bool store_in_hooks_of_this_thread(const void* store) {
  return std::find(t_stores_in_hooks.begin(), t_stores_in_hooks.end(), store) != t_stores_in_hooks.end();
}

// Gives each hit its node's stored payload (null for a node that has none).
template <class T>
void attach_stored_payloads(const MemTable<T>& t, std::vector<SearchHit>& hits) {
  if (t.payloads_all_null()) {
    for (SearchHit& h : hits) h.payload = Json();
    return;
  }
  for (SearchHit& h : hits) {
    const Json* p = t.get_payload(h.id);
    h.payload = p != nullptr ? *p : Json();
  }
}

// `held` is the store's read lock; it is released when the search returns.
template <class T>
Result<PipelineOutput> search_phase(SharedStore<T>& store, ReadGuard held, SearchHook& hook,
                                    std::optional<std::string_view> text, std::span<const T> query,
                                    const SearchConfig& config, HookContext& ctx, PipelineLists lists) {
  const bool all_lists = lists == PipelineLists::All;
  const bool noop_hook = hook.does_nothing();
  // A caller of the final hits only reads no record either; with the no-op hook nobody else does.
  const bool record = all_lists || !noop_hook;
  // Nobody reads the seeds of a hits-only search with the no-op hook: they may go without payloads, and
  // the hits finally kept get the stored ones (expansion gives every hit it reaches its stored payload;
  // without expansion the kept hits are seeds).
  bool late_payloads = !all_lists && noop_hook;
  const ReadGuard lock = std::move(held);
  std::optional<StoreInHooks> in_hooks;
  if (!noop_hook) in_hooks.emplace(&store);
  const MemTable<T>& t = store.store;
  const std::uint64_t dim = t.dim();
  if (query.size() != dim) return fail(UlvarenError::dimension_mismatch(dim, query.size()));
  if (!query_is_finite(query)) return fail(UlvarenError::invalid_vector(QUERY_NOT_FINITE));

  SearchConfig cfg = config;
  VZ_TRY_VOID(sanitize_config(cfg, dim));
  std::vector<float> working;
  widen_to_f32(query, working);

  timed(ctx, record, "hook_pre_search", [&] { call_hook([&] { hook.on_pre_search(working, cfg, ctx); }); });
  VZ_TRY_VOID(take_abort_reason(ctx));
  if (ctx.aborted) return PipelineOutput{};

  VZ_TRY_VOID(sanitize_config(cfg, dim));
  VZ_TRY_VOID(validate_hooked_query(working, dim));
  const std::vector<T> element_query = to_element_query<T>(working, query);
  const std::span<const T> q(element_query);
  if (!query_is_finite(q)) {
    // A value the hook gave that half precision cannot hold rounds to an infinity: refused as the hook's
    // non-finite query is, not scored into similarities that are all NaN.
    std::vector<float> rounded;
    widen_to_f32(q, rounded);
    VZ_TRY_VOID(validate_hooked_query(rounded, dim));
  }

  if (record) {
    ctx.record_observation("estimated_heap_bytes", t.estimated_memory_bytes());
    ctx.record_observation("mmap_vector_bytes",
                           saturating_mul(saturating_mul(t.vectors().base_count(), dim), element_bytes<T>()));
    ctx.record_observation("node_count", t.node_count());
  }

  FusedScores fused;
  Ranking text_ranking;
  Ranking vector_ranking;
  std::vector<SearchHit> seeds;
  std::optional<std::vector<SearchHit>> custom = timed(ctx, record, "hook_custom_recall", [&] {
    return call_hook([&] { return hook.on_custom_recall(std::span<const float>(working), cfg, ctx); });
  });
  if (custom) {
    for (const SearchHit& h : *custom) fused[h.id] += h.score;
    custom.reset();
    aggregate_seeds(t, cfg, fused, seeds);
    late_payloads = false;
  } else {
    recall_text_ranked(t, cfg, text, text_ranking);
    const bool duroro_route = !vector_recall_scans(t, cfg);
    timed(ctx, record, "vector_recall",
          [&] { recall_vector_ranked(t, cfg, std::optional<std::span<const T>>(q), vector_ranking); });
    if (record) {
      ctx.record_observation("vector_route_duroro", duroro_route ? 1 : 0);
      ctx.record_observation("vector_recall_candidates", vector_ranking.size());
      ctx.record_observation("duroro_ef_search", saturating_mul(8, cfg.recall_k));
    }
    // Fusion of the vector ranking alone, with no residual stage to add to it, is that ranking: the seeds
    // come from it directly unless it repeats an id. Vector recall returned only live nodes passing the
    // filter of this configuration, under this lock.
    const bool residual_stage = cfg.enable_advanced_pipeline && cfg.enable_sparse_residual;
    if (!text_ranking.empty() || residual_stage ||
        !aggregate_seeds_from_ranking(t, cfg, vector_ranking, seeds, true, !late_payloads)) {
      late_payloads = false;
      fuse_rankings_rrf(fused, vector_ranking, text_ranking, cfg.text_boost);
      recall_residual(t, cfg, q, fused);
      aggregate_seeds(t, cfg, fused, seeds);
    }
  }
  fused = {};
  if (record) {
    ctx.record_count("dense_recall", vector_ranking.size());
    ctx.record_count("sparse_recall", text_ranking.size());
    ctx.record_count("fused_recall", seeds.size());
  }

  timed(ctx, record, "hook_post_recall", [&] { call_hook([&] { hook.on_post_recall(seeds, ctx); }); });
  if (seeds.empty()) {
    // A reason left by the custom-recall or post-recall stage is a failure, not an empty result.
    VZ_TRY_VOID(take_abort_reason(ctx));
    return PipelineOutput{};
  }

  // The hooks may have handed back other payloads or dead ids: stored payloads, live nodes only. The no-op
  // hook changes nothing, and aggregation keeps only live nodes with their stored payloads: the list would
  // come back as it is.
  if (!noop_hook) {
    std::vector<SearchHit> live;
    live.reserve(seeds.size());
    for (SearchHit& s : seeds) {
      const Json* p = t.get_payload(s.id);
      if (p == nullptr) continue;
      live.push_back(SearchHit{s.id, s.score, *p});
    }
    seeds = std::move(live);
  }

  timed(ctx, record, "hook_pre_graph_expand", [&] { call_hook([&] { hook.on_pre_graph_expand(seeds, ctx); }); });
  PipelineOutput out;
  std::unordered_set<std::uint64_t> seed_ids;
  if (all_lists) {
    out.semantic_hits = first_copies(seeds, cfg.top_k);
    seed_ids.reserve(seeds.size());
    for (const SearchHit& s : seeds) seed_ids.insert(s.id);
  }

  std::vector<SearchHit> expanded;
  {
    // A deep expansion whose levels never repeat walks every level, for as long as the depth asks: a stop
    // request (Ctrl-C from Python) ends it, and the search fails with the stop's error. The expansion asks
    // every 64 levels, so only an expansion that deep is looked at afterwards.
    const bool stoppable = cfg.expand_depth >= traversal::EXPANSION_STOP_CHECK_LEVELS;
    std::optional<interrupt::Region> region;
    if (stoppable) region.emplace();
    expanded = timed(ctx, record, "graph_expand", [&] {
      return traversal::expand_graph_with_labels(t, std::move(seeds), cfg.expand_depth, cfg.degree_normalization,
                                                 cfg.frontier_cap, cfg.enable_refractory_fatigue, cfg.diffusion_bias,
                                                 cfg.teleport_alpha, cfg.min_edge_weight, cfg.expand_labels,
                                                 cfg.max_edges_per_node, cfg.edge_direction);
    });
    if (stoppable && interrupt::requested()) return fail(interrupt::error());
  }

  const auto rerank_start = record ? Clock::now() : Clock::time_point();
  std::optional<std::vector<SearchHit>> reranked = call_hook([&] { return hook.on_rerank(expanded, ctx); });
  const auto rerank_time =
      record ? std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - rerank_start) : std::chrono::nanoseconds();
  if (reranked) expanded = std::move(*reranked);
  VZ_TRY_VOID(take_abort_reason(ctx));
  if (record) {
    ctx.record_timing("hook_rerank", rerank_time);
    ctx.record_count("rerank", expanded.size());
  }

  if (cfg.payload_filter) {
    std::erase_if(expanded, [&](const SearchHit& h) { return !matches_payload_filter(t, cfg.payload_filter, h.id); });
  }
  for (const SearchHit& h : expanded) {
    if (!all_lists || out.graph_hits.size() >= cfg.top_k) break;
    if (!seed_ids.contains(h.id)) out.graph_hits.push_back(h);
  }

  if (cfg.enable_advanced_pipeline && cfg.enable_dpp && expanded.size() > cfg.top_k) {
    std::optional<std::vector<SearchHit>> selected = apply_dpp(t, cfg.top_k, expanded, cfg.dpp_quality_weight);
    if (selected) {
      timed(ctx, record, "hook_post_search", [&] { call_hook([&] { hook.on_post_search(*selected, ctx); }); });
      VZ_TRY_VOID(take_abort_reason(ctx));
      if (late_payloads && cfg.expand_depth == 0) attach_stored_payloads(t, *selected);
      out.hits = std::move(*selected);
      return out;
    }
  }
  cut(expanded, cfg.top_k);
  timed(ctx, record, "hook_post_search", [&] { call_hook([&] { hook.on_post_search(expanded, ctx); }); });
  VZ_TRY_VOID(take_abort_reason(ctx));
  if (late_payloads && cfg.expand_depth == 0) attach_stored_payloads(t, expanded);
  out.hits = std::move(expanded);
  return out;
}

}  // namespace

std::uint64_t auto_build_peak_bytes(std::uint64_t store_bytes, std::uint64_t nodes, std::uint64_t dim) {
  const std::uint64_t words = std::max<std::uint64_t>(1, dim / 64 + (dim % 64 != 0 ? 1 : 0));
  std::uint64_t peak = store_bytes;
  peak = saturating_add(peak, saturating_mul(saturating_mul(nodes, words), 16));
  peak = saturating_add(peak, saturating_mul(nodes, 520));
  peak = saturating_add(peak, saturating_mul(nodes, 45));
  peak = saturating_add(peak, saturating_mul(nodes / 8 + (nodes % 8 != 0 ? 1 : 0), 64));
  return peak;
}

template <class T>
bool query_is_finite(std::span<const T> query) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return true;
  } else {
    // NaN and infinity are the values whose exponent bits are all set. Testing the bits without an early
    // exit lets the compiler vectorise the scan: a batch checks every query on its calling thread.
    using Bits = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint16_t>;
    static_assert(sizeof(Bits) == sizeof(T));
    constexpr Bits exponent = static_cast<Bits>(std::is_same_v<T, float> ? 0x7f800000u : 0x7c00u);
    unsigned not_finite = 0;
    for (const T& x : query) not_finite |= static_cast<unsigned>((std::bit_cast<Bits>(x) & exponent) == exponent);
    return not_finite == 0;
  }
}

namespace {

// Whether a search of `t` with `config` finds nothing to build or refresh before it reads.
template <class T>
bool nothing_to_prepare(const MemTable<T>& t, const SearchConfig& config) {
  return !auto_build_wanted(t) && !signatures_stale(t) && !merged_copy_needed(t, config);
}

}  // namespace

template <class T>
Result<PipelineOutput> execute_pipeline_with_limit(SharedStore<T>& store, const std::shared_ptr<DuroroBuilds>& builds,
                                                   std::uint64_t memory_limit, SearchHook& hook,
                                                   std::optional<std::string_view> text, std::span<const T> query,
                                                   const SearchConfig& config, HookContext& ctx,
                                                   PipelineLists lists) {
  {
    // A search usually finds nothing to build or refresh: it checks that and searches under one read lock.
    ReadGuard g = read_or_recover(store.lock);
    if (nothing_to_prepare(store.store, config) || store_in_hooks_of_this_thread(&store))
      return search_phase(store, std::move(g), hook, text, query, config, ctx, lists);
  }
  VZ_TRY_VOID(auto_build(store, builds, memory_limit));
  refresh_derived(store, config);
  return search_phase(store, read_or_recover(store.lock), hook, text, query, config, ctx, lists);
}

template <class T>
Result<void> prepare_search(SharedStore<T>& store, const std::shared_ptr<DuroroBuilds>& builds,
                            std::uint64_t memory_limit, const SearchConfig& config) {
  {
    ReadGuard g = read_or_recover(store.lock);
    if (nothing_to_prepare(store.store, config) || store_in_hooks_of_this_thread(&store)) return {};
  }
  VZ_TRY_VOID(auto_build(store, builds, memory_limit));
  refresh_derived(store, config);
  return {};
}

WritesHeldOff::WritesHeldOff(const void* store) { t_stores_in_hooks.push_back(store); }

WritesHeldOff::~WritesHeldOff() { t_stores_in_hooks.pop_back(); }

template <class T>
bool search_reads_only(SharedStore<T>& store, const SearchConfig& config) {
  ReadGuard g = read_or_recover(store.lock);
  return nothing_to_prepare(store.store, config);
}

#define VZ_INSTANTIATE(T)                                                                                         \
  template bool query_is_finite<T>(std::span<const T>);                                                           \
  template bool search_reads_only<T>(SharedStore<T>&, const SearchConfig&);                                       \
  template Result<void> prepare_search<T>(SharedStore<T>&, const std::shared_ptr<DuroroBuilds>&, std::uint64_t,   \
                                          const SearchConfig&);                                                   \
  template Result<PipelineOutput> execute_pipeline_with_limit<T>(                                                 \
      SharedStore<T>&, const std::shared_ptr<DuroroBuilds>&, std::uint64_t, SearchHook&,                          \
      std::optional<std::string_view>, std::span<const T>, const SearchConfig&, HookContext&, PipelineLists);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::pipeline
