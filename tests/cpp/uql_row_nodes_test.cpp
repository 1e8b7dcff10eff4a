// The nodes that query rows bind: inside a query they borrow the store's own vector, edge list and
// payload (no copy per row), and rows handed back by the database own their contents, so writes after
// the query leave them as they were.
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/node_writes.hpp"
#include "engine_fixtures.hpp"
#include "query/exec/database_uql.hpp"
#include "query/exec/uql_executor.hpp"
#include "uql_fixtures.hpp"

namespace vizodozav::exec {
namespace {

using testing::config_with_dim;
using testing::open_db;
using testing::TempDir;

TEST(RowNodes, RowsInsideAQueryBorrowFromTheStore) {
  TempDir d;
  auto db = open_db<float>(d.path("db"), config_with_dim(2));
  const float v[2] = {1, 0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_node<float>(*db, std::span<const float>(v), Json{{"k", i}}));
  ASSERT_TRUE(link(*db, 1, 2, "r", 1.0f));
  ASSERT_TRUE(link(*db, 1, 3, "r", 1.0f));
  ReadGuard g = read_or_recover(db->memtable->lock);
  const MemTable<float>& store = db->memtable->store;
  auto rows = execute_uql_with_limits(testing_uql::parsed("MATCH (a)-[]->(b) RETURN a, b"), store, QueryLimits{});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const NodeRef<float>& a = (*rows)[0].at("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->borrowed());
  // Both rows share one view of node 1, and that view is the store's own memory.
  EXPECT_EQ(a, (*rows)[1].at("a"));
  EXPECT_EQ(&a->payload, store.get_payload(1));
  EXPECT_EQ(a->edges.data(), store.get_edges(1).data());
  EXPECT_EQ(a->edges.size(), 2u);
  EXPECT_EQ(a->vector.data(), store.get_vector(1)->data());
  // Owned, it holds equal copies.
  const NodeRef<float> owned = a.owned();
  EXPECT_FALSE(owned->borrowed());
  EXPECT_NE(&owned->payload, store.get_payload(1));
  EXPECT_EQ(owned->payload, *store.get_payload(1));
  ASSERT_EQ(owned->edges.size(), 2u);
  EXPECT_EQ(owned->edges[1].target_id, 3u);
  ASSERT_EQ(owned->vector.size(), 2u);
  EXPECT_EQ(owned->vector[0], 1.0f);
}

TEST(RowNodes, RowsFromTheDatabaseKeepWhatTheyShowedAfterWrites) {
  TempDir d;
  auto db = open_db<float>(d.path("db"), config_with_dim(2));
  const float v[2] = {1, 0};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(insert_node<float>(*db, std::span<const float>(v), Json{{"k", i}}));
  ASSERT_TRUE(link(*db, 1, 2, "r", 1.0f));
  auto rows = database_uql(*db, "MATCH (n {id: 1}) RETURN n");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& n = std::get<NodeRef<float>>(*(*rows)[0].find("n"));
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->borrowed());
  // Writes that change, move or free what the store held for node 1.
  ASSERT_TRUE(update_node_payload(*db, 1, Json{{"k", "changed"}, {"more", std::string(200, 'x')}}));
  for (std::uint64_t t = 0; t < 64; ++t) ASSERT_TRUE(link(*db, 1, 2, "r" + std::to_string(t), 2.0f));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(insert_node<float>(*db, std::span<const float>(v), Json::object()));
  EXPECT_EQ(n->id, 1u);
  EXPECT_EQ(n->payload, (Json{{"k", 0}}));
  ASSERT_EQ(n->edges.size(), 1u);
  EXPECT_EQ(n->edges[0].label, "r");
  EXPECT_EQ(n->vector.size(), 2u);
}

}  // namespace
}  // namespace vizodozav::exec
