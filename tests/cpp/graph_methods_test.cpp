/*
 * Drives the graph helpers against a freshly opened two-dimensional float database. neighbors
 * walks outgoing links hop by hop, and leiden_communities partitions linked nodes and can average
 * their vectors. A threaded test runs link and unlink_edges against validate_graph and neighbors.
 * The fixture opens a new database file in a temporary directory for each test, and node() stores
 * the vector (x, 0) under a chosen id with an empty payload.
 */
#include "database/graph_methods.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "database/graph_maintenance.hpp"
#include "database/node_writes.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;

namespace {

class GraphMethods : public ::testing::Test {
 protected:
  // A failed open comes back as an error value. The fatal ASSERT stops SetUp, and gtest then skips
  // the test body, so db_ is only used once it is set.
  void SetUp() override {
    DatabaseConfig c;
    c.dim = 2;
    auto db = Database<float>::open_with_config(dir_.path("g.db"), c);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void node(std::uint64_t id, float x) {
    const float v[2] = {x, 0};
    ASSERT_TRUE(db_->insert_with_id(id, v, Json()));
  }
  test_support::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

TEST_F(GraphMethods, NeighborsListsHopByHopAscending) {
  for (std::uint64_t id = 1; id <= 5; ++id) node(id, 1);
  for (auto [a, b] : {std::pair{1, 5}, {1, 3}, {3, 2}, {5, 4}, {2, 1}}) ASSERT_TRUE(link(*db_, a, b, "r", 1.0f));
  using Ids = std::vector<std::uint64_t>;
  // With edges 1→5, 1→3, 3→2 and 5→4, hop 1 gives 3 and 5 in ascending order and hop 2 gives 2
  // (via 3) and 4 (via 5). The start node is not listed, though 2→1 leads back to it.
  EXPECT_EQ(neighbors(*db_, 1, 2, nullptr), (Ids{3, 5, 2, 4}));
  // Every node is reached within two hops, so an unbounded depth yields the same list; depth 0
  // yields none.
  EXPECT_EQ(neighbors(*db_, 1, UINT64_MAX, nullptr), (Ids{3, 5, 2, 4}));
  EXPECT_EQ(neighbors(*db_, 1, 0, nullptr), Ids{});
  // An empty label list admits no edge, unlike nullptr, which admits all. A list naming only an
  // absent label also finds nothing.
  const std::vector<std::string> none, other{"x"};
  EXPECT_EQ(neighbors(*db_, 1, 2, &none), Ids{});
  EXPECT_EQ(neighbors(*db_, 1, 2, &other), Ids{});
}

TEST_F(GraphMethods, LeidenGroupsTwoCliquesWithCentroids) {
  for (std::uint64_t id = 1; id <= 8; ++id) node(id, static_cast<float>(id));
  for (std::uint64_t base : {1u, 5u})
    for (std::uint64_t a = base; a < base + 4; ++a)
      for (std::uint64_t b = a + 1; b < base + 4; ++b) ASSERT_TRUE(link(*db_, a, b, "k", 1.0f));
  // This builds two 4-node cliques of weight 1 joined by a single 0.1 edge.
  ASSERT_TRUE(link(*db_, 4, 5, "bridge", 0.1f));
  auto r = leiden_communities(*db_, 3, 15, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->num_clusters, 2u);
  EXPECT_EQ(r->communities,
            (std::vector<std::vector<std::uint64_t>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
  ASSERT_EQ(r->centroids.size(), 2u);
  EXPECT_EQ(r->centroids[0].first, 1u);
  // The first centroid, keyed 1, averages (1,0), (2,0), (3,0) and (4,0) to (2.5, 0).
  EXPECT_EQ(r->centroids[0].second, (std::vector<float>{2.5f, 0.0f}));
  auto plain = leiden_communities(*db_, 1, 15, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->centroids.empty());
  EXPECT_EQ(plain->communities.size(), 2u);
  {
    // The status is set directly under the lifecycle mutex, and the block releases the guard
    // before leiden_communities runs.
    MutexGuard g = lock_or_recover(db_->lifecycle->mutex);
    db_->lifecycle->state.status = LifecycleStatus::Closing;
  }
  EXPECT_EQ(leiden_communities(*db_, 3, 15, true).error().kind(), ErrorKind::DatabaseClosed);
  // Open is restored before the test ends; this guard is held to the end of the test body.
  MutexGuard g = lock_or_recover(db_->lifecycle->mutex);
  db_->lifecycle->state.status = LifecycleStatus::Open;
}

TEST(GraphConcurrency, WritersAndCheckersAgreeAndNeverDeadlock) {
  test_support::TempDir dir;
  DatabaseConfig c;
  c.dim = 1;
  auto opened = Database<float>::open_with_config(dir.path("c.db"), c);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& db = **opened;
  const float v[1] = {1};
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(insert_node<float>(db, v, Json()));
  ASSERT_TRUE(db.enable_auto_compaction(1));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::uint64_t i = 0;
    while (!stop.load()) {
      // Pairs cycle over ids 1..16, with labels alternating "y" and "x"; for example, i = 1 gives
      // a = 2 and b = 11.
      const std::uint64_t a = 1 + i % 16, b = 1 + (i * 7 + 3) % 16;
      EXPECT_TRUE(link(db, a, b, i % 2 ? "x" : "y", 1.0f));
      if (i % 3 == 0) {
        // Every third round removes b→a edges of any label. At i = 0 no 4→1 edge exists yet, and
        // the call must still succeed.
        EXPECT_TRUE(unlink_edges(db, b, a, nullptr));
      }
      ++i;
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::size_t checks = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Each snapshot must validate while the writer runs. The neighbors result is discarded; that
    // read only has to return.
    const auto report = validate_graph(db);
    EXPECT_TRUE(report.valid()) << json_compact(report.to_json());
    (void)neighbors(db, 1 + checks % 16, 2, nullptr);
    ++checks;
  }
  // The writer stops only after the 3-second checking loop. The graph is then validated once more
  // with no writes in flight.
  stop.store(true);
  writer.join();
  EXPECT_GT(checks, 0u);
  EXPECT_TRUE(validate_graph(db).valid());
}

}  // namespace
