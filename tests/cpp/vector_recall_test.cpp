#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>

#include "index/brute_force.hpp"
#include "memtable_test_access.hpp"
#include "search/search_config.hpp"
#include "search/vector_recall.hpp"
#include "search_fixtures.hpp"
#include "storage/slot_vectors.hpp"
#include "vector.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

template <class T>
Ranking recall(const MemTable<T>& s, SearchConfig c, const std::vector<T>& q) {
  EXPECT_TRUE(sanitize_config(c, s.dim()).has_value());
  Ranking r;
  recall_vector_ranked(s, c, std::optional<std::span<const T>>(q), r);
  return r;
}

SearchConfig open_config(std::uint64_t top_k = 5) {
  SearchConfig c;
  c.top_k = top_k;
  c.min_score = -1.0f;
  return c;
}

}  // namespace

TEST(VectorRecall, RankingHoldsAtMostTheRecallSize) {
  const MemTable<float> s = random_store(120, 8, 1);
  const std::vector<float> q(8, 0.5f);
  struct Case {
    std::uint64_t top_k, recall_k;
    std::size_t want;
  };
  for (const Case c : {Case{1, 0, 64}, Case{10, 0, 80}, Case{10, 5, 10}, Case{200, 0, 120}}) {
    SearchConfig cfg = open_config(c.top_k);
    cfg.recall_k = c.recall_k;
    EXPECT_EQ(recall(s, cfg, q).size(), c.want) << c.top_k << "/" << c.recall_k;
  }
  // No query vector: nothing, on either route.
  Ranking r;
  SearchConfig cfg = open_config();
  ASSERT_TRUE(sanitize_config(cfg, 8).has_value());
  recall_vector_ranked<float>(s, cfg, std::nullopt, r);
  EXPECT_TRUE(r.empty());
}

TEST(VectorRecall, RouteFollowsIndexAndForceFlag) {
  MemTable<float> s = random_store(60, 8, 3);
  SearchConfig cfg = open_config();
  EXPECT_TRUE(vector_recall_scans(s, cfg));
  s.build_duroro_impl();
  ASSERT_TRUE(s.duroro().has_value());
  EXPECT_FALSE(vector_recall_scans(s, cfg));
  cfg.force_brute_force = true;
  EXPECT_TRUE(vector_recall_scans(s, cfg));
}

TEST(VectorRecall, U64StoresRankByEqualBitsWithAnIndexToo) {
  // The index route would rescore the word values as cosines of 32-bit floats (and overflow for large
  // words); a u64 store is scanned, index or not. Two equal 2-word vectors: 128 equal bits.
  MemTable<std::uint64_t> s(2);
  add_node<std::uint64_t>(s, 1, {5, 9});
  add_node<std::uint64_t>(s, 2, {1u << 20, 3});
  add_node<std::uint64_t>(s, 3, {~0ull, ~0ull - 1});
  SearchConfig cfg = open_config();
  for (const bool indexed : {false, true}) {
    if (indexed) {
      s.build_duroro_impl();
      ASSERT_TRUE(s.duroro().has_value());
    }
    EXPECT_TRUE(vector_recall_scans(s, cfg));
    Ranking r = recall(s, cfg, std::vector<std::uint64_t>{5, 9});
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], (std::pair<std::uint64_t, float>{1u, 128.0f}));
    r = recall(s, cfg, std::vector<std::uint64_t>{~0ull, ~0ull - 1});
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], (std::pair<std::uint64_t, float>{3u, 128.0f}));
  }
}

TEST(VectorRecall, FilteredShortIndexResultFallsBackToTheExactScan) {
  MemTable<float> s = random_store(300, 16, 2);
  s.build_duroro_impl();
  ASSERT_TRUE(s.duroro().has_value());
  const std::vector<float> q(16, 0.25f);

  // Only three nodes pass the filter, fewer than top_k.
  SearchConfig cfg = open_config(5);
  cfg.payload_filter = Filter::in("i", {Json(7u), Json(150u), Json(299u)});
  ASSERT_TRUE(sanitize_config(cfg, 16).has_value());
  LogWatch log;
  const std::vector<SearchHit> got = duroro_pipeline<float>(s, cfg, q);
  const std::vector<SearchHit> exact = brute_force_pipeline<float>(s, cfg, q, s.vectors().contiguous(), 16);
  ASSERT_EQ(ids_of(got), ids_of(exact));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(log.count("DuROro 过滤结果不足，回退精确扫描 (Insufficient filtered DuROro results, falling back to exact scan) "
                      "returned="),
            1u);

  // Without a filter a short result stays as it is, with no event.
  SearchConfig high = open_config(5);
  high.min_score = 0.999f;
  ASSERT_TRUE(sanitize_config(high, 16).has_value());
  LogWatch quiet;
  const std::vector<SearchHit> few = duroro_pipeline<float>(s, high, q);
  EXPECT_LT(few.size(), 5u);
  EXPECT_EQ(quiet.count("DuROro"), 0u);
}

TEST(VectorRecall, EqualScoresAndTheMinimumScore) {
  // Identical vectors inserted with falling ids: slots 0, 1, 2 hold ids 30, 20, 10.
  MemTable<float> s(2);
  for (std::uint64_t id : {30u, 20u, 10u}) add_node<float>(s, id, {1.0f, 0.0f});
  add_node<float>(s, 5, {0.6f, 0.8f});
  const std::vector<float> q{1.0f, 0.0f};
  SearchConfig cfg = open_config();
  // The exact scan keeps equal scores in slot order.
  EXPECT_EQ(ids_of(recall(s, cfg, q)), (std::vector<std::uint64_t>{30, 20, 10, 5}));
  // The index route orders them by id.
  s.build_duroro_impl();
  EXPECT_EQ(ids_of(recall(s, cfg, q)), (std::vector<std::uint64_t>{10, 20, 30, 5}));

  // A score equal to min_score is kept on both routes.
  const float boundary = cosine_f32(q.data(), std::vector<float>{0.6f, 0.8f}.data(), 2);
  cfg.min_score = boundary;
  EXPECT_EQ(recall(s, cfg, q).back(), std::make_pair(std::uint64_t{5}, boundary));
  cfg.force_brute_force = true;
  EXPECT_EQ(recall(s, cfg, q).back(), std::make_pair(std::uint64_t{5}, boundary));
  cfg.min_score = std::nextafter(boundary, 2.0f);
  EXPECT_EQ(recall(s, cfg, q).size(), 3u);
}

TEST(VectorRecall, IneligibleSlotsAreNeverReturned) {
  MemTable<float> s(2);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    Json p = Json::object();
    p["tag"] = "a";
    add_node<float>(s, id, {1.0f, static_cast<float>(id) * 0.01f}, p);
  }
  ASSERT_TRUE(s.remove(2).has_value());  // its slot is freed (id 0)
  MemTableTestAccess::payloads(s).erase(3);                    // a slot whose node is missing from the payload map
  MemTableTestAccess::fast_tags(s).at(s.id_to_slot().at(4)) = 0;  // a slot lacking the filter's must-have bit
  const std::vector<float> q{1.0f, 0.0f};

  SearchConfig cfg = open_config();
  cfg.payload_filter = Filter::eq("tag", Json("a"));
  ASSERT_NE(cfg.payload_filter->extract_must_have_mask(), 0u);
  const std::uint64_t mask = cfg.payload_filter->extract_must_have_mask();
  EXPECT_FALSE(eligible_node_id(s, cfg.payload_filter, mask, s.slot_ids().size()));
  EXPECT_FALSE(eligible_node_id(s, cfg.payload_filter, mask, s.id_to_slot().at(4)));
  EXPECT_EQ(eligible_node_id(s, std::optional<Filter>(), 0, s.id_to_slot().at(4)), std::optional<std::uint64_t>(4));
  EXPECT_FALSE(matches_payload_filter(s, std::optional<Filter>(), 0));
  EXPECT_FALSE(matches_payload_filter(s, std::optional<Filter>(), 3));
  EXPECT_TRUE(matches_payload_filter(s, cfg.payload_filter, 5));

  const std::vector<std::uint64_t> want{1, 5, 6};
  auto sorted = [](std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(ids_of(recall(s, cfg, q))), want);
  s.build_duroro_impl();
  MemTableTestAccess::payloads(s).erase(3);  // the rebuild skipped it; keep the store as it was
  EXPECT_EQ(sorted(ids_of(recall(s, cfg, q))), want);
  cfg.force_brute_force = true;
  EXPECT_EQ(sorted(ids_of(recall(s, cfg, q))), want);
}

TEST(VectorRecall, ExactScanRunsInTheCallersArena) {
  const MemTable<float> s = random_store(3000, 8, 3);
  const std::vector<float> q(8, 0.1f);
  const Ranking outside = recall(s, open_config(20), q);
  tbb::task_arena two(2);
  const Ranking inside = two.execute([&] { return recall(s, open_config(20), q); });
  EXPECT_EQ(inside, outside);
}

TEST(VectorRecall, ElementTypesConvertForTheIndexRoute) {
  // f16 vectors rescore by the cosine of their exact widening; u64 words by their value as floats.
  MemTable<f16> h(2);
  add_node<f16>(h, 1, {f16(1.0f), f16(0.5f)});
  add_node<f16>(h, 2, {f16(-1.0f), f16(0.25f)});
  h.build_duroro_impl();
  const std::vector<f16> hq{f16(1.0f), f16(0.5f)};
  const Ranking r = recall(h, open_config(), hq);
  ASSERT_EQ(r.size(), 2u);
  const float v1[2] = {1.0f, 0.5f}, v2[2] = {-1.0f, 0.25f};
  EXPECT_EQ(r[0], std::make_pair(std::uint64_t{1}, cosine_f32(v1, v1, 2)));
  EXPECT_EQ(r[1], std::make_pair(std::uint64_t{2}, cosine_f32(v1, v2, 2)));
}

TEST(VectorRecall, ExactScanEqualsScoringEverySlotThenSorting) {
  // The scan keeps bounded lists per piece and tests payloads only for hits it would keep; the result must be
  // that of testing and scoring every slot, then a stable sort and the cut to R.
  MemTable<float> s = random_store(2500, 6, 4);
  for (std::uint64_t id = 3; id <= 2500; id += 7) ASSERT_TRUE(s.remove(id).has_value());
  // Repeated vectors give equal scores across pieces.
  for (std::uint64_t id = 3000; id < 3040; ++id) add_node<float>(s, id, {1, 1, 1, 1, 1, 1}, Json::object());
  const std::vector<float> q{1, 1, 1, 1, 1, 1};
  struct Case {
    std::uint64_t top_k, recall_k;
    float min_score;
    bool filtered;
  };
  for (const Case c : {Case{10, 0, -1.0f, false}, Case{10, 0, 0.3f, true}, Case{3, 500, 0.0f, false},
                       Case{1, 1, -1.0f, true}, Case{50, 5000, -1.0f, true}}) {
    SearchConfig cfg = open_config(c.top_k);
    cfg.recall_k = c.recall_k;
    cfg.min_score = c.min_score;
    if (c.filtered) cfg.payload_filter = Filter::eq("even", Json(true));
    ASSERT_TRUE(sanitize_config(cfg, 6).has_value());
    const std::uint64_t mask = cfg.payload_filter ? cfg.payload_filter->extract_must_have_mask() : 0;
    const brute_force::Eligibility eligible = [&](std::size_t slot) {
      return eligible_node_id(s, cfg.payload_filter, mask, slot);
    };
    auto all = brute_force::search_filter_map<float>(s.vectors().contiguous(), 6, q, cfg.min_score, eligible);
    const auto want = brute_force::sort_and_truncate(std::move(all), cfg.recall_k);
    const auto got = brute_force_pipeline<float>(s, cfg, q, s.vectors().contiguous(), 6);
    ASSERT_EQ(got.size(), want.size()) << c.top_k << "/" << c.recall_k;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id) << i;
      EXPECT_EQ(got[i].score, want[i].score) << i;
    }
  }
}

namespace {

template <class T>
SlotVectors slot_vectors_of(const MemTable<T>& s) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return SlotVectors{};
  } else {
    return slot_vectors(s);
  }
}

// The index route as written out one candidate at a time: each slot's eligibility, its vector and the
// cosine of the f32 forms, then the route's own score test, payload test, ordering and cut.
template <class T>
std::vector<std::pair<std::uint64_t, float>> index_route_one_by_one(const MemTable<T>& s, const SearchConfig& c,
                                                                    const std::vector<T>& q) {
  std::vector<float> qf(q.size()), scratch(q.size());
  VectorType<T>::widen(std::span<const T>(q), qf.data());
  const std::uint64_t mask = c.payload_filter ? c.payload_filter->extract_must_have_mask() : 0;
  auto scorer = [&](std::uint64_t slot) -> std::optional<float> {
    if (!eligible_node_id(s, c.payload_filter, mask, static_cast<std::size_t>(slot))) return std::nullopt;
    const auto v = s.vectors().get(static_cast<std::size_t>(slot));
    if (!v || v->size() != q.size()) return std::nullopt;
    VectorType<T>::widen(*v, scratch.data());
    return cosine_f32(qf.data(), scratch.data(), q.size());
  };
  const std::uint64_t r = c.recall_k;
  auto each = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> scores) {
    for (std::size_t i = 0; i < slots.size(); ++i) scores[i] = scorer(slots[i]);
  };
  // f32 and f16 stores walk layer 0 by exact cosines, u64 stores by signatures.
  const auto found = std::is_same_v<T, std::uint64_t>
                         ? s.duroro()->search_with_scorer(qf, 2 * r, 8 * r, scorer)
                         : s.duroro()->search_exact_walk(qf, 2 * r, 8 * r, slot_vectors_of(s), each);
  std::vector<std::pair<std::uint64_t, float>> out;
  for (const auto& [id, score] : found)
    if (score >= c.min_score && matches_payload_filter(s, c.payload_filter, id)) out.emplace_back(id, score);
  return out;
}

// Score descending, then id: a fixed order for lists whose equal scores come in no defined order.
template <class List>
void canonical(List& l) {
  std::sort(l.begin(), l.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
}

template <class T>
void expect_index_route_as_one_by_one(const MemTable<T>& s, const std::vector<T>& q, const char* what) {
  for (const bool filtered : {false, true}) {
    SearchConfig cfg = open_config(10);
    cfg.min_score = -0.2f;
    if (filtered) cfg.payload_filter = Filter::eq("even", Json(true));
    ASSERT_TRUE(sanitize_config(cfg, s.dim()).has_value());
    auto want = index_route_one_by_one(s, cfg, q);
    canonical(want);
    if (want.size() > cfg.recall_k) want.resize(cfg.recall_k);
    Ranking got = recall(s, cfg, q);
    canonical(got);
    ASSERT_GE(want.size(), cfg.top_k) << what << ": the filter must not send the route to the exact scan";
    ASSERT_EQ(got.size(), want.size()) << what << " filtered " << filtered;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << what << " " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].second), std::bit_cast<std::uint32_t>(want[i].second))
          << what << " " << i;
    }
  }
}

}  // namespace

TEST(VectorRecall, IndexRouteScoresEqualScoringEachCandidateAlone) {
  // The route rescores its candidates several at a time with the query's norm computed once; every score
  // and so every hit must be the one of scoring each candidate by itself. 37 dimensions leave a tail after
  // the groups of four; freed slots and a filter make some candidates ineligible.
  MemTable<float> s = random_store(3000, 37, 11);
  for (std::uint64_t id = 5; id <= 3000; id += 9) ASSERT_TRUE(s.remove(id).has_value());
  s.build_duroro_impl();
  ASSERT_TRUE(s.duroro().has_value());
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  MemTable<f16> h(37);
  for (std::uint64_t id = 1; id <= 1500; ++id) {
    std::vector<f16> v(37);
    for (f16& x : v) x = f16(normal(rng));
    add_node<f16>(h, id, v, Json{{"even", id % 2 == 0}});
  }
  h.build_duroro_impl();
  ASSERT_TRUE(h.duroro().has_value());
  for (int i = 0; i < 5; ++i) {
    std::vector<float> q(37);
    for (float& x : q) x = normal(rng);
    expect_index_route_as_one_by_one(s, q, "f32");
    std::vector<f16> hq(37);
    for (std::size_t d = 0; d < 37; ++d) hq[d] = f16(q[d]);
    expect_index_route_as_one_by_one(h, hq, "f16");
  }
}

TEST(VectorRecall, ASlotNamingAGoneOrOtherNodeGivesNoHit) {
  // The route trusts a slot's id as a live node only while no id was ever placed in a second slot, and
  // tests a returned id again only when it is not the id its slot names. Both cases, on both routes.
  auto sorted = [](std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<float> q{1.0f, 0.0f};
  {
    // A replayed insert of a held id leaves its first slot naming it; once the node is deleted that slot
    // names a gone node, and the index still holds a live position at it.
    MemTable<float> s(2);
    for (std::uint64_t id = 1; id <= 6; ++id) add_node<float>(s, id, {1.0f, static_cast<float>(id) * 0.01f});
    s.build_duroro_impl();
    ASSERT_TRUE(s.duroro().has_value());
    const std::size_t first = s.id_to_slot().at(3);
    EXPECT_EQ(s.displaced_slots(), 0u);
    ASSERT_TRUE(s.insert_replayed(3, std::vector<float>{1.0f, 0.5f}, Json::object()).has_value());
    const VectorChange insert{VectorChange::Kind::Insert, 3};
    s.duroro_sync_tx_entries(std::span<const VectorChange>(&insert, 1));
    EXPECT_EQ(s.displaced_slots(), 1u);
    ASSERT_TRUE(s.remove(3).has_value());
    ASSERT_EQ(s.slot_ids().at(first), 3u);
    EXPECT_FALSE(eligible_node_id(s, std::optional<Filter>(), 0, first));
    SearchConfig cfg = open_config(10);
    EXPECT_EQ(sorted(ids_of(recall(s, cfg, q))), (std::vector<std::uint64_t>{1, 2, 4, 5, 6}));
    cfg.force_brute_force = true;
    EXPECT_EQ(sorted(ids_of(recall(s, cfg, q))), (std::vector<std::uint64_t>{1, 2, 4, 5, 6}));
  }
  {
    // An index whose position names another id than the store's slot: the slot passes, the returned id
    // is tested again and dropped when it is no live node (99) or fails the filter (2).
    MemTable<float> s(2);
    for (std::uint64_t id = 1; id <= 4; ++id)
      add_node<float>(s, id, {1.0f, static_cast<float>(id) * 0.01f}, Json{{"keep", id != 2}});
    std::vector<float> vectors;
    std::vector<std::uint64_t> ids{1, 99, 2, 4}, slots;
    const std::vector<std::uint64_t> held{1, 2, 3, 4};
    for (std::uint64_t id : held) {
      const auto v = *s.get_vector(id);
      vectors.insert(vectors.end(), v.begin(), v.end());
      slots.push_back(s.id_to_slot().at(id));
    }
    DuROro index(2, DuROroConfig{});
    index.batch_build_experimental_v2(vectors, ids, slots);
    s.install_duroro(std::move(index));
    SearchConfig cfg = open_config(10);
    EXPECT_EQ(sorted(ids_of(recall(s, cfg, q))), (std::vector<std::uint64_t>{1, 2, 4}));
    cfg.payload_filter = Filter::eq("keep", Json(true));
    cfg.top_k = 2;  // enough hits: no fallback to the exact scan
    EXPECT_EQ(sorted(ids_of(recall(s, cfg, q))), (std::vector<std::uint64_t>{1, 4}));
  }
}
