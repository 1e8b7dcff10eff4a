/*
 * Checks the database's edge writes: a link to a source, target and label already present rewrites
 * that edge in its place, while a new label appends. Refused links leave both the edge lists and
 * the log's written byte count as they were. The memory budget is checked before the endpoints,
 * and a write from inside a hook or on a closing database is refused. Each test starts from a
 * fresh two-dimensional database holding the three nodes SetUp inserts, which the tests address as
 * 1, 2 and 3.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "database/node_reads.hpp"
#include "database/node_writes.hpp"
#include "hook.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;

namespace {

class EdgeWrites : public ::testing::Test {
 protected:
  // ASSERT_TRUE here ends SetUp at the first failed insert, and gtest then does not run the test
  // body.
  void SetUp() override {
    db_ = open(DatabaseConfig{});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_node<float>(*db_, v_, Json::object()));
  }
  // The dimension is forced to 2 whatever the caller passes, so every reopen fits the two-element
  // vector v_. A failed open is reported as a non-fatal expectation and yields null.
  std::unique_ptr<Database<float>> open(DatabaseConfig c) {
    c.dim = 2;
    auto db = Database<float>::open_with_config(dir_.path("e.db"), c);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  // The bytes the log writer has written so far; comparing a before and an after value shows
  // whether a call reached the log at all.
  std::uint64_t wal_bytes() const { return db_->wal->wal.bytes_written(); }

  test_support::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
  const float v_[2] = {1, 0};
};

TEST_F(EdgeWrites, SameLabelReplacesInPlaceOtherLabelAppends) {
  auto& db = *db_;
  ASSERT_TRUE(link(db, 1, 2, "related", 1.0f));
  ASSERT_TRUE(link(db, 1, 2, "other", 2.0f));
  // Gives the "related" edge metadata so that the plain link below can be seen to reset it to null
  // while keeping index 0.
  ASSERT_TRUE(db.upsert_edge(1, 2, "related", Json{{"k", 1}}, 3.0f));
  // A link over an edge with metadata keeps its place and resets the metadata.
  ASSERT_TRUE(link(db, 1, 2, "related", 0.5f));
  // A self-loop with a negative weight and an edge of weight zero are both accepted and appended
  // after the two earlier labels.
  ASSERT_TRUE(link(db, 1, 1, "self", -2.5f));
  ASSERT_TRUE(link(db, 1, 3, "zero", 0.0f));
  const auto edges = read_edges(db, 1);
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0].label, "related");
  EXPECT_EQ(edges[0].weight, 0.5f);
  EXPECT_TRUE(edges[0].metadata.is_null());
  EXPECT_EQ(edges[1].label, "other");
  EXPECT_EQ(edges[2].target_id, 1u);
  EXPECT_EQ(edges[2].weight, -2.5f);
  EXPECT_EQ(edges[3].weight, 0.0f);
  // Node 2's incoming edges are the "related" and "other" edges, both from node 1; two labels on
  // one pair count as two.
  EXPECT_EQ(read_incoming_edges(db, 2, nullptr).size(), 2u);
}

TEST_F(EdgeWrites, RefusalsChangeNeitherStoreNorLog) {
  auto& db = *db_;
  const std::uint64_t before = wal_bytes();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::uint64_t src, dst;
    std::string label;
    float weight;
    ErrorKind kind;
    std::string text;
  };
  // The order of the checks shows in the outcomes: a missing endpoint wins over a bad weight, and
  // a weight given as a double beyond float's largest value is refused like NaN and infinity.
  const Case cases[] = {
      {9, 1, "x", 1.0f, ErrorKind::NodeNotFound, ""},
      {1, 9, "x", nan, ErrorKind::NodeNotFound, ""},  // the endpoints come before the weight
      {1, 2, "x", nan, ErrorKind::InvalidInput, NON_FINITE_WEIGHT},
      {1, 2, "x", inf, ErrorKind::InvalidInput, NON_FINITE_WEIGHT},
      {1, 2, "x", static_cast<float>(1e39), ErrorKind::InvalidInput, NON_FINITE_WEIGHT},
      // The store would refuse this label after the log had kept it.
      {1, 2, std::string(65536, 'a'), 1.0f, ErrorKind::InvalidInput, LABEL_TOO_LONG},
  };
  for (const auto& c : cases) {
    auto r = link(db, c.src, c.dst, c.label, c.weight);
    ASSERT_FALSE(r) << c.src << "->" << c.dst;
    EXPECT_EQ(r.error().kind(), c.kind);
    // Both NodeNotFound cases name 9, the missing endpoint, not the endpoint that exists.
    if (c.kind == ErrorKind::NodeNotFound) {
      EXPECT_EQ(r.error().number(0), 9u);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  EXPECT_EQ(wal_bytes(), before);
  EXPECT_TRUE(read_edges(db, 1).empty());
  // One character shorter than the refused label is accepted, which fixes the limit's boundary.
  ASSERT_TRUE(link(db, 1, 2, std::string(65535, 'a'), 1.0f));
}

// With a memory limit of 1, the link is rejected for capacity even though target 9 does not exist,
// so the reservation happens before the endpoint lookup.
TEST_F(EdgeWrites, BudgetComesBeforeTheEndpoints) {
  db_.reset();
  DatabaseConfig c;
  c.memory_limit = 1;
  db_ = open(c);
  auto r = link(*db_, 1, 9, "related", 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CapacityReservationRejected);
  EXPECT_EQ(r.error().number(0), 1u);
  EXPECT_EQ(r.error().number(1), 7u + 256u);
}

TEST_F(EdgeWrites, ClosingHooksAndReplay) {
  auto& db = *db_;
  {
    // While the guard lives, the write counts as coming from inside a hook and is refused as
    // re-entrant.
    HookDepthGuard inside;
    EXPECT_EQ(link(db, 1, 2, "x", 1.0f).error().text(), HOOK_REENTRANT_WRITE);
  }
  ASSERT_TRUE(link(db, 1, 2, "x", 0.25f));
  ASSERT_TRUE(link(db, 2, 3, "y", 1.0f));
  const std::string y = "y";
  // Passing a label removes only the "y" edges from 2 to 3, which leaves node 2 with an empty
  // out-list after replay.
  ASSERT_TRUE(unlink_edges(db, 2, 3, &y));
  // Dropped without close: the log alone brings the edges back.
  db_.reset();
  db_ = open(DatabaseConfig{});
  const auto edges = read_edges(*db_, 1);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].weight, 0.25f);
  EXPECT_TRUE(read_edges(*db_, 2).empty());
  {
    // The status is set directly under the lifecycle mutex, so both link and unlink_edges can be
    // seen to check it.
    MutexGuard g = lock_or_recover(db_->lifecycle->mutex);
    db_->lifecycle->state.status = LifecycleStatus::Closing;
  }
  EXPECT_EQ(link(*db_, 1, 2, "x", 1.0f).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(unlink_edges(*db_, 1, 2, nullptr).error().kind(), ErrorKind::DatabaseClosed);
}

}  // namespace
