/*
 * Tests the database-level search entry points and the locking hook they rely on. search_exact and
 * search_graph_first run on a small store where one node has been deleted, and the tests pin their
 * argument check order, tie breaking by id, anchor deduplication under a budget, and behaviour on
 * an empty or closed store. constrained::rank_within is checked directly on a MemTable. A counting
 * LockWaiter shows that the recovering locks call the thread's waiter only when they cannot take
 * the lock at once.
 */
#include "database/search_entries.hpp"

#include "database/node_writes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "engine_fixtures.hpp"
#include "index/constrained.hpp"
#include "pipeline_fixtures.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

// Nodes 1..6 at angles (i − 1) × 15° on the unit circle; node 4 deleted (a free slot).
std::unique_ptr<Database<float>> circle_db(const TempDir& d) {
  auto db = open_db(d.path("e.udb"), config_with_dim(2));
  for (std::uint64_t i = 1; i <= 6; ++i) {
    // With the query (1,0), the angle grows with id, so the score falls with id and the expected
    // order is simply ascending id.
    const float a = static_cast<float>(i - 1) * 15.0f * 3.14159265f / 180.0f;
    Json p = Json::object();
    p["i"] = i;
    EXPECT_TRUE(db->insert_with_id(i, std::vector<float>{std::cos(a), std::sin(a)}, p).has_value());
  }
  // Deleting node 4 leaves a free slot that searches must skip.
  EXPECT_TRUE(delete_node(*db, 4).has_value());
  return db;
}

const std::string NOT_FINITE =
    "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";

}  // namespace

// Each failing case breaks several rules. The order shown is dimension, then finiteness, then
// top_k > 0.
TEST(ExactSearchEntry, ChecksInOrderThenTheKBestLiveNodes) {
  TempDir d;
  auto db = circle_db(d);
  struct Case {
    std::vector<float> q;
    std::uint64_t top_k;
    std::string error;  // empty: success
  } cases[] = {
      {{1.0f}, 0, "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"},  // the dimension first
      {{NAN, 0.0f}, 0, NOT_FINITE},
      {{1.0f, 0.0f}, 0, "无效输入 (Invalid input): search_exact 的 top_k 必须大于 0"},
  };
  for (const Case& c : cases) {
    auto r = search_exact(*db, std::span<const float>(c.q), c.top_k);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A top_k far above the node count returns every live node, best first.
  auto all = search_exact(*db, std::span<const float>(std::vector<float>{1.0f, 0.0f}), ~std::uint64_t{0});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids_of(*all), (std::vector<std::uint64_t>{1, 2, 3, 5, 6}));  // freed slot never appears
  EXPECT_EQ((*all)[0].payload["i"], 1u);
  // A zero query scores every node 0: the smallest ids win the ties at the cut.
  auto zero = search_exact(*db, std::span<const float>(std::vector<float>{0.0f, 0.0f}), 3);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(ids_of(*zero), (std::vector<std::uint64_t>{1, 2, 3}));
  for (const SearchHit& h : *zero) EXPECT_EQ(h.score, 0.0f);
  ASSERT_TRUE(db->close().has_value());
  // After close, the same call fails with DatabaseClosed rather than searching.
  EXPECT_EQ(search_exact(*db, std::span<const float>(std::vector<float>{1.0f, 0.0f}), 1).error().kind(),
            ErrorKind::DatabaseClosed);
}

TEST(ExactSearchEntry, EmptyStoreAndU64Scores) {
  TempDir d;
  auto empty = open_db(d.path("empty.udb"), config_with_dim(3));
  // top_k 0 is refused even when the store has no nodes to return.
  EXPECT_EQ(search_exact(*empty, std::span<const float>(std::vector<float>{1, 2, 3}), 0).error().text(),
            "search_exact 的 top_k 必须大于 0");
  auto none = search_exact(*empty, std::span<const float>(std::vector<float>{1, 2, 3}), 4);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A second store whose vectors hold 64-bit words, searched through the same entry point.
  auto words = open_db<std::uint64_t>(d.path("u.udb"), config_with_dim(2));
  ASSERT_TRUE(words->insert_with_id(1, std::vector<std::uint64_t>{7, ~0ull}, Json()).has_value());
  ASSERT_TRUE(words->insert_with_id(2, std::vector<std::uint64_t>{0, 0}, Json()).has_value());
  auto hits = search_exact(*words, std::span<const std::uint64_t>(std::vector<std::uint64_t>{7, ~0ull}), 2);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(ids_of(*hits), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ((*hits)[0].score, 128.0f);  // 64 × dimension for itself
}

// Anchors are counted after duplicates are removed. {5,3,5,9} has three distinct ids, so a budget
// of 2 fails and a budget of 3 passes.
TEST(GraphFirstSearch, AnchorsAreASetUnderABudget) {
  TempDir d;
  auto db = circle_db(d);
  const std::vector<float> q{1.0f, 0.0f};
  auto run = [&](std::vector<std::uint64_t> anchors, std::uint64_t top_k, std::uint64_t budget,
                 std::vector<float> query = {1.0f, 0.0f}) {
    return search_graph_first(*db, std::span<const float>(query), std::span<const std::uint64_t>(anchors), top_k,
                              budget);
  };
  auto over = run({5, 3, 5, 9}, 10, 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "查询执行错误 (Query execution error): GraphFirst anchor 数量 3 超过预算 2");
  auto within = run({5, 3, 5, 9}, 10, 3);
  ASSERT_TRUE(within.has_value());
  // Unknown id 9 is dropped silently rather than being an error.
  EXPECT_EQ(ids_of(*within), (std::vector<std::uint64_t>{3, 5}));  // 9 is no node
  EXPECT_EQ((*within)[0].payload["i"], 3u);
  // 200000 copies of one id count as a single anchor, well within the budget of 100000.
  auto copies = run(std::vector<std::uint64_t>(200000, 2), 10, 100000);
  ASSERT_TRUE(copies.has_value());
  EXPECT_EQ(ids_of(*copies), std::vector<std::uint64_t>{2});
  auto unknown = run({4, 40, 400}, 10, 10);  // 4 was deleted
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
  // With a zero query every anchor ties, so the smallest ids fill the two places regardless of the
  // order in which they were passed.
  auto ties = run({6, 2, 1, 3}, 2, 10, {0.0f, 0.0f});
  ASSERT_TRUE(ties.has_value());
  EXPECT_EQ(ids_of(*ties), (std::vector<std::uint64_t>{1, 2}));

  // Empty anchors answer only after the dimension, finiteness and zero checks.
  EXPECT_EQ(run({}, 1, 1, {1.0f}).error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(run({}, 1, 1, {INFINITY, 0.0f}).error().message(), NOT_FINITE);
  EXPECT_EQ(run({}, 0, 1).error().text(), "GraphFirst top_k 和 max_anchor_nodes 必须大于 0");
  EXPECT_EQ(run({}, 1, 0).error().text(), "GraphFirst top_k 和 max_anchor_nodes 必须大于 0");
  auto empty = run({}, 1, 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Nodes 10 and 3 tie at score 1, and the lower id, 3, comes first. Node 7 scores 0 and node 5
// scores −1. The duplicate 3 in the anchor list yields only one hit.
TEST(GraphFirstSearch, RankWithinOrdersByTotalOrderThenId) {
  MemTable<float> s(2);
  add_node(s, 10, {1.0f, 0.0f});
  add_node(s, 3, {1.0f, 0.0f});
  add_node(s, 7, {0.0f, 1.0f});
  add_node(s, 5, {-1.0f, 0.0f});
  const std::vector<std::uint64_t> anchors{10, 7, 3, 5, 3};
  auto r = constrained::rank_within(s, std::span<const float>(std::vector<float>{1.0f, 0.0f}), anchors, 10, 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids_of(*r), (std::vector<std::uint64_t>{3, 10, 7, 5}));
  auto cut = constrained::rank_within(s, std::span<const float>(std::vector<float>{1.0f, 0.0f}), anchors, 1, 4);
  EXPECT_EQ(ids_of(*cut), std::vector<std::uint64_t>{3});
}

// The recovering locks wait through the thread's waiter only when the lock is busy.
TEST(LockWaiter, UsedOnlyWhenTheLockIsHeldElsewhere) {
  // Counts each wait and then calls take, so the lock is really acquired through the waiter.
  struct Counting final : LockWaiter {
    int waits = 0;
    void wait(const std::function<void()>& take) override {
      ++waits;
      take();
    }
  } counting;
  RecoveringSharedMutex rw;
  RecoveringMutex m;
  LockWaiter* before = set_thread_lock_waiter(&counting);
  { ReadGuard g = read_or_recover(rw); }
  { WriteGuard g = write_or_recover(rw); }
  { MutexGuard g = lock_or_recover(m); }
  // Three uncontended acquisitions never reach the waiter.
  EXPECT_EQ(counting.waits, 0);
  std::atomic<bool> held{false};
  std::thread writer([&] {
    WriteGuard g = write_or_recover(rw);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  while (!held) std::this_thread::yield();
  { ReadGuard g = read_or_recover(rw); }
  // The writer held the lock for 50 ms, so the reader found it busy and went through the waiter
  // exactly once.
  writer.join();
  EXPECT_EQ(counting.waits, 1);
  // Putting the previous waiter back returns the counting one, which confirms it was installed,
  // and leaves the thread's earlier waiter in place.
  EXPECT_EQ(set_thread_lock_waiter(before), &counting);
}
