/*
 * Checks that a GraphView taken from a MemTable reports what the store holds. Node ids come back
 * ascending whatever the insertion order, out-edges are listed per source, and in-degree counts
 * each labelled edge. Incoming sources are listed once each, and incoming edges can be filtered by
 * label.
 */
#include <gtest/gtest.h>

#include "graph_view.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {
namespace {

TEST(GraphView, ReadsWhatTheStoreHolds) {
  MemTable<float> store(2);
  const std::vector<float> v{1.0f, 0.0f};
  for (std::uint64_t id : {3u, 1u, 2u}) ASSERT_TRUE(store.insert_with_id(id, v, Json::object()));
  ASSERT_TRUE(store.upsert_edge(3, 1, "a", Json(), 0.5f));
  ASSERT_TRUE(store.upsert_edge(2, 1, "b", Json(), 1.0f));
  ASSERT_TRUE(store.upsert_edge(2, 1, "a", Json(), 2.0f));

  const GraphView view = store.graph_view();
  EXPECT_TRUE(view.contains(2));
  EXPECT_FALSE(view.contains(4));
  EXPECT_EQ(view.node_count(), 3u);
  EXPECT_EQ(view.node_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(view.out_edges(2).size(), 2u);
  // out_edges(2) starts with "b", the first edge added from node 2.
  EXPECT_EQ(view.out_edges(2)[0].label, "b");
  EXPECT_TRUE(view.out_edges(1).empty());
  // In-degree counts edges: the two labels from 2 and the one from 3 make 3, while
  // incoming_sources lists 2 and 3 once each.
  EXPECT_EQ(view.in_degree(1), 3u);
  EXPECT_EQ(view.in_degree(3), 0u);
  EXPECT_EQ(view.incoming_sources(1).size(), 2u);
  // Source 2's edges come before source 3's, and its "a" edge precedes its "b" edge, though "b"
  // was added first.
  const auto in = view.incoming_edges(1);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].source_id, 2u);
  EXPECT_EQ(in[0].label, "a");
  EXPECT_EQ(in[2].source_id, 3u);
  const std::string b = "b";
  EXPECT_EQ(view.incoming_edges(1, &b).size(), 1u);
}

}  // namespace
}  // namespace vizodozav
