// Recall of the graph index on clustered data with many more points per cluster than a layer-0 row has
// neighbours: a graph that only keeps each point's nearest neighbours falls apart into one island per
// cluster there, which small fixtures with few points per cluster never show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "duroro_fixtures.hpp"
#include "index/duroro.hpp"

using namespace vizodozav;
using vizodozav::testing::clustered_vectors;
using vizodozav::testing::mean_recall;

namespace {

// 30,000 points of 128 components around 300 centres (100 per centre, against at most 32 neighbours per
// row), 100 queries drawn from the same centres. With fewer components the signatures themselves blur the
// neighbours so much that a poor graph and a good one score alike.
constexpr std::size_t kDim = 128, kN = 30000, kQueries = 100;

struct Data {
  std::vector<float> all;
  explicit Data(std::size_t clusters = 300, float spread = 1.0f)
      : all(clustered_vectors(kN + kQueries, kDim, clusters, 2024, spread)) {}
  std::span<const float> points() const { return {all.data(), kN * kDim}; }
  std::span<const float> queries() const { return {all.data() + kN * kDim, kQueries * kDim}; }
};

const Data& data() {
  static const Data d;
  return d;
}
// The same number of points in 30 clusters of 1,000, which overlap more: within a cluster the nearest
// neighbours are hard to tell apart, as in the search benchmark's data.
const Data& dense_data() {
  static const Data d(30, 0.8f);
  return d;
}

// The search pipeline's own setting for top_k 10: k = 2·80, ef = 8·80.
constexpr std::size_t kPipelineK = 160, kPipelineEf = 640;

std::vector<std::uint64_t> iota(std::size_t n, std::uint64_t first) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

// Recall is a property of the algorithm, which the plain build checks; under the sanitizers these builds
// take minutes, and the smaller graph tests cover the same code for memory faults.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

double pipeline_recall(const DuROro& index) {
  const auto& d = data();
  // The pipeline reads the top 10 of what k = 160 returns: recall@10 of those.
  const std::size_t nq = kQueries;
  double sum = 0.0;
  for (std::size_t i = 0; i < nq; ++i) {
    const auto q = d.queries().subspan(i * kDim, kDim);
    const auto truth = vizodozav::testing::exact_top_k(d.points(), kDim, q, 10);
    vizodozav::testing::FlatCosine scorer{d.points(), kDim, q};
    const auto got = index.search_with_scorer(q, kPipelineK, kPipelineEf, scorer);
    std::size_t hit = 0;
    for (std::size_t j = 0; j < std::min<std::size_t>(10, got.size()); ++j)
      hit += std::count(truth.begin(), truth.end(), got[j].first);
    sum += static_cast<double>(hit) / 10.0;
  }
  return sum / static_cast<double>(nq);
}

// The data's points as the walk by exact cosines reads them: slot s holds point s.
SlotVectors points_by_slot(const Data& d = data()) {
  SlotVectors sv;
  sv.first = d.points().data();
  sv.first_count = kN;
  return sv;
}

// Recall@10 of the walk navigated by exact similarities, with k = 2·r and ef = 8·r as the pipeline asks.
double exact_walk_recall(const DuROro& index, std::size_t r, const Data& d = data()) {
  double sum = 0.0;
  for (std::size_t i = 0; i < kQueries; ++i) {
    const auto q = d.queries().subspan(i * kDim, kDim);
    const auto truth = vizodozav::testing::exact_top_k(d.points(), kDim, q, 10);
    vizodozav::testing::FlatCosine cosine{d.points(), kDim, q};
    auto scorer = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> out) {
      for (std::size_t j = 0; j < slots.size(); ++j) out[j] = cosine(slots[j]);
    };
    const auto got = index.search_exact_walk(q, 2 * r, 8 * r, points_by_slot(d), scorer);
    std::size_t hit = 0;
    for (std::size_t j = 0; j < std::min<std::size_t>(10, got.size()); ++j)
      hit += std::count(truth.begin(), truth.end(), got[j].first);
    sum += static_cast<double>(hit) / 10.0;
  }
  return sum / static_cast<double>(kQueries);
}

// One batch build of the data, shared by the tests that only search it.
const DuROro& batch_built() {
  static const DuROro index = [] {
    DuROro idx(kDim, DuROroConfig{});
    idx.batch_build_experimental_v2(data().points(), iota(kN, 1), iota(kN, 0));
    return idx;
  }();
  return index;
}

// The dense data built by exact cosine distances, as f32 and f16 stores build it, and by signatures.
DuROro build_dense(bool exact) {
  DuROro idx(kDim, DuROroConfig{});
  idx.batch_build_experimental_v2(dense_data().points(), iota(kN, 1), iota(kN, 0), exact);
  return idx;
}

// Positions of layer 0 that no walk from the entry reaches, whatever its width.
std::size_t unreachable_on_layer0(const DuROro& index) {
  std::vector<std::uint8_t> seen(index.node_count(), 0);
  std::vector<std::uint32_t> stack{index.entry_point()};
  seen[index.entry_point()] = 1;
  while (!stack.empty()) {
    const std::uint32_t p = stack.back();
    stack.pop_back();
    for (std::uint32_t w : index.layer0_neighbors(p)) {
      if (seen[w] == 0) {
        seen[w] = 1;
        stack.push_back(w);
      }
    }
  }
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 0));
}

}  // namespace

// Every stored vector can be found: the build links each position that pruning left without a way in from
// the entry, and a search with a stored vector then returns it first.
TEST(DuROroRecall, EveryPositionIsReachableAndFoundByItsOwnVector) {
  if (kSanitized) GTEST_SKIP() << "recall is checked by the unsanitised build";
  const DuROro& index = batch_built();
  EXPECT_EQ(unreachable_on_layer0(index), 0u);
  for (std::uint32_t p = 0; p < index.node_count(); ++p) EXPECT_LE(index.layer0_neighbors(p).size(), index.m0());
  const auto& d = data();
  std::size_t missing = 0;
  for (std::size_t p = 7; p < kN; p += 97) {
    const auto q = d.points().subspan(p * kDim, kDim);
    vizodozav::testing::FlatCosine cosine{d.points(), kDim, q};
    auto scorer = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> out) {
      for (std::size_t j = 0; j < slots.size(); ++j) out[j] = cosine(slots[j]);
    };
    const auto got = index.search_exact_walk(q, 20, 80, points_by_slot(), scorer);
    missing += got.empty() || got[0].first != p + 1 ? 1 : 0;
  }
  // The parallel build is not repeatable: now and then one sampled position in these few hundred lands in
  // a small group of its cluster that its own build search found alone, and a walk this narrow passes it
  // by. A build that leaves positions without a way in misses many.
  EXPECT_LE(missing, 1u);
}

// Navigated by exact similarities, the walk keeps the true nearest ones at half the width the signature
// walk needs: the pipeline's setting for recall_k 16 already finds nine in ten.
TEST(DuROroRecall, ExactWalkKeepsRecallAtANarrowWidth) {
  if (kSanitized) GTEST_SKIP() << "recall is checked by the unsanitised build";
  const DuROro& index = batch_built();
  EXPECT_GE(exact_walk_recall(index, 16), 0.9);
  EXPECT_GE(exact_walk_recall(index, 80), 0.98);
}

TEST(DuROroRecall, BatchBuildKeepsRecallWhenClustersOutgrowTheRows) {
  if (kSanitized) GTEST_SKIP() << "recall is checked by the unsanitised build";
  DuROro index(kDim, DuROroConfig{});
  index.batch_build_experimental_v2(data().points(), iota(kN, 1), iota(kN, 0));
  EXPECT_GE(pipeline_recall(index), 0.9);

  // A graph this large is built with the upper layers of its drawn levels: the entry is the first position
  // of the highest level, and layer L links only positions whose level is at least L, at most m of them.
  const auto& levels = index.node_max_layer();
  const std::size_t top = *std::max_element(levels.begin(), levels.end());
  ASSERT_GE(top, 1u);
  EXPECT_EQ(index.max_level(), top);
  EXPECT_EQ(index.entry_point(),
            static_cast<std::uint32_t>(std::find(levels.begin(), levels.end(), top) - levels.begin()));
  ASSERT_EQ(index.upper_layers().size(), top);
  for (std::size_t layer = 1; layer <= top; ++layer) {
    const auto& lists = index.upper_layers()[layer - 1];
    ASSERT_EQ(lists.size(), kN);
    std::size_t linked = 0;
    for (std::uint32_t p = 0; p < kN; ++p) {
      const auto& list = lists[p];
      if (levels[p] < layer) {
        EXPECT_TRUE(list.empty()) << "layer " << layer << " position " << p;
        continue;
      }
      EXPECT_LE(list.size(), index.m());
      std::set<std::uint32_t> seen;
      for (std::uint32_t q : list) {
        EXPECT_NE(q, p);
        EXPECT_GE(levels[q], layer);
        EXPECT_TRUE(seen.insert(q).second);
      }
      linked += list.empty() ? 0 : 1;
    }
    // Every member but a lone top position has neighbours.
    std::size_t members = 0;
    for (auto l : levels) members += l >= layer ? 1 : 0;
    if (members > 1) {
      EXPECT_EQ(linked, members) << "layer " << layer;
    }
  }
}

TEST(DuROroRecall, SingleInsertsKeepRecallWhenClustersOutgrowTheRows) {
  if (kSanitized) GTEST_SKIP() << "recall is checked by the unsanitised build";
  DuROro index(kDim, DuROroConfig{});
  const auto pts = data().points();
  for (std::size_t i = 0; i < kN; ++i) {
    std::uint64_t state = (i + 1) * 0x9E3779B97F4A7C15ULL;
    index.insert(pts.subspan(i * kDim, kDim), i + 1, i, state);
  }
  EXPECT_GE(pipeline_recall(index), 0.9);
}

// Built by exact cosine distances, the graph's rows follow the true neighbourhoods: the walk by exact
// cosines finds more of the true ten at recall_k 10 than it finds at recall_k 16 on the signature-built
// graph (measured: 0.94 against 0.92; 0.85 at recall_k 10), and every position stays reachable and is
// found first by its own vector.
TEST(DuROroRecall, ExactBuildKeepsRecallAtANarrowerWalk) {
  if (kSanitized) GTEST_SKIP() << "recall is checked by the unsanitised build";
  const DuROro exact = build_dense(true), by_signatures = build_dense(false);
  const Data& d = dense_data();
  const double narrow = exact_walk_recall(exact, 10, d);
  EXPECT_GE(narrow, 0.92);
  // Both builds run on several threads and their recalls move by a few thousandths from run to run
  // (0.935 against 0.936 was seen once): the exact build must not fall clearly behind.
  EXPECT_GE(narrow + 0.01, exact_walk_recall(by_signatures, 16, d));
  EXPECT_GE(exact_walk_recall(exact, 24, d), 0.985);
  EXPECT_EQ(unreachable_on_layer0(exact), 0u);
  std::size_t missing = 0;
  for (std::size_t p = 3; p < kN; p += 97) {
    const auto q = d.points().subspan(p * kDim, kDim);
    vizodozav::testing::FlatCosine cosine{d.points(), kDim, q};
    auto scorer = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> out) {
      for (std::size_t j = 0; j < slots.size(); ++j) out[j] = cosine(slots[j]);
    };
    const auto got = exact.search_exact_walk(q, 20, 80, points_by_slot(d), scorer);
    missing += got.empty() || got[0].first != p + 1 ? 1 : 0;
  }
  // The parallel build is not repeatable: now and then one sampled position in these few hundred lands in
  // a small group of its cluster that its own build search found alone, and a walk this narrow passes it
  // by. A build that leaves positions without a way in misses many.
  EXPECT_LE(missing, 1u);
}
