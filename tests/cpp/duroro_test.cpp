#include "index/duroro.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "duroro_fixtures.hpp"
#include "error.hpp"
#include "index/bq_kernels.hpp"
#include "total_order.hpp"

using namespace vizodozav;
using vizodozav::testing::clustered_vectors;
using vizodozav::testing::FlatCosine;

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// Inserts vectors[i] as id i + 1 at slot i, seeded the way the store seeds it.
DuROro insert_all(std::span<const float> data, std::size_t dim, std::size_t m = 16) {
  DuROro index(dim, DuROroConfig{m, 128, 1.2f});
  const std::size_t n = data.size() / dim;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t state = (i + 1) * kGolden;
    index.insert(data.subspan(i * dim, dim), i + 1, i, state);
  }
  return index;
}

// Layer-0 rows and upper lists hold valid, distinct, non-self positions within their limits.
void expect_graph_invariants(const DuROro& index) {
  const std::size_t n = index.node_count();
  ASSERT_EQ(index.upper_layers().size(), index.max_level());
  ASSERT_EQ(index.layer0().size(), n * index.layer0_stride());
  for (std::uint32_t p = 0; p < n; ++p) {
    const auto nb = index.layer0_neighbors(p);
    ASSERT_LE(nb.size(), index.m0());
    std::set<std::uint32_t> seen(nb.begin(), nb.end());
    EXPECT_EQ(seen.size(), nb.size()) << "repeated neighbour at " << p;
    EXPECT_EQ(seen.count(p), 0u) << "self link at " << p;
    for (std::uint32_t v : nb) EXPECT_LT(v, n);
    const std::uint32_t* row = index.layer0().data() + p * index.layer0_stride();
    for (std::size_t i = 1 + nb.size(); i < index.layer0_stride(); ++i) EXPECT_EQ(row[i], DuROro::kEmptyCell);
  }
  for (const auto& layer : index.upper_layers()) {
    ASSERT_EQ(layer.size(), n);
    for (std::uint32_t p = 0; p < n; ++p) {
      EXPECT_LE(layer[p].size(), index.m());
      std::set<std::uint32_t> seen(layer[p].begin(), layer[p].end());
      EXPECT_EQ(seen.size(), layer[p].size());
      EXPECT_EQ(seen.count(p), 0u);
      for (std::uint32_t v : layer[p]) EXPECT_LT(v, n);
    }
  }
  if (n > 0) {
    EXPECT_LT(index.entry_point(), n);
    EXPECT_EQ(index.node_max_layer()[index.entry_point()], index.max_level());
  }
}

}  // namespace

TEST(DuROroLevels, StoreSeedingDrawsTheDocumentedLevels) {
  const double mult = 1.0 / std::log(16.0);
  struct Case {
    std::uint64_t id;
    std::size_t level;
  };
  for (const Case c : {Case{1, 0}, Case{10, 1}, Case{246, 2}, Case{4030, 3}}) {
    std::uint64_t state = c.id * kGolden;
    EXPECT_EQ(DuROro::draw_level(state, mult), c.level) << c.id;
  }
  std::uint64_t state = kGolden;
  DuROro::draw_level(state, mult);
  EXPECT_EQ(state, 0x2CEAEE21BF46BC00ULL);
  EXPECT_EQ(state >> 33, 376796944u);
  // r = 0 gives the largest level, floor(ln(1e15) / ln 16) = 12: start from the state whose successor is 0
  // (0xC097EF87329E28A5 is the multiplier's inverse modulo 2^64).
  std::uint64_t zero_r = (0 - 0x14057B7EF767814FULL) * 0xC097EF87329E28A5ULL;
  EXPECT_EQ(DuROro::draw_level(zero_r, mult), 12u);
}

TEST(DuROroStructure, ConstructionLimitsAreFatal) {
  EXPECT_NO_THROW(DuROro(3072, DuROroConfig{}));
  EXPECT_THROW(DuROro(3073, DuROroConfig{}), InternalFault);
  EXPECT_THROW(DuROro(8, DuROroConfig{1, 128, 1.2f}), InternalFault);
  DuROro idx(8, DuROroConfig{});
  EXPECT_EQ(idx.m0(), 32u);
  EXPECT_EQ(idx.layer0_stride(), 65u);
  EXPECT_EQ(idx.bq().words_per_vec(), 1u);
  std::uint64_t s = 1;
  EXPECT_THROW(idx.insert(std::vector<float>(7, 1.0f), 1, 0, s), InternalFault);
}

TEST(DuROroInsert, FirstInsertAndNewTopLayers) {
  DuROro idx(8, DuROroConfig{});
  const std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8}, b = {1, -2, 3, -4, 5, -6, 7, -8};
  std::uint64_t s = 1 * kGolden;
  idx.insert(a, 1, 10, s);  // level 0
  EXPECT_EQ(idx.entry_point(), 0u);
  EXPECT_EQ(idx.max_level(), 0u);
  EXPECT_TRUE(idx.layer0_neighbors(0).empty());
  EXPECT_EQ(idx.stats().avg_layer0_degree, 0.0);

  s = 246 * kGolden;
  idx.insert(b, 246, 11, s);  // level 2: two new layers, the new position becomes the entry point
  EXPECT_EQ(idx.max_level(), 2u);
  EXPECT_EQ(idx.entry_point(), 1u);
  ASSERT_EQ(idx.upper_layers().size(), 2u);
  for (const auto& layer : idx.upper_layers()) {
    ASSERT_EQ(layer.size(), 2u);
    EXPECT_EQ(layer[1], std::vector<std::uint32_t>{0});
  }
  EXPECT_EQ(std::vector<std::uint32_t>(idx.layer0_neighbors(0).begin(), idx.layer0_neighbors(0).end()),
            std::vector<std::uint32_t>{1});
  EXPECT_EQ(std::vector<std::uint32_t>(idx.layer0_neighbors(1).begin(), idx.layer0_neighbors(1).end()),
            std::vector<std::uint32_t>{0});
  EXPECT_EQ(idx.node_max_layer(), (std::vector<std::uint8_t>{0, 2}));
  EXPECT_EQ(idx.ids(), (std::vector<std::uint64_t>{1, 246}));
  EXPECT_EQ(idx.slot_indices(), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(idx.dirty_count(), 0u);  // the store counts inserts, not the index
}

TEST(DuROroInsert, LinkingInvariantsAndRecallOnClusteredData) {
  const std::size_t dim = 40, n = 1500;  // 40 components: one masked word per plane
  const auto all = clustered_vectors(n + 40, dim, 12, 11, 1.0f);
  const std::span<const float> data(all.data(), n * dim), queries(all.data() + n * dim, 40 * dim);
  const auto index = insert_all(data, dim);
  expect_graph_invariants(index);
  EXPECT_GE(index.max_level(), 1u);
  EXPECT_GE(vizodozav::testing::mean_recall(index, data, queries, dim, 10, 160), 0.9);
}

TEST(DuROroInsert, SameInsertsGiveTheSameIndexAtEveryInstructionLevel) {
  const std::size_t dim = 130;  // three words per plane, last one masked
  const auto data = clustered_vectors(300, dim, 5, 5);
  const auto ref = insert_all(data, dim);
  const bqk::Isa top = bqk::override_isa(bqk::Isa::Avx512);
  const auto q = std::span<const float>(data).subspan(17 * dim, dim);
  FlatCosine scorer{data, dim, q};
  const auto ref_hits = ref.search_with_scorer(q, 10, 40, scorer);
  for (int level = 0; level <= static_cast<int>(top); ++level) {
    bqk::override_isa(static_cast<bqk::Isa>(level));
    const auto again = insert_all(data, dim);
    EXPECT_EQ(again.layer0(), ref.layer0()) << level;
    EXPECT_EQ(again.upper_layers(), ref.upper_layers()) << level;
    EXPECT_EQ(again.search_with_scorer(q, 10, 40, scorer), ref_hits) << level;
  }
  bqk::override_isa(top);
}

TEST(DuROroInsert, UpdatesAndDeletesKeepTheNewestPosition) {
  const std::size_t dim = 16;
  const auto data = clustered_vectors(200, dim, 4, 3);
  auto index = insert_all(data, dim);
  // Update id 5: soft delete, then insert again under a new position.
  index.soft_delete(5);
  EXPECT_EQ(index.dirty_count(), 1u);
  std::uint64_t s = 5 * kGolden;
  index.insert(std::span<const float>(data).subspan(7 * dim, dim), 5, 4, s);
  EXPECT_EQ(index.position_of(5), 200u);
  EXPECT_TRUE(index.is_deleted(4));
  EXPECT_FALSE(index.is_deleted(200));
  // Deleting twice, or an unknown id, changes nothing.
  index.soft_delete(5);
  index.soft_delete(5);
  index.soft_delete(999999);
  EXPECT_EQ(index.dirty_count(), 2u);
  EXPECT_EQ(index.stats().tombstone_count, 2u);
  expect_graph_invariants(index);
}

TEST(DuROroSearch, EdgeCases) {
  const std::size_t dim = 8;
  int calls = 0;
  auto counting = [&](std::uint64_t) -> std::optional<float> {
    ++calls;
    return 0.5f;
  };
  const std::vector<float> q(dim, 1.0f);
  {
    DuROro empty(dim, DuROroConfig{});
    EXPECT_TRUE(empty.search_with_scorer(q, 10, 10, counting).empty());
    EXPECT_EQ(calls, 0);
  }
  const auto data = clustered_vectors(300, dim, 3, 8);
  auto index = insert_all(data, dim);
  EXPECT_TRUE(index.search_with_scorer(q, 0, 50, counting).empty());
  EXPECT_THROW(index.search_with_scorer(std::vector<float>(dim + 1), 1, 1, counting), InternalFault);

  // ef below k searches with width k.
  FlatCosine scorer{data, dim, q};
  EXPECT_EQ(index.search_with_scorer(q, 20, 1, scorer), index.search_with_scorer(q, 20, 20, scorer));
  EXPECT_EQ(index.search_with_scorer(q, 20, 1, scorer).size(), 20u);

  // A scorer that rejects candidates leaves fewer results; the search does not widen itself.
  auto odd_only = [&](std::uint64_t slot) -> std::optional<float> {
    if (slot % 2 == 0) return std::nullopt;
    return scorer(slot);
  };
  const auto odd = index.search_with_scorer(q, 10, 10, odd_only);
  EXPECT_LT(odd.size(), 10u + 1);
  for (const auto& [id, score] : odd) EXPECT_EQ((id - 1) % 2, 1u);

  // Scores best first.
  const auto hits = index.search_with_scorer(q, 30, 60, scorer);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].second, hits[i].second);
}

TEST(DuROroSearch, NonFiniteScoresAreDropped) {
  const std::size_t dim = 8;
  const auto data = clustered_vectors(120, dim, 2, 4);
  const auto index = insert_all(data, dim);
  const std::vector<float> q(data.begin(), data.begin() + dim);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Every third slot gives NaN (a u64 cosine of overflowing sums), some give ±inf.
  auto poisoned = [&](std::uint64_t slot) -> std::optional<float> {
    if (slot % 3 == 0) return slot % 2 == 0 ? nan : -nan;
    if (slot % 7 == 0) return slot % 2 == 0 ? inf : -inf;
    return static_cast<float>(slot % 5) * 0.1f;  // many ties
  };
  const auto hits = index.search_with_scorer(q, 200, 200, poisoned);
  EXPECT_FALSE(hits.empty());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_TRUE(std::isfinite(hits[i].second));
    EXPECT_NE((hits[i].first - 1) % 3, 0u);
    if (i > 0) {
      EXPECT_GE(hits[i - 1].second, hits[i].second);
      if (hits[i - 1].second == hits[i].second) {
        EXPECT_LT(hits[i - 1].first, hits[i].first);  // ties in position order
      }
    }
  }
}

// The rescored candidates are cut to k best first, equal scores in position order, both for a short
// candidate list and a long one; the expected list is built from the very candidates the scorer saw.
TEST(DuROroSearch, RescoredCandidatesAreOrderedAndCutAtEveryWidth) {
  const std::size_t dim = 8;
  const auto data = clustered_vectors(300, dim, 3, 9);
  const auto index = insert_all(data, dim);
  const std::vector<float> q(data.begin() + 5 * dim, data.begin() + 6 * dim);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t k, ef;
  };
  for (const Case c : {Case{1, 8}, Case{5, 12}, Case{10, 40}, Case{30, 63}, Case{64, 64}, Case{20, 65},
                       Case{40, 150}, Case{150, 300}}) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k << ", ef " << c.ef);
    std::vector<std::pair<std::uint64_t, float>> seen;  // (slot, score) of every rescored candidate
    auto scorer = [&](std::uint64_t slot) -> std::optional<float> {
      float s = static_cast<float>(slot % 4) * 0.25f - 0.5f;  // many ties, -0 among them
      if (slot % 4 == 2) s = -0.0f;
      if (slot % 11 == 0) s = nan;
      if (slot % 13 == 0) s = slot % 2 == 0 ? inf : -inf;
      seen.emplace_back(slot, s);
      return s;
    };
    const auto hits = index.search_with_scorer(q, c.k, c.ef, scorer);
    std::vector<std::pair<std::uint64_t, float>> want;
    for (const auto& [slot, s] : seen)
      if (std::isfinite(s)) want.emplace_back(slot + 1, s);  // id = slot + 1 = position + 1
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      const auto ka = total_order_key(a.second), kb = total_order_key(b.second);
      return ka != kb ? ka > kb : a.first < b.first;
    });
    if (want.size() > c.k) want.resize(c.k);
    ASSERT_EQ(hits.size(), want.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].first, want[i].first) << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[i].second), std::bit_cast<std::uint32_t>(want[i].second)) << i;
    }
  }
}

TEST(DuROroSearch, DeletedPositionsAreWalkedButNeverReturned) {
  const std::size_t dim = 16;
  const auto data = clustered_vectors(400, dim, 4, 21);
  auto index = insert_all(data, dim);
  const std::uint64_t entry_id = index.ids()[index.entry_point()];
  index.soft_delete(entry_id);
  for (std::uint64_t id = 1; id <= 400; id += 3) index.soft_delete(id);
  const auto queries = clustered_vectors(10, dim, 4, 22);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto q = std::span<const float>(queries).subspan(i * dim, dim);
    FlatCosine scorer{data, dim, q};
    const auto hits = index.search_with_scorer(q, 10, 64, scorer);
    EXPECT_EQ(hits.size(), 10u);
    for (const auto& [id, score] : hits) {
      EXPECT_NE(id, entry_id);
      EXPECT_NE((id - 1) % 3, 0u);
    }
  }
}

TEST(DuROroSearch, ExactWalkAsWideAsTheIndexFindsTheExactTopK) {
  // The walk by exact cosines reads vectors by slot from up to two runs, as f32 or f16; at a width covering
  // every position its hits must be the exact top k among the slots that hold a vector, at every
  // instruction level (37 dimensions leave a tail after every vector width). Vector i sits at slot
  // n - 1 - i, so the walk must go through the slot table; slots [n/2 - 8, n/2) hold no vector and are only
  // walked through.
  const std::size_t dim = 37, n = 600, gap = n / 2 - 8;
  const auto data = clustered_vectors(n, dim, 6, 41);
  const auto queries = clustered_vectors(6, dim, 6, 42);
  DuROro index(dim, DuROroConfig{});
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t state = (i + 1) * kGolden;
    index.insert(std::span<const float>(data).subspan(i * dim, dim), i + 1, n - 1 - i, state);
  }
  std::vector<float> by_slot(n * dim);
  std::vector<_Float16> half(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t d = 0; d < dim; ++d) {
      by_slot[(n - 1 - i) * dim + d] = data[i * dim + d];
      half[(n - 1 - i) * dim + d] = static_cast<_Float16>(data[i * dim + d]);
    }
  }
  // The second run lives apart from the first, as the store's in-memory delta does from its mapped base.
  const std::vector<float> second(by_slot.begin() + static_cast<std::ptrdiff_t>(n / 2 * dim), by_slot.end());
  const std::vector<_Float16> second_half(half.begin() + static_cast<std::ptrdiff_t>(n / 2 * dim),
                                          half.end());
  for (const bool is_half : {false, true}) {
    SlotVectors sv;
    sv.half = is_half;
    sv.first = is_half ? static_cast<const void*>(half.data()) : by_slot.data();
    sv.first_count = gap;
    sv.second = is_half ? static_cast<const void*>(second_half.data()) : second.data();
    sv.second_from = n / 2;
    sv.second_count = n - n / 2;
    // The slot's vector as the caller's scorer reads it (f16 widened exactly), none in the gap.
    auto vector_at = [&](std::uint64_t slot) {
      std::vector<float> v(dim);
      for (std::size_t d = 0; d < dim; ++d)
        v[d] = is_half ? static_cast<float>(half[slot * dim + d]) : by_slot[slot * dim + d];
      return v;
    };
    const bqk::Isa top = bqk::override_isa(bqk::Isa::Avx512);
    for (std::size_t qi = 0; qi < 6; ++qi) {
      const auto q = std::span<const float>(queries).subspan(qi * dim, dim);
      auto cosine = [&](std::uint64_t slot) -> std::optional<float> {
        if (slot >= gap && slot < n / 2) return std::nullopt;
        const auto v = vector_at(slot);
        return cosine_f32(q.data(), v.data(), dim);
      };
      std::vector<std::pair<float, std::uint64_t>> all;
      for (std::uint64_t slot = 0; slot < n; ++slot)
        if (const auto c = cosine(slot)) all.emplace_back(*c, n - slot);  // id of the vector at the slot
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      auto scorer = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> out) {
        for (std::size_t j = 0; j < slots.size(); ++j) out[j] = cosine(slots[j]);
      };
      for (int level = 0; level <= static_cast<int>(top); ++level) {
        bqk::override_isa(static_cast<bqk::Isa>(level));
        std::vector<std::uint64_t> result_slots;
        const auto hits = index.search_exact_walk(q, 10, 2 * n, sv, scorer, &result_slots);
        ASSERT_EQ(hits.size(), 10u) << is_half << " " << level;
        ASSERT_EQ(result_slots.size(), 10u);
        for (std::size_t j = 0; j < 10; ++j) {
          EXPECT_EQ(hits[j].first, all[j].second) << is_half << " " << level << " " << j;
          EXPECT_EQ(hits[j].second, all[j].first) << is_half << " " << level << " " << j;
          EXPECT_EQ(result_slots[j], n - hits[j].first);
        }
      }
    }
    bqk::override_isa(top);
  }
}

TEST(DuROroSearch, SingleNodeAndNestedSearchFromAScorer) {
  const std::size_t dim = 4;
  DuROro one(dim, DuROroConfig{});
  std::uint64_t s = 3 * kGolden;
  one.insert(std::vector<float>{1, 0, 0, 0}, 3, 0, s);
  const auto hit = one.search_with_scorer(std::vector<float>{0, 1, 0, 0}, 5, 5,
                                          [](std::uint64_t) -> std::optional<float> { return 0.0f; });
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].first, 3u);

  // A scorer that searches again on the same thread must not disturb the outer search.
  const auto data = clustered_vectors(200, dim, 3, 2);
  const auto index = insert_all(data, dim);
  const std::vector<float> q(data.begin(), data.begin() + dim);
  FlatCosine plain{data, dim, q};
  const auto expected = index.search_with_scorer(q, 10, 32, plain);
  auto nesting = [&](std::uint64_t slot) -> std::optional<float> {
    const auto inner =
        index.search_with_scorer(std::span<const float>(data).subspan(slot * dim, dim), 3, 8, plain);
    EXPECT_FALSE(inner.empty());
    return plain(slot);
  };
  EXPECT_EQ(index.search_with_scorer(q, 10, 32, nesting), expected);
}

TEST(DuROroSelect, BuildDistanceIsZeroToItselfAndMatchesTheWeightedOne) {
  // Per component the build distance is the squared difference of the levels −2, −1, +1, +2: equal signs
  // cost 0, or 1 with exactly one side strong; differing signs 4, 9, 16 for neither, one, both strong.
  const std::uint64_t all = ~std::uint64_t{0};
  Bq2Store store =
      Bq2Store::from_raw({0b0000, 0b0000, 0b0111, 0b0001}, {all, all & ~std::uint64_t{0b11}, 0b0001, 0}, 1);
  DuROro idx(64, DuROroConfig{});
  idx.batch_build_from_store(std::vector<std::uint64_t>{1, 2, 3, 4}, std::vector<std::uint64_t>{0, 1, 2, 3},
                             store);
  for (std::uint32_t p = 0; p < 4; ++p) EXPECT_EQ(idx.build_distance(p, p), 0u);
  // 0 and 1: two components strong on one side only, same sign: 2.
  EXPECT_EQ(idx.build_distance(0, 1), 2u);
  // 0 and 2: component 0 differs in sign, both strong (16); components 1, 2 differ with 0 strong only (9
  // each); 61 components with 0 strong only (1 each).
  EXPECT_EQ(idx.build_distance(0, 2), 16u + 18u + 61u);
  // 2 and 3: component 0 has equal signs with 2 strong only (1); components 1, 2 differ in sign, both weak
  // (4 each).
  EXPECT_EQ(idx.build_distance(2, 3), 1u + 8u);
  // 2·weighted − 3·weak(a) − 3·weak(b), the weighted distance with its self terms taken out.
  auto weak = [&](std::uint32_t p) { return 64u - static_cast<unsigned>(std::popcount(store.strong(p)[0])); };
  for (std::uint32_t a = 0; a < 4; ++a) {
    for (std::uint32_t b = 0; b < 4; ++b) {
      EXPECT_EQ(idx.build_distance(a, b), 2 * store.distance(a, b, 64) - 3 * weak(a) - 3 * weak(b));
      EXPECT_EQ(idx.build_distance(a, b), idx.build_distance(b, a));
    }
  }
}

TEST(DuROroSelect, AlphaPruningBoundsAndFillUp) {
  // Six signatures over 64 components; the candidates' distances to the key come with the candidate list,
  // the distances between candidates are build distances. Position 1 is all strong with sign 0. Position 2
  // is weak at 10 components (same signs): 10 from position 1. Position 3 is weak at components 0 to 2 and
  // differs in sign at component 2: 1 + 1 + 9 = 11 from 1. Position 4 differs in sign at components 0 to 5,
  // strong, and is weak at 6 to 9: 6·16 + 4 = 100 from 1. Position 5 differs from 1 everywhere: 1024.
  const std::uint64_t all = ~std::uint64_t{0};
  std::vector<std::uint64_t> pos = {0, 0, 0, 0b100, 0b111111, all};
  std::vector<std::uint64_t> strong = {all, all, all & ~std::uint64_t{0x3FF}, all & ~std::uint64_t{0b111},
                                       all & ~std::uint64_t{0x3C0}, all};
  Bq2Store store = Bq2Store::from_raw(pos, strong, 1);
  DuROro idx(64, DuROroConfig{});
  idx.batch_build_from_store(std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6},
                             std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}, store);
  ASSERT_EQ(idx.build_distance(2, 1), 10u);
  ASSERT_EQ(idx.build_distance(3, 1), 11u);
  ASSERT_EQ(idx.build_distance(4, 1), 100u);
  ASSERT_EQ(idx.build_distance(5, 1), 1024u);
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // A candidate 12 from the key: 1.2 × 10 is exactly 12, so a selected node 10 away rejects it (the fill-up
  // brings it back last); one 11 away (13.2) does not.
  EXPECT_EQ(idx.vamana_select(0, std::vector<P>{{1, 1}, {12, 2}, {50, 4}}, 3, 64, 1.2f),
            (std::vector<std::uint32_t>{1, 4, 2}));
  EXPECT_EQ(idx.vamana_select(0, std::vector<P>{{1, 1}, {12, 3}, {50, 4}}, 3, 64, 1.2f),
            (std::vector<std::uint32_t>{1, 3, 4}));
  // 1.2f × 100 is 120.00000762939453 in 32-bit arithmetic: a candidate exactly 120 from the key is kept
  // beside a selected node 100 away from it, one 121 away is rejected.
  EXPECT_EQ(idx.vamana_select(0, std::vector<P>{{1, 1}, {120, 4}, {200, 5}}, 2, 64, 1.2f),
            (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(idx.vamana_select(0, std::vector<P>{{1, 1}, {121, 4}, {200, 5}}, 2, 64, 1.2f),
            (std::vector<std::uint32_t>{1, 5}));
  // The key is never selected and the limit holds; another dimension measures over its own components.
  EXPECT_EQ(idx.vamana_select(1, std::vector<P>{{0, 1}, {10, 2}, {11, 3}}, 1, 64, 1.2f),
            (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(idx.vamana_select(0, std::vector<P>{{1, 1}, {12, 2}, {50, 4}}, 3, 63, 1.2f),
            (std::vector<std::uint32_t>{1, 4, 2}));
  // Over the first 8 components position 2 is 8 from position 1: 1.2 × 8 = 9.6 ≤ 10 rejects it there.
  EXPECT_EQ(idx.vamana_select(0, std::vector<P>{{1, 1}, {10, 2}, {50, 5}}, 2, 8, 1.2f),
            (std::vector<std::uint32_t>{1, 5}));
}

TEST(DuROroStats, MemoryDegreeAndTombstones) {
  const std::size_t dim = 70;  // two words per plane
  const auto data = clustered_vectors(150, dim, 3, 1);
  auto index = insert_all(data, dim);
  index.soft_delete(3);
  const auto st = index.stats();
  std::size_t upper = 0, degrees = 0;
  for (const auto& layer : index.upper_layers()) {
    for (const auto& list : layer) upper += 24 + 4 * list.size();
  }
  for (std::uint32_t p = 0; p < 150; ++p) degrees += index.layer0_neighbors(p).size();
  EXPECT_EQ(st.node_count, 150u);
  EXPECT_EQ(st.tombstone_count, 1u);
  EXPECT_EQ(st.dirty_count, 1u);
  EXPECT_EQ(st.max_level, index.max_level());
  EXPECT_EQ(st.memory_bytes, 4 * 150 * 65 + 8 * 2 * 150 * 2 + upper);
  EXPECT_DOUBLE_EQ(st.avg_layer0_degree, static_cast<double>(degrees) / 150.0);
}

TEST(DuROroStats, VectorDensitySkew) {
  // All-strong signatures with equal signs everywhere except in chosen components, so distance = 8 × the
  // number of differing sign bits: points on a line.
  const std::uint64_t all = ~std::uint64_t{0};
  auto build = [&](std::vector<std::uint64_t> pos) {
    std::vector<std::uint64_t> strong(pos.size(), all);
    std::vector<std::uint64_t> ids, slots;
    for (std::size_t i = 0; i < pos.size(); ++i) {
      ids.push_back(i + 1);
      slots.push_back(i);
    }
    DuROro idx(64, DuROroConfig{});
    idx.batch_build_from_store(ids, slots, Bq2Store::from_raw(std::move(pos), std::move(strong), 1));
    return idx;
  };
  {
    auto idx = build({0, 0xF, 0xFF});  // d01 = 32, d12 = 32, d02 = 64
    auto r = idx.vector_density_skew(std::vector<std::uint64_t>{3, 1});
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->first, 2.0);
    EXPECT_EQ(r->second, 2u);
    EXPECT_FALSE(idx.vector_density_skew(std::vector<std::uint64_t>{2}).has_value());
    EXPECT_FALSE(idx.vector_density_skew(std::vector<std::uint64_t>{2, 2, 77}).has_value());
    idx.soft_delete(1);
    idx.soft_delete(2);
    idx.soft_delete(3);
    EXPECT_FALSE(idx.vector_density_skew(std::vector<std::uint64_t>{1, 3}).has_value());
  }
  {
    auto idx = build({0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF});  // baseline mean 128/9, subset {0, 9}: 128
    auto r = idx.vector_density_skew(std::vector<std::uint64_t>{1, 10});
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->first, 4.0);
  }
  {
    auto idx = build({7, 7, 7, 7});  // every distance 0
    auto r = idx.vector_density_skew(std::vector<std::uint64_t>{1, 2, 4});
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->first, 1.0);
    EXPECT_EQ(r->second, 3u);
  }
}

TEST(DuROroSearch, Dim384KernelSwitchGivesTheSameResults) {
  // The switch is read once per process, at the first 384-dimension query: under ctest this test runs in a
  // process of its own and searches with the plain loop; the reference below always runs the 6-word kernel.
  ::setenv("DORURIR_ARIVOZU_384_VUDIZE", "1", 1);
  const std::size_t dim = 384, n = 400;
  const auto data = clustered_vectors(n + 5, dim, 4, 12, 1.0f);
  DuROro idx(dim, DuROroConfig{});
  std::vector<std::uint64_t> ids, slots;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back(i + 1);
    slots.push_back(i);
  }
  idx.batch_build_experimental_v2(std::span<const float>(data).first(n * dim), ids, slots);
  const bqk::Isa top = bqk::override_isa(bqk::Isa::Avx512);
  for (int level = 0; level <= static_cast<int>(top); ++level) {
    bqk::override_isa(static_cast<bqk::Isa>(level));
    for (std::size_t qi = 0; qi < 5; ++qi) {
      const auto q = std::span<const float>(data).subspan((n + qi) * dim, dim);
      FlatCosine scorer{data, dim, q};
      // A batch-built index has no upper layer: the query is one layer-0 search from position 0, rescored.
      Bitset visited(n);
      const auto l0 = idx.beam_search_l0_weighted(Bq2Signature::from_vector(q), 0, 50, visited.words);
      std::vector<std::pair<std::uint64_t, float>> want;
      for (const auto& [s, p] : l0) want.emplace_back(p + 1, *scorer(p));
      std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      want.resize(10);
      EXPECT_EQ(idx.search_with_scorer(q, 10, 50, scorer), want) << level;
    }
  }
  bqk::override_isa(top);
}
