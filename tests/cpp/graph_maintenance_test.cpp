/*
 * Tests validate_graph and repair_graph. validate_graph compares a store's out-edge lists with its
 * incoming lists, in-degree counts and label pairs, and counts dangling and duplicate edges.
 * repair_graph prunes those edges and rebuilds the indexes. Stores are built normally and then
 * bent through MemTableTestAccess to plant each inconsistency. The last test runs
 * repair_graph_indexes on a Database, which flushes the repair to disk and refuses the flush once
 * the database is closing.
 */
#include "database/graph_maintenance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "database/node_writes.hpp"
#include "memtable_test_access.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;

namespace {

// A store of live nodes 1..n, whose maps the tests then bend by hand.
MemTable<float> store_with_nodes(std::uint64_t n) {
  // Creates nodes with ids 1..n and one-element vectors. Only these ids count as live.
  MemTable<float> s(1);
  const float v[1] = {1};
  for (std::uint64_t id = 1; id <= n; ++id) EXPECT_TRUE(s.insert_with_id(id, v, Json::object()));
  return s;
}

// Builds an edge directly, bypassing upsert_edge, so tests can plant records the store would not
// create.
Edge edge(std::uint64_t target, std::string label, float weight = 1.0f, Json metadata = Json()) {
  Edge e;
  e.target_id = target;
  e.label = std::move(label);
  e.weight = weight;
  e.metadata = std::move(metadata);
  return e;
}

TEST(GraphValidation, ConsistentStoresAreValid) {
  auto s = store_with_nodes(3);
  EXPECT_TRUE(validate_graph(s).valid());
  ASSERT_TRUE(s.upsert_edge(1, 2, "x", Json(), 1.0f));
  ASSERT_TRUE(s.upsert_edge(1, 2, "y", Json(), 1.0f));
  ASSERT_TRUE(s.upsert_edge(3, 2, "x", Json(), 1.0f));
  EXPECT_TRUE(validate_graph(s).valid());
  // Three edges into node 2 from two sources give in-degree 3, so the count is per edge, not per
  // distinct source.
  EXPECT_EQ(s.edges().raw_in_degrees().at(2), 3u);
  // An unlink leaves the in-degree entry at 0: still consistent.
  ASSERT_TRUE(s.unlink(1, 2));
  ASSERT_TRUE(s.unlink(3, 2));
  const auto v = validate_graph(s);
  EXPECT_TRUE(v.valid());
  // Empty lists in the incoming and label maps are ignored; a repeated incoming source collapses.
  MemTableTestAccess::edges(s).raw_incoming_lists()[3];
  MemTableTestAccess::edges(s).raw_labels()["z"];
  ASSERT_TRUE(s.upsert_edge(1, 3, "x", Json(), 1.0f));
  // Source 1 is now listed twice for node 3.
  MemTableTestAccess::edges(s).raw_incoming_lists()[3].push_back(1);
  EXPECT_TRUE(validate_graph(s).valid());
  EXPECT_EQ(json_compact(validate_graph(s).to_json()),
            R"({"dangling_edges":0,"degree_index_mismatches":0,"duplicate_edges":0,)"
            R"("incoming_index_mismatches":0,"label_index_mismatches":0,"valid":true})");
}

TEST(GraphValidation, CountsAndVerdicts) {
  struct Case {
    const char* name;
    // A function that damages a fresh three-node store.
    void (*bend)(MemTable<float>&);
    std::uint64_t dangling, duplicates;
    bool incoming, degree, labels;
  };
  // Each case gives its expected dangling and duplicate counts and which index flags are set.
  // Unindexed dangling edges raise no index mismatch and do not count as duplicates. An indexed
  // edge whose target is deleted makes all three indexes disagree.
  const Case cases[] = {
      {"dead source with three edges",
       [](MemTable<float>& s) { MemTableTestAccess::edges(s).raw_out_lists()[9] = {edge(1, "a"), edge(2, "a"), edge(3, "a")}; }, 3, 0, false, false,
       false},
      {"edge to a dead node listed twice",
       [](MemTable<float>& s) { MemTableTestAccess::edges(s).raw_out_lists()[1] = {edge(9, "a"), edge(9, "a")}; }, 2, 0, false, false, false},
      {"three a->b x edges",
       [](MemTable<float>& s) {
         ASSERT_TRUE(s.upsert_edge(1, 2, "x", Json(), 1.0f));
         MemTableTestAccess::edges(s).raw_out_lists()[1].push_back(edge(2, "x", 2.0f));
         // Three edges with the same source, target and label count as 2 duplicates. The first is
         // kept whatever its weight.
         MemTableTestAccess::edges(s).raw_out_lists()[1].push_back(edge(2, "x", 3.0f));
       },
       0, 2, false, false, false},
      {"reversed label pair",
       [](MemTable<float>& s) {
         ASSERT_TRUE(s.upsert_edge(1, 2, "x", Json(), 1.0f));
         // The pair is stored reversed, as (2, 1) for edge 1->2.
         MemTableTestAccess::edges(s).raw_labels()["x"] = {{2, 1}};
       },
       0, 0, false, false, true},
      {"in-degree off by one",
       [](MemTable<float>& s) {
         ASSERT_TRUE(s.upsert_edge(1, 2, "x", Json(), 1.0f));
         MemTableTestAccess::edges(s).raw_in_degrees()[2] = 2;
       },
       0, 0, false, true, false},
      {"incoming source missing",
       [](MemTable<float>& s) {
         ASSERT_TRUE(s.upsert_edge(1, 2, "x", Json(), 1.0f));
         MemTableTestAccess::edges(s).raw_incoming_lists()[2] = {3};
       },
       0, 0, true, false, false},
      {"indexed edge to a deleted node",
       [](MemTable<float>& s) {
         ASSERT_TRUE(s.upsert_edge(1, 2, "x", Json(), 1.0f));
         // Deleting node 2's payload leaves edge 1->2 dangling while the indexes still count it.
         MemTableTestAccess::payloads(s).erase(2);
       },
       1, 0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store_with_nodes(3);
    c.bend(s);
    const auto v = validate_graph(s);
    EXPECT_EQ(v.dangling_edges, c.dangling);
    EXPECT_EQ(v.duplicate_edges, c.duplicates);
    EXPECT_EQ(v.incoming_mismatch, c.incoming);
    EXPECT_EQ(v.degree_mismatch, c.degree);
    EXPECT_EQ(v.label_mismatch, c.labels);
    EXPECT_FALSE(v.valid());
  }
}

TEST(GraphRepair, PrunesAndRebuildsSorted) {
  auto s = store_with_nodes(4);
  MemTableTestAccess::edges(s).raw_out_lists()[9] = {edge(1, "a"), edge(2, "a"), edge(3, "a"), edge(4, "a")};  // dead source
  // Node 4 has three "q" edges to 3 (two of them duplicates of the first), two edges to dead node
  // 9, and one "y" edge to 1.
  MemTableTestAccess::edges(s).raw_out_lists()[4] = {edge(3, "q", 0.5f, Json{{"k", 1}}), edge(3, "q", 2.0f), edge(9, "q"), edge(9, "q"),
                edge(1, "y"), edge(3, "q")};
  MemTableTestAccess::edges(s).raw_out_lists()[3] = {edge(1, "y"), edge(9, "a")};
  MemTableTestAccess::edges(s).raw_out_lists()[2] = {edge(8, "a")};  // every edge dangling: the entry goes
  MemTableTestAccess::edges(s).raw_out_lists()[1] = {};
  MemTableTestAccess::edges(s).raw_in_degrees()[2] = 0;
  // The incoming list of 1 has a repeated source and is out of order. Repair rebuilds it as {3,
  // 4}.
  MemTableTestAccess::edges(s).raw_incoming_lists()[1] = {4, 4, 3};
  // The "y" label list holds only the pair for 4->1 and is missing 3->1.
  MemTableTestAccess::edges(s).raw_labels()["y"] = {{4, 1}};
  const auto before = validate_graph(s);
  const std::uint64_t counter = s.change_counter();
  const auto r = repair_graph(s);
  EXPECT_EQ(r.removed_dangling_edges, before.dangling_edges);
  EXPECT_EQ(r.removed_duplicate_edges, before.duplicate_edges);
  // Dangling edges are 4 from source 9, 2 from node 4, 1 from node 3 and 1 from node 2. Duplicates
  // are 2 of node 4's "q" edges.
  EXPECT_EQ(r.removed_dangling_edges, 4u + 2u + 1u + 1u);
  EXPECT_EQ(r.removed_duplicate_edges, 2u);
  // The whole repair bumps the change counter exactly once.
  EXPECT_EQ(s.change_counter(), counter + 1);
  EXPECT_TRUE(validate_graph(s).valid());
  // Node 2 lost its only edge and node 1's list was empty, so both entries are dropped.
  EXPECT_EQ(s.edges().raw_out_lists().size(), 2u);  // 4 and 3
  const auto& kept = s.edges().raw_out_lists().at(4);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].weight, 0.5f);  // the first of the duplicates, with its metadata
  EXPECT_EQ(json_compact(kept[0].metadata), R"({"k":1})");
  EXPECT_EQ(kept[1].label, "y");
  // Rebuilt lists are sorted. The sources of 1 are 3 and 4, and the "y" label pairs are ordered by
  // source.
  EXPECT_EQ(s.edges().raw_incoming_lists().at(1), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(s.edges().raw_in_degrees().at(1), 2u);
  EXPECT_EQ(s.edges().raw_in_degrees().at(3), 1u);
  // Node 2 has no incoming edges, so its stale zero in-degree entry is removed. No zero entries
  // remain.
  EXPECT_FALSE(s.edges().raw_in_degrees().contains(2));
  EXPECT_EQ(s.edges().raw_labels().at("y"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 1}, {4, 1}}));
  for (const auto& [_, d] : s.edges().raw_in_degrees()) EXPECT_GT(d, 0u);
}

TEST(GraphRepair, FlushMakesItDurableAndRefusalsKeepIt) {
  test_support::TempDir dir;
  const std::string path = dir.path("g.db");
  DatabaseConfig c;
  c.dim = 1;
  const float v[1] = {1};
  {
    auto db = Database<float>::open_with_config(path, c);
    ASSERT_TRUE(db);
    // Two nodes, ids 1 and 2, linked once by "x".
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(insert_node<float>(**db, v, Json()));
    ASSERT_TRUE(link(**db, 1, 2, "x", 1.0f));
    // Plants a second 1->2 "x" edge behind the store's back. The repair removes it and flushes.
    MemTableTestAccess::edges((*db)->memtable->store).raw_out_lists()[1].push_back(edge(2, "x", 5.0f));
    auto r = repair_graph_indexes(**db);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->removed_duplicate_edges, 1u);
    // Once closing, the flush is refused but the pruning stays in memory.
    MemTableTestAccess::edges((*db)->memtable->store).raw_out_lists()[1].push_back(edge(2, "x", 6.0f));
    {
      // The lifecycle mutex guards the status that repair_graph_indexes checks before flushing.
      MutexGuard g = lock_or_recover((*db)->lifecycle->mutex);
      (*db)->lifecycle->state.status = LifecycleStatus::Closing;
    }
    auto refused = repair_graph_indexes(**db);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseClosed);
    // The in-memory pruning of the refused repair still took effect.
    EXPECT_TRUE(validate_graph(**db).valid());
    // Restores the Open status so the handle is dropped as an open database.
    MutexGuard g = lock_or_recover((*db)->lifecycle->mutex);
    (*db)->lifecycle->state.status = LifecycleStatus::Open;
  }
  // Dropped without close: the first repair's flush saved the pruned edges.
  auto again = Database<float>::open_with_config(path, c);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->memtable->store.get_edges(1).size(), 1u);
  EXPECT_TRUE(validate_graph(**again).valid());
}

}  // namespace
