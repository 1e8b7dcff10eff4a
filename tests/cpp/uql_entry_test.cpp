// The node-row entry and the values entry: row caps and overflow, RANK, aggregation, DISTINCT,
// ORDER BY (aliases included), pruning and the value-row columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_fixtures.hpp"
#include "f16.hpp"
#include "query/exec/aggregation.hpp"
#include "query/exec/rank.hpp"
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
using testing_uql::plain_nodes;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

QueryLimits limits(std::optional<std::uint64_t> rows, std::uint64_t bytes = 0,
                   RowOverflowPolicy p = RowOverflowPolicy::Throw) {
  return QueryLimits{rows, bytes, p};
}

TEST(RowLimit, CapTable) {
  struct Case {
    const char* query;
    QueryLimits lim;
    bool ordered_find;
    std::optional<std::uint64_t> cap;
    bool limit_cap;
    bool needs_all;
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[]->(b) RETURN a", limits(std::nullopt), false, 5000, false, false},
      {"OPTIONAL MATCH (a)-[]->(b) RETURN a", limits(std::nullopt), false, 5000, false, false},
      {"MATCH (a) RETURN a", limits(std::nullopt), false, std::nullopt, false, false},
      {"FIND {k: 1} RETURN _", limits(std::nullopt), false, std::nullopt, false, false},
      {"MATCH (a) RETURN a", limits(7), false, 7, false, false},
      {"MATCH (a)-[]->(b) RETURN a", limits(0), false, std::nullopt, false, false},
      {"MATCH (a)-[]->(b) RETURN a LIMIT 10 OFFSET 5", limits(3), false, 15, true, false},
      {"MATCH (a)-[]->(b) RETURN a ORDER BY a.k LIMIT 10", limits(3), false, 3, false, true},
      {"FIND {k: {$gt: 1}} RETURN _ ORDER BY _.k LIMIT 10", limits(3), true, 10, true, false},
      {"MATCH (a)-[]->(b) RETURN count(*) LIMIT 10", limits(std::nullopt), false, 5000, false, true},
      {"MATCH (a)-[]->(b) RETURN DISTINCT a LIMIT 10", limits(std::nullopt), false, 5000, false, true},
      {"MATCH (a)-[]->(b) RANK a BY VECTOR [1] TOP 1 RETURN a LIMIT 1", limits(0), false, std::nullopt, false, true},
      // 1 MiB over rows of 128 x 4 + 256 bytes: 1365 rows.
      {"MATCH (a) RETURN a", limits(std::nullopt, 1 << 20), false, 1365, false, false},
      {"MATCH (a)-[]->(b) RETURN a", limits(std::nullopt, 1 << 20), false, 1365, false, false},
      {"MATCH (a)-[]->(b) RETURN a", limits(1000, 1 << 20), false, 1000, false, false},
  };
  for (const auto& c : cases) {
    auto rc = compute_row_cap(parsed(c.query), c.lim, 128, 4, c.ordered_find);
    ASSERT_TRUE(rc) << c.query;
    EXPECT_EQ(rc->cap, c.cap) << c.query;
    EXPECT_EQ(rc->limit_cap, c.limit_cap) << c.query;
    EXPECT_EQ(rc->needs_all_rows, c.needs_all) << c.query;
  }
  // Only an aggregate moves the cap onto the result rows (the entry then fetches every match).
  for (const auto& [query, on_result] : std::vector<std::pair<const char*, bool>>{
           {"MATCH (a)-[]->(b) RETURN count(*) LIMIT 10", true},
           {"MATCH (a)-[]->(b) RETURN a.k, sum(b.k)", true},
           {"MATCH (a)-[]->(b) RETURN DISTINCT a LIMIT 10", false},
           {"MATCH (a)-[]->(b) RETURN a ORDER BY a.k", false},
           {"MATCH (a)-[]->(b) RETURN a", false}}) {
    auto rc = compute_row_cap(parsed(query), limits(std::nullopt), 128, 4, false);
    ASSERT_TRUE(rc) << query;
    EXPECT_EQ(rc->on_result_rows, on_result) << query;
  }
  // A LIMIT cap beyond the byte cap, or overflowing, is refused before anything is fetched.
  auto over = compute_row_cap(parsed("MATCH (a) RETURN a LIMIT 1000 OFFSET 400"), limits(std::nullopt, 1 << 20), 128, 4, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::QueryRowBudgetExceeded);
  EXPECT_EQ(over.error().message(), UlvarenError::query_row_budget_exceeded(1365).message());
  auto big = parsed("MATCH (a) RETURN a LIMIT 1 OFFSET 1");
  big.limit = kMax;
  auto wrap = compute_row_cap(big, limits(std::nullopt), 128, 4, false);
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error().message(), UlvarenError::query_row_budget_exceeded(kMax).message());
  // The row size saturates instead of wrapping: a huge dimension gives a byte cap of 0 rows.
  auto huge = compute_row_cap(parsed("MATCH (a) RETURN a"), limits(std::nullopt, 1 << 20), kMax, 8, false);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->cap, 0u);
}

class EntryStore : public ::testing::Test {
 protected:
  // Hub 1 with six out-edges; payload k = id % 3.
  MemTable<float> store = [] {
    std::vector<N> nodes;
    for (std::uint64_t i = 1; i <= 7; ++i) nodes.push_back(N{i, Json{{"k", i % 3}, {"name", "n" + std::to_string(i)}}});
    std::vector<E> edges;
    for (std::uint64_t t = 2; t <= 7; ++t) edges.push_back({1, t});
    return make_store(nodes, edges);
  }();

  Result<std::vector<BindingRow<float>>> rows(const std::string& q, const QueryLimits& l) {
    return execute_uql_with_limits(parsed(q), store, l);
  }
};

TEST_F(EntryStore, OverflowThrowsOrBreaks) {
  const std::string over = "查询执行错误 (Query execution error): UQL 结果超过 5 行上限 (UQL result exceeds row limit 5)";
  auto r = rows("MATCH (a)-[]->(b) RETURN b", limits(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), over);
  auto& logs = testing::EngineLogCapture::get();
  r = rows("MATCH (a)-[]->(b) RETURN b", limits(5, 0, RowOverflowPolicy::Break));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 5u);
  if (testing::EngineLogCapture::active()) {
    EXPECT_TRUE(logs.saw(log::Level::Warn, "UQL 结果超过 5 行上限 (UQL result exceeds row limit 5)；返回明确的部分结果"));
  }
  r = rows("MATCH (a)-[]->(b) RETURN b ORDER BY b.k", limits(5, 0, RowOverflowPolicy::Break));
  ASSERT_FALSE(r);  // a query that needs all rows never cuts
  EXPECT_EQ(r.error().message(), over);
  r = rows("MATCH (a)-[]->(b) RETURN b LIMIT 2 OFFSET 1", limits(1));
  ASSERT_TRUE(r);  // a LIMIT cap never overflows
  EXPECT_EQ(r->size(), 2u);
  r = rows("MATCH (a)-[]->(b) RETURN b", limits(6));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 6u);
  r = rows("MATCH (a)-[]->(b) RETURN b LIMIT 0", limits(std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  r = rows("MATCH (a)-[]->(b) RETURN b OFFSET 6", limits(std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(EntryStore, DistinctOrderAndPruning) {
  // DISTINCT keys only the flagged items.
  auto r = rows("MATCH (a)-[]->(b) RETURN a, DISTINCT b.k", limits(std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  r = rows("MATCH (a)-[]->(b) RETURN DISTINCT a, b", limits(std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  // ORDER BY with nulls: last ascending, first descending; a stable sort keeps ties in fetch order.
  r = rows("MATCH (a)-[]->(b) RETURN b ORDER BY b.k DESC, b.missing", limits(std::nullopt));
  ASSERT_TRUE(r);
  std::vector<std::uint64_t> got;
  for (const auto& row : *r) got.push_back(row.at("b")->id);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{2, 5, 4, 7, 3, 6}));
  // Pruning: only variables used through properties, only for item lists.
  r = rows("MATCH (a)-[]->(b) RETURN a.name, b", limits(std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].at("a")->vector.empty());
  EXPECT_TRUE((*r)[0].at("a")->edges.empty());
  EXPECT_EQ((*r)[0].at("a")->payload["name"], "n1");
  EXPECT_EQ((*r)[0].at("b")->vector.size(), 2u);
  r = rows("MATCH (a)-[]->(b) RETURN a, b", limits(std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].at("a")->edges.size(), 6u);
}

TEST_F(EntryStore, OrderByReturnAliasSortsByTheItem) {
  auto vr = execute_uql_values_with_limits(
      parsed("MATCH (a)-[]->(b) RETURN b.k AS k, count(*) AS n ORDER BY n DESC, k LIMIT 2"), store, limits(std::nullopt));
  ASSERT_TRUE(vr);
  ASSERT_EQ(vr->size(), 2u);
  // Groups: k=0 {3,6}, k=1 {4,7}, k=2 {2,5}: two each, so k breaks the tie.
  EXPECT_EQ(std::get<std::int64_t>(*(*vr)[0].find("k")), 0);
  EXPECT_EQ(std::get<std::int64_t>(*(*vr)[1].find("k")), 1);
  vr = execute_uql_values_with_limits(parsed("MATCH (a)-[]->(b) RETURN b.name AS nm ORDER BY nm DESC LIMIT 1"), store,
                                      limits(std::nullopt));
  ASSERT_TRUE(vr);
  EXPECT_EQ(std::get<std::string>(*(*vr)[0].find("nm")), "n7");
}

TEST(UqlOrderBy, ReadsPatternVariablesThatReturnLeavesOut) {
  // Pairs 1 -> 6, 2 -> 5, 3 -> 4: sorting by the far end reverses the fetch order (by a ascending).
  std::vector<N> nodes;
  for (std::uint64_t i = 1; i <= 6; ++i) nodes.push_back(N{i, Json{{"name", "n" + std::to_string(i)}}});
  MemTable<float> s = make_store(nodes, {{1, 6}, {2, 5}, {3, 4}});
  using Rows = std::vector<std::vector<std::string>>;
  const auto rows = [&](const std::string& q) {
    auto r = execute_uql_with_limits(parsed(q), s, limits(std::nullopt));
    EXPECT_TRUE(r) << q;
    Rows out;
    if (!r) return out;
    for (const auto& row : *r) {
      std::vector<std::string> names;
      for (const auto& [name, ref] : row) names.push_back(name + "=" + std::to_string(ref->id));
      std::sort(names.begin(), names.end());
      out.push_back(names);
    }
    return out;
  };
  // The sort variable is carried for the sort only: the rows bind what RETURN names.
  EXPECT_EQ(rows("MATCH (a)-[]->(b) RETURN a ORDER BY b.name"), (Rows{{"a=3"}, {"a=2"}, {"a=1"}}));
  EXPECT_EQ(rows("MATCH (a)-[]->(b) RETURN a.name ORDER BY b.name LIMIT 2"), (Rows{{"a=3"}, {"a=2"}}));
  EXPECT_EQ(rows("MATCH (a)-[]->(b) RETURN DISTINCT a.name ORDER BY b.id"), (Rows{{"a=3"}, {"a=2"}, {"a=1"}}));
  EXPECT_EQ(rows("MATCH (a)-[]->(b) RANK b BY VECTOR [1, 0] TOP 3 RETURN a ORDER BY b.name DESC"),
            (Rows{{"a=1"}, {"a=2"}, {"a=3"}}));
  EXPECT_EQ(rows("MATCH (a)-[]->(b) RETURN * ORDER BY b.name"), (Rows{{"a=3", "b=4"}, {"a=2", "b=5"}, {"a=1", "b=6"}}));
  // A name the pattern does not bind still sorts nothing.
  EXPECT_EQ(rows("MATCH (a)-[]->(b) RETURN a ORDER BY z.name"), (Rows{{"a=1"}, {"a=2"}, {"a=3"}}));
  // An aggregate column named like the carried variable survives.
  auto vr = execute_uql_values_with_limits(parsed("MATCH (a)-[]->(b) RETURN count(*) AS b ORDER BY b"), s,
                                           limits(std::nullopt));
  ASSERT_TRUE(vr);
  ASSERT_EQ(vr->size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(*(*vr)[0].find("b")), 3);
  // FIND rows hold one node, whatever RETURN calls it: ORDER BY reads it under any name.
  for (const char* q : {"FIND {name: {$exists: true}} RETURN n ORDER BY _.name DESC LIMIT 2",
                        "FIND {name: {$exists: true}} RETURN n ORDER BY m.name DESC LIMIT 2",
                        "FIND {name: {$exists: true}} RETURN DISTINCT name ORDER BY _.name DESC LIMIT 2"}) {
    const Rows got = rows(q);
    ASSERT_EQ(got.size(), 2u) << q;
    EXPECT_EQ(got[0].size(), 1u) << q;
    EXPECT_TRUE(got[0][0].ends_with("=6") && got[1][0].ends_with("=5")) << q;
  }
}

TEST_F(EntryStore, ValueRowColumns) {
  auto vr = execute_uql_values_with_limits(parsed("MATCH (a {id: 1})-[]->(b {id: 2}) RETURN b.name, a AS x, b.id, count(*) AS c"),
                                           store, limits(std::nullopt));
  ASSERT_TRUE(vr);
  ASSERT_EQ(vr->size(), 1u);
  const auto& cols = (*vr)[0].columns;
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0].first, "b.name");
  EXPECT_EQ(cols[1].first, "x");
  EXPECT_EQ(cols[2].first, "b.id");
  EXPECT_EQ(cols[3].first, "c");
  EXPECT_EQ(std::get<std::string>(cols[0].second), "n2");
  EXPECT_EQ(std::get<NodeRef<float>>(cols[1].second)->id, 1u);
  EXPECT_TRUE(std::holds_alternative<NullValue>(cols[2].second));  // id is a payload key on this road
  EXPECT_EQ(std::get<std::int64_t>(cols[3].second), 1);
  // An expression item is refused before running, with or without rows.
  for (const char* q : {"MATCH (a {id: 99}) RETURN a.k + 1", "MATCH (a) RETURN a.k + 1"}) {
    auto e = execute_uql_values_with_limits(parsed(q), store, limits(std::nullopt));
    ASSERT_FALSE(e) << q;
    EXPECT_EQ(e.error().message(), std::string("查询执行错误 (Query execution error): ") + LEGACY_SCALAR_RETURN);
  }
  // RETURN * lists the pattern's variables in pattern order.
  vr = execute_uql_values_with_limits(parsed("MATCH (b {id: 1})-[]->(a {id: 2}) RETURN *"), store, limits(std::nullopt));
  ASSERT_TRUE(vr);
  ASSERT_EQ(vr->size(), 1u);
  ASSERT_EQ((*vr)[0].columns.size(), 2u);
  EXPECT_EQ((*vr)[0].columns[0].first, "b");
  EXPECT_EQ((*vr)[0].columns[1].first, "a");
  // A FIND variable item reads the payload member named like it; the FIND aggregate check.
  auto f = execute_uql_values_with_limits(parsed("FIND {k: 1} RETURN DISTINCT name"), store, limits(std::nullopt));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ(std::get<std::string>(*(*f)[0].find("name")), "n1");
  f = execute_uql_values_with_limits(parsed("FIND {k: 1} RETURN DISTINCT k"), store, limits(std::nullopt));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 1u);  // keyed by the payload member k, not the node
  EXPECT_EQ(std::get<std::int64_t>(*(*f)[0].find("k")), 1);
  auto bad = execute_uql_values_with_limits(parsed("FIND {k: 1} RETURN name, count(*)"), store, limits(std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("Bare identifier `name` is not a FIND property; use `_.name`"), std::string::npos);
  // EXPLAIN answers with the single plan column, whatever RETURN lists.
  auto st = execute_uql_values_with_limits(parsed("EXPLAIN MATCH (a) RETURN a"), store, limits(std::nullopt));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 1u);
  ASSERT_EQ((*st)[0].columns.size(), 1u);
  EXPECT_EQ((*st)[0].columns[0].first, "plan");
}

// ---- RANK ----

TEST(UqlRank, OneRowPerAnchorBestFirst) {
  // Vectors: node 7 along x, nodes 12/5/9 elsewhere; node 3 and 4 equal to each other.
  MemTable<float> store(2);
  auto put = [&](std::uint64_t id, float x, float y) { ASSERT_TRUE(store.insert_with_id(id, std::vector<float>{x, y}, Json::object())); };
  put(7, 1, 0);
  put(12, 0, 1);
  put(5, 0, 1);
  put(9, 0, 1);
  put(3, 1, 1);
  put(4, 1, 1);
  for (auto t : {12, 5, 9}) ASSERT_TRUE(store.upsert_edge(7, t, "r", Json(), 1.0f));
  ASSERT_TRUE(store.upsert_edge(4, 5, "r", Json(), 1.0f));
  ASSERT_TRUE(store.upsert_edge(3, 5, "r", Json(), 1.0f));
  auto r = execute_uql_with_limits(parsed("MATCH (a)-[:r]->(b) RANK a BY VECTOR [1, 0] TOP 5 RETURN *"), store, limits(0));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].at("a")->id, 7u);
  EXPECT_EQ((*r)[0].at("b")->id, 5u);  // [7, 5] is the smallest key of node 7's rows
  EXPECT_EQ((*r)[1].at("a")->id, 3u);  // equal scores by ascending id
  EXPECT_EQ((*r)[2].at("a")->id, 4u);
  // The RANK variable need not be returned: it is carried for the ranking and dropped after.
  r = execute_uql_with_limits(parsed("MATCH (a)-[:r]->(b) RANK a BY VECTOR [1, 0] TOP 1 RETURN b"), store, limits(0));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].size(), 1u);
  EXPECT_EQ((*r)[0].at("b")->id, 5u);
  r = execute_uql_with_limits(parsed("MATCH (a)-[:r]->(b) RANK a BY VECTOR [1, 0] TOP 0 RETURN a"), store, limits(0));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Dimension before anything else, also without rows.
  r = execute_uql_with_limits(parsed("MATCH (a {id: 99})-[:r]->(b) RANK a BY VECTOR [1] TOP 1 RETURN a"), store, limits(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DimensionMismatch);
  // An OPTIONAL fallback row without the RANK variable fails the ranking.
  r = execute_uql_with_limits(parsed("OPTIONAL MATCH (a {id: 12})-[:r]->(b) RANK b BY VECTOR [1, 0] TOP 1 RETURN a, b"), store,
                              limits(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "查询执行错误 (Query execution error): RANK 变量 b 未在 MATCH 中绑定");
}

TEST(UqlRank, QueryVectorConversionAndNonFinite) {

  MemTable<f16> half(2);
  ASSERT_TRUE(half.insert_with_id(1, std::vector<f16>{f16(1), f16(0)}, Json::object()));
  auto r = execute_uql_with_limits(parsed("MATCH (a) RANK a BY VECTOR [65520, 0] TOP 1 RETURN a"), half, limits(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidVector);
  EXPECT_NE(r.error().message().find("查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"), std::string::npos);
  r = execute_uql_with_limits(parsed("MATCH (a) RANK a BY VECTOR [65504, 0] TOP 1 RETURN a"), half, limits(0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);

  MemTable<std::uint64_t> words(1);
  ASSERT_TRUE(words.insert_with_id(1, std::vector<std::uint64_t>{1}, Json::object()));
  ASSERT_TRUE(words.insert_with_id(2, std::vector<std::uint64_t>{3}, Json::object()));
  auto w = execute_uql_with_limits(parsed("MATCH (a) RANK a BY VECTOR [1.5] TOP 2 RETURN a"), words, limits(0));
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 2u);
  EXPECT_EQ((*w)[0].at("a")->id, 1u);  // 64 equal bits against the word 1
}

TEST(UqlRank, AnchorBudget) {
  MemTable<float> store = make_store(plain_nodes(1, RANK_ANCHOR_BUDGET + 1), {}, 1);
  auto r = execute_uql_with_limits(parsed("MATCH (a) RANK a BY VECTOR [1] TOP 1 RETURN a"), store, limits(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "查询执行错误 (Query execution error): GraphFirst anchor 数量超过预算 100000");
  r = execute_uql_with_limits(parsed("MATCH (a) WHERE a.id > 1 RANK a BY VECTOR [1] TOP 1 RETURN a"), store, limits(0));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0].at("a")->id, 2u);
}

// ---- aggregation ----

TEST(UqlAggregation, EmptyInputAndNumbers) {
  auto store = make_store({N{9, j(R"({"age": 1, "city": "a"})")}, N{10, j(R"({"age": "x", "city": null})")},
                           N{11, j(R"({"city": "a"})")}},
                          {});
  auto values = [&](const std::string& q) {
    auto r = execute_uql_values_with_limits(parsed(q), store, limits(std::nullopt));
    EXPECT_TRUE(r) << q;
    return r ? std::move(*r) : std::vector<ValueRow<float>>{};
  };
  auto rows = values("MATCH (n {id: 99}) RETURN count(*), sum(n.age), avg(n.age), min(n.age), max(n.age), collect(n.age)");
  ASSERT_EQ(rows.size(), 1u);
  const auto& c = rows[0];
  EXPECT_EQ(std::get<std::int64_t>(*c.find("Count(*)")), 0);
  const double sum = std::get<double>(*c.find("Sum(n.age)"));
  EXPECT_EQ(sum, 0.0);
  EXPECT_TRUE(std::signbit(sum));  // from -0.0
  EXPECT_TRUE(std::holds_alternative<NullValue>(*c.find("Avg(n.age)")));
  EXPECT_TRUE(std::holds_alternative<NullValue>(*c.find("Min(n.age)")));
  EXPECT_TRUE(std::get<std::vector<Json>>(*c.find("Collect(n.age)")).empty());
  EXPECT_TRUE(values("MATCH (n {id: 99}) RETURN n.city, count(*)").empty());

  rows = values("MATCH (n) RETURN count(n.city), collect(n.city), sum(n.age), avg(n.age), count(*), count(*)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].columns.size(), 5u);  // two count(*) share one column
  EXPECT_EQ(std::get<std::int64_t>(*rows[0].find("Count(n.city)")), 3);
  EXPECT_EQ(std::get<std::vector<Json>>(*rows[0].find("Collect(n.city)")).size(), 3u);  // null kept
  EXPECT_EQ(std::get<double>(*rows[0].find("Sum(n.age)")), 1.0);  // the text age is skipped
  EXPECT_EQ(std::get<double>(*rows[0].find("Avg(n.age)")), 1.0);

  // Group keys in byte order: n:10 before n:9.
  rows = values("MATCH (n) WHERE n.id < 11 RETURN n, count(*)");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<NodeRef<float>>(*rows[0].find("n"))->id, 10u);
  rows = values("MATCH (n) RETURN n.city AS c, count(*) AS k");
  ASSERT_EQ(rows.size(), 2u);  // "a" twice, null once
  EXPECT_EQ(std::get<std::string>(*rows[0].find("c")), "a");
  EXPECT_EQ(std::get<std::int64_t>(*rows[0].find("k")), 2);
}

TEST(UqlAggregation, ComputeAggregateTable) {
  BindingRow<float> a{{"n", std::make_shared<const NodeView<float>>(NodeView<float>{1, {}, {}, j(R"({"v": 2})")})}};
  BindingRow<float> b{{"n", std::make_shared<const NodeView<float>>(NodeView<float>{2, {}, {}, j(R"({"v": -0.5})")})}};
  BindingRow<float> none;
  const std::vector<const BindingRow<float>*> rows{&a, &b, &none};
  auto agg = [&](const char* text) {
    auto q = parsed(std::string("MATCH (n) RETURN ") + text);
    const auto& item = std::get<uql::ReturnClause::Items>(q.return_clause.node).items[0];
    const auto& ag = std::get<uql::ReturnExprKind::Aggregate>(item.kind.node);
    return compute_aggregate<float>(ag.func, *ag.arg, rows);
  };
  EXPECT_EQ(agg("count(*)"), Json(3u));
  EXPECT_EQ(agg("count(n)"), Json(2u));
  EXPECT_EQ(agg("sum(n.v)"), Json(1.5));
  EXPECT_EQ(agg("sum(n)"), Json(2.0));
  EXPECT_EQ(agg("min(n.v)"), Json(-0.5));
  EXPECT_EQ(agg("max(n.v)"), Json(2.0));
  EXPECT_EQ(agg("avg(n.v)"), Json(0.75));
  EXPECT_EQ(agg("collect(n)"), j("[1, 2]"));
  EXPECT_EQ(agg("count(n.v + 1)"), Json(2u));  // the row without n has no value
}

// An expression item is evaluated over each row: a value per row (a node bound in two rows counts
// twice), numbers only for sum / avg / min / max, every non-null value for count and collect.
TEST(UqlAggregation, ComputeAggregateOverExpression) {
  auto node = [](std::uint64_t id, const char* payload) {
    return NodeRef<float>(std::make_shared<const NodeView<float>>(NodeView<float>{id, {}, {}, j(payload)}));
  };
  const auto two = node(1, R"({"v": 2, "w": 3})");
  const auto half = node(2, R"({"v": -0.5, "w": 4})");
  const auto text = node(3, R"({"v": "x", "w": 1})");
  const auto null = node(4, R"({"v": null})");
  const auto big = node(5, R"({"v": 18446744073709551615})");
  const std::vector<BindingRow<float>> table{{{"n", two}, {"m", half}}, {{"n", half}, {"m", two}},
                                             {{"n", two}, {"m", text}}, {{"n", text}}, {{"n", null}}, {}};
  std::vector<const BindingRow<float>*> rows;
  for (const auto& r : table) rows.push_back(&r);
  auto agg = [](const char* text, std::span<const BindingRow<float>* const> over) {
    auto q = parsed(std::string("MATCH (n)-[]->(m) RETURN ") + text);
    const auto& item = std::get<uql::ReturnClause::Items>(q.return_clause.node).items[0];
    const auto& ag = std::get<uql::ReturnExprKind::Aggregate>(item.kind.node);
    EXPECT_TRUE(ag.arg->is<uql::ReturnExprKind::Expr>()) << text;
    return compute_aggregate<float>(ag.func, *ag.arg, over);
  };
  const struct {
    const char* item;
    Json want;
  } cases[] = {
      {"count(n.v * 2)", Json(3u)},  // 2 twice and -0.5; the text, the null, no n: none
      {"sum(n.v * 2)", Json(7.0)},
      {"avg(n.v * 6)", Json(7.0)},  // (12 - 3 + 12) / 3
      {"min(n.v * m.w)", Json(-1.5)},  // two variables: 2 * 4, -0.5 * 3, 2 * 1
      {"max(n.v * m.w)", Json(8.0)},
      {"collect(n.v * 2)", j("[4.0, -1.0, 4.0]")},
      {"collect(coalesce(n.v, m.w))", j(R"([2, -0.5, 2, "x"])")},  // values as JSON, texts kept
      {"count(coalesce(n.v, 0))", Json(6u)},  // the literal gives a value where n has none
      {"sum(coalesce(n.v, 0))", Json(3.5)},  // the text contributes nothing
      {"count(n.v IS NULL)", Json(6u)},  // truth values are values ...
      {"sum(n.v IS NULL)", Json(-0.0)},  // ... but no numbers
      {"max(n.v IS NULL)", Json()},
      {"sum(n.id + 0)", Json(11.0)},  // v.id is the node id, as in ORDER BY
      {"sum(n + 1)", Json(-0.0)},  // a bare variable has no value
  };
  for (const auto& c : cases) {
    const Json got = agg(c.item, rows);
    EXPECT_EQ(got, c.want) << c.item << ": " << got.dump();
    if (c.want.is_number_float() && got.is_number_float()) {
      EXPECT_EQ(std::signbit(got.get<double>()), std::signbit(c.want.get<double>())) << c.item;
    }
  }
  // No rows: count 0, sum -0.0, the others null or [].
  const std::vector<const BindingRow<float>*> none;
  EXPECT_EQ(agg("count(n.v + 1)", none), Json(0u));
  EXPECT_TRUE(std::signbit(agg("sum(n.v + 1)", none).get<double>()));
  for (const char* item : {"avg(n.v + 1)", "min(n.v + 1)", "max(n.v + 1)"})
    EXPECT_TRUE(agg(item, none).is_null()) << item;
  EXPECT_EQ(agg("collect(n.v + 1)", none), Json::array());
  // An integer above 2^63-1 is a number too (as a float, as over the property).
  const BindingRow<float> huge{{"n", big}};
  const std::vector<const BindingRow<float>*> one{&huge};
  EXPECT_EQ(agg("max(coalesce(n.v, 0))", one), Json(18446744073709551615.0));
  EXPECT_EQ(agg("collect(coalesce(n.v, 0))", one), j("[18446744073709551615]"));
}

}  // namespace
}  // namespace vizodozav::exec

namespace vizodozav::exec {
namespace {

TEST(UqlSearchEntry, RowsBindOnlyTheNodeUnderscore) {
  MemTable<float> store(2);
  for (std::uint64_t i = 1; i <= 5; ++i)
    ASSERT_TRUE(store.insert_with_id(i, std::vector<float>{1.0f, 0.1f * static_cast<float>(i)}, Json{{"k", i}}));
  ASSERT_TRUE(store.upsert_edge(1, 2, "r", Json(), 1.0f));
  ASSERT_TRUE(store.upsert_edge(2, 3, "r", Json(), 1.0f));
  auto ids = [&](const std::string& q, const QueryLimits& l) {
    auto r = execute_uql_with_limits(parsed(q), store, l);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().message());
    std::vector<std::uint64_t> out;
    if (r)
      for (const auto& row : *r) {
        EXPECT_EQ(row.size(), 1u);
        out.push_back(row.at("_")->id);
      }
    return out;
  };
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 2 RETURN x", limits(std::nullopt)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 1 EXPAND OUTGOING [:r*1..2] RETURN _", limits(std::nullopt)),
            (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 5 WHERE _.k > 3 RETURN _ ORDER BY _.k DESC", limits(std::nullopt)),
            (std::vector<std::uint64_t>{5, 4}));
  EXPECT_TRUE(ids("SEARCH VECTOR [1, 0] TOP 5 WHERE _.k > 9 RETURN _", limits(std::nullopt)).empty());
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 5 RETURN _", limits(3, 0, RowOverflowPolicy::Break)).size(), 3u);
  auto bad = execute_uql_with_limits(parsed("SEARCH VECTOR [1] TOP 5 RETURN _"), store, limits(std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::DimensionMismatch);
}

}  // namespace
}  // namespace vizodozav::exec
