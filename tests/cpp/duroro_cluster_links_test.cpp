// The batch build on dense clusters much larger than a row: every position is linked into its own cluster
// and found by a search with its own vector. The search of a position during the build starts at the end of
// a greedy descent through the upper layers, which sometimes ends in another cluster; a position whose
// search never finds its own cluster is linked among strangers only, and then no walk inside its cluster
// ever steps onto it.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "duroro_fixtures.hpp"
#include "index/duroro.hpp"

using namespace vizodozav;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Points around unit-normal centres, with the centre each point was drawn around.
struct Clusters {
  std::size_t dim, n;
  std::vector<float> points;
  std::vector<std::uint32_t> label;
  Clusters(std::size_t n_, std::size_t dim_, std::size_t clusters, std::uint64_t seed, float spread)
      : dim(dim_), n(n_), points(n_ * dim_), label(n_) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> centre(0.0f, 1.0f), noise(0.0f, spread);
    std::vector<float> c(clusters * dim);
    for (float& x : c) x = centre(rng);
    for (std::size_t i = 0; i < n; ++i) {
      label[i] = static_cast<std::uint32_t>(rng() % clusters);
      for (std::size_t d = 0; d < dim; ++d) points[i * dim + d] = c[label[i] * dim + d] + noise(rng);
    }
  }
};

// Positions not reachable from the body of their own cluster through rows of that cluster, where the body is
// what a walk from the cluster member most pointed at from inside the cluster reaches without leaving it.
std::size_t cut_off_from_their_cluster(const DuROro& index, const Clusters& data, std::size_t clusters) {
  std::vector<std::vector<std::uint32_t>> members(clusters);
  std::vector<std::uint32_t> own_in(data.n, 0);
  for (std::uint32_t p = 0; p < data.n; ++p) {
    members[data.label[p]].push_back(p);
    for (std::uint32_t w : index.layer0_neighbors(p)) own_in[w] += data.label[w] == data.label[p] ? 1 : 0;
  }
  std::vector<std::uint8_t> reached(data.n, 0);
  std::size_t cut_off = 0;
  for (const auto& group : members) {
    if (group.empty()) continue;
    std::uint32_t start = group.front();
    for (std::uint32_t p : group) start = own_in[p] > own_in[start] ? p : start;
    std::vector<std::uint32_t> stack{start};
    reached[start] = 1;
    while (!stack.empty()) {
      const std::uint32_t p = stack.back();
      stack.pop_back();
      for (std::uint32_t w : index.layer0_neighbors(p)) {
        if (data.label[w] != data.label[p] || reached[w] != 0) continue;
        reached[w] = 1;
        stack.push_back(w);
      }
    }
    for (std::uint32_t p : group) cut_off += reached[p] != 0 ? 0 : 1;
  }
  return cut_off;
}

std::vector<std::uint64_t> iota(std::size_t n, std::uint64_t first) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

}  // namespace

// 50,000 points of 128 components in 50 clusters of about 1,000 (a row holds 32). Built without the second
// connection of strays, 7 or 8 positions here have no neighbour of their own cluster.
TEST(DuROroClusterLinks, EveryPositionIsLinkedIntoItsClusterAndFoundByItsOwnVector) {
  if (kSanitized) GTEST_SKIP() << "recall is checked by the unsanitised build";
  const Clusters data(50000, 128, 50, 7, 1.0f);
  std::vector<std::uint64_t> ids(data.n), slots(data.n);
  for (std::size_t i = 0; i < data.n; ++i) {
    ids[i] = i + 1;
    slots[i] = i;
  }
  DuROro index(data.dim, DuROroConfig{});
  index.batch_build_experimental_v2(data.points, ids, slots);
  ASSERT_GE(index.max_level(), 1u);

  std::size_t strangers = 0;
  for (std::uint32_t p = 0; p < data.n; ++p) {
    bool own = false;
    for (std::uint32_t w : index.layer0_neighbors(p)) own = own || data.label[w] == data.label[p];
    strangers += own ? 0 : 1;
  }
  EXPECT_EQ(strangers, 0u);

  // Positions are in the row of their nearest row neighbour, so a walk that reaches that neighbour steps
  // onto them even where the rows around them are full of edges into other clusters. Without that pass
  // about one position in twenty is not; with it, only the rare one whose nearest row neighbour's row has no
  // cell to give up.
  std::size_t unlinked = 0;
  for (std::uint32_t p = 0; p < data.n; ++p) {
    const auto row = index.layer0_neighbors(p);
    if (row.empty()) continue;
    bool back = false;
    for (std::uint32_t w : index.layer0_neighbors(row.front())) back = back || w == p;
    unlinked += back ? 0 : 1;
  }
  EXPECT_LE(unlinked, data.n / 1000);

  // Every position is reachable from the body of its own cluster through rows of that cluster: a walk of
  // the cluster then steps onto it without leaving for another.
  EXPECT_EQ(cut_off_from_their_cluster(index, data, 50), 0u);

  // The search pipeline's widest usual setting (recall_k 512: k = 1024, ef = 4096). A narrower search
  // sometimes starts its layer-0 walk in another cluster, which is the walk's matter, not the graph's.
  std::size_t missing = 0;
  for (std::size_t p = 3; p < data.n; p += 50) {
    const std::span<const float> q(data.points.data() + p * data.dim, data.dim);
    vizodozav::testing::FlatCosine cosine{data.points, data.dim, q};
    const auto got = index.search_with_scorer(q, 1024, 4096, cosine);
    missing += got.empty() || got[0].first != p + 1 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0u);
}

// A small group of a cluster whose own searches found only each other (they began in another cluster and
// came upon the group through a far row) is pointed at from inside the cluster by none but itself once the
// cluster's rows are pruned: a walk of the cluster, however wide, never steps onto it. Short rows (16
// neighbours) show it at 30,000 points; built single-threaded, the graph is the same on every run, and
// without the in-edges given to such groups two positions here are cut off.
TEST(DuROroClusterLinks, NoSmallGroupIsCutOffFromItsCluster) {
  const Clusters data(30000, 128, 60, 3, 0.8f);
  DuROro index(data.dim, DuROroConfig{8, 128, 1.2f});
  tbb::task_arena one(1);
  one.execute([&] { index.batch_build_experimental_v2(data.points, iota(data.n, 1), iota(data.n, 0)); });
  ASSERT_GE(index.max_level(), 1u);
  EXPECT_EQ(cut_off_from_their_cluster(index, data, 60), 0u);
}
