/*
 * Tests the vector search pipeline and the database's hybrid search entry that wraps it. Most
 * tests build a small in-memory store, run it through PipelineRig with a hook and a HookContext,
 * then check the returned hit lists and the timings, counts and observations recorded in the
 * context. Hooks come as NoopHook, LambdaHook with per-stage lambdas, or the hand-written classes
 * below. The middle tests cover the automatic index build, which depends on node count, a memory
 * limit, a shared set of build keys and concurrent writes. The last group opens real databases to
 * check locking, reader limits, text queries and hook re-entry.
 */
#include "search/pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "database/search_entries.hpp"
#include "engine_fixtures.hpp"
#include "memtable_test_access.hpp"
#include "pipeline_fixtures.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

// Five nodes on the unit circle (node i at angle (i − 1) × 20°), a chain of edges 1 → 2 → 3 and an edge
// 1 → 6 to a node far from the query; payloads {"i": id, "even": ...}.
MemTable<float> circle_store() {
  MemTable<float> s(2);
  for (std::uint64_t i = 1; i <= 6; ++i) {
    // Converts degrees to radians. For node 3 the angle is 40°, giving (0.766, 0.643); against the
    // query (1, 0) the nodes score in id order 1, 2, 3, 4, 5. The angle computed for node 6 is
    // never used because node 6 is placed at (-1, 0).
    const float a = static_cast<float>(i - 1) * 20.0f * 3.14159265f / 180.0f;
    Json p = Json::object();
    p["i"] = i;
    p["even"] = i % 2 == 0;
    add_node(s, i, i == 6 ? std::vector<float>{-1.0f, 0.0f} : std::vector<float>{std::cos(a), std::sin(a)}, p);
  }
  add_edge(s, 1, 2, 1.0f);
  add_edge(s, 2, 3, 1.0f);
  // The edge 1 → 6 lets graph expansion reach the node that points away from the query, which
  // plain vector recall ranks last.
  add_edge(s, 1, 6, 1.0f);
  return s;
}

// Lowers the score threshold to -1.0 so the tests see rankings that are not clipped by score.
// Every other setting comes from SearchConfig::for_search().
SearchConfig loose(std::uint64_t top_k = 3) {
  SearchConfig c = SearchConfig::for_search();
  c.top_k = top_k;
  c.min_score = -1.0f;
  return c;
}

// n nodes of dimension 4 straight into the store (no log), ids 1..n.
MemTable<float> bulk_store(std::size_t n) {
  MemTable<float> s(4);
  // The fixed seed makes the 10 000-node stores in the build tests identical on every run.
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t i = 1; i <= n; ++i) {
    std::vector<float> v{normal(rng), normal(rng), normal(rng), normal(rng)};
    // Uses insert_with_id directly on the MemTable, with an empty payload object for every node.
    EXPECT_TRUE(s.insert_with_id(i, v, Json::object()).has_value());
  }
  return s;
}

// Linear search by name; a missing name records a test failure but returns 0, so the caller's
// checks still run and report.
std::uint64_t observation(const HookContext& ctx, std::string_view name) {
  for (const auto& [k, v] : ctx.observations)
    if (k == name) return v;
  ADD_FAILURE() << "no observation " << name;
  return 0;
}

}  // namespace

TEST(SearchPipeline, FullRunRecordsTimingsCountsAndObservationsInOrder) {
  PipelineRig<float> rig(circle_store());
  NoopHook hook;
  HookContext ctx;
  SearchConfig c = loose();
  c.expand_depth = 1;
  // Uses the query (1, 0) and expand_depth 1 so the graph stage runs, which is why graph_expand
  // appears among the timings.
  auto out = rig.run(hook, {1.0f, 0.0f}, c, ctx);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(names_of(ctx.timings),
            (std::vector<std::string>{"hook_pre_search", "hook_custom_recall", "vector_recall", "hook_post_recall",
                                      "hook_pre_graph_expand", "graph_expand", "hook_rerank", "hook_post_search"}));
  // The counts come back in pipeline order, so the indexed checks below can read them by position:
  // index 0 is dense recall, 1 is sparse and 2 is fused.
  EXPECT_EQ(names_of(ctx.counts), (std::vector<std::string>{"dense_recall", "sparse_recall", "fused_recall", "rerank"}));
  EXPECT_EQ(names_of(ctx.observations),
            (std::vector<std::string>{"estimated_heap_bytes", "mmap_vector_bytes", "node_count", "vector_route_duroro",
                                      "vector_recall_candidates", "duroro_ef_search"}));
  // All six nodes count, including node 6, which sits opposite the query.
  EXPECT_EQ(observation(ctx, "node_count"), 6u);
  EXPECT_EQ(observation(ctx, "mmap_vector_bytes"), 0u);  // nothing mapped
  // With six nodes the search takes the brute-force route; the index route is only observed from
  // 10 000 nodes, as a later test shows.
  EXPECT_EQ(observation(ctx, "vector_route_duroro"), 0u);
  EXPECT_EQ(observation(ctx, "vector_recall_candidates"), 6u);
  EXPECT_EQ(observation(ctx, "duroro_ef_search"), 8u * 64u);  // recall_k sanitised to 64
  EXPECT_EQ(ctx.counts[0].second, 6u);
  // No query text is given, so sparse recall finds nothing, and the fused count equals the six
  // dense candidates.
  EXPECT_EQ(ctx.counts[1].second, 0u);
  EXPECT_EQ(ctx.counts[2].second, 6u);
  ASSERT_EQ(out->hits.size(), 3u);
  // Stored payloads travel with the hits.
  for (const SearchHit& h : out->hits) EXPECT_EQ(h.payload["i"], h.id);
  EXPECT_FALSE(ctx.abort_reason.has_value());
}

TEST(SearchPipeline, QueryChecksComeFirstAndLeaveTheContextEmpty) {
  PipelineRig<float> rig(circle_store());
  LambdaHook hook;
  bool called = false;
  // Records whether the pre-search hook ran. It must stay false, because every case below fails
  // before any hook is called.
  hook.pre_search = [&](auto&, auto&, auto&) { called = true; };
  struct Case {
    std::vector<float> query;
    SearchConfig config;
    const char* message;
  } cases[] = {
      {{1.0f}, loose(), "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"},
      {{NAN, 0.0f}, loose(), "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"},
      {{INFINITY, 0.0f}, loose(), "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"},
  };
  cases[0].config.min_score = NAN;  // the length is tested before the configuration
  // A fresh context per case lets the empty-timings check show that each failure happened before
  // any stage was timed.
  for (auto& c : cases) {
    HookContext ctx;
    auto out = rig.run(hook, c.query, c.config, ctx);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_TRUE(ctx.timings.empty());
  }
  SearchConfig bad = loose();
  // Each row of the cases array has a valid configuration, so this separate run checks that
  // configuration validation also happens before the hooks.
  bad.min_edge_weight = -0.5f;
  HookContext ctx;
  auto out = rig.run(hook, {1.0f, 0.0f}, bad, ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "min_edge_weight 不得为负数 (min_edge_weight must be non-negative)");
  EXPECT_FALSE(called);
}

// Every way a hook reshapes or ends a search, one row each.
// The scan tests exponent bits without an early exit; every kind of value, at every position of a query
// longer than a vector register, and both element types.
TEST(SearchPipeline, QueryIsFiniteFindsEveryNaNAndInfinity) {
  // Negating a quiet NaN flips only its sign bit, so this NaN has a different bit pattern from the
  // plain quiet NaN listed below.
  const float nan_bits_neg = -std::numeric_limits<float>::quiet_NaN();
  const float finite[] = {0.0f, -0.0f, 1.0f, -3.5f, std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
  const float not_finite[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::signaling_NaN(),
                              nan_bits_neg};
  // An empty query counts as finite.
  EXPECT_TRUE(pipeline::query_is_finite(std::span<const float>()));
  // Each length places the bad value at the first position, the middle and the last. Length 1 puts
  // all three on the same element.
  for (std::size_t len : {1u, 7u, 16u, 37u}) {
    for (float x : finite) {
      std::vector<float> q(len, 0.25f);
      // Only the last element changes, so a finite value placed past any full block must still be
      // read.
      q[len - 1] = x;
      EXPECT_TRUE(pipeline::query_is_finite(std::span<const float>(q))) << len << " " << x;
    }
    for (float x : not_finite) {
      for (std::size_t at : {std::size_t{0}, len / 2, len - 1}) {
        std::vector<float> q(len, 0.25f);
        q[at] = x;
        EXPECT_FALSE(pipeline::query_is_finite(std::span<const float>(q))) << len << " " << at;
        // Converting to f16 keeps infinities and NaNs, so the same positions must also be found in
        // half precision.
        std::vector<f16> h(q.begin(), q.end());
        EXPECT_FALSE(pipeline::query_is_finite(std::span<const f16>(h))) << len << " " << at;
      }
    }
    // Half precision: its largest value passes, a float beyond it becomes infinite in the conversion.
    std::vector<f16> h(len, static_cast<f16>(65504.0f));
    EXPECT_TRUE(pipeline::query_is_finite(std::span<const f16>(h))) << len;
    h[len - 1] = static_cast<f16>(1e6f);
    EXPECT_FALSE(pipeline::query_is_finite(std::span<const f16>(h))) << len;
  }
  // Integer elements have no NaN or infinity, so any bit pattern in a 64-bit word is reported as
  // finite.
  const std::vector<std::uint64_t> words{~std::uint64_t{0}, 0x7ff8000000000000u};
  EXPECT_TRUE(pipeline::query_is_finite(std::span<const std::uint64_t>(words)));
}

TEST(SearchPipeline, HookStagesTable) {
  struct Row {
    const char* name;
    std::function<void(LambdaHook&)> install;
    SearchConfig config;
    std::function<void(const Result<pipeline::PipelineOutput>&, const HookContext&)> check;
  };
  // Builds an installer that sets abort_reason at one named stage. The recall and rerank hooks
  // return nullopt, so those stages would otherwise run their built-in work; only the reason ends
  // the search.
  auto reason_at = [](const char* stage) {
    return [stage](LambdaHook& h) {
      auto set = [stage](HookContext& ctx) { ctx.abort_reason = std::string("stop at ") + stage; };
      const std::string s = stage;
      if (s == "custom_recall")
        h.custom_recall = [set](auto, auto&, HookContext& ctx) -> std::optional<std::vector<SearchHit>> {
          set(ctx);
          return std::nullopt;
        };
      if (s == "post_recall") h.post_recall = [set](auto&, HookContext& ctx) { set(ctx); };
      if (s == "pre_graph_expand") h.pre_graph_expand = [set](auto&, HookContext& ctx) { set(ctx); };
      if (s == "rerank")
        h.rerank = [set](auto&, HookContext& ctx) -> std::optional<std::vector<SearchHit>> {
          set(ctx);
          return std::nullopt;
        };
      if (s == "post_search") h.post_search = [set](auto&, HookContext& ctx) { set(ctx); };
      if (s == "pre_search") h.pre_search = [set](auto&, auto&, HookContext& ctx) { set(ctx); };
    };
  };
  // Expects every abort reason to surface as a HookExecution error whose text is the reason
  // itself, and expects the pipeline to take the reason out of the context.
  auto fails_with = [](std::string text) {
    return [text](const Result<pipeline::PipelineOutput>& r, const HookContext& ctx) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::HookExecution);
      EXPECT_EQ(r.error().text(), text);
      EXPECT_FALSE(ctx.abort_reason.has_value());  // taken out
    };
  };
  // Turns on diversity selection with top_k 2, so the post-search hook runs after the diversity
  // path instead of the plain cut; the row using it checks that a reason set there is still
  // reported.
  SearchConfig dpp = loose(2);
  dpp.enable_advanced_pipeline = true;
  dpp.enable_dpp = true;
  SearchConfig depth0 = loose(3);
  SearchConfig three_seeds = loose(3);
  three_seeds.rerank_k = 3;  // seeds 1, 2, 3
  SearchConfig filtered = loose(5);
  // Only nodes 2 and 4 have "even": true in their stored payloads, so filtered results may hold
  // only those ids.
  filtered.payload_filter = Filter::eq("even", Json(true));
  std::vector<Row> rows = {
      {"aborted flag ends with three empty lists",
       [](LambdaHook& h) { h.pre_search = [](auto&, auto&, HookContext& ctx) { ctx.aborted = true; }; }, loose(),
       [](const auto& r, const HookContext& ctx) {
         ASSERT_TRUE(r.has_value());
         EXPECT_TRUE(r->hits.empty() && r->semantic_hits.empty() && r->graph_hits.empty());
         EXPECT_EQ(names_of(ctx.timings), std::vector<std::string>{"hook_pre_search"});
       }},
      {"reason at pre_search", reason_at("pre_search"), loose(), fails_with("stop at pre_search")},
      {"reason at custom_recall", reason_at("custom_recall"), loose(), fails_with("stop at custom_recall")},
      {"reason at post_recall", reason_at("post_recall"), loose(), fails_with("stop at post_recall")},
      {"reason at pre_graph_expand", reason_at("pre_graph_expand"), loose(), fails_with("stop at pre_graph_expand")},
      {"reason at rerank", reason_at("rerank"), loose(), fails_with("stop at rerank")},
      {"reason at post_search (truncation)", reason_at("post_search"), loose(), fails_with("stop at post_search")},
      {"reason at post_search (diversity)", reason_at("post_search"), dpp, fails_with("stop at post_search")},
      {"emptied seeds with a pending reason fail",
       [](LambdaHook& h) {
         // Clearing the seeds does not bypass the pending reason: the error is still reported even
         // though there is nothing left to expand.
         h.post_recall = [](std::vector<SearchHit>& s, HookContext& ctx) {
           s.clear();
           ctx.abort_reason = "gone";
         };
       },
       loose(), fails_with("gone")},
      {"negative min_edge_weight from the pre-search hook",
       [](LambdaHook& h) { h.pre_search = [](auto&, SearchConfig& c, auto&) { c.min_edge_weight = -1.0f; }; }, loose(),
       [](const auto& r, const auto&) {
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().text(), "min_edge_weight 不得为负数 (min_edge_weight must be non-negative)");
       }},
      {"shortened query",
       [](LambdaHook& h) { h.pre_search = [](std::vector<float>& q, auto&, auto&) { q.pop_back(); }; }, loose(),
       [](const auto& r, const auto&) {
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().kind(), ErrorKind::DimensionMismatch);
       }},
      {"custom recall empty: no built-in recall",
       [](LambdaHook& h) {
         // An engaged but empty result replaces built-in recall: no vector_recall timing appears
         // and no hits come back. A nullopt would have let built-in recall run.
         h.custom_recall = [](auto, auto&, auto&) { return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>{}); };
       },
       loose(),
       [](const auto& r, const HookContext& ctx) {
         ASSERT_TRUE(r.has_value());
         EXPECT_TRUE(r->hits.empty());
         for (const auto& [k, v] : ctx.timings) EXPECT_NE(k, "vector_recall");
       }},
      {"custom recall naming an id twice sums its scores",
       [](LambdaHook& h) {
         h.custom_recall = [](auto, auto&, auto&) {
           // Scores for a repeated id are added: node 4 gets 0.25 + 0.5 = 0.75, which ranks it
           // above node 2 at 0.5.
           return std::optional<std::vector<SearchHit>>(
               std::vector<SearchHit>{{4, 0.25f, Json()}, {2, 0.5f, Json()}, {4, 0.5f, Json()}});
         };
       },
       loose(),
       [](const auto& r, const auto&) {
         ASSERT_TRUE(r.has_value());
         ASSERT_EQ(ids_of(r->hits), (std::vector<std::uint64_t>{4, 2}));
         EXPECT_FLOAT_EQ(r->hits[0].score, 0.75f);
       }},
      {"seeds without payloads get stored ones, dead ids dropped",
       [](LambdaHook& h) {
         h.post_recall = [](std::vector<SearchHit>& s, auto&) {
           // Id 99 is not in the store and is dropped. Node 3 keeps its place, but its hook-made
           // payload is replaced by the stored one in both the final hits and the seeds.
           s = {{99, 2.0f, Json("x")}, {3, 1.0f, Json("not stored")}};
         };
       },
       loose(),
       [](const auto& r, const auto&) {
         ASSERT_TRUE(r.has_value());
         ASSERT_EQ(ids_of(r->hits), std::vector<std::uint64_t>{3});
         EXPECT_EQ(r->hits[0].payload["i"], 3u);
         EXPECT_EQ(r->semantic_hits[0].payload["i"], 3u);
       }},
      {"the filter reads stored payloads, not the hook's",
       [](LambdaHook& h) {
         h.rerank = [](std::vector<SearchHit>& hits, auto&) {
           std::vector<SearchHit> out = hits;
           // The rerank hook marks every hit as even. Since the filter checks stored payloads, odd
           // ids are still removed.
           for (SearchHit& x : out) x.payload = Json::parse(R"({"even": true})");
           return std::optional<std::vector<SearchHit>>(out);
         };
       },
       filtered,
       [](const auto& r, const auto&) {
         ASSERT_TRUE(r.has_value());
         for (const SearchHit& x : r->hits) EXPECT_EQ(x.id % 2, 0u) << x.id;
         EXPECT_FALSE(r->hits.empty());
       }},
      {"expand_depth 0 leaves graph_hits empty", [](LambdaHook&) {}, depth0,
       [](const auto& r, const auto&) {
         ASSERT_TRUE(r.has_value());
         EXPECT_TRUE(r->graph_hits.empty());
         // With expand_depth 0 the seed list is the top three by vector score: nodes 1, 2 and 3 at
         // 0°, 20° and 40° from the query.
         EXPECT_EQ(ids_of(r->semantic_hits), (std::vector<std::uint64_t>{1, 2, 3}));
       }},
      {"rerank replacement", [](LambdaHook& h) {
         h.rerank = [](auto&, auto&) {
           // A rerank replacement becomes both the final hits and the graph list, even though
           // nodes 6 and 5 are not reachable from the seeds. The seed list still shows what recall
           // produced.
           return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>{{6, 9.0f, Json()}, {5, 8.0f, Json()}});
         };
       },
       three_seeds,
       [](const auto& r, const auto&) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(ids_of(r->hits), (std::vector<std::uint64_t>{6, 5}));
         EXPECT_EQ(ids_of(r->graph_hits), (std::vector<std::uint64_t>{6, 5}));
         EXPECT_EQ(ids_of(r->semantic_hits), (std::vector<std::uint64_t>{1, 2, 3}));
       }},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh store and hook, so no state set by one row's lambdas can affect
    // another row.
    PipelineRig<float> rig(circle_store());
    LambdaHook hook;
    row.install(hook);
    HookContext ctx;
    auto r = rig.run(hook, {1.0f, 0.0f}, row.config, ctx);
    row.check(r, ctx);
  }
}

TEST(SearchPipeline, GroupedListsKeepSeedsAndGraphHitsApart) {
  PipelineRig<float> rig(circle_store());
  SearchConfig c = loose(2);
  // Edges 1 → 6 and 2 → 3 make both non-seeds reachable within two hops.
  c.rerank_k = 2;  // seeds 1 and 2; 3 and 6 reachable only through edges
  c.expand_depth = 2;
  auto out = rig.run({1.0f, 0.0f}, c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(ids_of(out->semantic_hits), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_FALSE(out->graph_hits.empty());
  // The graph list holds only expanded nodes, never seeds, and the check assumes it has at most
  // top_k of them.
  EXPECT_LE(out->graph_hits.size(), 2u);
  for (const SearchHit& h : out->graph_hits) EXPECT_TRUE(h.id == 3 || h.id == 6) << h.id;
}

TEST(SearchPipeline, DiversityRunsOnlyWithMoreThanTopKHits) {
  PipelineRig<float> rig(circle_store());
  SearchConfig c = loose(3);
  c.enable_advanced_pipeline = true;
  c.enable_dpp = true;
  c.rerank_k = 3;  // exactly top_k expanded hits: no selection, plain cut
  auto out = rig.run({1.0f, 0.0f}, c);
  ASSERT_TRUE(out.has_value());
  // Three expanded hits with top_k 3 means diversity selection has nothing to choose from, so the
  // plain score order 1, 2, 3 comes back.
  EXPECT_EQ(ids_of(out->hits), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(SearchPipeline, U64WordsPassThroughFloatsForTheHooks) {
  MemTable<std::uint64_t> s(2);
  // 16777217 is 2^24 + 1, the smallest positive integer a float cannot represent exactly, so any
  // loss in the float copy given to the hooks will show.
  add_node<std::uint64_t>(s, 1, {16777217ull, 5ull});
  PipelineRig<std::uint64_t> rig(std::move(s));
  LambdaHook hook;
  std::vector<float> seen;
  hook.pre_search = [&](std::vector<float>& q, auto&, auto&) { seen = q; };
  std::uint64_t recalled_word = 0;
  // The custom-recall hook sees the same float copy. Returning nullopt lets built-in recall run on
  // the stored u64 words.
  hook.custom_recall = [&](std::span<const float> q, auto&, auto&) {
    recalled_word = static_cast<std::uint64_t>(q[0]);
    return std::optional<std::vector<SearchHit>>();
  };
  HookContext ctx;
  auto out = rig.run(hook, {16777217ull, 5ull}, loose(), ctx);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 16777216.0f);  // 2^24 + 1 has no float: the hooks see 2^24
  EXPECT_EQ(recalled_word, 16777216u);
  EXPECT_EQ(observation(ctx, "mmap_vector_bytes"), 0u);
}

TEST(SearchPipeline, AutomaticBuildStartsAtTenThousandNodes) {
  // 9999 nodes is one short of the threshold, so the first search must neither use nor build the
  // index.
  PipelineRig<float> rig(bulk_store(9999));
  NoopHook hook;
  HookContext small;
  ASSERT_TRUE(rig.run(hook, {1, 0, 0, 0}, loose(), small).has_value());
  EXPECT_EQ(observation(small, "vector_route_duroro"), 0u);
  EXPECT_FALSE(rig.store->store.duroro().has_value());

  // The 10 000th node is inserted directly into the rig's store; the next search then builds the
  // index over all 10 000 nodes and uses it.
  ASSERT_TRUE(rig.store->store.insert_with_id(10000, std::vector<float>{1, 2, 3, 4}, Json::object()).has_value());
  HookContext big;
  auto out = rig.run(hook, {1, 0, 0, 0}, loose(), big);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(observation(big, "vector_route_duroro"), 1u);
  ASSERT_TRUE(rig.store->store.duroro().has_value());
  EXPECT_EQ(rig.store->store.duroro()->node_count(), 10000u);
  EXPECT_TRUE(rig.builds->keys.empty());  // the key left the build set

  // force_brute_force overrides the route even though an index now exists.
  SearchConfig forced = loose();
  forced.force_brute_force = true;
  HookContext brute;
  ASSERT_TRUE(rig.run(hook, {1, 0, 0, 0}, forced, brute).has_value());
  EXPECT_EQ(observation(brute, "vector_route_duroro"), 0u);
}

TEST(SearchPipeline, MemoryLimitBelowThePeakRefusesEverySearchUntilAutoBuildIsOff) {
  PipelineRig<float> rig(bulk_store(10000));
  // Estimates the peak memory of an automatic build from the store's current estimate, the node
  // count and dimension 4.
  const std::uint64_t peak =
      pipeline::auto_build_peak_bytes(rig.store->store.estimated_memory_bytes(), 10000, 4);
  // 16 × 1 word + 520 + 45 per node, 64 per 8 nodes.
  EXPECT_EQ(peak - rig.store->store.estimated_memory_bytes(), 10000u * (16 + 520 + 45) + 1250u * 64);
  // A limit one byte below the peak is enough to refuse. Both MB figures are byte counts shifted
  // right by 20.
  rig.memory_limit = peak - 1;
  // Running twice shows a refusal leaves nothing behind: no index is built, and the next search is
  // refused again in the same way.
  for (int i = 0; i < 2; ++i) {
    auto out = rig.run({1, 0, 0, 0}, loose());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(),
              fmt::format("DuROro 自动构建预计峰值 {}MB 超过内存上限 {}MB", peak >> 20, (peak - 1) >> 20));
  }
  EXPECT_FALSE(rig.store->store.duroro().has_value());
  // Once automatic builds are off, the memory check no longer blocks searching, and no index
  // appears.
  rig.store->store.set_auto_build_duroro(false);
  EXPECT_TRUE(rig.run({1, 0, 0, 0}, loose()).has_value());
  EXPECT_FALSE(rig.store->store.duroro().has_value());
}

TEST(SearchPipeline, WithTheBuildKeyHeldElsewhereTheSearchRunsWithoutAnIndex) {
  PipelineRig<float> rig(bulk_store(10000));
  // Taking the build key for the current vector generation makes the pipeline find a build already
  // in progress; it then searches without an index instead of waiting.
  auto held = try_start_duroro_build(rig.builds, rig.store->store.vector_generation());
  ASSERT_TRUE(held.has_value());
  NoopHook hook;
  HookContext ctx;
  ASSERT_TRUE(rig.run(hook, {1, 0, 0, 0}, loose(), ctx).has_value());
  EXPECT_EQ(observation(ctx, "vector_route_duroro"), 0u);
  EXPECT_FALSE(rig.store->store.duroro().has_value());
}

TEST(SearchPipeline, AWriteDuringTheBuildDropsTheNewIndex) {
  PipelineRig<float> rig(bulk_store(10000));
  // The pre-search hook runs after the build was installed or dropped; to land a write inside the build,
  // another thread writes as soon as the build set holds the key.
  std::atomic<bool> wrote{false};
  std::atomic<bool> searched{false};
  // Polls the shared build set and, as soon as a key is present, updates node 5 under the store's
  // write lock. The loop ends once the write is done or the search has returned.
  std::thread writer([&] {
    while (!wrote && !searched) {
      bool building;
      {
        MutexGuard g = lock_or_recover(rig.builds->mutex);
        building = !rig.builds->keys.empty();
      }
      if (building) {
        WriteGuard w = write_or_recover(rig.store->lock);
        ASSERT_TRUE(rig.store->store.update_vector(5, std::vector<float>{0, 0, 0, 1}).has_value());
        wrote = true;
      }
    }
  });
  auto out = rig.run({1, 0, 0, 0}, loose());
  // Setting searched lets the writer loop end if it never saw a build, so the join cannot hang.
  searched = true;
  writer.join();
  ASSERT_TRUE(out.has_value());
  if (!wrote) GTEST_SKIP() << "the build ended before the writer saw it";
  // A write during the build means the finished index no longer matches the store, so it is not
  // kept.
  EXPECT_FALSE(rig.store->store.duroro().has_value());
  ASSERT_TRUE(rig.run({1, 0, 0, 0}, loose()).has_value());  // the next search builds the new generation
  EXPECT_TRUE(rig.store->store.duroro().has_value());
}

// ---------------------------------------------------------------- the database entry

namespace {

// Counts how many searches are inside the pre-search hook at the same moment. Each entry waits up
// to 200 ms under the condition variable, so searches that can overlap are seen together; the
// other stages do nothing.
struct BlockingHook final : public SearchHook {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int max_inside = 0;
  bool release = false;
  void on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) override {
    std::unique_lock<std::mutex> g(m);
    ++inside;
    // The maximum is the figure the tests read: 1 means searches were serialised, 2 means they
    // overlapped.
    max_inside = std::max(max_inside, inside);
    cv.notify_all();
    cv.wait_for(g, std::chrono::milliseconds(200), [&] { return release; });
    --inside;
  }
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
};

// A ReadWrite database gets four nodes (1, i/10), each with payload {"i": i}. A ReadOnly database
// is opened over the file as it stands, with no inserts.
std::unique_ptr<Database<float>> small_db(const TempDir& d, AccessMode mode = AccessMode::ReadWrite) {
  auto db = open_db(d.path("s.udb"), config_with_dim(2, mode));
  if (db && mode == AccessMode::ReadWrite) {
    for (std::uint64_t i = 1; i <= 4; ++i) {
      Json p = Json::object();
      p["i"] = i;
      EXPECT_TRUE(db->insert_with_id(i, std::vector<float>{1.0f, static_cast<float>(i) / 10.0f}, p).has_value());
    }
  }
  return db;
}

}  // namespace

TEST(SearchHybrid, ReturnsTheFinalHitsAndRefusesFatigueOnReaders) {
  TempDir d;
  {
    auto db = small_db(d);
    // Against (1, 0), node 1 at (1, 0.1) has the smallest angle and node 2 the next, so the top
    // two are 1 and 2.
    auto hits = db->search_hybrid(std::nullopt, std::vector<float>{1.0f, 0.0f}, loose(2));
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    EXPECT_EQ(ids_of(*hits), (std::vector<std::uint64_t>{1, 2}));
    // Closing the writer first lets a ReadOnly reader open the same file below.
    ASSERT_TRUE(db->close().has_value());
  }
  auto reader = open_db(d.path("s.udb"), config_with_dim(2, AccessMode::ReadOnly));
  SearchConfig fatigue = loose();
  fatigue.enable_refractory_fatigue = true;
  auto r = reader->search_hybrid(std::nullopt, std::vector<float>{1.0f, 0.0f}, fatigue);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue");
  ASSERT_TRUE(reader->close().has_value());
  // Refused before counting in: the closed reader still names fatigue.
  EXPECT_EQ(reader->search_hybrid(std::nullopt, std::vector<float>{1.0f, 0.0f}, fatigue).error().text(),
            "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue");
  // Without fatigue, the closed reader reports DatabaseClosed, which shows that the fatigue
  // refusal comes before the closed check.
  EXPECT_EQ(reader->search_hybrid(std::nullopt, std::vector<float>{1.0f, 0.0f}, loose()).error().kind(),
            ErrorKind::DatabaseClosed);
}

TEST(SearchHybrid, FatigueSearchesOfOneDatabaseRunOneAtATime) {
  TempDir d;
  auto db = small_db(d);
  auto hook = std::make_shared<BlockingHook>();
  db->set_hook(hook);
  SearchConfig fatigue = loose();
  fatigue.enable_refractory_fatigue = true;
  // Both threads search with fatigue on; the blocking hook would catch them overlapping.
  std::thread a([&] { EXPECT_TRUE(db->search_hybrid(std::nullopt, std::vector<float>{1, 0}, fatigue).has_value()); });
  std::thread b([&] { EXPECT_TRUE(db->search_hybrid(std::nullopt, std::vector<float>{1, 0}, fatigue).has_value()); });
  a.join();
  b.join();
  EXPECT_EQ(hook->max_inside, 1);
  // Without fatigue they overlap.
  hook->max_inside = 0;
  std::thread c([&] { EXPECT_TRUE(db->search_hybrid(std::nullopt, std::vector<float>{1, 0}, loose()).has_value()); });
  std::thread e([&] { EXPECT_TRUE(db->search_hybrid(std::nullopt, std::vector<float>{1, 0}, loose()).has_value()); });
  c.join();
  e.join();
  // Without fatigue the two searches overlap in the hook, which shows the limit of 1 above comes
  // from fatigue and not from the hook.
  EXPECT_EQ(hook->max_inside, 2);
}

TEST(SearchHybrid, AHookWritingToItsOwnDatabaseIsRefusedNotDeadlocked) {
  TempDir d;
  auto db = small_db(d);
  auto hook = std::make_shared<LambdaHook>();
  std::optional<UlvarenError> refused;
  // The hook tries to insert into the database that is running the search. The insert must fail at
  // once with an error and not wait for the read lock its own thread holds.
  hook->post_search = [&](auto&, auto&) {
    auto r = db->insert_with_id(50, std::vector<float>{1, 1}, Json::object());
    if (!r) refused = r.error();
  };
  db->set_hook(hook);
  ASSERT_TRUE(db->search_hybrid(std::nullopt, std::vector<float>{1, 0}, loose()).has_value());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text(), "Hook 在检索读锁内禁止重入同一线程的数据库写操作");
  // The refused insert left no node behind.
  EXPECT_FALSE(db->contains(50));
}

TEST(SearchHybrid, AThrowingHookLeavesTheDepthAndLocksUsable) {
  TempDir d;
  auto db = small_db(d);
  auto hook = std::make_shared<LambdaHook>();
  // The exception passes out of search_hybrid unchanged. The checks after it show it left no read
  // depth and no lock behind.
  hook->post_recall = [](auto&, auto&) { throw std::runtime_error("boom"); };
  db->set_hook(hook);
  EXPECT_THROW((void)db->search_hybrid(std::nullopt, std::vector<float>{1, 0}, loose()), std::runtime_error);
  EXPECT_EQ(hook_read_depth(), 0u);
  // Replacing the throwing hook lets the next search reach its end; the insert before it also
  // needs the write lock to have been released.
  db->set_hook(std::make_shared<NoopHook>());
  EXPECT_TRUE(db->insert_with_id(60, std::vector<float>{1, 1}, Json::object()).has_value());
  EXPECT_TRUE(db->search_hybrid(std::nullopt, std::vector<float>{1, 0}, loose()).has_value());
}

TEST(SearchHybrid, QueryTextLiftsAnIndexedNode) {
  TempDir d;
  auto db = small_db(d);
  {
    // Adds text to node 4 and rebuilds the text runtime under the write lock, reaching into the
    // store through MemTableTestAccess.
    WriteGuard w = write_or_recover(db->memtable->lock);
    MemTableTestAccess::text_index(db->memtable->store).add_text(4, "rare words here");
    db->memtable->store.rebuild_text_runtime();
  }
  SearchConfig c = SearchConfig::for_search_hybrid();
  c.top_k = 1;
  // One hit and no expansion, so the test compares only which node ranks first with and without
  // query text.
  c.expand_depth = 0;
  auto plain = db->search_hybrid(std::nullopt, std::vector<float>{1.0f, 0.0f}, c);
  auto texted = db->search_hybrid(std::string_view("rare"), std::vector<float>{1.0f, 0.0f}, c);
  ASSERT_TRUE(plain.has_value() && texted.has_value());
  EXPECT_EQ(ids_of(*plain), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ids_of(*texted), std::vector<std::uint64_t>{4});
}

namespace {

// Does nothing at any stage, like the no-op hook, but is not it: the pipeline cannot take its shortcuts.
class PassThroughHook final : public SearchHook {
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
};

// Compares ids and scores exactly, not within a tolerance, and compares payloads with json_equal,
// because the shortcut paths must give the very same lists.
void expect_same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id) << what << " " << i;
    EXPECT_EQ(a[i].score, b[i].score) << what << " " << i;
    EXPECT_TRUE(json_equal(a[i].payload, b[i].payload)) << what << " " << i;
  }
}

}  // namespace

TEST(SearchPipeline, ShortcutsOfTheNoopHookAndOfHitsOnlyCallersChangeNoList) {
  // With the no-op hook the seeds skip the payload reattachment, and a caller of the final hits only gets no
  // seed or graph lists; neither may change what the lists hold, filtered, expanded or not.
  PipelineRig<float> rig(circle_store());
  // Eight runs: with and without a filter, each at depth 0 and 2, each with and without diversity
  // selection.
  for (const bool filtered : {false, true}) {
    for (const auto& [depth, dpp] : {std::pair{0u, false}, std::pair{2u, false}, std::pair{0u, true}, std::pair{2u, true}}) {
      SCOPED_TRACE(::testing::Message() << "filtered " << filtered << " depth " << depth << " dpp " << dpp);
      SearchConfig c = loose(3);
      c.expand_depth = depth;
      c.enable_advanced_pipeline = dpp;
      c.enable_dpp = dpp;
      // The filter keeps only the odd ids 1, 3 and 5.
      if (filtered) c.payload_filter = Filter::eq("even", Json(false));
      NoopHook noop;
      PassThroughHook pass;
      HookContext a, b, h;
      const auto fast = rig.run(noop, {1.0f, 0.1f}, c, a);
      const auto slow = rig.run(pass, {1.0f, 0.1f}, c, b);
      const std::vector<float> q{1.0f, 0.1f};
      // Calls the pipeline directly, asking for the final hits only.
      const auto hits_only = pipeline::execute_pipeline_with_limit<float>(
          *rig.store, rig.builds, 0, noop, std::nullopt, q, c, h, pipeline::PipelineLists::HitsOnly);
      ASSERT_TRUE(fast && slow && hits_only);
      ASSERT_FALSE(fast->hits.empty());
      expect_same_hits(fast->hits, slow->hits, "hits");
      expect_same_hits(fast->semantic_hits, slow->semantic_hits, "semantic hits");
      expect_same_hits(fast->graph_hits, slow->graph_hits, "graph hits");
      // The hits-only run must still return the same final hits as the full run.
      expect_same_hits(hits_only->hits, fast->hits, "hits only");
      EXPECT_TRUE(hits_only->semantic_hits.empty() && hits_only->graph_hits.empty());
      // Nobody reads the record of a hits-only search with the no-op hook: none is kept. A hook that may
      // read it, or a caller of every list, gets it whole.
      EXPECT_TRUE(h.timings.empty() && h.counts.empty() && h.observations.empty());
      HookContext hp;
      const auto hooked = pipeline::execute_pipeline_with_limit<float>(
          *rig.store, rig.builds, 0, pass, std::nullopt, q, c, hp, pipeline::PipelineLists::HitsOnly);
      ASSERT_TRUE(hooked);
      expect_same_hits(hooked->hits, fast->hits, "hooked hits only");
      // The no-op run with every list and the pass-through run with final hits only both record
      // the whole set: eight timings, four counts and six observations.
      for (const HookContext* full : {&a, &hp}) {
        EXPECT_EQ(full->timings.size(), 8u);
        EXPECT_EQ(names_of(full->counts),
                  (std::vector<std::string>{"dense_recall", "sparse_recall", "fused_recall", "rerank"}));
        EXPECT_EQ(full->observations.size(), 6u);
      }
    }
  }
  // The hook a database starts with is recognised as doing nothing
  // (the shortcuts above depend on it); any other hook is not.
  TempDir d;
  auto db = open_db(d.path("n.udb"), config_with_dim(2));
  // A freshly opened database's hook reports does_nothing, while a pass-through or empty
  // LambdaHook does not, even though neither changes anything.
  EXPECT_TRUE(db->current_hook()->does_nothing());
  EXPECT_FALSE(PassThroughHook().does_nothing());
  EXPECT_FALSE(LambdaHook().does_nothing());
}
