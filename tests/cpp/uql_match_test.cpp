// MATCH and OPTIONAL MATCH pattern search: visiting order, variable-length walks, joins, both directions,
// the id filter, the step budget, OPTIONAL fallbacks, view sharing, and rows independent of the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "query/exec/match.hpp"
#include "uql_fixtures.hpp"

namespace vizodozav::exec {
namespace {

using testing_uql::E;
using testing_uql::j;
using testing_uql::make_store;
using testing_uql::N;
using testing_uql::parsed;
using testing_uql::plain_nodes;

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// Parses the text, then runs the Match or OptionalMatch entry with the optional flag set to false
// or true. Each call builds its own NodeViewCache over the shared store, so views are shared
// within one run but never across runs or threads. If the entry is neither kind, std::get throws
// std::bad_variant_access.
Result<std::vector<BindingRow<float>>> run(const MemTable<float>& store, const std::string& text,
                                           std::uint64_t max_rows = kAll) {
  auto q = parsed(text);
  NodeViewCache<float> cache(store);
  if (const auto* m = q.entry.get_if<uql::QueryEntry::Match>())
    return execute_match(m->pattern, q, store, max_rows, false, cache);
  const auto& o = std::get<uql::QueryEntry::OptionalMatch>(q.entry.node);
  return execute_match(o.pattern, q, store, max_rows, true, cache);
}

// Each row as the ids of the listed variables (0 when unbound).
std::vector<std::vector<std::uint64_t>> ids(const std::vector<BindingRow<float>>& rows,
                                            const std::vector<std::string>& vars) {
  // Rows map variable names to node views. A variable the row does not bind becomes 0, which no
  // fixture node uses as an id.
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& r : rows) {
    std::vector<std::uint64_t> one;
    for (const auto& v : vars) {
      auto it = r.find(v);
      one.push_back(it == r.end() ? 0 : it->second->id);
    }
    out.push_back(one);
  }
  return out;
}

using Rows = std::vector<std::vector<std::uint64_t>>;

// Edges 1→2, 1→3 and 2→4. The zero-hop walk gives (1,1) first. The walk then follows 1→2, goes on
// to 4 before backing up, and only then tries 1→3, so the order is 1, 2, 4, 3.
TEST(UqlMatch, VariableLengthOrderAndCycles) {
  auto store = make_store(plain_nodes(1, 4), {{1, 2}, {1, 3}, {2, 4}});
  auto r = run(store, "MATCH (a {id: 1})-[*0..2]->(b) RETURN a, b");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"a", "b"}), (Rows{{1, 1}, {1, 2}, {1, 4}, {1, 3}}));  // zero-hop first, then depth first
  // With *0..0, b is a itself, and b's own filter still has to accept that node.
  r = run(store, "MATCH (a {id: 1})-[*0..0]->(b {id: 1}) RETURN b");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"b"}), (Rows{{1}}));

  auto cycle = make_store(plain_nodes(1, 2), {{1, 2}, {2, 1}});
  // Paths from 1 of length 1 to 3: 1→2 is kept, but 1→2→1 repeats node 1, so no longer walk
  // exists.
  r = run(cycle, "MATCH (x {id: 1})-[*1..3]->(y) RETURN y");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"y"}), (Rows{{2}}));  // a is on the path already
  // Different paths ending at one node each continue: a diamond gives two rows for its far corner.
  auto diamond = make_store(plain_nodes(1, 4), {{1, 2}, {1, 3}, {2, 4}, {3, 4}});
  r = run(diamond, "MATCH (x {id: 1})-[*2..2]->(y) RETURN y");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"y"}), (Rows{{4}, {4}}));
}

// Two parallel edges 1→2, labelled x and y. Every phrasing finds one row per edge, so each gives
// the same row twice: forward from 1, backward from 2, a filter on the far end, or a label union.
TEST(UqlMatch, EdgesListedPerEdgeInBothDirections) {
  auto store = make_store(plain_nodes(1, 2), {{1, 2, "x"}, {1, 2, "y"}});
  for (const char* text : {"MATCH (m {id: 1})-[]->(n) RETURN m, n", "MATCH (n {id: 2})<-[]-(m) RETURN m, n",
                           "MATCH (m)-[]->(n {id: 2}) RETURN m, n", "MATCH (m {id: 1})-[:x|y]->(n) RETURN m, n",
                           "MATCH (n {id: 2})<-[:x|y]-(m) RETURN m, n"}) {
    auto r = run(store, text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(ids(*r, {"m", "n"}), (Rows{{1, 2}, {1, 2}})) << text;
  }
  // A single label keeps only the y edge of the parallel pair.
  auto r = run(store, "MATCH (n {id: 2})<-[:y]-(m) RETURN m");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"m"}), (Rows{{1}}));

  auto both = make_store(plain_nodes(1, 2), {{1, 2}, {2, 1}});
  // An undirected step from 1 follows both 1→2 and 2→1, and both reach node 2.
  r = run(both, "MATCH (m {id: 1})-[]-(n) RETURN n");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"n"}), (Rows{{2}, {2}}));
}

TEST(UqlMatch, IdFilterIsTheNodeId) {
  // Node ids and payload "id" keys differ on purpose. Node 4 has payload id 5, node 5 has 1 and
  // node 6 has 9.
  auto store = make_store({N{4, j(R"({"id": 5})")}, N{5, j(R"({"id": 1})")}, N{6, j(R"({"id": 9})")}}, {});
  struct Case {
    const char* filter;
    Rows want;
  };
  // An equality on id matches only the integer node id. It selects node 5, not node 4, whose
  // payload id is 5. The float 5.0 and the string '5' match nothing. $gt compares the payload key,
  // so 5 and 9 pass. Inside $or the equalities again select node ids 4 and 6.
  const std::vector<Case> cases = {
      {"{id: 5}", {{5}}},
      {"{id: 5.0}", {}},
      {"{id: '5'}", {}},
      {"{id: {$gt: 4}}", {{4}, {6}}},  // not an equality: the payload key id
      {"{$or: [{id: 4}, {id: 6}]}", {{4}, {6}}},
  };
  for (const auto& c : cases) {
    auto r = run(store, std::string("MATCH (n ") + c.filter + ") RETURN n");
    ASSERT_TRUE(r) << c.filter;
    EXPECT_EQ(ids(*r, {"n"}), c.want) << c.filter;
  }
}

TEST(UqlMatch, WhereMaxRowsAndMissingVariables) {
  auto store = make_store({N{1, j(R"({"k": 1})")}, N{2, j(R"({"k": 2})")}, N{3, j(R"({"k": 3})")}},
                          {{1, 2}, {1, 3}});
  // Node 1 has successors 2 and 3. WHERE drops b=2, and only b=3 counts against max_rows=1.
  auto r = run(store, "MATCH (a {id: 1})-[]->(b) WHERE b.k == 3 RETURN a, b", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"a", "b"}), (Rows{{1, 3}}));  // the rejected match did not use up the one row
  // z is not in the pattern and b is not returned, so each of the two rows holds only a, and no
  // error is raised.
  r = run(store, "MATCH (a {id: 1})-[]->(b) RETURN a, z");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].size(), 1u);
  EXPECT_TRUE((*r)[0].contains("a"));
  // Two matches exist, and max_rows=1 cuts them to one row.
  r = run(store, "MATCH (a {id: 1})-[]->(b) RETURN a", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  // Without edges there is no step budget and every node is a row.
  r = run(store, "MATCH (n) RETURN n");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"n"}), (Rows{{1}, {2}, {3}}));
}

TEST(UqlMatch, OptionalMatchFallbacks) {
  auto store = make_store({N{1, j(R"({"kind": "x"})")}, N{2, j(R"({"kind": "x"})")}, N{3, j(R"({"kind": "y"})")},
                           N{4, j(R"({"kind": "x"})")}},
                          {{1, 3, "r"}, {4, 3, "r"}});
  // Each kind-x candidate gives its matches or, when it has none, one row with b unbound. Node 2
  // has no r edge, so it gets (2,0).
  auto r = run(store, "OPTIONAL MATCH (a {kind: 'x'})-[:r]->(b) RETURN a, b");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"a", "b"}), (Rows{{1, 3}, {2, 0}, {4, 3}}));  // node 3 (kind y) gives nothing
  // WHERE rejects a=1's only match (1→3), so a=1 is treated like a node without matches and gets
  // the fallback row.
  r = run(store, "OPTIONAL MATCH (a {kind: 'x'})-[:r]->(b) WHERE a.id == 4 RETURN a, b");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"a", "b"}), (Rows{{1, 0}, {2, 0}, {4, 3}}));  // rejected matches get the fallback
  // No node has kind z, so there is no start candidate and no fallback row either.
  r = run(store, "OPTIONAL MATCH (a {kind: 'z'})-[:r]->(b) RETURN a, b");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Candidates come in id order. Node 1 gives (1,3) and node 2's fallback fills the second and
  // last slot.
  r = run(store, "OPTIONAL MATCH (a)-[:r]->(b) RETURN a, b", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"a", "b"}), (Rows{{1, 3}, {2, 0}}));  // the fallback row counts towards max_rows
  // Without edges OPTIONAL changes nothing, since every candidate that passes the filter is a
  // match.
  r = run(store, "OPTIONAL MATCH (a {kind: 'x'}) RETURN a");
  auto plain = run(store, "MATCH (a {kind: 'x'}) RETURN a");
  ASSERT_TRUE(r && plain);
  EXPECT_EQ(ids(*r, {"a"}), ids(*plain, {"a"}));
}

TEST(UqlMatch, RepeatedVariableIsAJoin) {
  auto path = make_store(plain_nodes(1, 3), {{1, 2}, {2, 3}});
  // The second x must be the same node as the first. The chain 1→2→3 has no edge back.
  auto r = run(path, "MATCH (x)-[]->(y)-[]->(x) RETURN x, y");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());  // p->q->r is not a cycle
  auto cycle = make_store(plain_nodes(1, 3), {{1, 2}, {2, 1}, {2, 3}});
  // 1→2→1 and 2→1→2 close the loop. The edge 2→3 would need 3→2, which does not exist.
  r = run(cycle, "MATCH (x)-[]->(y)-[]->(x) RETURN x, y");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"x", "y"}), (Rows{{1, 2}, {2, 1}}));
  // The id filter on the closing x narrows the rows to the cycle that starts and ends at node 2.
  r = run(cycle, "MATCH (x)-[]->(y)-[]->(x {id: 2}) RETURN x, y");  // planned from the reversed end
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r, {"x", "y"}), (Rows{{2, 1}}));
}

TEST(UqlMatch, SameRowsWhicheverEndThePlanStartsFrom) {
  std::vector<N> nodes;
  // k = i % 3. Each node i has an r edge to i%12+1 and an s edge to (i+4)%12+1. Multiples of 4 add
  // an s edge parallel to the r edge, for example 4→5 twice.
  for (std::uint64_t i = 1; i <= 12; ++i) nodes.push_back(N{i, Json{{"k", i % 3}}});
  std::vector<E> edges;
  for (std::uint64_t i = 1; i <= 12; ++i) {
    edges.push_back({i, i % 12 + 1, "r"});
    edges.push_back({i, (i + 4) % 12 + 1, "s"});
    if (i % 4 == 0) edges.push_back({i, i % 12 + 1, "s"});  // a second labelled edge to the same target
  }
  // Rows are sorted because their order may depend on the plan. Only the multiset is compared.
  auto sorted_rows = [&](MemTable<float>& store) {
    auto r = run(store, "MATCH (a)-[:r|s]->(b)-[:s]->(c {k: 1}) RETURN a, b, c");
    EXPECT_TRUE(r);
    auto out = ids(*r, {"a", "b", "c"});
    std::sort(out.begin(), out.end());
    return out;
  };
  auto plain = make_store(nodes, edges);
  auto indexed = make_store(nodes, edges);
  // The two stores differ only in this hash index on k, so any difference in rows would come from
  // planning.
  ASSERT_TRUE(indexed.property_indexes.register_hash("k", indexed.payload_source()));
  const auto a = sorted_rows(plain);
  const auto b = sorted_rows(indexed);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  // The parallel edges give equal rows. Both 4→5 edges lead on via 5→10, and 10 % 3 = 1, so
  // (4,5,10) appears twice.
  EXPECT_NE(std::adjacent_find(a.begin(), a.end()), a.end());  // duplicates are kept on both sides
}

TEST(UqlMatch, RowsShareOneViewPerNode) {
  std::vector<E> edges;
  for (std::uint64_t t = 2; t <= 40; ++t) edges.push_back({1, t});
  auto store = make_store(plain_nodes(1, 40), edges);
  // Node 1 is a hub with 39 edges to nodes 2..40.
  auto r = run(store, "MATCH (h {id: 1})-[]->(c) RETURN h, c");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 39u);
  // The same view pointer backs h in all 39 rows, so the cache builds node 1's view once.
  for (const auto& row : *r) EXPECT_EQ(row.at("h").get(), r->front().at("h").get());
  // The shared view carries the hub's full edge list and its vector, not only the edge used by a
  // row.
  EXPECT_EQ(r->front().at("h")->edges.size(), 39u);
  EXPECT_EQ(r->front().at("h")->vector.size(), 2u);
}

class UqlMatchBudget : public ::testing::Test {
 protected:
  // The 110001-node chain is built once for the suite and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    std::vector<E> edges;
    for (std::uint64_t i = 1; i < kChain; ++i) edges.push_back({i, i + 1});
    chain_ = new MemTable<float>(make_store(plain_nodes(1, kChain), edges, 1));
  }
  static void TearDownTestSuite() {
    delete chain_;
    chain_ = nullptr;
  }
  // A chain of 110001 nodes allows walks of up to 110000 hops, more than the 100000-step budget
  // can pay for.
  static constexpr std::uint64_t kChain = 110001;
  static MemTable<float>* chain_;
};
MemTable<float>* UqlMatchBudget::chain_ = nullptr;

TEST_F(UqlMatchBudget, VariableLengthHopsAreChargedAndNeverRecurse) {
  // Steps: the start node's test, one per hop taken, the end node's test: k + 2.
  auto r = run(*chain_, "MATCH (a {id: 1})-[*99998..99998]->(b) RETURN b");
  // 99998 hops cost 1 + 99998 + 1 = 100000 steps, exactly the budget, and end at node 1 + 99998 =
  // 99999.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids(*r, {"b"}), (Rows{{99999}}));
  // 99999 hops need 100001 steps. 110000 hops would reach the chain's end but need far more. Both
  // are refused with the budget error.
  for (const char* text : {"MATCH (a {id: 1})-[*99999..99999]->(b) RETURN b",
                           "MATCH (a {id: 1})-[*110000..110000]->(b) RETURN b"}) {
    r = run(*chain_, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "查询执行错误 (Query execution error): Query exceeded budget of 100000 steps");
  }
  r = run(*chain_, "MATCH (n) RETURN n");  // no edge, no budget
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kChain);
}

TEST(UqlMatchBudgetFixed, ExactlyTheBudgetSucceeds) {
  // (a)-[]->(b) over a chain of n nodes plus isolated ones: one test per candidate, one per successor.
  auto make = [](std::uint64_t isolated) {
    std::vector<E> edges;
    for (std::uint64_t i = 1; i < 50000; ++i) edges.push_back({i, i + 1});
    return make_store(plain_nodes(1, 50000 + isolated), edges, 1);
  };
  auto ok = make(1);  // 50001 + 49999 = 100000
  auto r = run(ok, "MATCH (a)-[]->(b) RETURN a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 49999u);
  // With two isolated nodes there are 50002 candidate tests plus 49999 successors, which is 100001
  // steps, one over.
  auto over = make(2);
  r = run(over, "MATCH (a)-[]->(b) RETURN a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "查询执行错误 (Query execution error): Query exceeded budget of 100000 steps");
}

TEST(UqlMatch, ConcurrentReadersSeeTheSameRows) {
  std::vector<N> nodes;
  std::vector<E> edges;
  // 200 nodes with k = i % 7. Each has an edge to its ring successor and one to (i*7)%200+1.
  for (std::uint64_t i = 1; i <= 200; ++i) {
    nodes.push_back(N{i, Json{{"k", i % 7}}});
    edges.push_back({i, i % 200 + 1});
    edges.push_back({i, (i * 7) % 200 + 1});
  }
  auto store = make_store(nodes, edges);
  const std::string text = "MATCH (a)-[*1..2]->(b) WHERE b.k == 3 RETURN a, b";
  // A single-threaded run gives the reference that every thread must reproduce exactly, order
  // included.
  auto reference = run(store, text);
  ASSERT_TRUE(reference);
  std::vector<Rows> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto r = run(store, text);
      // A failed run leaves got[t] empty, so it shows up as a mismatch below rather than crashing
      // the thread.
      if (r) got[t] = ids(*r, {"a", "b"});
    });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, ids(*reference, {"a", "b"}));
}

}  // namespace
}  // namespace vizodozav::exec
