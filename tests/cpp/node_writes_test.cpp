/*
 * Drives the node write functions against a real database file in a temporary directory. The
 * writes covered are insert, delete, vector and payload update, upsert by id and unlink, each run
 * with float, half-precision and 64-bit integer elements. The fixture opens a two-dimensional
 * database per test and exposes the write-ahead log's byte count, so a test can show a refused
 * write appended nothing. Tests pin id assignment and the refusal for each bad case: closing, a
 * write from inside a hook, read-only access, memory budget, dimension, payload size and id
 * exhaustion. They also check that edge-preserving writes keep or remove only the edges meant.
 */
#include "database/node_writes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "database/node_reads.hpp"
#include "hook.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;

namespace {

// gtest names typed tests through typeid, which has no entry for _Float16: the element type travels
// inside a tag.
template <class T>
struct Elem {
  using type = T;
};

// Each test gets a fresh database in its own temporary directory. v_ is {1, 0} in the element
// type, so it always fits the dimension of 2 and a one-element vector is always a mismatch.
template <class E>
class NodeWrites : public ::testing::Test {
 protected:
  using T = typename E::type;
  void SetUp() override { db_ = open(DatabaseConfig{}); }
  // The handle is dropped here; dir_ is declared first and so is destroyed after db_ in any case.
  void TearDown() override { db_.reset(); }
  // Forces dim to 2 whatever the caller's config says, so tests that reopen only need to set the
  // field they care about.
  std::unique_ptr<Database<T>> open(DatabaseConfig c) {
    c.dim = 2;
    auto db = Database<T>::open_with_config(dir_.path("n.db"), c);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  // Bytes written to the write-ahead log; a refusal must leave this number unchanged.
  std::uint64_t wal_bytes() const { return db_->wal->wal.bytes_written(); }
  // Sets the lifecycle status to Closing under the lifecycle mutex without running a close, so the
  // handle stays callable and each write can be shown to refuse.
  void mark_closing() {
    MutexGuard g = lock_or_recover(db_->lifecycle->mutex);
    db_->lifecycle->state.status = LifecycleStatus::Closing;
  }

  test_support::TempDir dir_;
  std::unique_ptr<Database<T>> db_;
  const std::vector<T> v_{T(1), T(0)};
};

using ElementTypes = ::testing::Types<Elem<float>, Elem<f16>, Elem<std::uint64_t>>;
// The Elem tags carry the element type, as the comment above them explains.
TYPED_TEST_SUITE(NodeWrites, ElementTypes);

// Ids start at 1. Deleting id 2 does not free it, so the next insert gets 3 and the stored ids are
// {1, 3}. The vector read back must equal v_ exactly in every element type.
TYPED_TEST(NodeWrites, InsertAssignsIdsThatAreNeverReused) {
  using T = typename TypeParam::type;
  auto& db = *this->db_;
  EXPECT_EQ(*insert_node<T>(db, this->v_, Json::object()), 1u);
  EXPECT_EQ(*insert_node<T>(db, this->v_, Json::object()), 2u);
  ASSERT_TRUE(delete_node(db, 2));
  EXPECT_EQ(*insert_node<T>(db, this->v_, Json::object()), 3u);
  EXPECT_EQ(read_all_node_ids(db), (std::vector<std::uint64_t>{1, 3}));
  auto node = read_node(db, 3);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->vector, this->v_);
}

// Covers both refusals. A one-element vector is a DimensionMismatch on insert and update. The
// unknown id 9 is NodeNotFound for delete, both updates and unlink. After all of them the log has
// the same byte count and the node count is still 1.
TYPED_TEST(NodeWrites, RefusalsLeaveTheLogUntouched) {
  using T = typename TypeParam::type;
  auto& db = *this->db_;
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json::object()));
  const std::uint64_t before = this->wal_bytes();
  const std::vector<T> short_vector{T(1)};
  auto r = insert_node<T>(db, short_vector, Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(delete_node(db, 9).error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(update_node_payload(db, 9, Json()).error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(update_node_vector<T>(db, 9, this->v_).error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(update_node_vector<T>(db, 1, short_vector).error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(unlink_edges(db, 9, 1, nullptr).error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(this->wal_bytes(), before);
  EXPECT_EQ(db.node_count(), 1u);
}

// A string of MAX_PAYLOAD_BYTES − 2 characters prints as exactly MAX_PAYLOAD_BYTES bytes and is
// accepted. One more character gives MAX_PAYLOAD_BYTES + 1, which is rejected and reported as the
// error's first number. The same limit applies to payload updates.
TYPED_TEST(NodeWrites, PayloadLimitIsInclusive) {
  using T = typename TypeParam::type;
  auto& db = *this->db_;
  // A JSON string of n characters prints as n + 2 bytes.
  const std::string fits(MAX_PAYLOAD_BYTES - 2, 'x');
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json(fits)));
  auto r = insert_node<T>(db, this->v_, Json(fits + "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PayloadTooLarge);
  EXPECT_EQ(r.error().number(0), MAX_PAYLOAD_BYTES + 1);
  EXPECT_EQ(update_node_payload(db, 1, Json(fits + "x")).error().kind(), ErrorKind::PayloadTooLarge);
}

// A memory limit of 1 rejects any reservation. The vector also has the wrong length (5 against 2),
// yet the error is about capacity, so the budget check runs first. The requested amount is the
// payload size plus the vector bytes plus 256: for float, 2 + 5 × 4 + 256 = 278.
TYPED_TEST(NodeWrites, BudgetIsTestedBeforeTheDimension) {
  using T = typename TypeParam::type;
  DatabaseConfig c;
  c.memory_limit = 1;
  this->db_.reset();
  this->db_ = this->open(c);
  const std::vector<T> wrong(5, T(1));
  auto r = insert_node<T>(*this->db_, wrong, Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CapacityReservationRejected);
  // payload "{}" (2) + 5 elements + 256
  EXPECT_EQ(r.error().number(1), 2 + 5 * sizeof(T) + 256);
}

// After a node is placed at id max − 1, an automatic insert is refused with ID_SPACE_EXHAUSTED and
// the log is untouched, so the refusal comes before anything is logged.
TYPED_TEST(NodeWrites, IdCounterAtItsEndIsRefusedBeforeLogging) {
  using T = typename TypeParam::type;
  auto& db = *this->db_;
  ASSERT_TRUE(db.insert_with_id(std::numeric_limits<std::uint64_t>::max() - 1, this->v_, Json()));
  const std::uint64_t before = this->wal_bytes();
  auto r = insert_node<T>(db, this->v_, Json());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ID_SPACE_EXHAUSTED);
  EXPECT_EQ(this->wal_bytes(), before);
}

// With the status at Closing, all six write functions return DatabaseClosed, and no bytes are
// logged.
TYPED_TEST(NodeWrites, EveryWriteIsRefusedOnceCloseHasBegun) {
  using T = typename TypeParam::type;
  auto& db = *this->db_;
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json::object()));
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json::object()));
  this->mark_closing();
  const std::uint64_t before = this->wal_bytes();
  EXPECT_EQ(insert_node<T>(db, this->v_, Json()).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(delete_node(db, 1).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(update_node_vector<T>(db, 1, this->v_).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(update_node_payload(db, 1, Json()).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(unlink_edges(db, 1, 2, nullptr).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(upsert_node_with_id<T>(db, 1, this->v_, Json()).error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(this->wal_bytes(), before);
}

// While a HookDepthGuard is alive, calls count as made from inside a hook, and each write listed
// is refused with HOOK_REENTRANT_WRITE.
TYPED_TEST(NodeWrites, WritesFromInsideAHookAreRefused) {
  using T = typename TypeParam::type;
  auto& db = *this->db_;
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json::object()));
  HookDepthGuard inside;
  EXPECT_EQ(insert_node<T>(db, this->v_, Json()).error().text(), HOOK_REENTRANT_WRITE);
  EXPECT_EQ(delete_node(db, 1).error().text(), HOOK_REENTRANT_WRITE);
  EXPECT_EQ(update_node_vector<T>(db, 1, this->v_).error().text(), HOOK_REENTRANT_WRITE);
  EXPECT_EQ(update_node_payload(db, 1, Json()).error().text(), HOOK_REENTRANT_WRITE);
  EXPECT_EQ(unlink_edges(db, 1, 1, nullptr).error().text(), HOOK_REENTRANT_WRITE);
}

// An upsert on existing id 1 replaces both the vector and the payload, yet the edge to node 2 is
// still there afterwards. An upsert on the absent id 7 creates that node.
TYPED_TEST(NodeWrites, UpsertKeepsEdgesOfAnExistingNode) {
  using T = typename TypeParam::type;
  auto& db = *this->db_;
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json::object()));
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json::object()));
  ASSERT_TRUE(db.upsert_edge(1, 2, "knows", Json(), 0.5f));
  const std::vector<T> w{T(0), T(1)};
  ASSERT_TRUE(upsert_node_with_id<T>(db, 1, w, Json{{"k", 1}}));
  auto node = read_node(db, 1);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->vector, w);
  EXPECT_EQ(json_compact(node->payload), R"({"k":1})");
  ASSERT_EQ(node->edges.size(), 1u);
  ASSERT_TRUE(upsert_node_with_id<T>(db, 7, w, Json()));
  EXPECT_TRUE(db.contains(7));
}

// Nodes 1 and 2 are joined by two edges, labelled a and b. Unlinking with label a removes only
// that edge, as seen from both the outgoing side of 1 and the incoming side of 2. A null label
// then removes the rest.
TYPED_TEST(NodeWrites, UnlinkByLabelKeepsTheOtherEdges) {
  using T = typename TypeParam::type;
  auto& db = *this->db_;
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json::object()));
  ASSERT_TRUE(insert_node<T>(db, this->v_, Json::object()));
  ASSERT_TRUE(db.upsert_edge(1, 2, "a", Json(), 1.0f));
  ASSERT_TRUE(db.upsert_edge(1, 2, "b", Json(), 1.0f));
  const std::string a = "a";
  ASSERT_TRUE(unlink_edges(db, 1, 2, &a));
  ASSERT_EQ(read_edges(db, 1).size(), 1u);
  EXPECT_EQ(read_incoming_edges(db, 2, nullptr).size(), 1u);
  ASSERT_TRUE(unlink_edges(db, 1, 2, nullptr));
  EXPECT_TRUE(read_edges(db, 1).empty());
}

TEST(NodeWritesReadOnly, RefusalsNameTheOperation) {
  // A handle other than read-write refuses before anything else; the word is the operation's own.
  test_support::TempDir dir;
  const std::string path = dir.path("r.db");
  DatabaseConfig c;
  c.dim = 2;
  {
    auto w = Database<float>::open_with_config(path, c);
    ASSERT_TRUE(w);
    const float v[2] = {1, 0};
    ASSERT_TRUE(insert_node<float>(**w, v, Json()));
    // Readers need the main file, which close writes.
    auto closed = (*w)->close();
    ASSERT_TRUE(closed) << closed.error().message();
  }
  // The same file reopened read-only; node 1 exists and v fits.
  c.access_mode = AccessMode::ReadOnly;
  auto r = Database<float>::open_with_config(path, c);
  ASSERT_TRUE(r) << r.error().message();
  auto& db = **r;
  const float v[2] = {1, 0};
  // Each refusal's text is the operation's own name, link included.
  EXPECT_EQ(insert_node<float>(db, v, Json()).error().text(), "insert");
  EXPECT_EQ(delete_node(db, 1).error().text(), "delete");
  EXPECT_EQ(link(db, 1, 1, "related", 1.0f).error().text(), "link");
  EXPECT_EQ(update_node_vector<float>(db, 1, v).error().text(), "update_vector");
  EXPECT_EQ(update_node_payload(db, 1, Json()).error().text(), "update_payload");
  EXPECT_EQ(upsert_node_with_id<float>(db, 1, {1, 0}, Json()).error().text(), "upsert_with_id");
  EXPECT_EQ(unlink_edges(db, 1, 1, nullptr).error().text(), "unlink");
}

}  // namespace
