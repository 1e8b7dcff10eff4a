/*
 * Tests Leiden community detection. run_leiden(snapshot, minimum community size, iteration limit)
 * numbers communities from 1 and reports sizes, while WeightedGraph turns a snapshot into a
 * compact graph and aggregate merges nodes into parts. The cases cover empty and edgeless input,
 * how duplicate, one-way and unusable edges are handled, determinism under reordering, and
 * connectivity of each community. They also check centroid computation from vectors of each
 * element type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "analytics_fixtures.hpp"
#include "f16.hpp"
#include "graph/leiden.hpp"

namespace vizodozav {
namespace {

using leiden::AdjacencySnapshot;
using leiden::LeidenResult;
using Ids = std::vector<std::uint64_t>;

// Undirected unit edges, listed once from the smaller end.
AdjacencySnapshot snapshot(Ids ids, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> edges) {
  // Each pair goes into the adjacency list of its first end only; the graph builder treats it as
  // undirected.
  AdjacencySnapshot s;
  s.node_ids = std::move(ids);
  for (const auto& [a, b] : edges) s.adjacency[a].emplace_back(b, 1.0f);
  return s;
}

// Communities by number, members ascending.
std::vector<Ids> communities(const LeidenResult& r) {
  // Community numbers start at 1, so community k is stored at index k - 1. at() throws on a number
  // outside 1..num_clusters.
  std::vector<Ids> out(r.num_clusters);
  for (const auto& [id, number] : r.node_communities) out.at(number - 1).push_back(id);
  for (Ids& c : out) std::sort(c.begin(), c.end());
  return out;
}

TEST(Leiden, EmptyAndEdgelessNodeSets) {
  const LeidenResult empty = leiden::run_leiden(AdjacencySnapshot{}, 3, 15);
  EXPECT_EQ(empty.num_clusters, 0u);
  EXPECT_TRUE(empty.node_communities.empty());
  EXPECT_TRUE(empty.community_sizes.empty());

  AdjacencySnapshot loose = snapshot({9, 4, 6}, {});
  // Zero, negative, infinite and NaN weights all count as no edge, so the three nodes stay
  // unconnected.
  loose.adjacency[4] = {{6, 0.0f}, {9, -1.0f}, {6, std::numeric_limits<float>::infinity()}, {9, std::nanf("")}};
  // With a minimum size of 3 every singleton is left out. Sizes 1 and 0 both keep all three as
  // their own communities.
  EXPECT_EQ(leiden::run_leiden(loose, 3, 15).num_clusters, 0u);
  const LeidenResult singles = leiden::run_leiden(loose, 1, 15);
  EXPECT_EQ(communities(singles), (std::vector<Ids>{{4}, {6}, {9}}));
  EXPECT_EQ(leiden::run_leiden(loose, 0, 15).num_clusters, 3u);
}

TEST(Leiden, TwoTrianglesJoinedByOneEdge) {
  // The node list is given in descending order, yet the result lists {1, 2, 3} as community 1. The
  // bridge 3–5 does not merge the triangles.
  const AdjacencySnapshot s = snapshot({7, 6, 5, 3, 2, 1}, {{1, 2}, {2, 3}, {1, 3}, {5, 6}, {6, 7}, {5, 7}, {3, 5}});
  const LeidenResult r = leiden::run_leiden(s, 3, 15);
  EXPECT_EQ(r.num_clusters, 2u);
  EXPECT_EQ(communities(r), (std::vector<Ids>{{1, 2, 3}, {5, 6, 7}}));
  EXPECT_EQ(r.community_sizes.at(1), 3u);
  EXPECT_EQ(r.community_sizes.at(2), 3u);
  EXPECT_TRUE(r.centroids.empty());
}

TEST(Leiden, BothDirectionsBecomeOneEdgeWithTheLargerWeight) {
  AdjacencySnapshot s;
  s.node_ids = {20, 10, 30};
  // Id 99 is not a node and id 77 is not a node as a source, so their edges are dropped.
  s.adjacency[10] = {{20, 0.5f}, {99, 5.0f}};  // 99 is not in the node set
  s.adjacency[20] = {{10, 2.0f}, {20, 1.5f}};
  s.adjacency[77] = {{10, 8.0f}};
  const Ids sorted{10, 20, 30};
  // Sorted ids map to indices 10→0, 20→1, 30→2. The two directions 0.5 and 2.0 become one edge of
  // weight 2.0, and node 1 also keeps its self-loop of 1.5.
  const leiden::WeightedGraph g = leiden::WeightedGraph::from_snapshot(s, sorted);
  ASSERT_EQ(g.node_count(), 3u);
  // Offsets {0, 1, 3, 3}: node 0 has one neighbour, node 1 has two (node 0 and itself) and node 2
  // has none.
  EXPECT_EQ(g.offsets, (Ids{0, 1, 3, 3}));
  EXPECT_EQ(g.neighbours, (Ids{1, 0, 1}));
  EXPECT_EQ(g.weights, (std::vector<double>{2.0, 2.0, 1.5}));
  // Strengths: node 0 is 2.0, node 1 is 2.0 + 1.5 = 3.5, node 2 is 0.
  EXPECT_EQ(g.strengths, (std::vector<double>{2.0, 3.5, 0.0}));
  EXPECT_EQ(g.total_weight, 5.5);  // the pair twice, the loop once

  // Aggregating the pair into one part makes their edge a loop counted once, and keeps the old loop.
  const Ids part{0, 0, 1};
  // Nodes 0 and 1 go to part 0 and node 2 to part 1. Part 0's loop is 2.0 for the pair plus the
  // old 1.5 loop, giving 3.5.
  const leiden::WeightedGraph next = g.aggregate(part, 2);
  EXPECT_EQ(next.offsets, (Ids{0, 1, 1}));
  EXPECT_EQ(next.neighbours, (Ids{0}));
  EXPECT_EQ(next.weights, (std::vector<double>{3.5}));
  EXPECT_EQ(next.total_weight, 3.5);
}

TEST(Leiden, FourCycleSplitsIntoTwoPairs) {
  const AdjacencySnapshot s = snapshot({1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}, {1, 4}});
  // A minimum size of 0 keeps every community.
  const LeidenResult r = leiden::run_leiden(s, 0, 15);
  EXPECT_EQ(communities(r), (std::vector<Ids>{{1, 2}, {3, 4}}));
}

AdjacencySnapshot random_snapshot(std::size_t n, std::size_t edges, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint64_t> pick(1, n);
  std::uniform_real_distribution<float> weight(0.1f, 2.0f);
  AdjacencySnapshot s;
  // Node ids are 1..n, with edges added one direction at a time. Duplicate and self pairs can
  // occur.
  for (std::uint64_t id = 1; id <= n; ++id) s.node_ids.push_back(id);
  for (std::size_t e = 0; e < edges; ++e) {
    // Clustered: most edges stay within blocks of 20 ids.
    const std::uint64_t a = pick(rng);
    // One edge in eight goes to any node. Otherwise b falls in a's block of 20: for a = 45 the
    // block starts at (44 / 20) × 20 + 1 = 41, so b is in 41..60, capped at n.
    std::uint64_t b = (rng() % 8 == 0) ? pick(rng) : std::min<std::uint64_t>(n, (a - 1) / 20 * 20 + 1 + rng() % 20);
    s.adjacency[a].emplace_back(b, weight(rng));
  }
  return s;
}

TEST(Leiden, ZeroIterationsActAsOneAndResultsRepeat) {
  const AdjacencySnapshot s = random_snapshot(400, 2000, 5);
  // An iteration limit of 0 must give the same assignment as 1.
  const LeidenResult zero = leiden::run_leiden(s, 1, 0);
  const LeidenResult one = leiden::run_leiden(s, 1, 1);
  EXPECT_EQ(zero.node_communities, one.node_communities);
  const LeidenResult more = leiden::run_leiden(s, 1, 15);
  EXPECT_LT(more.num_clusters, 400u);
  // Any iteration limit is accepted: it bounds loops and sizes nothing.
  EXPECT_EQ(leiden::run_leiden(s, 1, std::numeric_limits<std::uint64_t>::max()).num_clusters > 0, true);

  // Neither the order of the node list nor the insertion order of the edge map changes the result.
  AdjacencySnapshot shuffled;
  shuffled.node_ids = s.node_ids;
  std::reverse(shuffled.node_ids.begin(), shuffled.node_ids.end());
  std::vector<std::uint64_t> keys;
  for (const auto& [id, _] : s.adjacency) keys.push_back(id);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(9));
  // Rehashing to a different bucket count changes the map's iteration order, which the result must
  // not depend on.
  shuffled.adjacency.rehash(7);
  for (std::uint64_t id : keys) shuffled.adjacency.emplace(id, s.adjacency.at(id));
  EXPECT_EQ(leiden::run_leiden(shuffled, 1, 15).node_communities, more.node_communities);

  // Every community is connected: each member links to another member unless it is alone.
  std::map<std::uint32_t, std::uint64_t> sizes(more.community_sizes.begin(), more.community_sizes.end());
  // For each member of a community larger than one, scans every edge in both directions for a link
  // to another member of the same community.
  for (const auto& [id, number] : more.node_communities) {
    if (sizes.at(number) == 1) continue;
    bool linked = false;
    for (const auto& [source, edges] : s.adjacency)
      for (const auto& [target, w] : edges)
        if ((source == id && target != id && more.node_communities.at(target) == number) ||
            (target == id && source != id && more.node_communities.at(source) == number))
          linked = true;
    EXPECT_TRUE(linked) << id;
  }
}

TEST(Leiden, CentroidsAverageTheMembersThatHaveVectors) {
  LeidenResult r;
  // Community 1 has members 1, 2 and 3; community 2 has only 5.
  r.node_communities = {{1, 1}, {2, 1}, {3, 1}, {5, 2}};
  r.community_sizes = {{1, 3}, {2, 1}};
  r.num_clusters = 2;
  r.centroids[1] = {9.0f};  // replaced
  const std::unordered_map<std::uint64_t, std::vector<float>> vectors = {
      {1, {1.0f, 2.0f}}, {2, {3.0f, 4.0f, 99.0f}}, {7, {100.0f, 100.0f}}};
  // The dimension is 2, so node 2's third component is ignored. Node 3 has no vector, so community
  // 1 averages (1, 2) and (3, 4) into (2, 3). Node 7 belongs to no community and is not used.
  leiden::compute_centroids(r, vectors, 2);
  // The stale centroid is replaced, and community 2 gets none because member 5 has no vector.
  EXPECT_EQ(r.centroids.size(), 1u);  // community 2 has no member with a vector
  EXPECT_EQ(r.centroids.at(1), (std::vector<float>{2.0f, 3.0f}));
}

TEST(Leiden, WholeStoreSnapshotAndVectorsOfEveryElementType) {
  testing::AnalyticsGraph g;
  // Three nodes in a cycle, one edge carrying a label. The snapshot keeps each edge under its
  // source with its weight.
  g.nodes({1, 2, 3}).edge(1, 2, 0.5f).edge(2, 3, 2.0f).edge(3, 1, 1.0f, "x");
  const AdjacencySnapshot s = leiden::snapshot_of(g.view());
  EXPECT_EQ(s.node_ids, (Ids{1, 2, 3}));
  ASSERT_EQ(s.adjacency.at(2).size(), 1u);
  EXPECT_EQ(s.adjacency.at(2)[0], (std::pair<std::uint64_t, float>{3, 2.0f}));
  const LeidenResult r = leiden::run_leiden(s, 1, 15);
  // With a minimum size of 1, the connected triangle forms a single community.
  EXPECT_EQ(r.num_clusters, 1u);

  MemTable<f16> half(2);
  const std::vector<f16> hv{f16(0.5f), f16(-2.0f)};
  ASSERT_TRUE(half.insert_with_id(1, hv, Json::object()));
  // Half-precision values are widened to float; 0.5 and -2 are exact in f16. Node 2 has no vector
  // in this table, so it gets no entry.
  const auto hvec = leiden::centroid_vectors(half, r);
  EXPECT_EQ(hvec.at(1), (std::vector<float>{0.5f, -2.0f}));
  EXPECT_FALSE(hvec.contains(2));

  MemTable<std::uint64_t> words(1);
  const std::vector<std::uint64_t> wv{(1ull << 60) + 1};
  ASSERT_TRUE(words.insert_with_id(3, wv, Json::object()));
  const auto wvec = leiden::centroid_vectors(words, r);
  // 2^60 + 1 does not fit a float's precision and rounds to 2^60, 1152921504606846976.
  EXPECT_EQ(wvec.at(3), (std::vector<float>{1152921504606846976.0f}));
}

}  // namespace
}  // namespace vizodozav
