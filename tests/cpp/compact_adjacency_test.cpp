// The compact adjacency against the edge store it describes: after every batch of random writes (links,
// relinks, unlinks, node removals and inserts) its slices hold exactly the store's edges, it is rebuilt
// once per version and shared in between, a large graph gets it only once readers have asked often
// enough, and the compact traversal that walks it finds what a plain breadth-first walk over the store
// finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compact_adjacency.hpp"
#include "graph/reachability.hpp"
#include "graph_view.hpp"
#include "storage/edge_store.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {
namespace {

// The adjacency once readers have asked for it often enough.
std::shared_ptr<const CompactAdjacency> built(const GraphView& view) {
  std::shared_ptr<const CompactAdjacency> adj;
  for (std::uint64_t i = 0; i < EdgeStore::COMPACT_AFTER_READS && !adj; ++i) adj = view.compact();
  return adj;
}

void expect_describes(const GraphView& view, const CompactAdjacency& adj) {
  ASSERT_TRUE(adj.complete());
  const std::vector<std::uint64_t> ids = view.node_ids();
  ASSERT_EQ(std::vector<std::uint64_t>(adj.ids().begin(), adj.ids().end()), ids);
  std::map<std::uint32_t, std::multiset<std::pair<std::uint64_t, std::string>>> incoming;
  std::size_t edges = 0;
  for (std::size_t p = 0; p < ids.size(); ++p) {
    ASSERT_EQ(adj.position(ids[p]), p);
    const auto out = view.out_edges(ids[p]);
    const auto targets = adj.out_targets(static_cast<std::uint32_t>(p));
    const auto labels = adj.out_labels(static_cast<std::uint32_t>(p));
    ASSERT_EQ(targets.size(), out.size()) << "node " << ids[p];
    bool metadata = false;
    std::set<std::uint64_t> distinct;
    for (std::size_t i = 0; i < out.size(); ++i) {
      distinct.insert(out[i].target_id);
      ASSERT_EQ(adj.id(targets[i]), out[i].target_id) << "node " << ids[p] << " edge " << i;
      ASSERT_EQ(adj.label(labels[i]), out[i].label);
      ASSERT_EQ(adj.out_weights(static_cast<std::uint32_t>(p))[i], out[i].weight);
      ASSERT_EQ(&adj.out_edge(static_cast<std::uint32_t>(p), i), &out[i]);  // the store's own edge
      metadata = metadata || !out[i].metadata.is_null();
      incoming[targets[i]].emplace(ids[p], out[i].label);
    }
    EXPECT_EQ(adj.has_metadata(static_cast<std::uint32_t>(p)), metadata) << "node " << ids[p];
    EXPECT_EQ(adj.repeats_targets(static_cast<std::uint32_t>(p)), distinct.size() < out.size()) << "node " << ids[p];
    edges += out.size();
  }
  EXPECT_EQ(adj.edge_count(), edges);
  for (std::size_t p = 0; p < ids.size(); ++p) {
    std::multiset<std::pair<std::uint64_t, std::string>> got;
    const auto sources = adj.in_sources(static_cast<std::uint32_t>(p));
    const auto labels = adj.in_labels(static_cast<std::uint32_t>(p));
    const auto indices = adj.in_edge_indices(static_cast<std::uint32_t>(p));
    for (std::size_t i = 0; i < sources.size(); ++i) {
      got.emplace(adj.id(sources[i]), adj.label(labels[i]));
      // The index names that very edge in its source's out-list.
      const Edge& e = adj.out_edge(sources[i], indices[i]);
      ASSERT_EQ(e.target_id, ids[p]);
      ASSERT_EQ(e.label, adj.label(labels[i]));
    }
    ASSERT_EQ(got, incoming[static_cast<std::uint32_t>(p)]) << "node " << ids[p];
    // The same edges the store lists as coming in.
    std::multiset<std::pair<std::uint64_t, std::string>> stored;
    for (const IncomingEdge& e : view.incoming_edges(ids[p])) stored.emplace(e.source_id, e.label);
    ASSERT_EQ(got, stored) << "node " << ids[p];
  }
  for (std::uint32_t a = 0; a < adj.label_count(); ++a)
    for (std::uint32_t b = 0; b < adj.label_count(); ++b)
      ASSERT_EQ(adj.label_rank(a) < adj.label_rank(b), adj.label(a) < adj.label(b));
  EXPECT_EQ(adj.position(0), CompactAdjacency::NONE);
  EXPECT_EQ(adj.position(ids.empty() ? 1 : ids.back() + 1000), CompactAdjacency::NONE);
}

// A plain breadth-first walk over the view: (depth, id) of every node reached within the bounds.
std::vector<ReachabilityHit> plain_walk(const GraphView& view, std::uint64_t start, const ReachabilityConfig& c) {
  std::map<std::uint64_t, std::size_t> depth{{start, 0}};
  std::vector<std::uint64_t> level{start};
  std::vector<ReachabilityHit> hits;
  if (c.min_depth == 0) hits.push_back({start, 0});
  for (std::size_t d = 1; d <= c.max_depth && !level.empty(); ++d) {
    std::vector<std::uint64_t> next;
    for (std::uint64_t node : level) {
      for (std::uint64_t t : reachability::collect_targets(view, node, c)) {
        if (depth.contains(t)) continue;
        depth[t] = d;
        next.push_back(t);
        if (d >= c.min_depth) hits.push_back({t, d});
      }
    }
    level = std::move(next);
  }
  std::sort(hits.begin(), hits.end(), [](const ReachabilityHit& a, const ReachabilityHit& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node_id < b.node_id;
  });
  return hits;
}

TEST(CompactAdjacency, DescribesTheStoreAfterRandomWrites) {
  std::mt19937_64 rng(7);
  MemTable<float> store(2);
  const std::vector<float> v{1.0f, 0.0f};
  std::uint64_t next_id = 1;
  std::vector<std::uint64_t> live;
  for (; next_id <= 300; ++next_id) {
    // Gaps in the ids, so positions are not ids minus one.
    if (next_id % 7 == 0) continue;
    ASSERT_TRUE(store.insert_with_id(next_id, v, Json::object()));
    live.push_back(next_id);
  }
  const std::string labels[] = {"a", "b", "c"};
  for (int batch = 0; batch < 25; ++batch) {
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t s = live[rng() % live.size()];
      // A few hubs gather long lists.
      const std::uint64_t t = rng() % 3 == 0 ? live[rng() % 4] : live[rng() % live.size()];
      const std::uint64_t kind = rng() % 100;
      if (kind < 80) {
        ASSERT_TRUE(store.upsert_edge(s, t, labels[rng() % 3], Json(), static_cast<float>(rng() % 4)));
      } else if (kind < 88) {
        ASSERT_TRUE(store.unlink(s, t));
      } else if (kind < 95) {
        ASSERT_TRUE(store.unlink_label(s, t, labels[rng() % 3]));
      } else if (kind < 98 && live.size() > 50) {
        const std::size_t at = rng() % live.size();
        ASSERT_TRUE(store.remove(live[at]));
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        ASSERT_TRUE(store.insert_with_id(next_id, v, Json::object()));
        live.push_back(next_id++);
      }
    }
    const GraphView view = store.graph_view();
    const auto adj = built(view);
    ASSERT_NE(adj, nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_describes(view, *adj)) << "batch " << batch;
    EXPECT_EQ(view.compact(), adj) << "rebuilt without a write";

    for (int k = 0; k < 10; ++k) {
      ReachabilityConfig c;
      c.min_depth = rng() % 2;
      c.max_depth = 1 + rng() % 4;
      c.max_visited_nodes = c.max_results = c.max_examined_edges = c.max_frontier_size = 1000000;
      c.direction = static_cast<std::uint8_t>(rng() % 3);
      if (rng() % 3 == 0) c.labels = std::vector<std::string>{labels[rng() % 3], "no such label"};
      const std::uint64_t start = live[rng() % live.size()];
      auto got = reachability::traverse_compact(view, start, c);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->hits, plain_walk(view, start, c)) << "batch " << batch << " start " << start;
    }
  }
  // A write makes a new adjacency; one that changes nothing keeps it.
  const auto before = built(store.graph_view());
  ASSERT_TRUE(store.upsert_edge(live[0], live[1], "a", Json(), 1.0f));
  const auto mid = built(store.graph_view());
  ASSERT_NE(mid, nullptr);
  EXPECT_NE(mid, before);
  ASSERT_TRUE(store.upsert_edge(live[0], live[1], "a", Json(), 1.0f));
  EXPECT_EQ(store.graph_view().compact(), mid);
}

TEST(CompactAdjacency, ALargeGraphGetsItOnceReadersHaveAskedOftenEnough) {
  MemTable<float> store(2);
  const std::vector<float> v{1.0f, 0.0f};
  const std::uint64_t n = 200;
  for (std::uint64_t id = 1; id <= n; ++id) ASSERT_TRUE(store.insert_with_id(id, v, Json::object()));
  // A small graph: at once.
  ASSERT_TRUE(store.upsert_edge(1, 2, "a", Json(), 1.0f));
  EXPECT_NE(store.graph_view().compact(), nullptr);
  // Past the small size: only the COMPACT_AFTER_READS-th request of a version builds it.
  for (std::uint64_t i = 0; i <= EdgeStore::COMPACT_SMALL_EDGES; ++i)
    ASSERT_TRUE(store.upsert_edge(1 + i % n, 1 + i / n, "a", Json(), 1.0f));
  for (int version = 0; version < 2; ++version) {
    const GraphView view = store.graph_view();
    for (std::uint64_t i = 1; i < EdgeStore::COMPACT_AFTER_READS; ++i) EXPECT_EQ(view.compact(), nullptr) << i;
    const auto adj = view.compact();
    ASSERT_NE(adj, nullptr);
    EXPECT_EQ(view.compact(), adj);
    // The walks answer the same before and after it exists (checked in depth above); a write starts over.
    ASSERT_TRUE(store.upsert_edge(5, 6, "fresh", Json(), 1.0f));
    EXPECT_EQ(store.graph_view().compact(), nullptr);
    for (std::uint64_t i = 2; i < EdgeStore::COMPACT_AFTER_READS; ++i) (void)store.graph_view().compact();
    ASSERT_TRUE(store.unlink_label(5, 6, "fresh"));
  }
}

// Walks over the adjacency take a start it holds as live; removing a node, even one without edges, must
// therefore leave no adjacency that still holds it.
TEST(CompactAdjacency, ARemovedNodeIsNoStartOfAWalk) {
  MemTable<float> store(2);
  const std::vector<float> v{1.0f, 0.0f};
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(store.insert_with_id(id, v, Json::object()));
  ASSERT_TRUE(store.upsert_edge(1, 2, "a", Json(), 1.0f));
  ASSERT_NE(built(store.graph_view())->position(4), CompactAdjacency::NONE);
  for (std::uint64_t gone : {4u, 2u}) {  // without edges, then with one
    ASSERT_TRUE(store.remove(gone));
    const GraphView view = store.graph_view();
    const auto adj = built(view);
    ASSERT_NE(adj, nullptr);
    EXPECT_EQ(adj->position(gone), CompactAdjacency::NONE);
    ReachabilityConfig c;
    c.max_depth = 2;
    for (const auto& r :
         {reachability::walk_detailed(view, gone, c), reachability::walk_detailed(view, gone, c, adj.get())}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::NodeNotFound);
    }
    const auto from_one = reachability::walk_detailed(view, 1, c);
    ASSERT_TRUE(from_one);
    EXPECT_EQ(from_one->results.size(), gone == 2 ? 0u : 1u);
  }
}

TEST(CompactAdjacency, TraversalBudgetsFailAtTheSamePointAsTheStoreWalk) {
  // A star of 20 leaves behind one middle node: each budget fails with its own text.
  MemTable<float> store(2);
  const std::vector<float> v{1.0f, 0.0f};
  for (std::uint64_t id = 1; id <= 22; ++id) ASSERT_TRUE(store.insert_with_id(id, v, Json::object()));
  ASSERT_TRUE(store.upsert_edge(1, 2, "a", Json(), 1.0f));
  for (std::uint64_t id = 3; id <= 22; ++id) ASSERT_TRUE(store.upsert_edge(2, id, "a", Json(), 1.0f));
  const GraphView view = store.graph_view();
  struct Case {
    std::size_t visited, results, examined, frontier;
    const char* text;  // nullptr: succeeds
  };
  const Case cases[] = {
      {100, 100, 100, 100, nullptr},
      {10, 100, 100, 100, kExpandVisitedBudget},
      {100, 5, 100, 100, kExpandResultBudget},
      {100, 100, 21, 100, nullptr},
      {100, 100, 20, 100, kExpandExaminedBudget},
      {100, 100, 100, 5, kExpandFrontierBudget},
  };
  for (const Case& k : cases) {
    ReachabilityConfig c;
    c.max_depth = 3;
    c.max_visited_nodes = k.visited;
    c.max_results = k.results;
    c.max_examined_edges = k.examined;
    c.max_frontier_size = k.frontier;
    auto r = reachability::traverse_compact(view, 1, c);
    if (k.text == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->hits.size(), 21u);
      EXPECT_EQ(r->visited_nodes, 22u);
      EXPECT_EQ(r->examined_edges, 21u);
    } else {
      ASSERT_FALSE(r) << k.text;
      EXPECT_EQ(r.error().text(), k.text);
    }
  }
}

// The neighbourhood walk as the method states it: a visited map from id to hop, a queue, then the
// (hop, id) pairs sorted.
std::vector<std::uint64_t> plain_neighbourhood(const GraphView& view, std::uint64_t start, std::uint64_t depth,
                                               const std::vector<std::string>* labels) {
  std::map<std::uint64_t, std::uint64_t> hops{{start, 0}};
  std::vector<std::uint64_t> queue{start};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t h = hops[queue[head]];
    if (h >= depth) continue;
    for (const Edge& e : view.out_edges(queue[head])) {
      if (labels != nullptr && std::find(labels->begin(), labels->end(), e.label) == labels->end()) continue;
      if (hops.try_emplace(e.target_id, h + 1).second) queue.push_back(e.target_id);
    }
  }
  hops.erase(start);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const auto& [id, h] : hops) pairs.emplace_back(h, id);
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::uint64_t> ids;
  for (const auto& [h, id] : pairs) ids.push_back(id);
  return ids;
}

// Both roads of the neighbourhood against the plain walk: ids with gaps and a dense range, hubs whose
// levels are long enough for the radix sort, label filters, depths up to "unbounded", starts that are
// no live node.
TEST(CompactAdjacency, NeighbourhoodIsTheSameOverTheAdjacencyAndTheMaps) {
  for (std::uint64_t seed : {5u, 17u, 23u}) {
    std::mt19937_64 rng(seed);
    const std::uint64_t n = 600;
    const std::uint64_t spacing = seed == 23 ? 1 : 7;
    MemTable<float> store(1);
    const std::vector<float> v{1.0f};
    for (std::uint64_t id = 1; id <= n; ++id) ASSERT_TRUE(store.insert_with_id(id * spacing, v, Json::object()));
    const std::vector<std::string> labels{"a", "b", "c"};
    for (int i = 0; i < 2400; ++i) {
      // A few hubs with many out-edges, the rest sparse.
      const std::uint64_t s = (rng() % 4 == 0 ? rng() % 5 + 1 : rng() % n + 1) * spacing;
      const std::uint64_t t = (rng() % n + 1) * spacing;
      ASSERT_TRUE(store.upsert_edge(s, t, labels[rng() % labels.size()], Json(), 1.0f));
    }
    const GraphView view = store.graph_view();
    const CompactAdjacency adjacency = CompactAdjacency::build(view);
    ASSERT_TRUE(adjacency.complete());
    const std::vector<std::string> none, a{"a"}, bc{"b", "c", "missing"};
    for (const std::vector<std::string>* filter : {static_cast<const std::vector<std::string>*>(nullptr), &none, &a, &bc}) {
      for (std::uint64_t depth : {0ull, 1ull, 2ull, 3ull, ~0ull}) {
        for (std::uint64_t start : {spacing, 2 * spacing, 5 * spacing, 77 * spacing, 400 * spacing, n * spacing + 1}) {
          SCOPED_TRACE("seed " + std::to_string(seed) + " filter " + std::to_string(filter ? filter->size() : 9) +
                       " depth " + std::to_string(depth) + " start " + std::to_string(start));
          const std::vector<std::uint64_t> want = plain_neighbourhood(view, start, depth, filter);
          ASSERT_EQ(reachability::neighbourhood(view, start, depth, filter, &adjacency), want);
          ASSERT_EQ(reachability::neighbourhood(view, start, depth, filter, nullptr), want);
        }
      }
    }
  }
}

TEST(CompactAdjacency, SortByPositionEqualsAStableSortByKey) {
  std::mt19937_64 rng(9);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tmp;  // (key, place before sorting)
  const auto key = [](const std::pair<std::uint32_t, std::uint32_t>& x) { return x.first; };
  for (std::uint32_t range : {1u, 7u, 129u, 300u, 1u << 16, 70000u, 1u << 25, ~0u}) {
    for (std::size_t size : {0, 1, 2, 47, 48, 49, 100, 1000}) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
      const std::uint32_t base = static_cast<std::uint32_t>(rng() % 1000);
      for (std::size_t i = 0; i < size; ++i)
        v.emplace_back(range == ~0u ? static_cast<std::uint32_t>(rng()) : base + static_cast<std::uint32_t>(rng() % range),
                       static_cast<std::uint32_t>(i));
      std::vector<std::pair<std::uint32_t, std::uint32_t>> want = v;
      std::stable_sort(want.begin(), want.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
      sort_by_position(std::span(v), tmp, key);
      ASSERT_EQ(v, want) << "range " << range << " size " << size;
    }
  }
}

}  // namespace
}  // namespace vizodozav
