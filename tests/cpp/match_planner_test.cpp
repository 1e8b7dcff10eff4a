#include "query/plan/match_planner.hpp"
#include "memtable_test_access.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "query/uql/parser.hpp"
#include "storage/graph_blocks.hpp"
#include "storage/memtable.hpp"
#include "temp_dir.hpp"

using namespace vizodozav;
using planner::AccessPath;
using uql::TraversalDirection;
using uql::UqlPattern;

namespace {

using Ids = std::vector<std::uint64_t>;
using Table = MemTable<float>;

// Nodes 1..8 with payloads {"a": ..., "c": ..., "city": ...}; hash indexes on a and c, bitmap on city.
// Edges: KNOWS 1->2, 1->3, 2->3; LIKES 4->1. Nodes 5..8 have no edge.
Table graph_fixture() {
  Table t(2);
  const char* payloads[] = {
      R"({"a":1,"c":1})", R"({"a":1,"c":2})",          R"({"a":2})", R"({"a":1})",
      R"({"a":3,"city":"z"})", R"({"a":1,"city":"q"})", R"({})",     R"({"k":1})",
  };
  std::uint64_t id = 1;
  for (const char* p : payloads) {
    Json payload = Json::parse(p);
    json_normalize(payload);
    EXPECT_TRUE(t.insert_with_id(id, std::vector<float>{float(id), 1.0f}, std::move(payload)).has_value());
    ++id;
  }
  const auto src = t.payload_source();
  EXPECT_TRUE(MemTableTestAccess::property_indexes(t).register_hash("a", src).has_value());
  EXPECT_TRUE(MemTableTestAccess::property_indexes(t).register_hash("c", src).has_value());
  EXPECT_TRUE(MemTableTestAccess::property_indexes(t).register_bitmap("city", src).has_value());
  EXPECT_TRUE(t.upsert_edge(1, 2, "KNOWS", Json(), 1.0f).has_value());
  EXPECT_TRUE(t.upsert_edge(1, 3, "KNOWS", Json(), 1.0f).has_value());
  EXPECT_TRUE(t.upsert_edge(2, 3, "KNOWS", Json(), 1.0f).has_value());
  EXPECT_TRUE(t.upsert_edge(4, 1, "LIKES", Json(), 1.0f).has_value());
  return t;
}

UqlPattern pattern(const std::string& text) {
  auto q = uql::parse_uql("MATCH " + text + " RETURN *");
  EXPECT_TRUE(q.has_value()) << text;
  if (!q) return {};
  const auto* m = q->entry.get_if<uql::QueryEntry::Match>();
  EXPECT_NE(m, nullptr);
  return m ? m->pattern : UqlPattern{};
}

std::string path_text(const AccessPath& p) { return access_path_to_json(p).dump(); }

}  // namespace

TEST(PlanMatch, StartCandidatesOfTheWrittenPattern) {
  Table t = graph_fixture();
  const Ids all = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* pattern;
    AccessPath path;
    Ids candidates;
    std::uint64_t rows;
  } cases[] = {
      {"(a {id: 7})-[:KNOWS]->(b)", AccessPath::PrimaryKey{7}, {7}, 1},
      {"(a {id: 70})-[:KNOWS]->(b)", AccessPath::PrimaryKey{70}, {}, 0},
      {"(a {k: 1, id: 7})", AccessPath::PrimaryKey{7}, {7}, 1},
      {"(a {id: 7.0})", AccessPath::FullNodeScan{}, all, 8},
      {"(a {id: '7'})", AccessPath::FullNodeScan{}, all, 8},
      {"(a)-[:KNOWS|LIKES]->(b)", AccessPath::EdgeLabelIndex{{"KNOWS", "LIKES"}}, {1, 2, 4}, 3},
      {"(a)<-[:KNOWS|LIKES]-(b)", AccessPath::EdgeLabelIndex{{"KNOWS", "LIKES"}}, {1, 2, 3}, 3},
      {"(a)-[:KNOWS|LIKES]-(b)", AccessPath::EdgeLabelIndex{{"KNOWS", "LIKES"}}, {1, 2, 3, 4}, 4},
      {"(a)-[:NOPE]->(b)", AccessPath::EdgeLabelIndex{{"NOPE"}}, {}, 0},
      // The first node has a filter: its plan wins over the label index.
      {"(a {zz: 1})-[:KNOWS]->(b)", AccessPath::FullNodeScan{}, all, 8},
      {"(a)-[]->(b)", AccessPath::FullNodeScan{}, all, 8},
      {"(a)", AccessPath::FullNodeScan{}, all, 8},
      // A minimum of at least one hop keeps the label index; a range admitting zero hops matches every
      // node as its own end, so it scans.
      {"(a)-[:KNOWS*1..2]->(b)", AccessPath::EdgeLabelIndex{{"KNOWS"}}, {1, 2}, 2},
      {"(a)-[:KNOWS*0..2]->(b)", AccessPath::FullNodeScan{}, all, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const UqlPattern p = pattern(c.pattern);
    const MatchPlan m = plan_match(p, t, false);
    EXPECT_FALSE(m.reversed);
    EXPECT_EQ(path_text(m.plan.access_path), path_text(c.path));
    EXPECT_EQ(m.plan.candidates, c.candidates);
    EXPECT_EQ(m.plan.estimated_rows, c.rows);
    EXPECT_EQ(m.pattern.debug(), p.debug());
  }
  // The start plan alone leaves a full scan's candidates to plan_match.
  const auto start = planner::plan_pattern_start(pattern("(a)-[]->(b)"), t);
  EXPECT_TRUE(start.candidates.empty());
  EXPECT_EQ(start.estimated_rows, 8u);
}

TEST(PlanMatch, ReversalAndItsTieBreaks) {
  Table t = graph_fixture();
  const struct {
    const char* pattern;
    bool reversed;
    AccessPath path;
    Ids candidates;
  } cases[] = {
      // 2 KNOWS sources against one id.
      {"(a)-[:KNOWS]->(b {id: 3})", true, AccessPath::PrimaryKey{3}, {3}},
      // Equal counts (1 LIKES source, 1 live id): rank 0 beats rank 6.
      {"(a)-[:LIKES]->(b {id: 1})", true, AccessPath::PrimaryKey{1}, {1}},
      // The written side has fewer rows.
      {"(a {id: 4})-[:LIKES]->(b {a: 1})", false, AccessPath::PrimaryKey{4}, {4}},
      // Equal keys: the pattern as written stays.
      {"(a {a: 1})-[:KNOWS]->(b {a: 1})", false, AccessPath::PropertyIndex{"a"}, {1, 2, 4, 6}},
      // Equal counts: a hash index (rank 1) beats the label index (rank 6).
      {"(a)-[:LIKES]->(b {a: 3})", true, AccessPath::PropertyIndex{"a"}, {5}},
      // Two hash sides with one row each: ordered by field bytes.
      {"(x {c: 1})-[:KNOWS]->(y {a: 3})", true, AccessPath::PropertyIndex{"a"}, {5}},
      {"(x {a: 3})-[:KNOWS]->(y {c: 1})", false, AccessPath::PropertyIndex{"a"}, {5}},
      // Equal counts: hash (rank 1) beats bitmap (rank 4) whichever side it is on.
      {"(x {city: 'z'})-[:KNOWS]->(y {a: 3})", true, AccessPath::PropertyIndex{"a"}, {5}},
      // Any hop range blocks reversal.
      {"(a {zz: 1})-[:KNOWS*1..1]->(b {id: 3})", false, AccessPath::FullNodeScan{}, {1, 2, 3, 4, 5, 6, 7, 8}},
      // No filter on the last node: no reversal.
      {"(a)-[:KNOWS]->(b)", false, AccessPath::EdgeLabelIndex{{"KNOWS"}}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const UqlPattern p = pattern(c.pattern);
    const MatchPlan m = plan_match(p, t, false);
    EXPECT_EQ(m.reversed, c.reversed);
    EXPECT_EQ(path_text(m.plan.access_path), path_text(c.path));
    EXPECT_EQ(m.plan.candidates, c.candidates);
    EXPECT_EQ(m.pattern.debug(), c.reversed ? reverse_pattern(p).debug() : p.debug());
  }
}

TEST(PlanMatch, ReversePatternTurnsDirections) {
  const UqlPattern p = pattern("(a {k: 1})-[:X]->(b)<-[:Y*1..2]-(c)-[:Z]-(d {m: 2})");
  const UqlPattern r = reverse_pattern(p);
  ASSERT_EQ(r.nodes.size(), 4u);
  ASSERT_EQ(r.edges.size(), 3u);
  EXPECT_EQ(r.nodes[0].variable, "d");
  EXPECT_TRUE(r.nodes[0].filter.has_value());
  EXPECT_EQ(r.nodes[3].variable, "a");
  EXPECT_EQ(r.edges[0].labels, std::vector<std::string>{"Z"});
  EXPECT_EQ(r.edges[0].direction, TraversalDirection::Both);
  EXPECT_EQ(r.edges[1].direction, TraversalDirection::Outgoing);
  EXPECT_EQ(r.edges[1].hops, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  EXPECT_EQ(r.edges[2].direction, TraversalDirection::Incoming);
  EXPECT_EQ(reverse_pattern(r).debug(), p.debug());
}

TEST(PlanMatch, OptionalMatchTakesNoLabelOrReverseShortcut) {
  Table t = graph_fixture();
  // The first node's id is kept: no other start could pass its filter. The far end's id is not used.
  const UqlPattern p = pattern("(a {id: 7})-[:KNOWS]->(b {id: 3})");
  const MatchPlan m = plan_match(p, t, true);
  EXPECT_FALSE(m.reversed);
  EXPECT_EQ(path_text(m.plan.access_path), path_text(AccessPath::PrimaryKey{7}));
  EXPECT_EQ(m.plan.candidates, (Ids{7}));
  EXPECT_EQ(m.pattern.debug(), p.debug());
  const MatchPlan gone = plan_match(pattern("(a {id: 70})-[:KNOWS]->(b)"), t, true);
  EXPECT_TRUE(gone.plan.candidates.empty());
  const MatchPlan scan = plan_match(pattern("(a)-[:KNOWS]->(b {id: 3})"), t, true);
  EXPECT_FALSE(scan.reversed);
  EXPECT_TRUE(scan.plan.access_path.is<AccessPath::FullNodeScan>());
  EXPECT_EQ(scan.plan.candidates, (Ids{1, 2, 3, 4, 5, 6, 7, 8}));

  const MatchPlan labelled = plan_match(pattern("(a)-[:KNOWS]->(b {id: 3})"), t, true);
  EXPECT_TRUE(labelled.plan.access_path.is<AccessPath::FullNodeScan>());
  EXPECT_EQ(labelled.plan.estimated_rows, 8u);
  EXPECT_EQ(labelled.plan.candidates.size(), 8u);

  const MatchPlan indexed = plan_match(pattern("(a {a: 3})-[:KNOWS]->(b)"), t, true);
  EXPECT_EQ(path_text(indexed.plan.access_path), path_text(AccessPath::PropertyIndex{"a"}));
  EXPECT_EQ(indexed.plan.candidates, (Ids{5}));
}

TEST(PlanMatch, LabelsOfAMappedGraphStore) {
  test_support::TempDir dir;
  const std::string db = (dir.dir() / "m.udb").string();
  Table t = graph_fixture();
  ASSERT_TRUE(graph_blocks::save(t, db).has_value());
  // What a read-only open does: the edges are served from the sidecar, the in-memory index is empty.
  auto g = MappedGraphStore::open(db, t.node_count());
  ASSERT_TRUE(g.has_value() && *g);
  MemTableTestAccess::edges(t).use_mapped(std::move(*g), t.all_node_ids());
  ASSERT_TRUE(t.edges().labels().empty());

  const MatchPlan m = plan_match(pattern("(a)-[:KNOWS|LIKES]-(b)"), t, false);
  EXPECT_EQ(m.plan.candidates, (Ids{1, 2, 3, 4}));
  EXPECT_EQ(m.plan.estimated_rows, 4u);

  // A label the in-memory index holds, even empty, is not looked up in the mapped store.
  MemTableTestAccess::edges(t).raw_labels()["KNOWS"];
  const MatchPlan shadowed = plan_match(pattern("(a)-[:KNOWS|LIKES]->(b)"), t, false);
  EXPECT_EQ(shadowed.plan.candidates, (Ids{4}));
}

TEST(MatchPlanner, WhereIdEqualityPinsTheStart) {
  Table t = graph_fixture();
  struct Case {
    const char* query;
    const char* path;  // access path kind of plan_match over the pinned pattern
    Ids candidates;
    bool reversed;
  };
  const std::vector<Case> cases = {
      {"MATCH (x)-[:KNOWS]->(y) WHERE x.id == 1 RETURN y", "primary_key", {1}, false},
      {"MATCH (x)-[:KNOWS]->(y) WHERE y.a == 1 AND x.id == 2 RETURN y", "primary_key", {2}, false},
      // The far node pinned: the reversed pattern starts there.
      {"MATCH (x)-[:KNOWS]->(y) WHERE y.id == 3 RETURN x", "primary_key", {3}, true},
      // A pattern filter stays beside the pin; a dead id gives no candidate.
      {"MATCH (x {a: 1})-[:KNOWS]->(y) WHERE x.id == 99 RETURN y", "primary_key", {}, false},
      // Not pins: OR, NOT, another operator, a float, a non-positive id, another variable's field.
      {"MATCH (x)-[:KNOWS]->(y) WHERE x.id == 1 OR x.a == 3 RETURN y", "edge_label_index", {1, 2}, false},
      {"MATCH (x)-[:KNOWS]->(y) WHERE NOT x.id == 1 RETURN y", "edge_label_index", {1, 2}, false},
      {"MATCH (x)-[:KNOWS]->(y) WHERE x.id >= 1 RETURN y", "edge_label_index", {1, 2}, false},
      {"MATCH (x)-[:KNOWS]->(y) WHERE x.id == 1.0 RETURN y", "edge_label_index", {1, 2}, false},
      {"MATCH (x)-[:KNOWS]->(y) WHERE x.id == 0 RETURN y", "edge_label_index", {1, 2}, false},
      {"MATCH (x)-[:KNOWS]->(y) WHERE x.a == 1 RETURN y", "edge_label_index", {1, 2}, false},
  };
  for (const auto& c : cases) {
    auto q = uql::parse_uql(c.query);
    ASSERT_TRUE(q.has_value()) << c.query;
    const auto& pat = q->entry.get_if<uql::QueryEntry::Match>()->pattern;
    const MatchPlan mp = plan_match(planner::pin_where_ids(pat, q->where_clause ? &*q->where_clause : nullptr), t, false);
    EXPECT_STREQ(planner::access_path_kind_name(mp.plan.access_path.kind()), c.path) << c.query;
    EXPECT_EQ(mp.plan.candidates, c.candidates) << c.query;
    EXPECT_EQ(mp.reversed, c.reversed) << c.query;
  }
  // Without a WHERE the pattern is copied unchanged.
  const UqlPattern p = pattern("(x)-[:KNOWS]->(y)");
  EXPECT_FALSE(planner::pin_where_ids(p, nullptr).nodes[0].filter.has_value());
}
