/*
 * Unit tests for the in-memory store, each on its own store of small dimension whose nodes get a
 * vector whose first component is their own id. They check the order in which validations report,
 * how ids and slots are handed out, and that edge upserts, unlinks and deletes keep the out-lists,
 * incoming lists, in-degrees and label index in step. They also check which changes move the
 * change counter, the vector generation and the payload version, and that the all-null flag and
 * the property indexes track payload changes. Many edge tests finish by recounting every edge
 * index from the out-lists.
 */
#include "memtable_test_access.hpp"
#include "storage/memtable.hpp"
#include "storage/memtable_builder.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

using namespace vizodozav;

namespace {
using Table = MemTable<float>;
std::vector<float> v2(float a, float b) {
  return {a, b};
}
Json J(const char* s) {
  return Json::parse(s);
}

// The vector is (id, 1), so a node's first component equals its id, which the slot-reuse test
// reads back. An ASSERT failure here returns only from this helper, not from the calling test.
void insert(Table& t, std::uint64_t id, Json payload = Json::object()) {
  auto v = v2(float(id), 1);
  ASSERT_TRUE(t.insert_with_id(id, v, std::move(payload)).has_value()) << id;
}

// Every in-memory edge index agrees with the edge lists.
void expect_edge_indexes_consistent(const Table& t) {
  // In-degrees and per-label edge counts are rebuilt from the out-lists, and each edge's source
  // must show among its target's incoming sources. Indexing deg by target inserts zero for targets
  // that no edge names, so an in-degree entry left at 0 still compares equal.
  std::unordered_map<std::uint64_t, std::uint64_t> deg;
  std::unordered_map<std::string, std::size_t> label_pairs;
  for (const auto& [src, list] : t.edges().out_lists()) {
    EXPECT_TRUE(t.contains(src));
    for (const Edge& e : list) {
      EXPECT_TRUE(t.contains(e.target_id));
      ++deg[e.target_id];
      ++label_pairs[e.label];
      auto inc = t.get_incoming_sources(e.target_id);
      EXPECT_NE(std::find(inc.begin(), inc.end(), src), inc.end());
    }
  }
  for (const auto& [target, n] : t.edges().in_degrees()) EXPECT_EQ(n, deg[target]) << target;
  for (const auto& [label, pairs] : t.edges().labels()) EXPECT_EQ(pairs.size(), label_pairs[label]) << label;
}
}  // namespace

TEST(MemTable, NewStoreIsEmpty) {
  Table t(2);
  EXPECT_FALSE(t.contains(0));
  EXPECT_TRUE(t.all_node_ids().empty());
  EXPECT_EQ(t.next_id(), 1u);
  EXPECT_EQ(t.get_payload(1), nullptr);
  EXPECT_FALSE(t.get_vector(1).has_value());
  EXPECT_TRUE(t.get_edges(1).empty());
  EXPECT_EQ(t.get_fatigue(1), 0);
  EXPECT_FALSE(t.active_vector_at_slot(0).has_value());
}

TEST(MemTable, ValidationsReportInTheirOrder) {
  Table t(2);
  insert(t, 1);
  const float nan = std::nanf("");
  struct Case {
    Result<void> result;
    ErrorKind kind;
  };
  std::vector<float> wrong = {1, 2, 3}, bad = {nan, 1}, ok = {1, 1};
  // Each case isolates one ordering. Id 0 with a wrong dimension reports InvalidInput, so the id
  // check runs before the dimension check. Existing id 1 with a NaN vector reports
  // NodeAlreadyExists before InvalidVector. A vector update checks dimension and finiteness before
  // existence. A link checks its source before its target.
  const Case cases[] = {
      {t.validate_insert_with_id(0, wrong), ErrorKind::InvalidInput},
      {t.validate_insert_with_id(1, bad), ErrorKind::NodeAlreadyExists},
      {t.validate_insert_with_id(2, wrong), ErrorKind::DimensionMismatch},
      {t.validate_insert_with_id(2, bad), ErrorKind::InvalidVector},
      {t.validate_update_vector(9, wrong), ErrorKind::DimensionMismatch},
      {t.validate_update_vector(9, bad), ErrorKind::InvalidVector},
      {t.validate_update_vector(9, ok), ErrorKind::NodeNotFound},
      {t.validate_link(9, 1), ErrorKind::NodeNotFound},
      {t.validate_link(1, 8), ErrorKind::NodeNotFound},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_FALSE(cases[i].result.has_value()) << i;
    EXPECT_EQ(cases[i].result.error().kind(), cases[i].kind) << i;
  }
  // The error carries the missing target id as its first number.
  EXPECT_EQ(t.validate_link(1, 8).error().number(0), 8u);
  EXPECT_EQ(t.validate_insert_with_id(0, wrong).error().text(), ID_ZERO_RESERVED);
  // An integer store has no finiteness to check, so an all-ones element is accepted.
  MemTable<std::uint64_t> words(1);
  std::vector<std::uint64_t> any = {~0ULL};
  EXPECT_TRUE(words.insert_with_id(1, any, Json::object()).has_value());
}

TEST(MemTable, NextIdOnlyGrowsAndTheLastIdIsRefused) {
  Table t(2);
  insert(t, 5);
  insert(t, 3);
  // Inserting 5 and then 3 leaves next_id one past the largest id, 6: a smaller id never lowers
  // it.
  EXPECT_EQ(t.next_id(), 6u);
  const auto counter = t.change_counter();
  auto r = t.insert_with_id(std::numeric_limits<std::uint64_t>::max(), v2(1, 1), Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), ID_SPACE_EXHAUSTED);
  // The refused insert changes neither the node count nor the change counter.
  EXPECT_EQ(t.node_count(), 2u);
  EXPECT_EQ(t.change_counter(), counter);
}

TEST(MemTable, FreedSlotsAreReusedLastFreedFirst) {
  Table t(2);
  // Ids 1 to 4 take slots 0 to 3.
  for (std::uint64_t id = 1; id <= 4; ++id) insert(t, id);
  ASSERT_TRUE(t.remove(2).has_value());
  ASSERT_TRUE(t.remove(3).has_value());
  EXPECT_EQ((*t.vectors().get(1))[0], 0.0f);  // a delete leaves a zero vector
  EXPECT_FALSE(t.active_vector_at_slot(1).has_value());
  // Slots 1 and 2 were freed in that order, so id 10 gets slot 2, the last freed, and id 11 gets
  // slot 1. The slot count stays at 4.
  insert(t, 10);
  insert(t, 11);
  EXPECT_EQ(t.id_to_slot().at(10), 2u);
  EXPECT_EQ(t.id_to_slot().at(11), 1u);
  EXPECT_EQ(t.slot_count(), 4u);
  EXPECT_EQ((*t.get_vector(11))[0], 11.0f);
  // The ids come back in ascending order, not in slot order.
  EXPECT_EQ(t.all_node_ids(), (std::vector<std::uint64_t>{1, 4, 10, 11}));
}

TEST(MemTable, EdgeUpsertUpdatesInPlace) {
  Table t(2);
  insert(t, 1);
  insert(t, 2);
  ASSERT_TRUE(t.upsert_edge(1, 2, "x", J(R"({"m":1})"), 1.0f).has_value());
  const auto c = t.change_counter(), g = t.vector_generation();
  // An upsert that repeats the same label, payload and weight is not counted as a change.
  ASSERT_TRUE(t.upsert_edge(1, 2, "x", J(R"({"m":1})"), 1.0f).has_value());
  EXPECT_EQ(t.change_counter(), c);
  // A weight change counts as one change but leaves the vector generation alone.
  ASSERT_TRUE(t.upsert_edge(1, 2, "x", J(R"({"m":1})"), 2.0f).has_value());
  EXPECT_EQ(t.change_counter(), c + 1);
  EXPECT_EQ(t.vector_generation(), g);
  ASSERT_EQ(t.get_edges(1).size(), 1u);
  EXPECT_EQ(t.get_edges(1)[0].weight, 2.0f);
  // Payload equality is kind-sensitive: a float 1.0 differs from the integer 1, so this upsert
  // counts as a change.
  ASSERT_TRUE(t.upsert_edge(1, 2, "x", J(R"({"m":1.0})"), 2.0f).has_value());  // 1.0 is not 1
  EXPECT_EQ(t.change_counter(), c + 2);

  auto missing = t.upsert_edge(1, 9, "x", Json(), 1.0f);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().number(0), 9u);
  auto inf = t.upsert_edge(1, 2, "y", Json(), std::numeric_limits<float>::infinity());
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().text(), NON_FINITE_WEIGHT);
  // 65536 characters is refused and 65535 accepted, so labels are limited to 65535.
  auto long_label = t.upsert_edge(1, 2, std::string(65536, 'a'), Json(), 1.0f);
  ASSERT_FALSE(long_label.has_value());
  EXPECT_EQ(long_label.error().text(), LABEL_TOO_LONG);
  EXPECT_TRUE(t.upsert_edge(1, 2, std::string(65535, 'a'), Json(), 1.0f).has_value());
  expect_edge_indexes_consistent(t);
}

TEST(MemTable, UnlinkFormsKeepTheIndexes) {
  Table t(2);
  insert(t, 1);
  insert(t, 2);
  insert(t, 3);
  ASSERT_TRUE(t.upsert_edge(1, 2, "x", Json(), 1).has_value());
  ASSERT_TRUE(t.upsert_edge(1, 2, "y", Json(), 1).has_value());
  // Removing one of the two labels leaves one incoming source.
  ASSERT_TRUE(t.unlink_label(1, 2, "x").has_value());
  EXPECT_EQ(t.get_incoming_sources(2).size(), 1u);
  ASSERT_TRUE(t.unlink_label(1, 2, "y").has_value());
  EXPECT_TRUE(t.get_incoming_sources(2).empty());
  // After the last edge goes, the target's in-degree entry stays at 0 instead of being erased;
  // at() would throw otherwise.
  EXPECT_EQ(t.edges().in_degrees().at(2), 0u);

  ASSERT_TRUE(t.upsert_edge(1, 2, "x", Json(), 1).has_value());
  ASSERT_TRUE(t.upsert_edge(1, 2, "y", Json(), 1).has_value());
  // Unlinking without a label removes every label between the pair.
  ASSERT_TRUE(t.unlink(1, 2).has_value());
  EXPECT_EQ(t.edges().in_degrees().at(2), 0u);
  EXPECT_TRUE(t.get_edges(1).empty());
  expect_edge_indexes_consistent(t);

  // An unlink from a live source that has no out-edges succeeds. Only an unknown source is an
  // error.
  EXPECT_TRUE(t.unlink(3, 1).has_value());  // live source without out-edges
  auto gone = t.unlink(42, 1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::NodeNotFound);
}

TEST(MemTable, DeleteRemovesEveryEdgeThatNamesTheNode) {
  Table t(2);
  for (std::uint64_t id = 1; id <= 3; ++id) insert(t, id);
  ASSERT_TRUE(t.upsert_edge(2, 2, "self", Json(), 1).has_value());
  ASSERT_TRUE(t.upsert_edge(1, 2, "in", Json(), 1).has_value());
  ASSERT_TRUE(t.upsert_edge(2, 3, "out", Json(), 1).has_value());
  ASSERT_TRUE(t.upsert_edge(1, 3, "keep", Json(), 1).has_value());
  // Removing node 2 drops its self-loop, its incoming edge from 1 and its outgoing edge to 3.
  ASSERT_TRUE(t.remove(2).has_value());
  // Unlike an unlink, a delete erases the node's keys from the in-degree, incoming and out maps
  // altogether.
  EXPECT_FALSE(t.edges().in_degrees().contains(2));
  EXPECT_FALSE(t.edges().incoming_lists().contains(2));
  EXPECT_FALSE(t.edges().out_lists().contains(2));
  for (const auto& [label, pairs] : t.edges().labels())
    for (const auto& [s, d] : pairs) EXPECT_TRUE(s != 2 && d != 2) << label;
  // Node 3 keeps in-degree 1, from the 1 to 3 edge alone.
  EXPECT_EQ(t.edges().in_degrees().at(3), 1u);
  ASSERT_EQ(t.get_edges(1).size(), 1u);
  EXPECT_EQ(t.get_edges(1)[0].label, "keep");
  expect_edge_indexes_consistent(t);
  EXPECT_EQ(t.remove(2).error().kind(), ErrorKind::NodeNotFound);
}

TEST(MemTable, RemovalAndUnlinkKeepTheLabelIndexInStoredOrder) {
  Table t(2);
  for (std::uint64_t id = 1; id <= 6; ++id) insert(t, id);
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  for (const auto& [s, d] : Pairs{{1, 2}, {3, 2}, {1, 4}, {2, 5}, {5, 6}, {3, 4}, {4, 3}})
    ASSERT_TRUE(t.upsert_edge(s, d, "x", Json(), 1).has_value());
  ASSERT_TRUE(t.upsert_edge(3, 4, "y", Json(), 1).has_value());
  // Removing 2 drops (1,2), (3,2) and (2,5) from label x. The remaining pairs keep their insertion
  // order.
  ASSERT_TRUE(t.remove(2).has_value());
  EXPECT_EQ(t.edges().labels().at("x"), (Pairs{{1, 4}, {5, 6}, {3, 4}, {4, 3}}));
  ASSERT_TRUE(t.unlink(3, 4).has_value());  // both labels
  EXPECT_EQ(t.edges().labels().at("x"), (Pairs{{1, 4}, {5, 6}, {4, 3}}));
  EXPECT_FALSE(t.edges().labels().contains("y"));  // its last edge went, and the label with it
  expect_edge_indexes_consistent(t);
}

// Edges into node 1 come back as (2,a), (2,b), (3,b): sorted by source, then by label.
TEST(MemTable, IncomingEdgesSortBySourceThenLabel) {
  Table t(2);
  for (std::uint64_t id = 1; id <= 3; ++id) insert(t, id);
  ASSERT_TRUE(t.upsert_edge(3, 1, "b", Json(), 1).has_value());
  ASSERT_TRUE(t.upsert_edge(2, 1, "b", Json(), 1).has_value());
  ASSERT_TRUE(t.upsert_edge(2, 1, "a", Json(), 1).has_value());
  auto in = t.get_incoming_edges(1);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].source_id, 2u);
  EXPECT_EQ(in[0].label, "a");
  EXPECT_EQ(in[2].source_id, 3u);
  const std::string b = "b";
  // With the label filter b, only (2,b) and (3,b) are left.
  EXPECT_EQ(t.get_incoming_edges(1, &b).size(), 2u);
  EXPECT_TRUE(t.get_incoming_edges(3).empty());
}

TEST(MemTable, PayloadUpdateRecomputesTheMaskAndCounters) {
  Table t(2);
  insert(t, 1, J(R"({"color":"red"})"));
  // Node 1 sits in slot 0, so its tag mask is fast_tags()[0].
  EXPECT_EQ(t.fast_tags()[0], std::uint64_t{1} << 51);
  const auto g = t.vector_generation();
  ASSERT_TRUE(t.update_payload(1, J(R"({"color":"blue"})")).has_value());
  // The update replaces the mask with the bit of the new key and value pair.
  EXPECT_EQ(t.fast_tags()[0], fast_tag_bit("color:blue"));
  // Only the update moved the payload version. The insert before it did not.
  EXPECT_EQ(t.payload_version(), 1u);
  EXPECT_EQ(t.vector_generation(), g);
  EXPECT_EQ((*t.get_payload(1))["color"], "blue");
  EXPECT_EQ(t.update_payload(7, Json()).error().kind(), ErrorKind::NodeNotFound);
}

// payloads_all_null follows every path that places, replaces or drops a payload, and a store read back
// by the loader: it holds exactly while no live node's payload is anything but null.
TEST(MemTable, AllNullPayloadsFollowEveryChange) {
  Table t(2);
  EXPECT_TRUE(t.payloads_all_null());
  insert(t, 1, Json());
  insert(t, 2, Json());
  EXPECT_TRUE(t.payloads_all_null());
  struct Step {
    const char* what;
    std::function<void(Table&)> run;
    bool all_null;
  };
  // Each step is followed by two checks: the store's flag, and a scan over every stored payload.
  // Deleting node 1 still leaves the valued node 4, while deleting 4 leaves only null payloads. An
  // empty object counts as a value.
  const std::vector<Step> steps = {
      {"insert a valued node", [](Table& s) { insert(s, 3, J(R"({"a":1})")); }, false},
      {"its payload set to null", [](Table& s) { ASSERT_TRUE(s.update_payload(3, Json()).has_value()); }, true},
      {"a null payload given a value", [](Table& s) { ASSERT_TRUE(s.update_payload(1, J("0")).has_value()); }, false},
      {"another valued node", [](Table& s) { insert(s, 4, J(R"("text")")); }, false},
      {"the first one deleted", [](Table& s) { ASSERT_TRUE(s.remove(1).has_value()); }, false},
      {"the last one deleted", [](Table& s) { ASSERT_TRUE(s.remove(4).has_value()); }, true},
      {"an empty object is a value", [](Table& s) { insert(s, 5, Json::object()); }, false},
      {"replaced by null", [](Table& s) { ASSERT_TRUE(s.update_payload(5, Json()).has_value()); }, true},
  };
  for (const Step& step : steps) {
    step.run(t);
    EXPECT_EQ(t.payloads_all_null(), step.all_null) << step.what;
    bool every_null = true;
    for (const auto& [id, entry] : t.payloads()) every_null = every_null && entry.get().is_null();
    EXPECT_EQ(every_null, step.all_null) << step.what;
  }

  // The builder path fills three slots with raw payload text. On the valued pass only slot 1 holds
  // an object, so the flag must come out false.
  for (const bool valued : {false, true}) {
    MemTableBuilder<float> b(2);  // as the loader fills a store
    const std::vector<float> v{1.0f, 1.0f};
    for (std::uint64_t slot = 0; slot < 3; ++slot) {
      b.vectors().push(v);
      auto raw = PayloadEntry::from_raw(valued && slot == 1 ? R"({"k":"v"})" : "null");
      ASSERT_TRUE(raw.has_value());
      b.add_live_slot(slot, slot + 1, std::move(*raw));
    }
    MemTable<float> loaded = std::move(b).finish();
    EXPECT_EQ(loaded.payloads_all_null(), !valued);
  }
}

TEST(MemTable, FieldScansMatchByKindAndTopLevelName) {
  Table t(2);
  insert(t, 1, J(R"({"a":1})"));
  insert(t, 2, J(R"({"a":1.0})"));
  insert(t, 3, J(R"({"a":{"b":1}})"));
  insert(t, 4, J("[1]"));
  // Ids 10 to 2999 add 2990 matches. The large count gives the parallel scan below enough work to
  // split.
  for (std::uint64_t id = 10; id < 3000; ++id) insert(t, id, J(R"({"a":1})"));
  // Only node 1 matches among the first four: a float 1.0, a nested object and an array payload
  // all differ from the integer 1 at top-level key a.
  auto seq = t.find_nodes_by_field("a", Json(1));
  EXPECT_EQ(seq.size(), 1u + 2990u);
  // A dotted name is taken as one top-level key, not a path.
  EXPECT_TRUE(t.find_nodes_by_field("a.b", Json(1)).empty());
  std::vector<std::uint64_t> par;
  tbb::task_arena(4).execute([&] { par = t.find_nodes_by_field_parallel("a", Json(1)); });
  // Run in a four-thread arena, the parallel scan must give the same ids in the same order as the
  // sequential one.
  EXPECT_EQ(par, seq);  // same ids in the same (map) order
}

TEST(MemTable, MarkChangedMovesTheRightCounters) {
  Table t(2);
  // false moves only the change counter, while true moves both counters.
  t.mark_changed(false);
  EXPECT_EQ(t.change_counter(), 1u);
  EXPECT_EQ(t.vector_generation(), 0u);
  t.mark_changed(true);
  EXPECT_EQ(t.change_counter(), 2u);
  EXPECT_EQ(t.vector_generation(), 1u);
}

TEST(MemTable, PropertyIndexesFollowEveryPayloadChange) {
  Table t(2);
  insert(t, 1, J(R"({"c":"red"})"));
  insert(t, 2, J(R"({"c":"blue"})"));
  // The index is registered through the test access, which makes the store count the property
  // index's memory again.
  ASSERT_TRUE(MemTableTestAccess::property_indexes(t).register_hash("c", t.payload_source()).has_value());
  auto lookup = [&](const char* v) {
    auto r = t.property_indexes().lookup("c", Json(v));
    // The 99 sentinel marks a lookup that returned no result, so it can never equal a real id
    // list.
    return r ? *r : std::vector<std::uint64_t>{99};
  };
  EXPECT_EQ(lookup("red"), (std::vector<std::uint64_t>{1}));
  insert(t, 3, J(R"({"c":"red"})"));
  ASSERT_TRUE(t.update_payload(1, J(R"({"c":"blue"})")).has_value());
  // The insert of 3 and the update of 1 have each moved a node between the red and blue lists.
  EXPECT_EQ(lookup("red"), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(lookup("blue"), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_TRUE(t.remove(2).has_value());
  // Removing node 2 takes it out of the blue list.
  EXPECT_EQ(lookup("blue"), (std::vector<std::uint64_t>{1}));
}
