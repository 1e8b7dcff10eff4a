// The ids a stage query's entry hands to the pipeline: searched without rows for a bare MATCH / OPTIONAL
// MATCH, they must be the ids the node rows of the same entry bind (as a multiset), with the same errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "query/exec/uql_executor.hpp"
#include "uql_fixtures.hpp"

namespace vizodozav::exec {
namespace {

using testing_uql::E;
using testing_uql::j;
using testing_uql::make_store;
using testing_uql::N;
using testing_uql::parsed;

// The ids gathered from the node rows, as the stage pipeline gathered them before.
Result<std::vector<std::uint64_t>> ids_from_rows(const uql::UqlQuery& q, const MemTable<float>& store,
                                                 const QueryLimits& limits) {
  auto rows = execute_uql_with_limits(q, store, limits);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::uint64_t> ids;
  for (const auto& row : *rows)
    for (const auto& [name, ref] : row)
      if (ref) ids.push_back(ref->id);
  return ids;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Ids with gaps, a self-loop, parallel edges of two labels, a node without edges and one with only
// incoming edges.
MemTable<float> gapped_store() {
  std::vector<N> nodes;
  for (std::uint64_t id : {3, 5, 6, 10, 11, 40, 41, 42, 100})
    nodes.push_back(N{id, j(id % 2 ? R"({"kind": "odd"})" : R"({"kind": "even"})")});
  return make_store(nodes, {E{3, 5, "r"}, E{3, 5, "s"}, E{5, 6, "r"}, E{6, 3, "r"}, E{10, 10, "r"}, E{10, 11, "s"},
                            E{40, 41, "r"}, E{41, 42, "r"}, E{42, 40, "s"}, E{11, 100, "r"}});
}

TEST(StageEntryIds, SameIdsAsTheNodeRows) {
  const auto store = gapped_store();
  const std::vector<std::string> entries = {
      "MATCH (n) RETURN *",
      "MATCH (n {kind: 'odd'}) RETURN *",
      "MATCH (n {id: 41}) RETURN *",
      "MATCH (n {id: 7}) RETURN *",
      "MATCH (a)-[:r]->(b) RETURN *",
      "MATCH (a)-[]->(b) RETURN *",
      "MATCH (a)<-[]-(b) RETURN *",
      "MATCH (a)-[]-(b) RETURN *",
      "MATCH (a)-[*1..3]->(b) RETURN *",
      "MATCH (a)-[:r]->(b)-[:r]->(c) RETURN *",
      "MATCH (a)-[]->(a) RETURN *",
      "MATCH (a)-[]->(b)<-[]-(c) RETURN *",
      "MATCH (a)-[]->(b) WHERE a.kind == 'odd' RETURN *",
      "OPTIONAL MATCH (a)-[:s]->(b) RETURN *",
      "OPTIONAL MATCH (a {kind: 'even'})-[:none]->(b) RETURN *",
      // Not bare: gathered from the rows either way.
      "MATCH (a)-[]->(b) RETURN a LIMIT 3",
      "MATCH (a)-[]->(b) RETURN b ORDER BY b.kind",
      "FIND {kind: 'even'} RETURN *",
  };
  for (const auto& text : entries) {
    const auto q = parsed(text);
    auto want = ids_from_rows(q, store, QueryLimits{});
    auto got = execute_uql_entry_ids(q, store, QueryLimits{});
    ASSERT_TRUE(want) << text << ": " << want.error().message();
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(sorted(*got), sorted(*want)) << text;
  }
}

TEST(StageEntryIds, SameErrorsAsTheNodeRows) {
  // Row caps: the default 5000 rows of a pattern with an edge, and a database row limit.
  std::vector<E> edges;
  std::vector<N> nodes;
  for (std::uint64_t id = 1; id <= 5002; ++id) nodes.push_back(N{id});
  for (std::uint64_t t = 2; t <= 5002; ++t) edges.push_back(E{1, t, "r"});
  const auto fan = make_store(nodes, edges);
  // A long chain: a variable-length walk exhausts the step budget.
  std::vector<E> chain;
  for (std::uint64_t id = 1; id < 5002; ++id) chain.push_back(E{id, id + 1, "r"});
  const auto line = make_store(nodes, chain);
  struct Case {
    const MemTable<float>* store;
    const char* text;
    QueryLimits limits;
    const char* error;  // null: succeeds
  };
  const std::vector<Case> cases = {
      {&fan, "MATCH (a)-[:r]->(b) RETURN *", QueryLimits{}, "UQL 结果超过 5000 行上限"},
      {&fan, "MATCH (a)-[:r]->(b {id: 7}) RETURN *", QueryLimits{}, nullptr},
      {&fan, "MATCH (a) RETURN *", QueryLimits{}, nullptr},
      {&fan, "MATCH (a) RETURN *", QueryLimits{std::uint64_t{10}, 0, RowOverflowPolicy::Throw},
       "UQL 结果超过 10 行上限"},
      {&fan, "MATCH (a) RETURN *", QueryLimits{std::uint64_t{10}, 0, RowOverflowPolicy::Break}, nullptr},
      {&fan, "MATCH (a)-[:r]->(b) RETURN *", QueryLimits{std::uint64_t{0}, 0, RowOverflowPolicy::Throw}, nullptr},
      {&line, "MATCH (a)-[*1..6000]->(b) RETURN *", QueryLimits{std::uint64_t{0}, 0, RowOverflowPolicy::Throw},
       "Query exceeded budget of 100000 steps"},
  };
  for (const auto& c : cases) {
    const auto q = parsed(c.text);
    auto want = ids_from_rows(q, *c.store, c.limits);
    auto got = execute_uql_entry_ids(q, *c.store, c.limits);
    ASSERT_EQ(want.has_value(), got.has_value()) << c.text;
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), want.error().message()) << c.text;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(sorted(*got), sorted(*want)) << c.text;
    }
  }
}

}  // namespace
}  // namespace vizodozav::exec
