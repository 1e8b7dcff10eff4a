/*
 * Tests the reachability walks on small graphs built with `make_graph`. They check the order in
 * which validation errors win, and depth-zero and default results. They cover incoming and two-way
 * direction with self-loops, and budgets that truncate or fail with counts carried in the error's
 * numbers. Label filters, subgraph extraction and independence from edge insertion order are
 * checked too, with `traverse_detailed` and `traverse_compact` made to agree wherever both are
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "graph/reachability.hpp"
#include "graph_fixtures.hpp"

namespace vizodozav {
namespace {

using testing_graph::E;
using testing_graph::make_graph;

// Every other budget keeps its `ReachabilityConfig` default, and direction 0 is used unless one is
// given.
ReachabilityConfig cfg(std::size_t min_depth, std::size_t max_depth, bool truncate = true, std::uint8_t dir = 0) {
  ReachabilityConfig c;
  c.min_depth = min_depth;
  c.max_depth = max_depth;
  c.truncate = truncate;
  c.direction = dir;
  return c;
}

// Targets are read in result order, which is the order the walk sorted them into.
std::vector<std::uint64_t> targets_of(const DetailedTraversal& t) {
  std::vector<std::uint64_t> v;
  for (const auto& r : t.results) v.push_back(r.target_id);
  return v;
}

TEST(Reachability, ValidationErrorsInOrderBeforeAnyEdgeIsRead) {
  auto store = make_graph({1, 2}, {{1, 2}});
  const GraphView view = store.graph_view();
  struct Case {
    const char* name;
    std::uint64_t start;
    ReachabilityConfig config;
    ErrorKind kind;
    std::string text;
  };
  // Each case starts from the valid `cfg(1, 2)` and breaks only the fields its lambda sets, so one
  // rule is tested at a time.
  auto zero = [](auto field) {
    ReachabilityConfig c = cfg(1, 2);
    field(c);
    return c;
  };
  // The cases fix the precedence: an unknown start beats a bad config, min above max beats a zero
  // budget, and each of the four budgets is refused at zero.
  const Case cases[] = {
      {"unknown start wins over a bad config", 9, cfg(3, 1), ErrorKind::NodeNotFound, ""},
      {"min above max", 1, cfg(3, 1), ErrorKind::InvalidInput, "Reachability min_depth 不能大于 max_depth"},
      {"min above max wins over zero budget", 1, zero([](auto& c) { c.min_depth = 5, c.max_visited_nodes = 0; }),
       ErrorKind::InvalidInput, "Reachability min_depth 不能大于 max_depth"},
      {"zero visited", 1, zero([](auto& c) { c.max_visited_nodes = 0; }), ErrorKind::InvalidInput,
       "Reachability 查询预算必须大于 0"},
      {"zero results", 1, zero([](auto& c) { c.max_results = 0; }), ErrorKind::InvalidInput,
       "Reachability 查询预算必须大于 0"},
      {"zero edges", 1, zero([](auto& c) { c.max_examined_edges = 0; }), ErrorKind::InvalidInput,
       "Reachability 查询预算必须大于 0"},
      {"zero frontier", 1, zero([](auto& c) { c.max_frontier_size = 0; }), ErrorKind::InvalidInput,
       "Reachability 查询预算必须大于 0"},
  };
  for (const auto& c : cases) {
    for (int form = 0; form < 2; ++form) {
      // Both forms must fail with the same kind and text.
      UlvarenError e = form == 0 ? reachability::traverse_detailed(view, c.start, c.config).error()
                                 : reachability::traverse_compact(view, c.start, c.config).error();
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      if (c.kind == ErrorKind::NodeNotFound) {
        // For a missing node only the id in `number(0)` is checked, not the text.
        EXPECT_EQ(e.number(0), c.start);
      } else {
        EXPECT_EQ(e.text(), c.text) << c.name;
      }
    }
  }
}

TEST(Reachability, DepthZeroAndDefaults) {
  auto store = make_graph({1, 2, 3, 4}, {{1, 3}, {1, 2}, {2, 4}});
  const GraphView view = store.graph_view();
  // Depth window 0..0 returns only the start: one visited node, no edge read, a frontier of 1 and
  // depth 0.
  auto t0 = reachability::traverse_detailed(view, 1, cfg(0, 0));
  ASSERT_TRUE(t0);
  EXPECT_EQ(targets_of(*t0), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(t0->visited_nodes, 1u);
  EXPECT_EQ(t0->traversed_edges, 0u);
  EXPECT_EQ(t0->peak_frontier_size, 1u);
  EXPECT_EQ(t0->depth_reached, 0u);
  EXPECT_TRUE(reachability::traverse_detailed(view, 1, cfg(1, 0)).error().text().starts_with("Reachability min"));

  auto t1 = reachability::traverse_detailed(view, 1, cfg(1, 1));
  ASSERT_TRUE(t1);
  // Node 1's edges were inserted as 1→3 then 1→2, but the results come back in target order, 2
  // then 3.
  EXPECT_EQ(targets_of(*t1), (std::vector<std::uint64_t>{2, 3}));
  for (const auto& r : t1->results) EXPECT_EQ(r.steps.size(), 1u);
  EXPECT_FALSE(t1->truncated);
  auto t2 = reachability::traverse_detailed(view, 1, cfg(1, 5));
  ASSERT_TRUE(t2);
  EXPECT_EQ(targets_of(*t2), (std::vector<std::uint64_t>{2, 3, 4}));
  // Ordering by depth then target puts 2 and 3 at depth 1 and 4 at depth 2, so `results[2]` is
  // reached as 1→2→4.
  EXPECT_EQ(t2->results[2].path, (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(t2->depth_reached, 2u);
}

TEST(Reachability, IncomingStepsAndSelfLoops) {
  auto store = make_graph({1, 2, 3}, {{2, 1, "x", 0.5f}, {3, 1, "y"}, {1, 1, "self"}});
  const GraphView view = store.graph_view();
  // Direction 1 walks edges into node 1. The step goes from 1 to 2, while `edge_source` and
  // `edge_target` keep the stored direction 2→1.
  auto in = reachability::traverse_detailed(view, 1, cfg(1, 1, true, 1));
  ASSERT_TRUE(in);
  ASSERT_EQ(targets_of(*in), (std::vector<std::uint64_t>{2, 3}));
  const ReachabilityStep& s = in->results[0].steps[0];
  EXPECT_EQ(s.from, 1u);
  EXPECT_EQ(s.to, 2u);
  EXPECT_EQ(s.edge_source, 2u);
  EXPECT_EQ(s.edge_target, 1u);
  EXPECT_EQ(s.label, "x");
  EXPECT_EQ(s.weight, 0.5f);

  // The self-loop is met as an out-edge and as an incoming edge; only one step stays.
  auto steps = reachability::collect_steps(view, 1, cfg(1, 1, true, 2));
  // Steps come in target order, so the self-loop (to 1) is first, then 2 and 3.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].to, 1u);
  EXPECT_EQ(steps[0].label, "self");
  EXPECT_EQ(reachability::collect_targets(view, 1, cfg(1, 1, true, 2)), (std::vector<std::uint64_t>{1, 2, 3}));
  // With `min_depth` 0, node 1 is reported once as the start, and the self-loop edge is still
  // counted.
  auto both = reachability::traverse_detailed(view, 1, cfg(0, 1, true, 2));
  ASSERT_TRUE(both);
  EXPECT_EQ(targets_of(*both), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(both->traversed_edges, 3u);  // the self-loop is examined and finds 1 visited
}

TEST(Reachability, BudgetsTruncateOrFailWithTheirCounts) {
  // 1 -> 2, 1 -> 3
  auto store = make_graph({1, 2, 3}, {{1, 2}, {1, 3}});
  const GraphView view = store.graph_view();
  // With only one edge allowed, the walk takes 1→2, then stops before 1→3 and marks itself
  // truncated.
  ReachabilityConfig c = cfg(1, 1);
  c.max_examined_edges = 1;
  auto t = reachability::traverse_detailed(view, 1, c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->results.size(), 1u);
  EXPECT_EQ(t->traversed_edges, 1u);
  EXPECT_TRUE(t->truncated);
  c.truncate = false;
  // With `truncate` off, the same budget fails. Visited is 2 because the start and node 2 were
  // recorded.
  auto e = reachability::traverse_detailed(view, 1, c);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::TraversalBudgetExceeded);
  EXPECT_EQ(e.error().budget_dimension(), BudgetDimension::ExaminedEdges);
  EXPECT_EQ(e.error().number(0), 2u);  // visited
  EXPECT_EQ(e.error().number(1), 1u);  // edges
  EXPECT_EQ(e.error().number(2), 1u);  // peak frontier: the start left the queue before 2 entered
  EXPECT_EQ(e.error().number(3), 1u);  // depth reached
  EXPECT_EQ(e.error().message(),
            "图遍历预算耗尽 (Graph traversal budget exceeded): ExaminedEdges，visited=2，edges=1，frontier=1，depth=1");

  // The result budget always truncates, even with truncate off; an exact budget does not truncate.
  ReachabilityConfig r = cfg(1, 1, false);
  r.max_results = 1;
  auto rt = reachability::traverse_detailed(view, 1, r);
  ASSERT_TRUE(rt);
  EXPECT_TRUE(rt->truncated);
  EXPECT_EQ(rt->results.size(), 1u);
  r.max_results = 2;
  EXPECT_FALSE(reachability::traverse_detailed(view, 1, r)->truncated);

  // Visited: the start counts; the failing step is already counted in edges.
  ReachabilityConfig v = cfg(1, 1, false);
  // The start and node 2 fill the visited budget. Reaching node 3 fails after its edge was
  // counted, so edges is 2.
  v.max_visited_nodes = 2;
  auto ve = reachability::traverse_detailed(view, 1, v);
  ASSERT_FALSE(ve);
  EXPECT_EQ(ve.error().budget_dimension(), BudgetDimension::VisitedNodes);
  EXPECT_EQ(ve.error().number(0), 2u);
  EXPECT_EQ(ve.error().number(1), 2u);

  // Frontier: a node at max_depth is queued and counts though it is never expanded.
  ReachabilityConfig f = cfg(1, 1, false);
  // Node 2 takes the only frontier place. Node 3 is then recorded, making visited 3, and fails
  // when it would join the queue.
  f.max_frontier_size = 1;
  auto fe = reachability::traverse_detailed(view, 1, f);
  ASSERT_FALSE(fe);
  EXPECT_EQ(fe.error().budget_dimension(), BudgetDimension::FrontierSize);
  EXPECT_EQ(fe.error().number(0), 3u);  // this node included
  EXPECT_EQ(fe.error().number(1), 2u);
  EXPECT_EQ(fe.error().number(2), 1u);
  EXPECT_EQ(fe.error().number(3), 1u);
}

TEST(Reachability, LabelsAndRepeatedNeighbours) {
  // Two parallel edges 1→2 under different labels are both examined, making 3 edges in all, but
  // node 2 is reported once.
  auto store = make_graph({1, 2, 3}, {{1, 2, "a"}, {1, 2, "b"}, {1, 3, "b"}});
  const GraphView view = store.graph_view();
  auto t = reachability::traverse_detailed(view, 1, cfg(1, 1));
  ASSERT_TRUE(t);
  EXPECT_EQ(targets_of(*t), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(t->results[0].steps[0].label, "a");  // first step in (to, label) order
  EXPECT_EQ(t->traversed_edges, 3u);
  ReachabilityConfig only_a = cfg(1, 1);
  only_a.labels = std::vector<std::string>{"a"};
  EXPECT_EQ(targets_of(*reachability::traverse_detailed(view, 1, only_a)), (std::vector<std::uint64_t>{2}));
  // An empty label list follows no edge, so only the start is returned and no edge is examined in
  // either form.
  ReachabilityConfig none = cfg(0, 3);
  none.labels = std::vector<std::string>{};
  EXPECT_EQ(targets_of(*reachability::traverse_detailed(view, 1, none)), (std::vector<std::uint64_t>{1}));
  auto compact = reachability::traverse_compact(view, 1, none);
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->hits.size(), 1u);
  EXPECT_EQ(compact->examined_edges, 0u);
}

TEST(Reachability, QuerySubgraphKeepsPathNodesBelowMinDepth) {
  auto store = make_graph({1, 2, 3, 4}, {{1, 2, "a"}, {2, 3, "b"}, {1, 4, "c"}, {4, 3, "d"}});
  // The payload is set so that the subgraph can be checked for carrying node payloads.
  ASSERT_TRUE(store.update_payload(2, Json{{"k", 2}}));
  const GraphView view = store.graph_view();
  // Only node 3, at depth 2, is a result, but the nodes and edges on its path below `min_depth`
  // are kept. It is reached through 2 because 2 comes before 4.
  auto s = reachability::query_subgraph(view, 1, cfg(2, 2));
  ASSERT_TRUE(s);
  std::vector<std::uint64_t> nodes;
  for (const auto& n : s->nodes) nodes.push_back(n.id);
  EXPECT_EQ(nodes, (std::vector<std::uint64_t>{1, 2, 3}));  // 3 reached first through 2
  EXPECT_EQ(s->nodes[1].payload, (Json{{"k", 2}}));
  ASSERT_EQ(s->edges.size(), 2u);
  EXPECT_EQ(s->edges[0].source_id, 1u);
  EXPECT_EQ(s->edges[0].label, "a");
  EXPECT_EQ(s->edges[1].source_id, 2u);
  EXPECT_FALSE(s->truncated);
}

TEST(Reachability, ResultsDoNotDependOnEdgeInsertionOrder) {
  // The same edge list is used forward and reversed, so any dependence on insertion order shows up
  // as a difference.
  auto edges = testing_graph::random_edges(60, 3.0, 7, {"a", "b"});
  auto forward = make_graph(testing_graph::range_ids(1, 60), edges);
  std::reverse(edges.begin(), edges.end());
  auto backward = make_graph(testing_graph::range_ids(1, 60), edges);
  for (std::uint8_t dir : {0, 1, 2}) {
    ReachabilityConfig c = cfg(0, 4, true, dir);
    auto a = reachability::traverse_detailed(forward.graph_view(), 1, c);
    auto b = reachability::traverse_detailed(backward.graph_view(), 1, c);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->results.size(), b->results.size());
    for (std::size_t i = 0; i < a->results.size(); ++i) {
      EXPECT_EQ(a->results[i].path, b->results[i].path);
      ASSERT_EQ(a->results[i].steps.size(), b->results[i].steps.size());
      for (std::size_t k = 0; k < a->results[i].steps.size(); ++k) {
        EXPECT_EQ(a->results[i].steps[k].label, b->results[i].steps[k].label);
      }
    }
    // Edge counts must match too, since the same edges are examined in the same order.
    EXPECT_EQ(a->traversed_edges, b->traversed_edges);
    auto ca = reachability::traverse_compact(forward.graph_view(), 1, c);
    auto cb = reachability::traverse_compact(backward.graph_view(), 1, c);
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca->hits, cb->hits);
  }
}

}  // namespace
}  // namespace vizodozav
