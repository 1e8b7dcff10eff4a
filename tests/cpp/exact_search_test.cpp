/*
 * Tests exact vector search over a MemTable and the scoring and ranking pieces it is built on.
 * QueryScorer::score4 must match VectorType::similarity bit for bit for float, f16 and uint64
 * rows. exact::search is checked for best-first order, ties broken by smaller id, removed and
 * non-finite rows left out, and identical output under 1 or 8 TBB threads, compared against a full
 * sort by candidate_better. insert_candidate is checked as a bounded top-k, and the brute_force
 * helpers are checked for admission through an eligibility callback, the minimum score and NaN
 * ordering. The small helpers reduce hits to ids or (id, score) pairs so EXPECT_EQ can compare
 * whole rankings.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "f16.hpp"
#include "index/brute_force.hpp"
#include "index/exact.hpp"
#include "index/scan_kernel.hpp"
#include "storage/memtable.hpp"
#include "total_order.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {
using Table = MemTable<float>;

// Inserts with a caller-chosen id; the failing id is streamed into the assertion message so a bad
// row in a loop can be found.
void insert(Table& t, std::uint64_t id, std::vector<float> v, Json payload = Json::object()) {
  ASSERT_TRUE(t.insert_with_id(id, v, std::move(payload)).has_value()) << id;
}

// Keeps id and score but drops the payload, so comparing two of these checks order and exact float
// scores together.
std::vector<std::pair<std::uint64_t, float>> ranked(const std::vector<SearchHit>& hits) {
  std::vector<std::pair<std::uint64_t, float>> out;
  for (const auto& h : hits) out.emplace_back(h.id, h.score);
  return out;
}

std::vector<std::uint64_t> ids(const std::vector<SearchHit>& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Runs f inside a tbb::task_arena of n slots, so any TBB parallel work started inside f uses at
// most n threads; f's return value is passed back out.
template <class F>
auto with_threads(int n, F&& f) {
  tbb::task_arena arena(n);
  return arena.execute(std::forward<F>(f));
}
}  // namespace

// Each of three element types is checked on four rows at once, one of them all zeros, against the
// per-row similarity reference.
TEST(QueryScorer, BitIdenticalToTheSimilarityKernel) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::uniform_int_distribution<std::uint64_t> words;
  // A mix of tiny, odd and larger dimensions, so both short rows and rows far longer than a few
  // elements are scored.
  for (std::size_t dim : {1, 2, 3, 4, 5, 7, 8, 13, 64, 128, 130}) {
    // The query length is dim, dim + 3, or dim - 2 when dim > 2 (otherwise dim again); for dim 5
    // that gives 5, 8 and 3, so the scorer must agree with the reference when query and row
    // lengths differ.
    for (std::size_t qlen : {dim, dim + 3, dim > 2 ? dim - 2 : dim}) {
      // rows holds four rows of dim values laid end to end; f below points at offsets 0, dim,
      // 2·dim and 3·dim.
      std::vector<float> q(qlen), rows(4 * dim);
      for (float& x : q) x = normal(rng);
      for (float& x : rows) x = normal(rng);
      std::fill_n(rows.begin() + std::ptrdiff_t(dim), dim, 0.0f);  // a zero vector scores 0
      const float* f[4] = {rows.data(), rows.data() + dim, rows.data() + 2 * dim, rows.data() + 3 * dim};
      float got[4];
      QueryScorer<float>(q, dim).score4(f, got);
      for (std::size_t j = 0; j < 4; ++j) {
        const float want = VectorType<float>::similarity(q, std::span<const float>(f[j], dim));
        // Bit patterns are compared rather than float values, so a +0 against -0 or any other
        // last-bit difference counts as a mismatch.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j]), std::bit_cast<std::uint32_t>(want))
            << dim << "/" << j;
      }

      // The f16 query and rows are built by converting each float element, keeping the same
      // four-row layout.
      std::vector<f16> hq(q.begin(), q.end()), hrows(rows.begin(), rows.end());
      const f16* h[4] = {hrows.data(), hrows.data() + dim, hrows.data() + 2 * dim, hrows.data() + 3 * dim};
      QueryScorer<f16>(hq, dim).score4(h, got);
      for (std::size_t j = 0; j < 4; ++j)
        EXPECT_EQ(
            std::bit_cast<std::uint32_t>(got[j]),
            std::bit_cast<std::uint32_t>(VectorType<f16>::similarity(hq, std::span<const f16>(h[j], dim))));

      // The uint64 case uses random 64-bit words; its score is compared with plain equality.
      std::vector<std::uint64_t> wq(qlen), wrows(4 * dim);
      for (auto& x : wq) x = words(rng);
      for (auto& x : wrows) x = words(rng);
      const std::uint64_t* w[4] = {wrows.data(), wrows.data() + dim, wrows.data() + 2 * dim,
                                   wrows.data() + 3 * dim};
      QueryScorer<std::uint64_t>(wq, dim).score4(w, got);
      for (std::size_t j = 0; j < 4; ++j)
        EXPECT_EQ(got[j],
                  VectorType<std::uint64_t>::similarity(wq, std::span<const std::uint64_t>(w[j], dim)));
    }
  }
}

// Row scales 1e21 and 1e38 make squared norms such as 1e42 larger than the float maximum of about
// 3.4e38, and 1e-24 gives 1e-48, below the smallest float; the query is scaled the same ways.
TEST(QueryScorer, NormsBeyondTheFloatRangeScoreAsTheSimilarityKernel) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t dim : {3, 4, 9, 64}) {
    for (const float qscale : {1.0f, 1e25f, 1e-25f}) {
      std::vector<float> q(dim), rows(4 * dim);
      for (float& x : q) x = normal(rng) * qscale;
      const float scales[4] = {1e21f, 1e-24f, 1.0f, 1e38f};
      for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < dim; ++i) rows[j * dim + i] = normal(rng) * scales[j];
      const float* f[4] = {rows.data(), rows.data() + dim, rows.data() + 2 * dim, rows.data() + 3 * dim};
      float got[4];
      QueryScorer<float>(q, dim).score4(f, got);
      for (std::size_t j = 0; j < 4; ++j) {
        const float want = VectorType<float>::similarity(q, std::span<const float>(f[j], dim));
        // The reference must stay finite at these scales, and the scorer must then produce the
        // very same bits.
        EXPECT_TRUE(std::isfinite(want)) << dim << "/" << qscale << "/" << j;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j]), std::bit_cast<std::uint32_t>(want))
            << dim << "/" << qscale << "/" << j;
      }
    }
  }
}

// An empty store yields an empty result for any k, including k far above zero.
TEST(ExactSearch, EmptyStoreGivesNothing) {
  Table t(2);
  std::vector<float> q = {1, 0};
  for (std::size_t k : {1, 10, 1000}) EXPECT_TRUE(exact::search<float>(t, q, k).empty());
}

// With q = (1, 0): id 1 scores 1, id 3 scores 1/√2 = √0.5, id 2 scores 0, and id 4 would score -1
// but is removed; k = 50 exceeds the three live rows, so all three come back.
TEST(ExactSearch, ReturnsEveryLiveNodeBestFirstWithPayloads) {
  Table t(2);
  insert(t, 1, {1, 0}, Json{{"n", 1}});
  insert(t, 2, {0, 1}, Json{{"n", 2}});
  insert(t, 3, {1, 1}, Json{{"n", 3}});
  insert(t, 4, {-1, 0});
  ASSERT_TRUE(t.remove(4).has_value());  // its slot is free now
  std::vector<float> q = {1, 0};
  auto hits = exact::search<float>(t, q, 50);
  ASSERT_EQ(ids(hits), (std::vector<std::uint64_t>{1, 3, 2}));
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(hits[1].score, std::sqrt(0.5f));
  // Exactly zero because the dot product of (0, 1) and (1, 0) is 0.
  EXPECT_EQ(hits[2].score, 0.0f);
  EXPECT_EQ(hits[1].payload, (Json{{"n", 3}}));
  // k = 1 keeps only the best row.
  EXPECT_EQ(ids(exact::search<float>(t, q, 1)), std::vector<std::uint64_t>{1});
}

// Cosine ignores magnitude, so (2, 0) and (1, 0) tie at 1; id 5 still ranks first although it sits
// in a later slot, so ties follow the id, not slot order.
TEST(ExactSearch, EqualScoresPreferTheSmallerId) {
  Table t(2);
  insert(t, 9, {2, 0});  // slot 0
  insert(t, 5, {1, 0});  // slot 1: same cosine
  insert(t, 7, {0, 1});
  std::vector<float> q = {1, 0};
  EXPECT_EQ(ids(exact::search<float>(t, q, 3)), (std::vector<std::uint64_t>{5, 9, 7}));
  EXPECT_EQ(ids(exact::search<float>(t, q, 1)), std::vector<std::uint64_t>{5});
}

TEST(ExactSearch, NonFiniteScoresNeverEnterTheResult) {
  Table t(2);
  insert(t, 1, {1, 0});
  // The replay path does not test finiteness, so such vectors can exist in a store.
  std::vector<float> nan_v = {std::nanf(""), 1}, inf_v = {INFINITY, 1};
  ASSERT_TRUE(t.insert_replayed(2, nan_v, Json::object()).has_value());
  ASSERT_TRUE(t.insert_replayed(3, inf_v, Json::object()).has_value());
  std::vector<float> q = {1, 0};
  // Both replayed rows give a non-finite score against q, and neither appears even though k = 10
  // leaves room.
  EXPECT_EQ(ids(exact::search<float>(t, q, 10)), std::vector<std::uint64_t>{1});
}

// For uint64 vectors the score counts agreeing bits: a against itself is 2 × 64 = 128; b differs
// from a in 4 bits of the first word, giving 124; c differs in 56 bits of the first word and 64 of
// the second, giving 128 − 120 = 8.
TEST(ExactSearch, U64RanksByAgreeingBitsAndF16ByCosine) {
  MemTable<std::uint64_t> w(2);
  std::vector<std::uint64_t> a = {0xFFull, 0}, b = {0xF0ull, 0}, c = {~0ull, ~0ull};
  ASSERT_TRUE(w.insert_with_id(1, c, Json::object()).has_value());
  ASSERT_TRUE(w.insert_with_id(2, b, Json::object()).has_value());
  ASSERT_TRUE(w.insert_with_id(3, a, Json::object()).has_value());
  auto hits = exact::search<std::uint64_t>(w, a, 3);
  ASSERT_EQ(ids(hits), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(hits[0].score, 128.0f);  // 64 x dim
  EXPECT_EQ(hits[1].score, 124.0f);
  EXPECT_EQ(hits[2].score, 8.0f);

  // In the f16 table x scores cosine 1 and y scores 0, so id 2 comes before id 1 despite the
  // larger id.
  MemTable<f16> h(2);
  std::vector<f16> x = {f16(1), f16(0)}, y = {f16(0), f16(1)};
  ASSERT_TRUE(h.insert_with_id(1, y, Json::object()).has_value());
  ASSERT_TRUE(h.insert_with_id(2, x, Json::object()).has_value());
  EXPECT_EQ(ids(exact::search<f16>(h, x, 2)), (std::vector<std::uint64_t>{2, 1}));
}

TEST(ExactSearch, SameResultForEveryThreadCountAndMatchesAFullSort) {
  // Coarse values give many equal scores, so ties decide a good part of the ranking.
  Table t(8);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> coarse(-2, 2);
  for (std::uint64_t id = 1; id <= 6000; ++id) {
    std::vector<float> v(8);
    for (float& x : v) x = float(coarse(rng));
    // 6007 is prime and each id·7 for id in 1..6000 is below 7·6007, so the stored ids are
    // distinct values in 2..6007; for example id 1 maps to 8 and id 859 to 7.
    insert(t, id * 7 % 6007 + 1, v);  // ids not in slot order
  }
  // contains is checked first because the mapping does not reach every multiple of 10; removals
  // leave free slots among live ones.
  for (std::uint64_t id = 10; id <= 600; id += 10)
    if (t.contains(id)) {
      ASSERT_TRUE(t.remove(id).has_value());
    }
  std::vector<float> q = {1, 2, 0, -1, 1, 0, 2, 1};

  // The reference scores every live slot with the similarity kernel and sorts with
  // candidate_better, the same order exact::search must produce.
  std::vector<std::pair<std::uint64_t, float>> all;
  for (std::size_t s = 0; s < t.slot_count(); ++s)
    if (auto live = t.active_vector_at_slot(s))
      all.emplace_back(live->first, VectorType<float>::similarity(q, live->second));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return candidate_better(Candidate{a.first, a.second}, Candidate{b.first, b.second});
  });

  // 100000 exceeds the roughly 6000 live rows, so the last k expects the whole sorted list, and n
  // is clamped to its size.
  for (std::size_t k : {1, 10, 257, 100000}) {
    const auto one = with_threads(1, [&] { return exact::search<float>(t, q, k); });
    const auto many = with_threads(8, [&] { return exact::search<float>(t, q, k); });
    // One and eight threads must give the same ids and the same scores in the same order.
    EXPECT_EQ(ranked(one), ranked(many)) << k;
    const std::size_t n = std::min(k, all.size());
    EXPECT_EQ(ranked(one), std::vector(all.begin(), all.begin() + std::ptrdiff_t(n))) << k;
  }
}

// Seven candidates are offered in every possible order into a list bounded at 4; each order must
// keep 2 (0.9) and the three 0.5 scores, dropping 0.1, +0 and -0.
TEST(BoundedTopK, KeepsTheKBestWhateverTheOrderOfOffering) {
  std::vector<Candidate> offers = {{4, 0.5f}, {2, 0.9f}, {3, 0.5f}, {9, -0.0f},
                                   {8, 0.0f}, {1, 0.5f}, {7, 0.1f}};
  std::vector<std::vector<Candidate>> results;
  // next_permutation walks orders in ascending order from the one it is given, so starting from
  // the id-sorted order visits all 7! = 5040 permutations.
  std::sort(offers.begin(), offers.end(), [](auto& a, auto& b) { return a.id < b.id; });
  do {
    std::vector<Candidate> list;
    for (const Candidate& c : offers) insert_candidate(list, c.id, 4, c.score);
    // Sorting first means the test does not depend on the order insert_candidate leaves the list
    // in.
    std::sort(list.begin(), list.end(), candidate_better);
    results.push_back(list);
  } while (std::next_permutation(offers.begin(), offers.end(), [](auto& a, auto& b) { return a.id < b.id; }));
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].id, 2u);
    EXPECT_EQ(r[1].id, 1u);  // three at 0.5: ascending ids
    EXPECT_EQ(r[2].id, 3u);
    EXPECT_EQ(r[3].id, 4u);
  }
  // +0 ranks above -0 under totalOrder.
  EXPECT_TRUE(candidate_better({9, 0.0f}, {8, -0.0f}));
  // A capacity of 0 accepts nothing, whatever the score.
  std::vector<Candidate> none;
  insert_candidate(none, 1, 0, 1.0f);
  EXPECT_TRUE(none.empty());
}

TEST(BruteForce, AdmittedHitsAtOrAboveTheMinimumInSlotOrder) {
  // 3000 slots (several pieces) of dim 2; slot i is admitted as id 1000 + i when i is even.
  const std::size_t slots = 3000;
  std::vector<float> flat;
  for (std::size_t i = 0; i < slots; ++i) {
    flat.push_back(i % 3 == 0 ? 1.0f : 0.0f);  // score 1 for multiples of 3
    flat.push_back(i % 3 == 0 ? 0.0f : 1.0f);  // else 0
  }
  // Slot 6 is an even multiple of 3, so it would otherwise be admitted with score 1.
  flat[2 * 6] = std::nanf("");  // slot 6: NaN score never passes
  // Counts callback calls; being atomic keeps the count exact should the callback run on several
  // threads.
  std::atomic<int> asked{0};
  brute_force::Eligibility even = [&](std::size_t s) -> std::optional<std::uint64_t> {
    ++asked;
    if (s % 2 != 0) return std::nullopt;
    return 1000 + s;
  };
  std::vector<float> q = {1, 0};
  auto hits = brute_force::search_filter_map<float>(flat, 2, q, 1.0f, even);  // == min_score passes
  // The callback is asked once for every one of the 3000 slots, including those whose score fails.
  EXPECT_EQ(asked.load(), int(slots));
  ASSERT_EQ(hits.size(), 499u);  // even multiples of 3 below 3000, minus slot 6
  // Slot 0 maps to id 1000; the next admitted score-1 slot is 12 (6 is NaN), giving 1012.
  EXPECT_EQ(hits[0].id, 1000u);
  EXPECT_EQ(hits[1].id, 1012u);
  EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.id < b.id; }));
  for (const auto& h : hits) {
    EXPECT_EQ(h.score, 1.0f);
    // This search attaches no payloads.
    EXPECT_TRUE(h.payload.is_null());
  }
  // With a minimum of -∞ all 1500 even slots pass except the NaN one, since NaN fails every
  // comparison.
  auto nan_min = brute_force::search_filter_map<float>(flat, 2, q, -INFINITY, even);
  EXPECT_EQ(nan_min.size(), 1499u);  // every admitted slot but the NaN one

  // A shorter last chunk is scored over the common length; an empty array gives nothing.
  std::vector<float> ragged = {0, 1, 1};
  auto all = [](std::size_t s) -> std::optional<std::uint64_t> { return s + 1; };
  // Slot 0 is (0, 1), scoring 0 below 0.5; slot 1 holds only the value 1, scored over one element
  // against q's leading 1, so it passes as id 2.
  auto r = brute_force::search_filter_map<float>(ragged, 2, q, 0.5f, all);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, 2u);
  EXPECT_TRUE(brute_force::search_filter_map<float>({}, 2, q, 0.0f, all).empty());
}

TEST(BruteForce, SortAndTruncateIsStableAndNeverMisordersNaN) {
  const float nan = std::nanf("");
  // -nan is a NaN with the sign bit set; it must still rank after every number.
  std::vector<SearchHit> hits = {{1, 0.5f, {}}, {2, nan, {}},  {3, -0.0f, {}}, {4, 0.9f, {}},
                                 {5, 0.0f, {}}, {6, 0.5f, {}}, {7, -nan, {}},  {8, 0.5f, {}}};
  auto all = brute_force::sort_and_truncate(hits, 100);
  // Equal scores keep their input order (+0 and -0 are equal); NaN ranks after every number.
  EXPECT_EQ(ids(all), (std::vector<std::uint64_t>{4, 1, 6, 8, 3, 5, 2, 7}));
  // k = 3 cuts inside the three tied 0.5 scores and keeps the two that came first in the input, 1
  // and 6.
  EXPECT_EQ(ids(brute_force::sort_and_truncate(hits, 3)), (std::vector<std::uint64_t>{4, 1, 6}));
  EXPECT_EQ(ids(brute_force::sort_and_truncate(hits, 5)), (std::vector<std::uint64_t>{4, 1, 6, 8, 3}));
  // k = 0 returns nothing.
  EXPECT_TRUE(brute_force::sort_and_truncate(hits, 0).empty());

  // Many NaNs among many numbers: still a consistent ranking (no comparator breakage).
  std::vector<SearchHit> big;
  // Every 7th score is NaN and the rest repeat 0..49, giving many ties; ids ascend in input order,
  // so a stable sort must leave tied scores in ascending id order.
  for (std::uint64_t i = 0; i < 5000; ++i) big.push_back({i, i % 7 == 0 ? nan : float(i % 50), {}});
  auto sorted = brute_force::sort_and_truncate(big, 5000);
  ASSERT_EQ(sorted.size(), 5000u);
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const auto &a = sorted[i - 1], &b = sorted[i];
    // Once a NaN appears, everything after it must also be NaN.
    if (std::isnan(a.score)) {
      ASSERT_TRUE(std::isnan(b.score)) << i;
    }
    if (!std::isnan(b.score)) {
      // Among numbers, scores must descend, with equal scores in ascending id order.
      ASSERT_TRUE(a.score > b.score || (a.score == b.score && a.id < b.id)) << i;
    }
  }
}
