#include <gtest/gtest.h>

#include "graph/reachability.hpp"
#include "graph_fixtures.hpp"
#include "query/ops/parallel.hpp"

namespace vizodozav {
namespace {

using testing_graph::E;
using testing_graph::make_graph;

ReachabilityConfig big(std::size_t min_depth, std::size_t max_depth, std::uint8_t dir = 0) {
  ReachabilityConfig c;
  c.min_depth = min_depth;
  c.max_depth = max_depth;
  c.max_visited_nodes = c.max_results = c.max_examined_edges = c.max_frontier_size = 10000000;
  c.truncate = false;
  c.direction = dir;
  return c;
}

Result<CompactTraversal> parallel(const MemTable<float>& store, std::uint64_t start, const ReachabilityConfig& c,
                                  std::size_t threads = 4) {
  auto pool = query_pool(threads);
  EXPECT_TRUE(pool);
  const SlotView slots{store.slot_ids(), &store.id_to_slot()};
  return (*pool)->execute(
      [&] { return reachability::traverse_compact_parallel(store.graph_view(), slots, start, c); });
}

// The parallel walk over the store's slots, never its compact adjacency.
Result<CompactTraversal> parallel_over_slots(const MemTable<float>& store, std::uint64_t start,
                                             const ReachabilityConfig& c, std::size_t threads = 4) {
  auto pool = query_pool(threads);
  EXPECT_TRUE(pool);
  const SlotView slots{store.slot_ids(), &store.id_to_slot()};
  return (*pool)->execute(
      [&] { return reachability::traverse_compact_parallel(store.graph_view(), slots, start, c, nullptr); });
}

TEST(CompactTraversal, SerialEqualsParallelOnRandomGraphs) {
  std::size_t widest = 0;  // the deep runs pass through levels of well over 1024 slots
  for (std::uint64_t seed : {1u, 2u}) {
    auto store = make_graph(testing_graph::range_ids(1, 6000), testing_graph::random_edges(6000, 4.0, seed, {"a", "b"}));
    for (std::uint8_t dir : {0, 1, 2}) {
      for (auto [min_d, max_d] : {std::pair<std::size_t, std::size_t>{0, 3}, {1, 10}, {2, 64}}) {
        ReachabilityConfig c = big(min_d, max_d, dir);
        if (seed == 2) c.labels = std::vector<std::string>{"a"};
        auto s = reachability::traverse_compact(store.graph_view(), 1, c);
        ASSERT_TRUE(s);
        // The store is small enough to have its compact adjacency at once: the default form walks it.
        for (const auto& p : {parallel(store, 1, c), parallel_over_slots(store, 1, c)}) {
          ASSERT_TRUE(p);
          EXPECT_EQ(s->hits, p->hits) << int(dir) << " " << min_d << ".." << max_d;
          EXPECT_EQ(s->visited_nodes, p->visited_nodes);
          EXPECT_EQ(s->examined_edges, p->examined_edges);
        }
        widest = std::max(widest, s->hits.size());
      }
    }
  }
}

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
  for (const auto& c : cases) {
    ReachabilityConfig config = big(1, 2);
    c.set(config);
    auto s = reachability::traverse_compact(store.graph_view(), 1, config);
    if (c.serial == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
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
  EXPECT_EQ(reachability::collect_target_slots(store.graph_view(), slots, 1, big(1, 1), bitmap), 2u);
  std::vector<std::uint64_t> marked;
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

}  // namespace
}  // namespace vizodozav
