// EXPLAIN and EXPLAIN ANALYZE: the plan row, its keys per entry and for stage queries, the candidate
// strategies, SEARCH estimates, cross-modal statistics, and ANALYZE counts through both entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/exec/explain.hpp"
#include "query/exec/uql_executor.hpp"
#include "query/exec/values_entry.hpp"
#include "uql_fixtures.hpp"

namespace vizodozav::exec {
namespace {

using testing_uql::E;
using testing_uql::j;
using testing_uql::make_store;
using testing_uql::N;
using testing_uql::parsed;

// Runs the text through the value-row entry and expects exactly one row whose only column, "plan",
// holds a synthetic node with id 0, no edges and an empty vector. The plan is that node's payload.
// On an error or a row count other than one it returns a null Json, so the callers' is_object or
// at() checks fail next.
template <class T>
Json plan_of(const std::string& text, const MemTable<T>& store, QueryLimits limits = {}) {
  auto rows = execute_uql_values_with_limits(parsed(text), store, limits);
  EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message());
  if (!rows || rows->size() != 1) return Json();
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.columns.size(), 1u);
  EXPECT_EQ(row.columns[0].first, "plan");
  const auto& node = std::get<NodeRef<T>>(row.columns[0].second);
  EXPECT_EQ(node->id, 0u);
  EXPECT_TRUE(node->edges.empty());
  EXPECT_TRUE(node->vector.empty());
  return node->payload;
}

bool has(const Json& plan, const char* key) { return plan.contains(key); }

// Collects the "optimizations" array as strings. at() throws if the plan has no such key, so
// callers only use it on plans that must carry one.
std::vector<std::string> opts(const Json& plan) {
  std::vector<std::string> out;
  for (const auto& o : plan.at("optimizations")) out.push_back(o.get<std::string>());
  return out;
}

// An exact whole-line match against one optimization entry; substrings do not count.
bool lists(const Json& plan, const std::string& line) {
  const auto o = opts(plan);
  return std::find(o.begin(), o.end(), line) != o.end();
}

// Four nodes, where node 4 has no age, and three "r" edges: 1→2, 2→3 and 1→4. So "(a)-[:r]->(b)"
// yields three rows, which is the actual_rows the node-row ANALYZE check below expects.
MemTable<float> city_store() {
  return make_store({N{1, j(R"({"city": "a", "age": 30})")}, N{2, j(R"({"city": "b", "age": 20})")},
                     N{3, j(R"({"city": "a", "age": 41})")}, N{4, j(R"({"city": "c"})")}},
                    {E{1, 2, "r"}, E{2, 3, "r"}, E{1, 4, "r"}});
}

// Every plan's keys must be sorted, and each group of optional keys appears only for the entries
// that own it: graph keys for MATCH forms, search keys for SEARCH, and stage keys for queries with
// a WITH pipeline.
TEST(Explain, KeysInByteOrderAndPresencePerEntry) {
  auto store = city_store();
  // These are present only when the query has WITH stages, whatever its entry.
  const char* stage_keys[] = {"cross_modal_stats", "exact_rerank_after", "explored_expressions", "memo_groups",
                              "optimizer", "optimizer_rules", "optimizer_status", "pipeline_stages",
                              "pruned_expressions", "total_estimated_cost"};
  // These are present only on the SEARCH entry, with or without stages.
  const char* search_keys[] = {"estimated_candidates", "estimated_graph_page_reads", "estimated_payload_page_reads",
                               "estimated_temp_bytes", "estimated_vector_page_reads", "industrial_access_path",
                               "temporary_spill"};
  // graph also stands for traversal_budget, since both keys are checked against it.
  struct Case {
    const char* query;
    const char* entry;
    bool graph, search, stages;
  };
  const std::vector<Case> cases = {
      {"EXPLAIN MATCH (a)-[:r]->(b) RETURN b.city LIMIT 10", "MATCH", true, false, false},
      {"EXPLAIN OPTIONAL MATCH (a)-[:r]->(b) RETURN a", "OPTIONAL MATCH", true, false, false},
      {"EXPLAIN FIND {city: 'a'} RETURN _", "FIND", false, false, false},
      {"EXPLAIN SEARCH VECTOR [1, 0] TOP 2 RETURN _", "SEARCH", false, true, false},
      {"EXPLAIN MATCH (n) WITH _ AS s WHERE s.age > 1 RETURN s", "MATCH", true, false, true},
      {"EXPLAIN SEARCH VECTOR [1, 0] TOP 2 WITH _ AS s RETURN s", "SEARCH", false, true, true},
  };
  for (const auto& c : cases) {
    Json plan = plan_of(c.query, store);
    ASSERT_TRUE(plan.is_object()) << c.query;
    // The serialised keys come out in byte order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : plan.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << c.query;
    EXPECT_EQ(plan.at("entry"), c.entry) << c.query;
    // A plain EXPLAIN does not run the query, so analyze is false and actual_rows is absent.
    EXPECT_EQ(plan.at("analyze"), false);
    EXPECT_FALSE(has(plan, "actual_rows"));
    // total_nodes is the store size (4), not the number of rows the query would match.
    EXPECT_EQ(plan.at("total_nodes"), 4u);
    EXPECT_TRUE(plan.at("property_index_stats").is_array());
    EXPECT_EQ(has(plan, "graph_stats"), c.graph) << c.query;
    EXPECT_EQ(has(plan, "traversal_budget"), c.graph) << c.query;
    for (const char* k : search_keys) EXPECT_EQ(has(plan, k), c.search) << c.query << " " << k;
    for (const char* k : stage_keys) EXPECT_EQ(has(plan, k), c.stages) << c.query << " " << k;
  }
  // With no ORDER BY, order_by_count is absent rather than zero. With no WHERE, predicate reads
  // "none".
  Json m = plan_of("EXPLAIN MATCH (a)-[:r]->(b) RETURN b.city LIMIT 10", store);
  EXPECT_EQ(m.at("detail"), "(a)-[:r]->(b)");
  EXPECT_EQ(m.at("return"), "expressions: [b.city]");
  EXPECT_EQ(m.at("limit"), 10u);
  EXPECT_EQ(m.at("predicate"), "none");
  EXPECT_FALSE(has(m, "order_by_count"));
  EXPECT_TRUE(lists(m, "projection pruning"));
  EXPECT_TRUE(lists(m, "LIMIT early termination"));
  // The default budget is 100000 for each of the three limits, with the error exhaustion policy.
  EXPECT_EQ(m.at("traversal_budget").dump(),
            R"({"exhaustion_policy":"error","max_examined_edges":100000,"max_frontier_size":100000,"max_visited_nodes":100000})");
  Json s = plan_of("EXPLAIN MATCH (n) WITH _ AS s WHERE s.age > 1 RETURN s", store);
  EXPECT_EQ(s.at("optimizer"), "cascades_memo");
  EXPECT_TRUE(s.at("pipeline_stages").is_array());
  // The predicate line shows the query's own WHERE; a stage WHERE is not it.
  EXPECT_EQ(s.at("predicate"), "none");
  // The query's WHERE MATCHES is printed in predicate as a DocFilter debug form, while detail
  // holds only the FIND filter.
  Json w = plan_of("EXPLAIN FIND {city: 'a'} AS s WHERE s MATCHES {city: 'a'} RETURN *", store);
  EXPECT_EQ(w.at("predicate"), R"(DocFilter { var: Some("s"), filter: Eq("city", String("a")) })");
  EXPECT_EQ(w.at("detail"), R"(Eq("city", String("a")))");
  EXPECT_EQ(w.at("return"), "ALL (*)");
  // LIMIT 0 still lists early termination. order_by_count counts ORDER BY keys, here 1.
  Json v = plan_of("EXPLAIN MATCH (a)-[:r]->(b) RETURN a, b ORDER BY a.age LIMIT 0 OFFSET 2", store);
  EXPECT_EQ(v.at("return"), "variables: [a, b]");
  EXPECT_EQ(v.at("limit"), 0u);
  EXPECT_EQ(v.at("offset"), 2u);
  EXPECT_EQ(v.at("order_by_count"), 1u);
  EXPECT_TRUE(lists(v, "LIMIT early termination"));
}

// With a hash index on city and an ordered index on age, each query must pick one strategy and
// list only its own access-path line. An unindexed field such as zzz falls back to full_scan,
// which lists none of them.
TEST(Explain, CandidateStrategies) {
  auto store = city_store();
  ASSERT_TRUE(store.property_indexes.register_hash("city", store.payload_source()));
  ASSERT_TRUE(store.property_indexes.register_ordered("age", store.payload_source()));
  struct Case {
    const char* query;
    const char* strategy;
    const char* line;  // expected optimization line, or nullptr for none of the access-path lines
  };
  const std::vector<Case> cases = {
      {"EXPLAIN MATCH (a {id: 1}) RETURN a", "id_shortcut O(1)", "ID O(1) shortcut"},
      {"EXPLAIN FIND {city: 'a'} RETURN _", "property_index (city)", "property index candidates"},
      {"EXPLAIN FIND {age: {$gt: 25}} RETURN _", "ordered_property_index (age, descending=false)",
       "property index candidates"},
      {"EXPLAIN MATCH (a)-[:r]->(b) RETURN a", "label_index pushdown (labels: [r])", "label index pushdown"},
      {"EXPLAIN FIND {zzz: 1} RETURN _", "full_scan", nullptr},
  };
  for (const auto& c : cases) {
    Json plan = plan_of(c.query, store);
    EXPECT_EQ(plan.at("candidate_strategy"), c.strategy) << c.query;
    if (c.line) {
      EXPECT_TRUE(lists(plan, c.line)) << c.query;
    }
    // For full_scan (null line) all three lines must be absent. Otherwise the two lines that do
    // not match must be absent.
    for (const char* other : {"ID O(1) shortcut", "label index pushdown", "property index candidates"})
      if (!c.line || std::string(other) != c.line) {
        EXPECT_FALSE(lists(plan, other)) << c.query << " " << other;
      }
  }
  // OPTIONAL MATCH is never reversed.
  Json o = plan_of("EXPLAIN OPTIONAL MATCH (a)-[:r]->(b {city: 'c'}) RETURN a", store);
  EXPECT_EQ(o.at("reversed"), false);
  EXPECT_FALSE(lists(o, "MATCH start reversal"));
}

// There are 1000 nodes with 8-dimensional vectors and no indexes. The estimates are checked
// against fixed numbers for TOP 5 and for TOP 200 with EXPAND.
TEST(Explain, SearchEstimates) {
  MemTable<float> store(8);
  std::vector<float> v(8, 0.5f);
  for (std::uint64_t id = 1; id <= 1000; ++id) ASSERT_TRUE(store.insert_with_id(id, v, Json::object()));
  Json p = plan_of("EXPLAIN SEARCH VECTOR [1, 0, 0, 0, 0, 0, 0, 0] TOP 5 RETURN _", store);
  // For TOP 5 the test expects 64 candidates, and the payload page reads and temp bytes (64 × 16)
  // both scale with that count.
  EXPECT_EQ(p.at("estimated_candidates"), 64u);
  EXPECT_EQ(p.at("estimated_payload_page_reads"), 64u);
  EXPECT_EQ(p.at("estimated_rows"), 1000u);
  EXPECT_EQ(p.at("estimated_temp_bytes"), 64u * 16);
  EXPECT_EQ(p.at("estimated_vector_page_reads"), 1u);  // 64 x 8 x 4 bytes in 4096-byte pages
  EXPECT_EQ(p.at("candidate_strategy"), "full_scan");
  EXPECT_EQ(p.at("access_path").dump(), R"({"kind":"full_node_scan"})");
  EXPECT_EQ(p.at("detail"), "TOP 5");
  // With TOP 200 plus EXPAND the candidate estimate is the whole store, 1000. That gives 1000 × 8
  // × 4 = 32000 bytes, and 32000 / 4096 ≈ 7.8 rounds up to 8 pages.
  p = plan_of("EXPLAIN SEARCH VECTOR [1, 0, 0, 0, 0, 0, 0, 0] TOP 200 EXPAND OUTGOING [:r*1..1] RETURN _", store);
  EXPECT_EQ(p.at("estimated_candidates"), 1000u);
  EXPECT_EQ(p.at("estimated_vector_page_reads"), 8u);  // 32000 bytes
  EXPECT_EQ(p.at("detail"), "TOP 200 + EXPAND");
}

// city == 'a' is tested on both s and t, yet the stats list it once per field and value pair. age
// == 30 adds nothing because only city is indexed.
TEST(Explain, CrossModalPairsDeduplicated) {
  auto store = city_store();
  ASSERT_TRUE(store.property_indexes.register_hash("city", store.payload_source()));
  Json p = plan_of(
      "EXPLAIN MATCH (n) WITH _ AS s WHERE s.city == 'a' AND s.age == 30 WITH s EXPAND s OUTGOING [:r*1..1] AS t "
      "WHERE t.city == 'a' RETURN t",
      store);
  const auto& cms = p.at("cross_modal_stats");
  ASSERT_TRUE(cms.is_array());
  // age has no hash index, so the store has no statistics for it; city once.
  ASSERT_EQ(cms.size(), 1u);
  EXPECT_EQ(cms[0].at("field"), "city");
  EXPECT_EQ(cms[0].at("value"), "a");
  EXPECT_TRUE(cms[0].at("stats").is_object());
}

// Each query runs once through the value entry, then again under EXPLAIN ANALYZE. actual_rows must
// equal the first run's row count, across scalar stage items, grouping, DISTINCT and a FIND count.
TEST(Explain, AnalyzeCountsWhatUqlReturns) {
  auto store = city_store();
  for (const char* q : {"MATCH (a)-[:r]->(b) RETURN b", "MATCH (n) WITH _ AS s RETURN s.age * 2 AS d",
                        "MATCH (n) WITH _ AS s RETURN s.city, count(*) AS k",
                        "MATCH (n) WITH _ AS s RETURN DISTINCT s.city", "FIND {city: 'a'} RETURN count(*)"}) {
    auto rows = execute_uql_values_with_limits(parsed(q), store, QueryLimits{});
    ASSERT_TRUE(rows) << q;
    Json p = plan_of(std::string("EXPLAIN ANALYZE ") + q, store);
    EXPECT_EQ(p.at("analyze"), true) << q;
    EXPECT_EQ(p.at("actual_rows"), rows->size()) << q;
    EXPECT_GE(p.at("elapsed_ms").get<double>(), 0.0);
  }
  // The run's error comes back instead of a plan.
  auto limited = execute_uql_values_with_limits(parsed("EXPLAIN ANALYZE MATCH (a)-[:r]->(b) RETURN b"), store,
                                                QueryLimits{1, 0, RowOverflowPolicy::Throw});
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message().find("UQL 结果超过 1 行上限"), std::string::npos);
  // The union names node 9, which city_store lacks, so the stage fails and ANALYZE hands back that
  // error.
  auto bad = execute_uql_values_with_limits(parsed("EXPLAIN ANALYZE MATCH (n) WITH _ AS s union s IDS [9] AS t RETURN t"),
                                            store, QueryLimits{});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("集合运算节点 9 不存在"), std::string::npos);
  // The node-row entry keeps its own ANALYZE: a scalar stage item is refused there.
  auto node = execute_uql_with_limits(parsed("EXPLAIN ANALYZE MATCH (n) WITH _ AS s RETURN s.age * 2 AS d"), store,
                                      QueryLimits{});
  ASSERT_FALSE(node);
  auto node_ok = execute_uql_with_limits(parsed("EXPLAIN ANALYZE MATCH (a)-[:r]->(b) RETURN b"), store, QueryLimits{});
  ASSERT_TRUE(node_ok);
  ASSERT_EQ(node_ok->size(), 1u);
  EXPECT_EQ(node_ok->front().at("plan")->payload.at("actual_rows"), 3u);
}

// On an empty store every entry, including ANALYZE with a pagerank stage, must still build a plan
// that reports zero nodes.
TEST(Explain, EmptyStoreAndElapsedClock) {
  MemTable<float> empty(2);
  for (const char* q : {"EXPLAIN MATCH (a)-[:r]->(b) RETURN b", "EXPLAIN SEARCH VECTOR [1, 0] TOP 3 RETURN _",
                        "EXPLAIN ANALYZE MATCH (n) WITH _ AS s pagerank s AS r RETURN r", "EXPLAIN FIND {a: 1} RETURN _"}) {
    Json p = plan_of(q, empty);
    EXPECT_EQ(p.at("total_nodes"), 0u) << q;
  }
  // An end before its start clamps to 0. The second call gives 1500 ms from 1500000000, so the
  // arguments are nanoseconds.
  EXPECT_EQ(elapsed_ms_between(10, 5), 0.0);
  EXPECT_DOUBLE_EQ(elapsed_ms_between(0, 1500000000), 1500.0);
}

}  // namespace
}  // namespace vizodozav::exec
