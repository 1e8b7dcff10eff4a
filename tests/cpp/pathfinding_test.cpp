/*
 * Tests the two graph searches directly against in-memory graphs. bounded_all_paths lists simple
 * paths from a source to a target under a path limit, a depth, an optional label pattern and
 * avoided nodes. bidirectional_shortest_path finds a fewest-hop path by searching from both ends.
 * Both take a GraphView and a TraversalBudget whose limits either fail with a budget error or,
 * with truncate set, stop early and return what was found. Small fixed graphs pin order,
 * tie-breaks, the order of checks and the counters in errors. Random graphs check that results
 * ignore edge insertion order and that a search over a compact adjacency matches the one over the
 * store's maps exactly.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "compact_adjacency.hpp"
#include "graph/pathfinding.hpp"
#include "graph_fixtures.hpp"

namespace vizodozav {
namespace {

using testing_graph::E;
using testing_graph::make_graph;
using V = std::vector<std::uint64_t>;

// A budget with default limits; only truncate is chosen.
TraversalBudget budget(bool truncate = false) {
  TraversalBudget b;
  b.truncate = truncate;
  return b;
}

// 100 paths and depth 10 unless a test narrows them.
BoundedPathConfig paths_cfg(std::size_t max_paths = 100, std::size_t max_depth = 10) {
  BoundedPathConfig c;
  c.max_paths = max_paths;
  c.max_depth = max_depth;
  return c;
}

// Keeps only each path's node sequence, so order and membership can be compared in one
// expectation.
std::vector<V> node_lists(const BoundedPathsOutput& o) {
  std::vector<V> v;
  for (const auto& p : o.paths) v.push_back(p.nodes);
  return v;
}

// The checks run before any edge is read, in this order. A zero budget is reported even though
// source 8 does not exist. The source is checked before the target (8 is reported, not 9), and the
// target before the path limit. max_paths 0 is only an InvalidInput once both ends exist.
TEST(BoundedPaths, ChecksComeInOrderBeforeAnyEdge) {
  auto store = make_graph({1, 2}, {{1, 2}});
  const GraphView view = store.graph_view();
  TraversalBudget zero = budget();
  zero.max_frontier_size = 0;
  auto z = pathfinding::bounded_all_paths(view, 8, 9, paths_cfg(0), zero);
  EXPECT_EQ(z.error().text(), kZeroTraversalBudget);
  auto s = pathfinding::bounded_all_paths(view, 8, 9, paths_cfg(0), budget());
  EXPECT_EQ(s.error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(s.error().number(0), 8u);
  auto t = pathfinding::bounded_all_paths(view, 1, 9, paths_cfg(0), budget());
  EXPECT_EQ(t.error().number(0), 9u);
  auto p = pathfinding::bounded_all_paths(view, 1, 2, paths_cfg(0), budget());
  EXPECT_EQ(p.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(p.error().text(), kZeroMaxPaths);
}

// The cycle 1 → 2 → 1 never revisits 1, so only simple paths come out. The listed order follows
// each node's out-edges by ascending target: from 1, node 2 before 4; from 4, node 2 before 3.
// That gives {1, 2, 3}, {1, 4, 2, 3}, {1, 4, 3}.
TEST(BoundedPaths, EnumeratesSimplePathsInOrder) {
  // 1 -> 2 -> 1 (cycle), 2 -> 3, 1 -> 4 -> 3, 4 -> 2
  auto store = make_graph({1, 2, 3, 4}, {{1, 4}, {4, 3}, {1, 2}, {2, 1}, {2, 3}, {4, 2}});
  const GraphView view = store.graph_view();
  auto all = pathfinding::bounded_all_paths(view, 1, 3, paths_cfg(), budget());
  ASSERT_TRUE(all);
  EXPECT_EQ(node_lists(*all), (std::vector<V>{{1, 2, 3}, {1, 4, 2, 3}, {1, 4, 3}}));
  EXPECT_FALSE(all->truncated);

  // A source that is its own target yields one single-node path with product and mean 1 and no
  // edges traversed.
  auto self = pathfinding::bounded_all_paths(view, 2, 2, paths_cfg(), budget());
  ASSERT_TRUE(self);
  ASSERT_EQ(self->paths.size(), 1u);
  EXPECT_EQ(self->paths[0].nodes, (V{2}));
  EXPECT_EQ(self->paths[0].product, 1.0f);
  EXPECT_EQ(self->paths[0].mean, 1.0f);
  EXPECT_EQ(self->traversed_edges, 0u);

  // Avoiding 4 leaves only the path through 2. Avoiding the target itself finds nothing, and that
  // is no error.
  BoundedPathConfig avoid = paths_cfg();
  avoid.avoid_nodes = {4};
  EXPECT_EQ(node_lists(*pathfinding::bounded_all_paths(view, 1, 3, avoid, budget())), (std::vector<V>{{1, 2, 3}}));
  avoid.avoid_nodes = {3};
  EXPECT_TRUE(pathfinding::bounded_all_paths(view, 1, 3, avoid, budget())->paths.empty());

  // max_paths 1: the first path in edge order (smallest target first), flagged truncated.
  auto one = pathfinding::bounded_all_paths(view, 1, 3, paths_cfg(1), budget());
  ASSERT_TRUE(one);
  EXPECT_EQ(node_lists(*one), (std::vector<V>{{1, 2, 3}}));
  EXPECT_TRUE(one->truncated);

  // The budget's depth and the config's depth both limit.
  TraversalBudget shallow = budget();
  shallow.max_depth = 2;
  EXPECT_EQ(node_lists(*pathfinding::bounded_all_paths(view, 1, 3, paths_cfg(), shallow)),
            (std::vector<V>{{1, 2, 3}, {1, 4, 3}}));
}

// A pattern of labels a, b admits only two-hop paths whose hops carry those labels in order. 1 −a→
// 2 −b→ 3 passes. 1 → 2 → 4 → 3 starts a, c and fails. 1 → 2 → 5 → 3 reads a, b, b and has one hop
// too many. The unlabelled edges here do not match b.
TEST(BoundedPaths, LabelPatternsWeightsAndAggregates) {
  auto store = make_graph({1, 2, 3, 4, 5},
                          {{1, 2, "a", 0.5f}, {2, 3, "b", 0.4f}, {2, 4, "c"}, {4, 3, "b"}, {2, 5, "b"}, {5, 3, "b"}});
  const GraphView view = store.graph_view();
  BoundedPathConfig c = paths_cfg();
  c.label_pattern = std::vector<std::string>{"a", "b"};
  auto r = pathfinding::bounded_all_paths(view, 1, 3, c, budget());
  ASSERT_TRUE(r);
  ASSERT_EQ(node_lists(*r), (std::vector<V>{{1, 2, 3}}));
  const BoundedPath& p = r->paths[0];
  EXPECT_EQ(p.labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.weights, (std::vector<float>{0.5f, 0.4f}));
  // Exact equality repeats the same float arithmetic (0.5 × 0.4, and (0.5 + 0.4) / 2), while
  // FLOAT_EQ compares against the decimal values 0.2 and 0.45.
  EXPECT_EQ(p.product, 0.5f * 0.4f);
  EXPECT_EQ(p.mean, (0.5f + 0.4f) / 2.0f);
  EXPECT_FLOAT_EQ(p.product, 0.2f);
  EXPECT_FLOAT_EQ(p.mean, 0.45f);
}

// Node 9 cannot be reached, so every run exhausts a limit. Three out-edges from 1 overflow a
// frontier of 2. Two examined edges and two visited nodes are also too few. Each error carries
// counters taken at the moment of failure, pinned here by position. With truncate, the frontier
// run returns a truncated result instead of failing.
TEST(BoundedPaths, BudgetsFailOrTruncateWithTheirCounts) {
  // 1 -> 2, 3, 4 (no way to 9); 9 is isolated.
  auto store = make_graph({1, 2, 3, 4, 9}, {{1, 2}, {1, 3}, {1, 4}});
  const GraphView view = store.graph_view();
  TraversalBudget b = budget();
  b.max_frontier_size = 2;
  auto f = pathfinding::bounded_all_paths(view, 1, 9, paths_cfg(), b);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ErrorKind::TraversalBudgetExceeded);
  EXPECT_EQ(f.error().budget_dimension(), BudgetDimension::FrontierSize);
  EXPECT_EQ(f.error().number(0), 1u);
  EXPECT_EQ(f.error().number(1), 0u);
  EXPECT_EQ(f.error().number(2), 3u);
  EXPECT_EQ(f.error().number(3), 0u);
  b.truncate = true;
  auto ft = pathfinding::bounded_all_paths(view, 1, 9, paths_cfg(), b);
  ASSERT_TRUE(ft);
  EXPECT_TRUE(ft->truncated);

  TraversalBudget e = budget();
  e.max_examined_edges = 2;
  auto ee = pathfinding::bounded_all_paths(view, 1, 9, paths_cfg(), e);
  ASSERT_FALSE(ee);
  EXPECT_EQ(ee.error().budget_dimension(), BudgetDimension::ExaminedEdges);
  EXPECT_EQ(ee.error().number(0), 3u);
  EXPECT_EQ(ee.error().number(1), 2u);
  EXPECT_EQ(ee.error().number(3), 1u);

  TraversalBudget v = budget();
  v.max_visited_nodes = 2;
  auto ve = pathfinding::bounded_all_paths(view, 1, 9, paths_cfg(), v);
  ASSERT_FALSE(ve);
  EXPECT_EQ(ve.error().budget_dimension(), BudgetDimension::VisitedNodes);
  EXPECT_EQ(ve.error().number(0), 2u);
  EXPECT_EQ(ve.error().number(1), 2u);  // the edge that found the budget spent is counted
}

// A 200000-node chain searched with every limit at its maximum on a 256 KiB thread stack. The
// single path of all 200000 nodes can only come back if the walk does not spend a stack frame per
// hop, since 256 KiB leaves under two bytes per hop.
TEST(BoundedPaths, LongChainOnASmallStack) {
  constexpr std::uint64_t kNodes = 200000;
  std::vector<E> edges;
  for (std::uint64_t i = 1; i < kNodes; ++i) edges.push_back({i, i + 1});
  auto store = make_graph(testing_graph::range_ids(1, kNodes), edges);
  struct Job {
    const MemTable<float>* store;
    std::size_t length = 0;
    bool ok = false;
  } job{&store};
  // pthread is used because std::thread offers no way to set the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  TraversalBudget b;
                  b.max_visited_nodes = b.max_examined_edges = b.max_depth = std::numeric_limits<std::size_t>::max();
                  BoundedPathConfig c;
                  c.max_depth = std::numeric_limits<std::size_t>::max();
                  auto r = pathfinding::bounded_all_paths(j->store->graph_view(), 1, kNodes, c, b);
                  j->ok = r.has_value() && r->paths.size() == 1;
                  if (j->ok) j->length = r->paths[0].nodes.size();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
  EXPECT_EQ(job.length, kNodes);
}

// The same random edges are inserted forward and reversed. For every target 2 to 30, both searches
// must give identical paths on the two graphs. truncate keeps the tight limits (5 paths, depth 4)
// from turning into errors.
TEST(BoundedPaths, ResultsDoNotDependOnEdgeInsertionOrder) {
  auto edges = testing_graph::random_edges(30, 3.0, 5, {"a", "b"});
  auto a = make_graph(testing_graph::range_ids(1, 30), edges);
  std::reverse(edges.begin(), edges.end());
  auto b = make_graph(testing_graph::range_ids(1, 30), edges);
  for (std::uint64_t t = 2; t <= 30; ++t) {
    auto pa = pathfinding::bounded_all_paths(a.graph_view(), 1, t, paths_cfg(5, 4), budget(true));
    auto pb = pathfinding::bounded_all_paths(b.graph_view(), 1, t, paths_cfg(5, 4), budget(true));
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->paths, pb->paths);
    auto sa = pathfinding::bidirectional_shortest_path(a.graph_view(), 1, t, nullptr, budget(true));
    auto sb = pathfinding::bidirectional_shortest_path(b.graph_view(), 1, t, nullptr, budget(true));
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->path, sb->path);
  }
}

// Node 1 reaches 9 through 3 or through 5, both in two hops; the meeting at the smaller id, 3,
// wins. Node 9 has no out-edges, so the reverse search returns an empty path without an error.
TEST(ShortestPath, FindsFewestHops) {
  auto store = make_graph({1, 2, 3, 5, 9}, {{1, 5}, {1, 3}, {5, 9}, {3, 9}, {1, 2}, {2, 1}});
  const GraphView view = store.graph_view();
  auto same = pathfinding::bidirectional_shortest_path(view, 3, 3, nullptr, budget());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, (V{3}));
  EXPECT_EQ(same->traversed_edges, 0u);
  // Meetings at 3 and at 5 tie at total 2: the smaller id wins.
  auto tie = pathfinding::bidirectional_shortest_path(view, 1, 9, nullptr, budget());
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->path, (V{1, 3, 9}));
  // A dead end gives no path and no error.
  auto dead = pathfinding::bidirectional_shortest_path(view, 9, 1, nullptr, budget());
  ASSERT_TRUE(dead);
  EXPECT_FALSE(dead->path);

  // A single edge fits a depth of 1.
  auto direct = make_graph({1, 2}, {{1, 2}});
  TraversalBudget one = budget();
  one.max_depth = 1;
  auto d = pathfinding::bidirectional_shortest_path(direct.graph_view(), 1, 2, nullptr, one);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, (V{1, 2}));

  // Two hops under max_depth 1: the Depth dimension, not an empty result.
  auto two = pathfinding::bidirectional_shortest_path(view, 1, 9, nullptr, one);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().budget_dimension(), BudgetDimension::Depth);
  one.truncate = true;
  auto two_t = pathfinding::bidirectional_shortest_path(view, 1, 9, nullptr, one);
  ASSERT_TRUE(two_t);
  EXPECT_FALSE(two_t->path);

  // A zero budget is reported before the missing source 77 is. With a normal budget, the missing
  // target 77 is the one named.
  TraversalBudget zero = budget();
  zero.max_examined_edges = 0;
  EXPECT_EQ(pathfinding::bidirectional_shortest_path(view, 77, 9, nullptr, zero).error().text(), kZeroTraversalBudget);
  EXPECT_EQ(pathfinding::bidirectional_shortest_path(view, 1, 77, nullptr, budget()).error().number(0), 77u);
}

TEST(ShortestPath, LabelAppliesInBothDirections) {
  // 1 -a-> 2 -a-> 3, 1 -a-> 4, 1 -b-> 5 -b-> 3: with "a" the backward side runs (two forward nodes
  // against one) and must ignore 5.
  auto store = make_graph({1, 2, 3, 4, 5}, {{1, 2, "a"}, {2, 3, "a"}, {1, 4, "a"}, {1, 5, "b"}, {5, 3, "b"}});
  const GraphView view = store.graph_view();
  const std::string a = "a", b = "b";
  EXPECT_EQ(pathfinding::bidirectional_shortest_path(view, 1, 3, &a, budget())->path, (V{1, 2, 3}));
  EXPECT_EQ(pathfinding::bidirectional_shortest_path(view, 1, 3, &b, budget())->path, (V{1, 5, 3}));
  EXPECT_EQ(pathfinding::bidirectional_shortest_path(view, 1, 3, nullptr, budget())->path, (V{1, 2, 3}));

  // The forward map starts at 1 and reaches 2 from 1. The backward map starts at 3 and reaches 2
  // from 3. Joining both at meeting node 2 yields 1, 2, 3.
  ParentMap f, bw;
  f.assign(1, ParentEntry{0, std::nullopt});
  f.assign(2, ParentEntry{1, 1});
  bw.assign(3, ParentEntry{0, std::nullopt});
  bw.assign(2, ParentEntry{1, 3});
  EXPECT_EQ(pathfinding::reconstruct_bidirectional(2, f, bw), (V{1, 2, 3}));

  // Three visited nodes are too few for 1 → 2 → 3 here; the error's first number is 3.
  TraversalBudget v = budget();
  v.max_visited_nodes = 3;
  auto ve = pathfinding::bidirectional_shortest_path(view, 1, 3, nullptr, v);
  ASSERT_FALSE(ve);
  EXPECT_EQ(ve.error().budget_dimension(), BudgetDimension::VisitedNodes);
  EXPECT_EQ(ve.error().number(0), 3u);
}

// The search over the compact adjacency against the one over the store's maps, on random labelled
// multigraphs (ids with gaps and a dense range, self-loops, edges with two labels between one pair), for
// every label filter and budget, failing or truncating: paths, counters and errors alike. A node inserted
// after the adjacency was built is not in it, so its searches take the maps.
TEST(ShortestPath, IsTheSameOverTheAdjacencyAndTheMaps) {
  // Seed 31 uses consecutive ids; the others use gaps of 4.
  for (std::uint64_t seed : {2u, 13u, 31u}) {
    std::mt19937_64 rng(seed);
    const std::uint64_t n = 60;
    const std::uint64_t spacing = seed == 31 ? 1 : 4;
    MemTable<float> store(1);
    const std::vector<float> v{1.0f};
    for (std::uint64_t id = 1; id <= n; ++id) ASSERT_TRUE(store.insert_with_id(id * spacing, v, Json::object()));
    const std::vector<std::string> labels{"a", "b", "c"};
    for (int i = 0; i < 150; ++i) {
      const std::uint64_t s = (rng() % n + 1) * spacing;
      // About one draw in ten makes a self-loop.
      const std::uint64_t t = rng() % 10 == 0 ? s : (rng() % n + 1) * spacing;
      ASSERT_TRUE(store.upsert_edge(s, t, labels[rng() % labels.size()], Json(), 1.0f));
      // About one pair in six gets a second edge with a freshly drawn label and weight 2.
      if (rng() % 6 == 0) {
        ASSERT_TRUE(store.upsert_edge(s, t, labels[rng() % labels.size()], Json(), 2.0f));
      }
    }
    const GraphView view = store.graph_view();
    const std::shared_ptr<const CompactAdjacency> adjacency = view.compact();
    ASSERT_TRUE(adjacency && adjacency->complete());
    const std::uint64_t late = n * spacing + 1;  // no position
    ASSERT_TRUE(store.insert_with_id(late, v, Json::object()));
    // The view hands out the same adjacency after the late insert, so the late node really is
    // absent from the snapshot under test.
    ASSERT_EQ(view.compact(), adjacency);
    const std::string a = "a", c = "c", missing = "missing";
    // missing matches no edge at all.
    const std::string* filters[] = {nullptr, &a, &c, &missing};
    struct Budget {
      const char* name;
      void (*set)(TraversalBudget&);
    };
    // Each budget is tight on one dimension only, so each dimension's failure and truncation get
    // compared.
    const Budget budgets[] = {
        {"none", [](TraversalBudget&) {}},
        {"visited", [](TraversalBudget& b) { b.max_visited_nodes = 7; }},
        {"edges", [](TraversalBudget& b) { b.max_examined_edges = 12; }},
        {"frontier", [](TraversalBudget& b) { b.max_frontier_size = 5; }},
        {"depth", [](TraversalBudget& b) { b.max_depth = 2; }},
    };
    // The late node is among the ends, so searches from and to it take the maps route while others
    // use the adjacency.
    std::vector<std::uint64_t> ends{late};
    for (std::uint64_t k = 0; k < 10; ++k) ends.push_back((rng() % n + 1) * spacing);
    std::size_t found = 0;
    for (std::size_t f = 0; f < std::size(filters); ++f) {
      for (const Budget& b : budgets) {
        for (bool truncate : {false, true}) {
          TraversalBudget budget;
          budget.truncate = truncate;
          b.set(budget);
          for (std::uint64_t s : ends) {
            for (std::uint64_t t : ends) {
              const std::string where = "seed " + std::to_string(seed) + " filter " + std::to_string(f) + " budget " +
                                        b.name + (truncate ? " truncate " : " fail ") + std::to_string(s) + " -> " +
                                        std::to_string(t);
              // The reference passes no adjacency. Both the default overload and the explicit
              // adjacency must match it in success, error kind and message, path and all four
              // counters.
              const auto want = pathfinding::bidirectional_shortest_path(view, s, t, filters[f], budget, nullptr);
              for (const auto& got : {pathfinding::bidirectional_shortest_path(view, s, t, filters[f], budget),
                                      pathfinding::bidirectional_shortest_path(view, s, t, filters[f], budget,
                                                                               adjacency.get())}) {
                ASSERT_EQ(bool(got), bool(want)) << where;
                if (!want) {
                  EXPECT_EQ(got.error().kind(), want.error().kind()) << where;
                  EXPECT_EQ(got.error().message(), want.error().message()) << where;
                  continue;
                }
                EXPECT_EQ(got->path, want->path) << where;
                EXPECT_EQ(
                    std::tie(got->visited_nodes, got->traversed_edges, got->peak_frontier_size, got->depth_reached),
                    std::tie(want->visited_nodes, want->traversed_edges, want->peak_frontier_size, want->depth_reached))
                    << where;
              }
              // Counted once per case and only for paths of at least two hops, so the check after
              // the loops fails if the random graphs offer only trivial cases.
              found += want && want->path && want->path->size() > 2;
            }
          }
        }
      }
    }
    EXPECT_GT(found, 50u) << "seed " << seed;  // the graphs have paths of several hops to compare
  }
}

// The all-paths walk over the compact adjacency against the one over the store's maps, on random labelled
// multigraphs with weights that tie and differ between two edges of one pair: paths (nodes, weights,
// labels), counters and errors, for label patterns, avoided nodes, path limits and every budget, failing
// or truncating.
TEST(BoundedPaths, AreTheSameOverTheAdjacencyAndTheMaps) {
  for (std::uint64_t seed : {4u, 17u}) {
    std::mt19937_64 rng(seed);
    const std::uint64_t n = 24;
    const std::uint64_t spacing = seed == 17 ? 1 : 5;
    MemTable<float> store(1);
    const std::vector<float> v{1.0f};
    for (std::uint64_t id = 1; id <= n; ++id) ASSERT_TRUE(store.insert_with_id(id * spacing, v, Json::object()));
    const std::vector<std::string> labels{"b", "a", "c"};
    // 0.5 appears twice so edge weights tie; a negative weight is included as well.
    const float weights[] = {0.5f, 2.0f, -1.0f, 0.5f};
    for (int i = 0; i < 70; ++i) {
      const std::uint64_t s = (rng() % n + 1) * spacing;
      // About one draw in twelve makes a self-loop.
      const std::uint64_t t = rng() % 12 == 0 ? s : (rng() % n + 1) * spacing;
      ASSERT_TRUE(store.upsert_edge(s, t, labels[rng() % labels.size()], Json(), weights[rng() % 4]));
      if (rng() % 4 == 0) {
        ASSERT_TRUE(store.upsert_edge(s, t, labels[rng() % labels.size()], Json(), weights[rng() % 4]));
      }
    }
    const GraphView view = store.graph_view();
    const std::shared_ptr<const CompactAdjacency> adjacency = view.compact();
    ASSERT_TRUE(adjacency && adjacency->complete());
    struct Setting {
      const char* name;
      void (*set)(BoundedPathConfig&, TraversalBudget&);
    };
    // Each setting narrows one thing: a four-label pattern, avoided ids, a limit of two paths, or
    // one budget dimension.
    const Setting settings[] = {
        {"plain", [](BoundedPathConfig&, TraversalBudget&) {}},
        {"pattern",
         [](BoundedPathConfig& c, TraversalBudget&) {
           c.label_pattern = std::vector<std::string>{"a", "b", "a", "c"};
         }},
        {"avoid", [](BoundedPathConfig& c, TraversalBudget&) { c.avoid_nodes = {2, 3, 10, 15, 35}; }},
        {"two paths", [](BoundedPathConfig& c, TraversalBudget&) { c.max_paths = 2; }},
        {"visited", [](BoundedPathConfig&, TraversalBudget& b) { b.max_visited_nodes = 40; }},
        {"edges", [](BoundedPathConfig&, TraversalBudget& b) { b.max_examined_edges = 60; }},
        {"frontier", [](BoundedPathConfig&, TraversalBudget& b) { b.max_frontier_size = 4; }},
        {"depth", [](BoundedPathConfig&, TraversalBudget& b) { b.max_depth = 3; }},
    };
    std::size_t found = 0;
    for (const Setting& setting : settings) {
      for (bool truncate : {false, true}) {
        // Every setting starts from 1000 paths and depth 5.
        BoundedPathConfig config = paths_cfg(1000, 5);
        TraversalBudget b = budget(truncate);
        setting.set(config, b);
        for (int k = 0; k < 12; ++k) {
          // The generator keeps advancing, so each setting and truncate mode searches its own
          // random pairs.
          const std::uint64_t s = (rng() % n + 1) * spacing, t = (rng() % n + 1) * spacing;
          const std::string where = "seed " + std::to_string(seed) + " " + setting.name +
                                    (truncate ? " truncate " : " fail ") + std::to_string(s) + " -> " +
                                    std::to_string(t);
          const auto want = pathfinding::bounded_all_paths(view, s, t, config, b, nullptr);
          for (const auto& got : {pathfinding::bounded_all_paths(view, s, t, config, b),
                                  pathfinding::bounded_all_paths(view, s, t, config, b, adjacency.get())}) {
            ASSERT_EQ(bool(got), bool(want)) << where;
            if (!want) {
              EXPECT_EQ(got.error().kind(), want.error().kind()) << where;
              EXPECT_EQ(got.error().message(), want.error().message()) << where;
              continue;
            }
            EXPECT_EQ(got->paths, want->paths) << where;
            // Unlike the shortest-path comparison, the truncated flag must agree too.
            EXPECT_EQ(std::tie(got->visited_nodes, got->traversed_edges, got->peak_frontier_size, got->depth_reached,
                               got->truncated),
                      std::tie(want->visited_nodes, want->traversed_edges, want->peak_frontier_size,
                               want->depth_reached, want->truncated))
                << where;
          }
          // Counts every path the reference returned, for the sanity check below.
          if (want) found += want->paths.size();
        }
      }
    }
    EXPECT_GT(found, 100u) << "seed " << seed;  // there are paths to compare
  }
}

}  // namespace
}  // namespace vizodozav
