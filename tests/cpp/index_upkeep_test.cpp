/*
 * Tests how a MemTable keeps its duroro index in step with single deletes, vector updates and
 * committed transactions, and how its BQ signatures follow slots. indexed_store builds a store and
 * then its index, so node_count starts equal to n. commit replays WAL records with the transaction
 * flag on, then turns them into VectorChange values and passes the whole batch to
 * duroro_sync_tx_entries, the order the engine's commit uses. The checked rules keep or drop the
 * index, or rebuild it, once changes pass a quarter of its node count.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "database/apply.hpp"
#include "storage/log_entry.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {
using Table = MemTable<float>;

// Components are drawn from a standard normal distribution, so a shared generator gives a
// repeatable sequence of vectors.
std::vector<float> random_vec(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(dim);
  for (auto& x : v) x = d(rng);
  return v;
}

// A store of n nodes (ids 1..n) with a freshly built index.
Table indexed_store(std::size_t n, std::size_t dim = 8) {
  Table t(dim);
  // A fixed seed makes every store of the same size identical, which the recall test depends on.
  std::mt19937 rng(1);
  for (std::uint64_t id = 1; id <= n; ++id)
    EXPECT_TRUE(t.insert_with_id(id, random_vec(rng, dim), Json::object()));
  // The index is built only after all inserts, so its node_count is exactly n and nothing is
  // dirty.
  t.build_duroro_impl();
  EXPECT_TRUE(t.duroro().has_value());
  return t;
}

// Applies transaction records the way the engine's commit does, then the index upkeep.
void commit(Table& t, std::vector<WalEntry<float>> entries) {
  // Records are applied with the transaction flag on. The index sees them only afterwards, as one
  // batch, just as in the engine.
  t.set_in_transaction(true);
  for (const auto& e : entries) {
    if (const auto* ins = std::get_if<WalInsert<float>>(&e)) {
      ASSERT_TRUE(t.insert_with_id(ins->id, ins->vector, Json::object()).has_value());
    } else if (const auto* del = std::get_if<WalDelete>(&e)) {
      ASSERT_TRUE(t.remove(del->id).has_value());
    }
  }
  t.set_in_transaction(false);
  std::vector<VectorChange> changes;
  for (const auto& e : entries)
    if (VectorChange c; vector_change_of(e, c)) changes.push_back(c);
  t.duroro_sync_tx_entries(changes);
}
}  // namespace

TEST(IndexUpkeep, SingleDeletesDropTheIndexPastAQuarter) {
  Table t = indexed_store(8);
  ASSERT_EQ(t.duroro()->node_count(), 8u);
  ASSERT_TRUE(t.remove(1).has_value());
  ASSERT_TRUE(t.remove(2).has_value());
  EXPECT_TRUE(t.duroro().has_value());  // 8 < 8 is false
  ASSERT_TRUE(t.remove(3).has_value());
  EXPECT_FALSE(t.duroro().has_value());  // 8 < 12
}

TEST(IndexUpkeep, EachVectorUpdateCountsOnce) {
  Table t = indexed_store(40);
  std::vector<float> v(8, 0.5f);
  // Updating the vector of an indexed node marks one entry dirty.
  ASSERT_TRUE(t.update_vector(5, v).has_value());
  EXPECT_EQ(t.duroro()->dirty_count(), 1u);
  v[0] = 2;
  ASSERT_TRUE(t.update_vector(5, v).has_value());
  EXPECT_EQ(t.duroro()->dirty_count(), 2u);
  // 40 built nodes plus one per update gives 42, so a repeated update of the same id is counted
  // again rather than merged.
  EXPECT_EQ(t.duroro()->node_count(), 42u);
}

TEST(IndexUpkeep, TransactionInsertsRebuildOnlyPastAQuarter) {
  std::mt19937 rng(9);
  // With 100 indexed nodes, 33 inserts give 133 nodes with 33 dirty (33 × 4 = 132 does not exceed
  // 133), so the index is kept. 34 inserts give 34 × 4 = 136 > 134, which triggers a rebuild.
  for (std::size_t k : {33u, 34u}) {
    Table t = indexed_store(100);
    std::vector<WalEntry<float>> entries;
    for (std::size_t i = 0; i < k; ++i)
      entries.push_back(WalInsert<float>{1000 + i, random_vec(rng, 8), "{}"});
    commit(t, entries);
    ASSERT_TRUE(t.duroro().has_value());
    if (k == 33) {
      EXPECT_EQ(t.duroro()->node_count(), 133u);
      EXPECT_EQ(t.duroro()->dirty_count(), 33u);
    } else {
      EXPECT_EQ(t.duroro()->node_count(), 134u);  // rebuilt: every live node once, nothing dirty
      EXPECT_EQ(t.duroro()->dirty_count(), 0u);
    }
  }
}

TEST(IndexUpkeep, InsertAndDeleteInOneTransactionIsSkipped) {
  Table t = indexed_store(100);
  std::mt19937 rng(2);
  // Node 500 is inserted and deleted in the same batch, so it never reaches the index and the
  // count stays at 100.
  commit(t, {WalInsert<float>{500, random_vec(rng, 8), "{}"}, WalDelete{500}});
  ASSERT_TRUE(t.duroro().has_value());
  EXPECT_EQ(t.duroro()->node_count(), 100u);
}

TEST(IndexUpkeep, DeletingEveryNodeInACommitLeavesNoIndex) {
  Table t = indexed_store(10);
  std::vector<WalEntry<float>> entries;
  for (std::uint64_t id = 1; id <= 10; ++id) entries.push_back(WalDelete{id});
  // Deleting all ten nodes must drop the index rather than leave an empty one.
  commit(t, entries);
  EXPECT_FALSE(t.duroro().has_value());
}

TEST(IndexUpkeep, AStoreWithoutIndexGetsNoneFromACommit) {
  Table t(8);
  std::mt19937 rng(3);
  // A commit never creates an index on a store that had none.
  commit(t, {WalInsert<float>{1, random_vec(rng, 8), "{}"}});
  EXPECT_FALSE(t.duroro().has_value());
}

TEST(IndexUpkeep, SignaturesFollowSlotsLazily) {
  // Dimension 2. The case shows one signature bit per component: a = {1, -1} sets bit 0 (word 1),
  // and b = {-1, 1} sets bit 1 (word 2).
  Table t(2);
  std::vector<float> a = {1, -1}, b = {-1, 1};
  ASSERT_TRUE(t.insert_with_id(1, a, Json::object()).has_value());
  // Signatures are recomputed only when refreshed, so each change is followed by an explicit
  // refresh.
  t.refresh_bq_signatures();
  ASSERT_EQ(t.bq_signatures().size(), 1u);
  EXPECT_EQ(t.bq_signatures()[0].words[0], 1u);
  ASSERT_TRUE(t.remove(1).has_value());
  t.refresh_bq_signatures();
  EXPECT_EQ(t.bq_signatures()[0].words[0], 0u);  // the freed slot holds zeros
  // Id 2 reuses the freed slot 0, so signature 0 now carries b's bits.
  ASSERT_TRUE(t.insert_with_id(2, b, Json::object()).has_value());
  t.refresh_bq_signatures();
  EXPECT_EQ(t.bq_signatures()[0].words[0], 2u);

  MemTable<std::uint64_t> words(3);
  std::vector<std::uint64_t> w = {0, 5, 0};
  ASSERT_TRUE(words.insert_with_id(1, w, Json::object()).has_value());
  // For word vectors, {0, 5, 0} gives 2: only the middle, nonzero component's bit is set.
  words.rebuild_bq_signatures(1);
  EXPECT_EQ(words.bq_signatures()[0].words[0], 2u);
}

TEST(IndexUpkeep, RebuiltIndexFindsTheStoredVectors) {
  Table t = indexed_store(200, 16);
  std::size_t found = 0;
  // Queries ids 1, 21, …, 181, ten in all. At least 8 must come back as their own top hit.
  for (std::uint64_t id = 1; id <= 200; id += 20) {
    auto v = *t.get_vector(id);
    // The scorer returns nullopt for a slot with no stored vector, so freed slots are skipped
    // rather than scored.
    auto score = [&](std::uint64_t slot) -> std::optional<float> {
      auto sv = t.vectors().get(slot);
      return sv ? std::optional<float>(VectorType<float>::similarity(*sv, v)) : std::nullopt;
    };
    // The query asks for 1 result with a search breadth of 64.
    auto hits = t.duroro()->search_with_scorer(v, 1, 64, score);
    found += !hits.empty() && hits[0].first == id;
  }
  EXPECT_GE(found, 8u);
}
