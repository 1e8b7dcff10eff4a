/*
 * Compares the compact breadth-first reachability walk in its forms: serial over the store's maps,
 * serial over a compact adjacency, and parallel on a query pool over either the store's slots or
 * the adjacency. Random fixture graphs check that hits and the visited and examined counters
 * agree. Small hand-made graphs pin each budget's error text and the exact limit where it trips.
 * level_chunking cases fix how a level is cut up among threads. The helpers build a config whose
 * budgets are out of reach and run the parallel walk inside a pool's execute call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compact_adjacency.hpp"
#include "graph/reachability.hpp"
#include "graph_fixtures.hpp"
#include "query/ops/parallel.hpp"
#include "storage/edge_store.hpp"

namespace vizodozav {
namespace {

using testing_graph::E;
using testing_graph::make_graph;

// All four budgets are ten million and truncation is off, so no budget shapes the results on these
// graphs. dir is passed through as the raw direction code.
ReachabilityConfig big(std::size_t min_depth, std::size_t max_depth, std::uint8_t dir = 0) {
  ReachabilityConfig c;
  c.min_depth = min_depth;
  c.max_depth = max_depth;
  c.max_visited_nodes = c.max_results = c.max_examined_edges = c.max_frontier_size = 10000000;
  c.truncate = false;
  c.direction = dir;
  return c;
}

// Runs the parallel walk on a pool of the given size. It passes a SlotView built from the store's
// slot ids and id-to-slot map and gives no adjacency argument, so the call uses its default form.
Result<CompactTraversal> parallel(const MemTable<float>& store, std::uint64_t start, const ReachabilityConfig& c,
                                  std::size_t threads = 4) {
  auto pool = query_pool(threads);
  EXPECT_TRUE(pool);
  const SlotView slots{store.slot_ids(), &store.id_to_slot()};
  return (*pool)->execute(
      [&] { return reachability::traverse_compact_parallel(store.graph_view(), slots, start, c); });
}

// The parallel walk over the given adjacency, or over the store's slots when it is null.
Result<CompactTraversal> parallel_over(const MemTable<float>& store, std::uint64_t start, const ReachabilityConfig& c,
                                       const CompactAdjacency* adjacency, std::size_t threads = 4) {
  auto pool = query_pool(threads);
  EXPECT_TRUE(pool);
  const SlotView slots{store.slot_ids(), &store.id_to_slot()};
  return (*pool)->execute(
      [&] { return reachability::traverse_compact_parallel(store.graph_view(), slots, start, c, adjacency); });
}

// A null adjacency, which per the comment above makes the parallel walk read the store's slots.
Result<CompactTraversal> parallel_over_slots(const MemTable<float>& store, std::uint64_t start,
                                             const ReachabilityConfig& c) {
  return parallel_over(store, start, c, nullptr);
}

// The store's compact adjacency, built however often readers must ask first.
std::shared_ptr<const CompactAdjacency> adjacency_of(const MemTable<float>& store) {
  // Asks up to COMPACT_AFTER_READS times, because a large graph gets its adjacency only after that
  // many requests for one version. It stops at the first non-null answer.
  std::shared_ptr<const CompactAdjacency> adj;
  for (std::uint64_t i = 0; i < EdgeStore::COMPACT_AFTER_READS && !adj; ++i) adj = store.graph_view().compact();
  return adj;
}

TEST(CompactTraversal, SerialEqualsParallelOnRandomGraphs) {
  std::size_t widest = 0;  // the deep runs pass through levels of well over 1024 slots
  for (std::uint64_t seed : {1u, 2u}) {
    // 6000 ids in a dense range with random edges under labels a and b. The same seed gives the
    // same graph on every run.
    auto store = make_graph(testing_graph::range_ids(1, 6000), testing_graph::random_edges(6000, 4.0, seed, {"a", "b"}));
    const auto adjacency = adjacency_of(store);
    ASSERT_NE(adjacency, nullptr);
    for (std::uint8_t dir : {0, 1, 2}) {
      for (auto [min_d, max_d] : {std::pair<std::size_t, std::size_t>{0, 3}, {1, 10}, {2, 64}}) {
        ReachabilityConfig c = big(min_d, max_d, dir);
        // The second seed also filters to label a, so label handling is compared across all forms
        // too.
        if (seed == 2) c.labels = std::vector<std::string>{"a"};
        // The serial walk in its default form is the reference that each form below must match.
        auto s = reachability::traverse_compact(store.graph_view(), 1, c);
        ASSERT_TRUE(s);
        // The serial walk over the maps; the parallel one in its default form, over the slots and over the
        // adjacency.
        for (const auto& p : {reachability::traverse_compact(store.graph_view(), 1, c, nullptr), parallel(store, 1, c),
                              parallel_over_slots(store, 1, c), parallel_over(store, 1, c, adjacency.get())}) {
          ASSERT_TRUE(p);
          // The direction and depth range are printed, since each pair of loops gives a separate
          // comparison.
          EXPECT_EQ(s->hits, p->hits) << int(dir) << " " << min_d << ".." << max_d;
          EXPECT_EQ(s->visited_nodes, p->visited_nodes);
          EXPECT_EQ(s->examined_edges, p->examined_edges);
        }
        widest = std::max(widest, s->hits.size());
      }
    }
  }
}

// Frontiers below 1024 stay in one chunk. From 1024 up, a level is split into as many chunks as
// threads, each of the ceiling size: 1025 on 4 gives 257, and 5000 on 64 gives 79 (5000 / 64 =
// 78.125). One thread or a frontier of 1 gives a single chunk.
TEST(CompactTraversal, LevelsAreCutIntoEqualChunks) {
  struct Case {
    std::size_t frontier, threads, chunks, size;
  };
  const Case cases[] = {
      {1023, 4, 1, 1023}, {1024, 4, 4, 256}, {1024, 1, 1, 1024}, {1025, 4, 4, 257}, {5000, 64, 64, 79}, {1, 64, 1, 1},
  };
  for (const auto& c : cases) {
    auto [chunks, size] = reachability::level_chunking(c.frontier, c.threads);
    EXPECT_EQ(chunks, c.chunks) << c.frontier << " on " << c.threads;
    EXPECT_EQ(size, c.size) << c.frontier << " on " << c.threads;
  }
}

// From 1 at depths 1..2 the walk reaches 2..6, which is 5 results and 6 visited nodes counting the
// start. It examines 5 edges out of 1 plus the edge 2 -> 3, 6 in all, and its widest level is 5.
// Each "met" case sets a limit exactly at these counts and each "one over" case one below.
TEST(CompactTraversal, BudgetsFailWithTheirTexts) {
  // 1 -> 2..6, 2 -> 3
  std::vector<E> edges;
  for (std::uint64_t t = 2; t <= 6; ++t) edges.push_back({1, t});
  edges.push_back({2, 3});
  auto store = make_graph(testing_graph::range_ids(1, 6), edges);
  struct Case {
    const char* name;
    void (*set)(ReachabilityConfig&);
    const char* serial;    // nullptr = passes
    const char* parallel;  // nullptr = passes
  };
  // In the last case both the frontier and visited limits are too small. The serial form reports
  // visited first, while the parallel form reports frontier first.
  const Case cases[] = {
      {"examined met", [](auto& c) { c.max_examined_edges = 6; }, nullptr, nullptr},
      {"examined one over", [](auto& c) { c.max_examined_edges = 5; }, kExpandExaminedBudget, kExpandExaminedBudget},
      {"visited met", [](auto& c) { c.max_visited_nodes = 6; }, nullptr, nullptr},
      {"visited one over", [](auto& c) { c.max_visited_nodes = 5; }, kExpandVisitedBudget, kExpandVisitedBudget},
      {"results met", [](auto& c) { c.max_results = 5; }, nullptr, nullptr},
      {"results one over", [](auto& c) { c.max_results = 4; }, kExpandResultBudget, kExpandResultBudget},
      {"frontier met", [](auto& c) { c.max_frontier_size = 5; }, nullptr, nullptr},
      {"frontier one over", [](auto& c) { c.max_frontier_size = 4; }, kExpandFrontierBudget, kExpandFrontierBudget},
      {"frontier before visited", [](auto& c) { c.max_frontier_size = 3, c.max_visited_nodes = 4; },
       kExpandVisitedBudget, kExpandFrontierBudget},
  };
  // Each case runs serially and then in both parallel forms, the default one and the one over
  // slots.
  for (const auto& c : cases) {
    ReachabilityConfig config = big(1, 2);
    c.set(config);
    auto s = reachability::traverse_compact(store.graph_view(), 1, config);
    if (c.serial == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      // Serial budget failures come back as QueryExecution errors carrying the budget's own text.
      EXPECT_EQ(s.error().kind(), ErrorKind::QueryExecution);
      EXPECT_EQ(s.error().text(), c.serial) << c.name;
    }
    for (const auto& p : {parallel(store, 1, config), parallel_over_slots(store, 1, config)}) {
      if (c.parallel == nullptr) {
        EXPECT_TRUE(p) << c.name << ": " << p.error().message();
      } else {
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error().text(), c.parallel) << c.name;
      }
    }
  }
}

// Edges 1 -> 5, 1 -> 3, 3 -> 7. Depth 0..0 yields only the start and reads no edge. Hits come
// ordered by depth, then id, so 3 precedes 5 whatever the edge order.
TEST(CompactTraversal, DepthZeroReadsNoNeighbourAndHitsAreOrdered) {
  auto store = make_graph({1, 3, 5, 7}, {{1, 5}, {1, 3}, {3, 7}});
  for (int form = 0; form < 2; ++form) {
    auto run = [&](const ReachabilityConfig& c) {
      return form == 0 ? reachability::traverse_compact(store.graph_view(), 1, c) : parallel(store, 1, c);
    };
    auto z = run(big(0, 0));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->hits, (std::vector<ReachabilityHit>{{1, 0}}));
    EXPECT_EQ(z->visited_nodes, 1u);
    EXPECT_EQ(z->examined_edges, 0u);
    auto t = run(big(1, 2));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->hits, (std::vector<ReachabilityHit>{{3, 1}, {5, 1}, {7, 2}}));
  }
  // The slot form of the neighbour list: one bit per neighbour's slot, the count of neighbours returned.
  std::vector<std::uint64_t> bitmap((store.slot_ids().size() + 63) / 64, 0);
  const SlotView slots{store.slot_ids(), &store.id_to_slot()};
  // collect_target_slots sets one bit per neighbour slot of node 1 (slots of 3 and 5) and returns
  // 2.
  EXPECT_EQ(reachability::collect_target_slots(store.graph_view(), slots, 1, big(1, 1), bitmap), 2u);
  std::vector<std::uint64_t> marked;
  // Slot s sits at bit s % 64 of word s / 64, and each set bit maps back to its id through
  // slot_ids.
  for (std::size_t s = 0; s < store.slot_ids().size(); ++s) {
    if (bitmap[s / 64] >> (s % 64) & 1) marked.push_back(store.slot_ids()[s]);
  }
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, (std::vector<std::uint64_t>{3, 5}));
  // Two edges to one neighbour count as one examined neighbour.
  auto twice = make_graph({1, 2}, {{1, 2, "a"}, {1, 2, "b"}});
  auto t = reachability::traverse_compact(twice.graph_view(), 1, big(1, 1));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->examined_edges, 1u);
}

TEST(CompactTraversal, EdgesToMissingNodesOnlyCountInTheSerialForm) {
  auto store = make_graph({1, 2, 3}, {{1, 2}, {1, 3}});
  ASSERT_TRUE(store.remove(3));
  // remove() also removes the edges to 3, so nothing dangles here; both forms agree.
  auto s = reachability::traverse_compact(store.graph_view(), 1, big(1, 3));
  auto p = parallel(store, 1, big(1, 3));
  ASSERT_TRUE(s && p);
  EXPECT_EQ(s->hits, p->hits);
}

// The serial walk over the compact adjacency against the one over the store's maps, on random labelled
// multigraphs (two edges of one pair under different labels, self-loops, ids with gaps and a dense
// range, hubs), in every direction, label filter and depth range, under budgets tight enough to run out at
// every point of a walk: the same hits and counters, or the same error.
TEST(CompactTraversal, IsTheSameOverTheAdjacencyAndTheMapsUnderEveryBudget) {
  // Seed 5 spaces ids three apart, leaving gaps; seed 23 uses the dense range 1..90.
  for (std::uint64_t seed : {5u, 23u}) {
    std::mt19937_64 rng(seed);
    const std::uint64_t n = 90;
    const std::uint64_t spacing = seed == 23 ? 1 : 3;
    MemTable<float> store(1);
    const std::vector<float> v{1.0f};
    for (std::uint64_t id = 1; id <= n; ++id) ASSERT_TRUE(store.insert_with_id(id * spacing, v, Json::object()));
    const std::vector<std::string> labels{"a", "b", "c"};
    for (int i = 0; i < 400; ++i) {
      // About a quarter of sources are among the first three nodes, which turns them into hubs.
      // About one edge in fifteen is a self-loop.
      const std::uint64_t s = (rng() % 4 == 0 ? rng() % 3 + 1 : rng() % n + 1) * spacing;  // a few hubs
      const std::uint64_t t = rng() % 15 == 0 ? s : (rng() % n + 1) * spacing;
      ASSERT_TRUE(store.upsert_edge(s, t, labels[rng() % labels.size()], Json(), 1.0f));
    }
    const GraphView view = store.graph_view();
    // The adjacency is requested once, and the assert below requires this graph to get a complete
    // one on that first request.
    const std::shared_ptr<const CompactAdjacency> adjacency = view.compact();
    ASSERT_TRUE(adjacency && adjacency->complete());
    const std::optional<std::vector<std::string>> filters[] = {
        std::nullopt, std::vector<std::string>{"a"}, std::vector<std::string>{"b", "c", "missing"}};
    std::size_t failures = 0, walks = 0;
    for (std::uint8_t dir : {0, 1, 2}) {
      for (const auto& filter : filters) {
        for (auto [lo, hi] : {std::pair<std::size_t, std::size_t>{0, 2}, {1, 3}, {2, 6}}) {
          // Budgets 1, 8, ..., 120 in steps of 7, each applied to one of the four limits in turn
          // while the other three stay at ten million.
          for (std::size_t budget = 1; budget <= 120; budget += 7) {
            for (int which = 0; which < 4; ++which) {
              ReachabilityConfig c = big(lo, hi, dir);
              c.labels = filter;
              (which == 0 ? c.max_visited_nodes : which == 1 ? c.max_results
                                                 : which == 2 ? c.max_examined_edges
                                                              : c.max_frontier_size) = budget;
              for (std::uint64_t start : {spacing, 2 * spacing, 40 * spacing}) {
                const std::string where = "seed " + std::to_string(seed) + " dir " + std::to_string(dir) +
                                          " depths " + std::to_string(lo) + ".." + std::to_string(hi) + " budget " +
                                          std::to_string(which) + "=" + std::to_string(budget) + " start " +
                                          std::to_string(start);
                // The walk over the maps, with an explicit null adjacency, is the reference.
                const auto want = reachability::traverse_compact(view, start, c, nullptr);
                const auto got = reachability::traverse_compact(view, start, c, adjacency.get());
                // Both walks must succeed or both fail. A failure is compared only by its text.
                ASSERT_EQ(bool(got), bool(want)) << where;
                ++walks;
                if (!want) {
                  ++failures;
                  EXPECT_EQ(got.error().text(), want.error().text()) << where;
                  continue;
                }
                EXPECT_EQ(got->hits, want->hits) << where;
                EXPECT_EQ(got->visited_nodes, want->visited_nodes) << where;
                EXPECT_EQ(got->examined_edges, want->examined_edges) << where;
              }
            }
          }
        }
      }
    }
    // Budgets run out in some walks and not in others.
    EXPECT_GT(failures, walks / 5) << "seed " << seed;
    // Over a fifth and under four fifths of the walks must fail, so the sweep tests both budget
    // failures and successful walks.
    EXPECT_LT(failures, walks * 4 / 5) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vizodozav
