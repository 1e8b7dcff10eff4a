#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "index/text.hpp"
#include "memtable_test_access.hpp"
#include "search/search_config.hpp"
#include "search/text_recall.hpp"
#include "search/vector_recall.hpp"
#include "search_fixtures.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

SearchConfig text_config() {
  SearchConfig c;
  c.enable_text_hybrid_search = true;
  EXPECT_TRUE(sanitize_config(c, 2).has_value());
  return c;
}

// Nodes 1..n with texts; node i's text repeats "apple" i times, so BM25 ranks higher ids first.
MemTable<float> text_store(std::uint64_t n) {
  MemTable<float> s(2);
  for (std::uint64_t id = 1; id <= n; ++id) {
    add_node<float>(s, id, {1.0f, 0.0f});
    std::string text;
    for (std::uint64_t k = 0; k < id; ++k) text += "apple ";
    text += "pear";
    MemTableTestAccess::text_index(s).add_text(id, text);
  }
  s.rebuild_text_runtime();
  return s;
}

}  // namespace

TEST(TextRecall, KeywordHitsAddToBm25AndTheRankingIsCut) {
  MemTable<float> s = text_store(5);
  MemTableTestAccess::text_index(s).add_keyword(2, "pear");
  s.rebuild_text_runtime();
  const SearchConfig cfg = text_config();
  Ranking r;
  recall_text_ranked(s, cfg, std::optional<std::string_view>("apple pear"), r);
  ASSERT_EQ(r.size(), 5u);
  const auto bm25 = s.text_index().search_bm25("apple pear", cfg.bm25_k1, cfg.bm25_b);
  // Node 2 gets one keyword hit on top of its BM25 score.
  EXPECT_EQ(r[0].first, 2u);
  EXPECT_EQ(r[0].second, 1.0f + bm25.at(2));
  for (const auto& [id, score] : r)
    if (id != 2) {
      EXPECT_EQ(score, bm25.at(id)) << id;
    }

  // The ranking holds at most R entries.
  SearchConfig small = cfg;
  small.top_k = 1;
  small.recall_k = 2;
  ASSERT_TRUE(sanitize_config(small, 2).has_value());
  Ranking cut;
  recall_text_ranked(s, small, std::optional<std::string_view>("apple pear"), cut);
  EXPECT_EQ(cut, Ranking(r.begin(), r.begin() + 2));
}

TEST(TextRecall, RunsOnlyWithTextAndTheFlag) {
  MemTable<float> s = text_store(3);
  MemTableTestAccess::text_index(s).add_keyword(1, "");  // the empty keyword: matched only by a search that runs
  s.rebuild_text_runtime();
  SearchConfig cfg = text_config();
  Ranking r;
  recall_text_ranked<float>(s, cfg, std::nullopt, r);
  EXPECT_TRUE(r.empty());
  cfg.enable_text_hybrid_search = false;
  recall_text_ranked(s, cfg, std::optional<std::string_view>("apple"), r);
  EXPECT_TRUE(r.empty());
  // An empty text still runs both searches.
  cfg.enable_text_hybrid_search = true;
  const auto ac = s.text_index().search_ac("");
  recall_text_ranked(s, cfg, std::optional<std::string_view>(""), r);
  Ranking want;
  for (const auto& [id, v] : ac) want.emplace_back(id, v);
  rank_total_order_and_truncate(want, want.size());
  EXPECT_EQ(r, want);
}

TEST(TextRecall, EqualScoresGoByAscendingId) {
  MemTable<float> s(2);
  for (std::uint64_t id : {9u, 3u, 7u, 1u}) {
    add_node<float>(s, id, {1.0f, 0.0f});
    MemTableTestAccess::text_index(s).add_text(id, "same words here");
  }
  s.rebuild_text_runtime();
  Ranking r;
  recall_text_ranked(s, text_config(), std::optional<std::string_view>("words"), r);
  EXPECT_EQ(ids_of(r), (std::vector<std::uint64_t>{1, 3, 7, 9}));
}

TEST(RankFusion, ReciprocalRanks) {
  const Ranking vec{{1, 0.9f}, {2, 0.8f}, {3, 0.7f}};
  const Ranking text{{1, 5.0f}, {4, 4.0f}};
  FusedScores f{{99, 1.0f}};  // previous contents are discarded
  fuse_rankings_rrf(f, vec, text, 1.5f);
  EXPECT_EQ(f.size(), 4u);
  EXPECT_FALSE(f.contains(99));
  EXPECT_EQ(f.at(1), 60.0f / 61.0f + 90.0f / 61.0f);
  EXPECT_NEAR(f.at(1), 150.0 / 61.0, 1e-6);
  EXPECT_EQ(f.at(2), 60.0f / 62.0f);
  EXPECT_EQ(f.at(4), 90.0f / 62.0f);

  // A text weight of 0 or below (or NaN) leaves text-only nodes in the map at 0.
  for (float w : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    fuse_rankings_rrf(f, vec, text, w);
    EXPECT_EQ(f.at(4), 0.0f) << w;
    EXPECT_EQ(f.at(1), 60.0f / 61.0f) << w;
  }

  // No text ranking: the raw vector scores.
  fuse_rankings_rrf(f, vec, {}, 1.5f);
  EXPECT_EQ(f, (FusedScores{{1, 0.9f}, {2, 0.8f}, {3, 0.7f}}));

  // No vector ranking: 60w / (r + 61).
  fuse_rankings_rrf(f, {}, text, 2.0f);
  EXPECT_EQ(f, (FusedScores{{1, 120.0f / 61.0f}, {4, 120.0f / 62.0f}}));
}

TEST(RankFusion, SeedsAreEligibleRankedAndCut) {
  MemTable<float> s(2);
  for (std::uint64_t id = 1; id <= 60; ++id) {
    Json p = Json::object();
    p["keep"] = id != 13;
    add_node<float>(s, id, {1.0f, 0.0f}, p);
  }
  ASSERT_TRUE(s.remove(7).has_value());
  SearchConfig cfg;
  cfg.top_k = 10;  // R 80, RR 40
  cfg.min_score = 0.5f;
  cfg.payload_filter = Filter::eq("keep", Json(true));
  ASSERT_TRUE(sanitize_config(cfg, 2).has_value());
  ASSERT_EQ(cfg.rerank_k, 40u);

  FusedScores f;
  for (std::uint64_t id = 1; id <= 60; ++id) f[id] = 0.5f + static_cast<float>(id % 5) * 0.1f;
  f[2] = 0.5f;                                         // exactly min_score: a seed
  f[3] = std::nextafter(0.5f, 0.0f);                   // below: not one
  f[4] = std::numeric_limits<float>::quiet_NaN();      // never
  f[1000] = 5.0f;                                      // not a node
  std::vector<SearchHit> seeds;
  aggregate_seeds(s, cfg, f, seeds);
  ASSERT_EQ(seeds.size(), 40u);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const SearchHit& h = seeds[i];
    EXPECT_NE(h.id, 7u);
    EXPECT_NE(h.id, 13u);
    EXPECT_NE(h.id, 3u);
    EXPECT_NE(h.id, 4u);
    EXPECT_NE(h.id, 1000u);
    EXPECT_EQ(h.payload, *s.get_payload(h.id));
    if (i > 0) {
      // Best first, equal scores by ascending id.
      const SearchHit& p = seeds[i - 1];
      EXPECT_TRUE(p.score > h.score || (p.score == h.score && p.id < h.id)) << i;
    }
  }
  // The five best classes of 0.9: ids ≡ 4 (mod 5) except 4 itself.
  EXPECT_EQ(seeds[0].id, 9u);

  // With everything kept the boundary seed appears.
  cfg.rerank_k = 1000;
  cfg.recall_k = 1000;
  seeds.clear();
  aggregate_seeds(s, cfg, f, seeds);
  EXPECT_TRUE(std::any_of(seeds.begin(), seeds.end(), [](const SearchHit& h) { return h.id == 2; }));
  EXPECT_EQ(seeds.size(), 56u);  // all but 3 (below), 4 (NaN), 7 (deleted), 13 (filtered)
}

// Seeds straight from a vector ranking equal the seeds of that ranking fused alone (the map of its
// scores): same ids, order, scores and payloads, whatever the ranking's own order, ties, NaN, scores at or
// below min_score, dead or filtered ids and id 0; a ranking that repeats an id is left to the map.
TEST(RankFusion, SeedsFromAVectorRankingEqualTheSeedsOfItsFusion) {
  MemTable<float> s(2);
  for (std::uint64_t id = 1; id <= 120; ++id) {
    Json p = Json::object();
    p["keep"] = id % 11 != 0;
    add_node<float>(s, id, {1.0f, 0.0f}, p);
  }
  ASSERT_TRUE(s.remove(7).has_value());
  std::mt19937 rng(3);
  struct Case {
    const char* name;
    std::size_t size;
    bool filtered;
    std::uint64_t top_k;
  };
  const Case cases[] = {
      {"empty", 0, false, 5},           {"one", 1, false, 5},         {"ties and cut", 40, false, 3},
      {"filtered", 40, true, 5},        {"beyond 64 ids", 110, false, 10}, {"all kept", 110, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchConfig cfg;
    cfg.top_k = c.top_k;
    cfg.min_score = 0.3f;
    if (c.filtered) cfg.payload_filter = Filter::eq("keep", Json(true));
    ASSERT_TRUE(sanitize_config(cfg, 2).has_value());
    std::vector<std::uint64_t> ids{0, 7, 500};  // never a seed: id 0, deleted, not a node
    for (std::uint64_t id = 1; ids.size() < c.size + 3 && id <= 120; ++id)
      if (id != 7) ids.push_back(id);
    ids.resize(c.size);
    std::shuffle(ids.begin(), ids.end(), rng);
    Ranking ranking;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      float score = static_cast<float>(rng() % 8) * 0.1f;  // many ties, some below min_score
      if (i % 9 == 4) score = std::numeric_limits<float>::quiet_NaN();
      if (i % 13 == 6) score = 0.3f;  // exactly min_score
      ranking.emplace_back(ids[i], score);
    }
    FusedScores fused;
    fuse_rankings_rrf(fused, ranking, {}, cfg.text_boost);
    std::vector<SearchHit> expected, direct;
    aggregate_seeds(s, cfg, fused, expected);
    ASSERT_TRUE(aggregate_seeds_from_ranking(s, cfg, ranking, direct));
    ASSERT_EQ(direct.size(), expected.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
      EXPECT_EQ(direct[i].id, expected[i].id) << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(direct[i].score), std::bit_cast<std::uint32_t>(expected[i].score)) << i;
      EXPECT_EQ(direct[i].payload, expected[i].payload) << i;
    }
  }
  // What vector recall returns is already live and filtered: the seeds made without testing that again are
  // the same.
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    SearchConfig cfg;
    cfg.top_k = 30;
    cfg.min_score = -1.0f;
    cfg.force_brute_force = true;
    if (filtered) cfg.payload_filter = Filter::eq("keep", Json(true));
    ASSERT_TRUE(sanitize_config(cfg, 2).has_value());
    const std::vector<float> q{1.0f, 0.0f};
    Ranking ranking;
    recall_vector_ranked(s, cfg, std::optional<std::span<const float>>(q), ranking);
    ASSERT_FALSE(ranking.empty());
    FusedScores fused;
    fuse_rankings_rrf(fused, ranking, {}, cfg.text_boost);
    std::vector<SearchHit> expected, direct;
    aggregate_seeds(s, cfg, fused, expected);
    ASSERT_TRUE(aggregate_seeds_from_ranking(s, cfg, ranking, direct, true));
    EXPECT_EQ(ids_of(direct), ids_of(expected));
  }
  SearchConfig cfg;
  ASSERT_TRUE(sanitize_config(cfg, 2).has_value());
  for (const std::size_t size : {2u, 100u}) {
    Ranking repeated;
    for (std::uint64_t id = 1; id <= size; ++id) repeated.emplace_back(id, 0.9f);
    repeated.back().first = 1;
    std::vector<SearchHit> seeds;
    EXPECT_FALSE(aggregate_seeds_from_ranking(s, cfg, repeated, seeds)) << size;
    EXPECT_TRUE(seeds.empty());
  }
}

TEST(RankFusion, TextOnlySearchSeedsBySixtyOverRank) {
  MemTable<float> s = text_store(4);
  SearchConfig cfg = text_config();
  cfg.min_score = 0.0f;
  Ranking text;
  recall_text_ranked(s, cfg, std::optional<std::string_view>("apple"), text);
  ASSERT_EQ(text.size(), 4u);
  FusedScores f;
  fuse_rankings_rrf(f, {}, text, cfg.text_boost);
  std::vector<SearchHit> seeds;
  aggregate_seeds(s, cfg, f, seeds);
  ASSERT_EQ(seeds.size(), 4u);
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(seeds[r].id, text[r].first);
    EXPECT_EQ(seeds[r].score, 60.0f * 1.5f / ((static_cast<float>(r) + 60.0f) + 1.0f));
  }
}

TEST(TextRecall, FlatPostingsGiveTheHashMapScoresBitForBit) {
  std::mt19937 rng(5);
  const char* words[] = {"apple", "pear", "plum", "fig", "kiwi", "lime", "date", "nut", "yam", "oat"};
  TextIndex index;
  for (std::uint64_t id = 1; id <= 400; ++id) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < len; ++i) text += std::string(words[rng() % 10]) + " ";
    index.add_text(id * 7919 % 100003, text);  // ids in no particular order
  }
  index.rebuild_runtime();
  const char* queries[] = {"apple pear", "fig fig kiwi", "nothing here", "", "yam oat date lime nut plum"};
  auto check = [&](const char* what) {
    for (const char* q : queries)
      for (const auto& [k1, b] : {std::pair{1.2f, 0.75f}, std::pair{2.0f, 0.3f}, std::pair{0.0f, 1.0f}}) {
        const auto map = index.search_bm25(q, k1, b);
        std::vector<std::pair<std::uint64_t, float>> sorted;
        index.search_bm25_sorted(q, k1, b, sorted);
        ASSERT_EQ(sorted.size(), map.size()) << what << " " << q;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
          if (i > 0) {
            EXPECT_LT(sorted[i - 1].first, sorted[i].first);
          }
          EXPECT_EQ(std::bit_cast<std::uint32_t>(sorted[i].second),
                    std::bit_cast<std::uint32_t>(map.at(sorted[i].first)))
              << what << " " << q << " " << k1;
        }
      }
  };
  check("flat");
  // After add_text the flat postings are stale until the next rebuild: the hash maps answer meanwhile.
  index.add_text(5, "apple apple apple kiwi");
  index.add_text(999999, "pear fig");
  check("stale");
  index.rebuild_runtime();
  check("rebuilt");
}
