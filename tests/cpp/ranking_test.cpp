#include "search/ranking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "total_order.hpp"

namespace vizodozav {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The rule spelled out: a stable sort by (key descending, id ascending), so repeated (score, id) pairs keep
// their input order, then the first k.
template <class Key>
Ranking reference(Ranking in, std::size_t k, Key key) {
  std::stable_sort(in.begin(), in.end(), [&](const auto& a, const auto& b) {
    if (key(a.second) != key(b.second)) return key(a.second) > key(b.second);
    return a.first < b.first;
  });
  if (in.size() > k) in.resize(k);
  return in;
}

void expect_same(const Ranking& got, const Ranking& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].second), std::bit_cast<std::uint32_t>(want[i].second)) << i;
  }
}

// Inputs already in order (the usual hand-over between stages) and inputs that are almost, or not at all,
// in order give the same lists as the rule, for every k, under both orderings.
TEST(RankAndTruncate, MatchesTheRuleInAndOutOfOrder) {
  const std::vector<Ranking> inputs = {
      {},
      {{7, 0.5f}},
      {{1, 0.9f}, {2, 0.8f}, {3, 0.7f}, {4, 0.1f}},        // in order
      {{1, 0.9f}, {2, 0.8f}, {4, 0.7f}, {3, 0.7f}},        // in order but for the last tie's ids
      {{1, 0.9f}, {2, 0.8f}, {3, 0.7f}, {4, 0.75f}},       // the last one belongs earlier
      {{4, 0.1f}, {3, 0.7f}, {2, 0.8f}, {1, 0.9f}},        // reversed
      {{2, 0.5f}, {5, 0.5f}, {9, 0.5f}, {11, 0.2f}},       // ties in id order
      {{2, 0.5f}, {2, 0.5f}, {3, 0.4f}},                   // a repeated pair
      {{1, 0.3f}, {2, kNan}, {3, 0.1f}},                   // NaN in the middle
      {{1, 0.3f}, {3, 0.1f}, {2, kNan}, {4, -kNan}},       // NaNs last
      {{5, 0.0f}, {3, -0.0f}, {4, -0.0f}, {1, -1.0f}},     // ±0: one key, or two under the total order
      {{3, -0.0f}, {5, 0.0f}, {1, -1.0f}},
      {{1, std::numeric_limits<float>::infinity()}, {2, 1e30f}, {3, -std::numeric_limits<float>::infinity()}},
  };
  const auto rank_key = [](float s) { return score_rank_key(s); };
  const auto total_key = [](float s) { return static_cast<std::int64_t>(total_order_key(s)); };
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    for (std::size_t k = 0; k <= inputs[c].size() + 1; ++k) {
      SCOPED_TRACE(::testing::Message() << "input " << c << ", k " << k);
      Ranking r = inputs[c];
      rank_and_truncate(r, k);
      expect_same(r, reference(inputs[c], k, rank_key));

      Ranking t = inputs[c];
      rank_total_order_and_truncate(t, k);
      expect_same(t, reference(inputs[c], k, total_key));

      std::vector<SearchHit> hits;
      for (const auto& [id, s] : inputs[c]) hits.push_back(SearchHit{id, s, Json(static_cast<std::int64_t>(id))});
      rank_and_truncate(hits, k);
      Ranking h;
      for (const SearchHit& hit : hits) {
        EXPECT_EQ(hit.payload, Json(static_cast<std::int64_t>(hit.id)));  // each hit keeps its own payload
        h.emplace_back(hit.id, hit.score);
      }
      expect_same(h, reference(inputs[c], k, rank_key));
    }
  }
}

}  // namespace
}  // namespace vizodozav
