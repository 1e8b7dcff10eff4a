#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "graph/traversal.hpp"
#include "memtable_test_access.hpp"
#include "search/diversity.hpp"
#include "search/search_config.hpp"
#include "search/sparse_residual.hpp"
#include "search/text_recall.hpp"
#include "search/vector_recall.hpp"
#include "search_fixtures.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

std::vector<float> flat(std::initializer_list<std::vector<float>> rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}
}  // namespace

TEST(Diversity, QualityAndSimilarityDecideThePicks) {
  const std::vector<float> v = flat({{1, 0}, {1, 0}, {0, 1}, {0.7f, 0.7f}, {1, 0.05f}});
  // Weight 0: every quality is 1, so the first pick is candidate 0.
  EXPECT_EQ(dpp_greedy(v, 2, std::vector<float>{0.1f, 0.9f, 0.5f, 0.3f, 0.2f}, 2, 0.0f)->front(), 0u);
  // k = 1: the best score, the earliest among equals.
  EXPECT_EQ(*dpp_greedy(v, 2, std::vector<float>{0.1f, 0.9f, 0.5f, 0.9f, 0.2f}, 1, 1.0f),
            std::vector<std::size_t>{1});
  // Identical vectors with equal scores: after one is picked the twin's gain is gone, so every candidate
  // with a clearly larger gain comes first.
  const std::vector<float> v3 = flat({{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6f, 0.8f, 0}});
  const auto picks = *dpp_greedy(v3, 3, std::vector<float>(5, 0.9f), 3, 1.0f);
  EXPECT_EQ(picks, (std::vector<std::size_t>{0, 2, 3}));
  // n ≤ k: all, in order.
  EXPECT_EQ(*dpp_greedy(v, 2, std::vector<float>(5, 1.0f), 5, 1.0f), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(Diversity, NonFiniteScoresNeverRepeatAnIndex) {
  const std::vector<float> v = flat({{1, 0}, {0, 1}, {1, 1}, {-1, 0}, {0, -1}, {1, -1}});
  const std::vector<std::vector<float>> score_sets = {
      {NaN, NaN, NaN, NaN, NaN, NaN},
      {Inf, Inf, 1, NaN, -Inf, 2},
      {1e30f, 1e30f, 1e30f, 1e30f, 1e30f, 1e30f},  // qualities overflow with weight 10
      {200, 100, NaN, 50, 90, 1},
  };
  for (const auto& scores : score_sets)
    for (float w : {0.0f, 1.0f, 10.0f}) {
      const auto picks = dpp_greedy(v, 2, scores, 4, w);
      ASSERT_TRUE(picks.has_value());
      EXPECT_LE(picks->size(), 4u);
      EXPECT_EQ(std::set<std::size_t>(picks->begin(), picks->end()).size(), picks->size()) << w;
      for (std::size_t p : *picks) EXPECT_LT(p, 6u);
    }
}

TEST(Diversity, OverflowingQualitiesStillPickKCandidates) {
  // Eight directions in 4-D, scores 90 … 130: at weight 10 every squared quality overflows a float. The
  // picks are those of the same scores divided by the best one, where nothing overflows: k of them.
  const std::vector<float> v = flat({{1, 0, 0, 0}, {0.9f, 0.1f, 0, 0}, {0, 1, 0, 0}, {0, 0.9f, 0.2f, 0},
                                     {0, 0, 1, 0}, {0.5f, 0.5f, 0.5f, 0}, {0, 0, 0, 1}, {0.3f, 0, 0, 0.9f}});
  const std::vector<float> scores = {130, 125, 120, 110, 105, 100, 95, 90};
  std::vector<float> relative;
  for (float s : scores) relative.push_back(s == 130.0f ? 1.0f : s / 130.0f);
  for (std::size_t k : {2u, 4u, 5u}) {
    const auto big = dpp_greedy(v, 4, scores, k, 10.0f);
    const auto small = dpp_greedy(v, 4, relative, k, 10.0f);
    ASSERT_TRUE(big && small);
    EXPECT_EQ(big->size(), k);
    EXPECT_EQ(*big, *small) << k;
  }
  // An infinite score is the best; the finite ones still fill the selection.
  const std::vector<float> with_inf = {Inf, 125, 120, 110, 105, 100, 95, 90};
  const auto picks = dpp_greedy(v, 4, with_inf, 3, 1.0f);
  ASSERT_TRUE(picks);
  EXPECT_EQ(picks->size(), 3u);
  EXPECT_EQ(picks->front(), 0u);
}

TEST(Diversity, ApplyWindowsOrdersAndDeclines) {
  MemTable<float> s(2);
  for (std::uint64_t id = 1; id <= 10; ++id)
    add_node<float>(s, id, {std::cos(static_cast<float>(id)), std::sin(static_cast<float>(id))});
  std::vector<SearchHit> hits;
  for (std::uint64_t id = 1; id <= 10; ++id) hits.push_back(SearchHit{id, 1.0f - 0.05f * id, Json(id)});
  hits[3].score = hits[2].score;  // equal scores keep selection order

  // top_k 2: window 6, nothing past it.
  const auto sel = apply_dpp(s, 2, hits, 1.0f);
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->size(), 2u);
  for (const SearchHit& h : *sel) {
    EXPECT_LE(h.id, 6u);
    EXPECT_EQ(h.payload, Json(h.id));
  }
  EXPECT_GE((*sel)[0].score, (*sel)[1].score);

  const auto all = apply_dpp(s, 3, hits, 0.0f);
  ASSERT_TRUE(all.has_value());
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_GE((*all)[i - 1].score, (*all)[i].score);

  // Candidates with a vector must outnumber top_k: with nodes 2..6 deleted only 1 is left in the window.
  for (std::uint64_t id = 2; id <= 6; ++id) ASSERT_TRUE(s.remove(id).has_value());
  EXPECT_FALSE(apply_dpp(s, 2, hits, 1.0f).has_value());
}

// The stages chained as the pipeline chains them, with residual recall and diversity selection on.
namespace {
std::vector<SearchHit> run_stages(const MemTable<float>& s, SearchConfig c, const std::vector<float>& q) {
  EXPECT_TRUE(sanitize_config(c, s.dim()).has_value());
  Ranking text, vec;
  recall_text_ranked(s, c, std::optional<std::string_view>("alpha beta"), text);
  recall_vector_ranked(s, c, std::optional<std::span<const float>>(q), vec);
  FusedScores fused;
  fuse_rankings_rrf(fused, vec, text, c.text_boost);
  recall_residual(s, c, std::span<const float>(q), fused);
  std::vector<SearchHit> seeds;
  aggregate_seeds(s, c, fused, seeds);
  std::vector<SearchHit> hits = traversal::expand_graph_with_labels(
      s, seeds, c.expand_depth, c.degree_normalization, c.frontier_cap, c.enable_refractory_fatigue,
      c.diffusion_bias, c.teleport_alpha, c.min_edge_weight, c.expand_labels, c.max_edges_per_node,
      c.edge_direction);
  if (hits.size() > c.top_k)
    if (auto sel = apply_dpp(s, c.top_k, hits, c.dpp_quality_weight)) return *sel;
  hits.resize(std::min<std::size_t>(hits.size(), c.top_k));
  return hits;
}
}  // namespace

TEST(SearchSizes, HugeSizesGiveTheResultOfNodeCountSizes) {
  MemTable<float> s = random_store(150, 8, 9);
  for (std::uint64_t id = 1; id <= 150; ++id) {
    MemTableTestAccess::text_index(s).add_text(id, id % 3 == 0 ? "alpha beta gamma" : "delta");
    if (id > 1) add_edge(s, id - 1, id, 0.5f);
  }
  s.rebuild_text_runtime();
  const std::vector<float> q(8, 0.3f);
  for (bool indexed : {false, true}) {
    if (indexed) s.build_duroro_impl();
    SearchConfig base;
    base.min_score = -1.0f;
    base.enable_text_hybrid_search = true;
    base.enable_advanced_pipeline = true;
    base.enable_sparse_residual = true;
    base.fista_threshold = 0.0f;
    base.enable_dpp = true;
    base.expand_depth = 2;
    SearchConfig node_count = base;
    node_count.top_k = node_count.recall_k = node_count.rerank_k = 150;
    const auto want = run_stages(s, node_count, q);
    ASSERT_FALSE(want.empty());
    for (std::uint64_t huge : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63,
                               std::uint64_t{1000000000000}}) {
      SearchConfig c = base;
      c.top_k = c.recall_k = c.rerank_k = huge;
      const auto got = run_stages(s, c, q);
      EXPECT_EQ(ids_of(got), ids_of(want)) << huge << " indexed=" << indexed;
      // Only the sizes differ; with recall_k and rerank_k left to derive the same holds.
      c.recall_k = c.rerank_k = 0;
      EXPECT_EQ(ids_of(run_stages(s, c, q)), ids_of(want)) << huge;
    }
  }
}
