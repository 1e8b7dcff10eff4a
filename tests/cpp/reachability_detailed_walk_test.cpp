// The detailed traversal keeps one step per reached node and reads paths back along parents; this
// checks it against the plain form (every queued entry carrying its whole path and steps) on random
// labelled graphs with metadata, weights and self-loops: results, counters and budget errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "compact_adjacency.hpp"
#include "graph/id_map.hpp"
#include "graph/reachability.hpp"
#include "graph_fixtures.hpp"

namespace vizodozav {
namespace {

// The walk as first written: each queued entry owns a copy of its path and steps.
Result<DetailedTraversal> plain_walk(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config) {
  // Validation runs before any queue or counter exists, so a bad start or config fails the same
  // way in every form.
  VZ_TRY_VOID(reachability::validate(store, start, config));
  struct PathState {
    std::vector<std::uint64_t> path;
    std::vector<ReachabilityStep> steps;
    std::uint64_t node;
  };
  std::vector<PathState> queue;
  // Entries are never popped. `head` points at the next one to expand, so `queue.size() - head` is
  // the live frontier.
  std::size_t head = 0;
  queue.push_back(PathState{{start}, {}, start});
  IdMap<std::size_t> visited;
  // `visited` maps each reached node to the depth at which it was first recorded, and the start is
  // recorded at depth 0.
  visited.assign(start, 0);
  DetailedTraversal out;
  out.peak_frontier_size = 1;
  // With `min_depth` 0 the start itself is a result, with a one-node path, no steps and depth 0.
  if (config.min_depth == 0) out.results.push_back(ReachabilityResult{{start}, {}, start, start, 0});
  // The visited and edge counts are read when an error is built. Frontier and depth are passed in
  // because each budget reports them differently.
  auto budget = [&](BudgetDimension dim, std::size_t frontier, std::size_t depth) {
    return UlvarenError::traversal_budget_exceeded(dim, visited.size(), out.traversed_edges, frontier, depth);
  };
  bool stopped = false;
  while (!stopped && head < queue.size()) {
    PathState state = queue[head++];
    // An entry at `max_depth` was queued and counted in the frontier, but its edges are never
    // read.
    if (state.steps.size() >= config.max_depth) continue;
    const std::size_t d = state.steps.size() + 1;
    // This is the depth reached if a step from this entry is taken. It is written to
    // `depth_reached` only once a step succeeds or hits the result or frontier budget.
    const std::size_t big_d = std::max(out.depth_reached, d);
    for (const ReachabilityStep& s : reachability::collect_steps(store, state.node, config)) {
      // The edge budget is checked before the edge is counted, so `traversed_edges` never goes
      // above `max_examined_edges`.
      if (out.traversed_edges >= config.max_examined_edges) {
        if (config.truncate) {
          stopped = true;
          break;
        }
        return fail(budget(BudgetDimension::ExaminedEdges, out.peak_frontier_size, out.depth_reached));
      }
      ++out.traversed_edges;
      // The edge is already counted when a known node is skipped. A self-loop therefore adds to
      // `traversed_edges` without reaching anything.
      if (const std::size_t* v = visited.find(s.to); v != nullptr && *v <= d) continue;
      // The visited budget is checked only for a node not yet recorded, and the start already uses
      // one place.
      if (visited.size() >= config.max_visited_nodes) {
        if (config.truncate) {
          stopped = true;
          break;
        }
        return fail(budget(BudgetDimension::VisitedNodes, out.peak_frontier_size, out.depth_reached));
      }
      // The node is recorded before the result and frontier checks, so a frontier failure reports
      // it in the visited count.
      visited.assign(s.to, d);
      std::vector<std::uint64_t> path = state.path;
      path.push_back(s.to);
      std::vector<ReachabilityStep> steps = state.steps;
      steps.push_back(s);
      if (d >= config.min_depth) {
        // The result cap ends the walk whether or not `truncate` is set, and it never returns an
        // error.
        if (out.results.size() >= config.max_results) {
          out.depth_reached = big_d;
          stopped = true;
          break;
        }
        out.results.push_back(ReachabilityResult{path, steps, start, s.to, d});
      }
      // The entry being expanded is already past `head`, so it does not count here. The error
      // reports the larger of this count and the peak.
      const std::size_t queued = queue.size() - head;
      if (queued >= config.max_frontier_size) {
        if (config.truncate) {
          out.depth_reached = big_d;
          stopped = true;
          break;
        }
        return fail(budget(BudgetDimension::FrontierSize, std::max(queued, out.peak_frontier_size), big_d));
      }
      queue.push_back(PathState{std::move(path), std::move(steps), s.to});
      // The peak is taken after the push, so it includes the entry just queued.
      out.peak_frontier_size = std::max(out.peak_frontier_size, queue.size() - head);
      out.depth_reached = big_d;
    }
  }
  out.truncated = stopped;
  out.visited_nodes = visited.size();
  // Results are ordered by depth, then target, then path, which is the order the other forms must
  // produce.
  std::stable_sort(out.results.begin(), out.results.end(), [](const ReachabilityResult& a, const ReachabilityResult& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.target_id != b.target_id) return a.target_id < b.target_id;
    return a.path < b.path;
  });
  return out;
}

// The tree of a walk with every result's path and steps copied out, as traverse_detailed hands it.
Result<DetailedTraversal> expanded(Result<ReachedTree> tree) {
  // A failed walk passes its error through unchanged, so errors can be compared with those of the
  // plain walk.
  if (!tree) return fail(std::move(tree).error());
  // The first entry's node is passed as the start when the tree is expanded.
  return reachability::expand_tree(*tree, tree->entries[0].node);
}

// Errors are compared by kind and text. Successes are compared on every counter and on every field
// and metadata of each step.
void expect_same(const Result<DetailedTraversal>& got, const Result<DetailedTraversal>& want, const std::string& where) {
  SCOPED_TRACE(where);
  // Either both forms succeed or both fail, and a mismatch stops the comparison there.
  ASSERT_EQ(bool(got), bool(want));
  if (!want) {
    EXPECT_EQ(got.error().kind(), want.error().kind());
    EXPECT_EQ(got.error().text(), want.error().text());
    return;
  }
  EXPECT_EQ(got->visited_nodes, want->visited_nodes);
  EXPECT_EQ(got->traversed_edges, want->traversed_edges);
  EXPECT_EQ(got->peak_frontier_size, want->peak_frontier_size);
  EXPECT_EQ(got->depth_reached, want->depth_reached);
  EXPECT_EQ(got->truncated, want->truncated);
  ASSERT_EQ(got->results.size(), want->results.size());
  for (std::size_t i = 0; i < want->results.size(); ++i) {
    const ReachabilityResult& g = got->results[i];
    const ReachabilityResult& w = want->results[i];
    ASSERT_EQ(g.path, w.path) << "result " << i;
    EXPECT_EQ(g.source_id, w.source_id);
    EXPECT_EQ(g.target_id, w.target_id);
    EXPECT_EQ(g.depth, w.depth);
    ASSERT_EQ(g.steps.size(), w.steps.size());
    for (std::size_t k = 0; k < w.steps.size(); ++k) {
      const ReachabilityStep& a = g.steps[k];
      const ReachabilityStep& b = w.steps[k];
      EXPECT_EQ(std::tie(a.label, a.from, a.to, a.edge_source, a.edge_target, a.weight),
                std::tie(b.label, b.from, b.to, b.edge_source, b.edge_target, b.weight))
          << "result " << i << " step " << k;
      EXPECT_EQ(a.metadata, b.metadata) << "result " << i << " step " << k;
    }
  }
}

// Both roads of the walk (the store's maps, the compact adjacency) against the plain walk; ids with
// gaps (positions found by hashing) and a dense range (positions by subtraction).
TEST(ReachabilityDetailedWalk, EqualsThePlainWalkOnRandomGraphsForEveryDirectionLabelAndBudget) {
  for (std::uint64_t seed : {3u, 11u, 29u, 41u}) {
    std::mt19937_64 rng(seed);
    const std::uint64_t n = 80;
    // Seed 41 packs the ids densely, one apart. The other seeds space them three apart, so ids 3,
    // 6, …, 240 leave gaps.
    const std::uint64_t spacing = seed == 41 ? 1 : 3;
    MemTable<float> store(1);
    const std::vector<float> v{1.0f};
    for (std::uint64_t id = 1; id <= n; ++id) ASSERT_TRUE(store.insert_with_id(id * spacing, v, Json::object()));
    const std::vector<std::string> labels{"a", "b", "c"};
    for (int i = 0; i < 260; ++i) {
      // Sources and targets are drawn only from inserted ids, so every edge joins live nodes.
      const std::uint64_t s = (rng() % n + 1) * spacing;
      const std::uint64_t t = rng() % 9 == 0 ? s : (rng() % n + 1) * spacing;  // a few self-loops
      // Metadata on a few edges only, so that many nodes have none on any out-edge.
      Json meta = rng() % 5 ? Json() : Json{{"k", static_cast<int>(rng() % 100)}};
      ASSERT_TRUE(store.upsert_edge(s, t, labels[rng() % labels.size()], std::move(meta),
                                    static_cast<float>(rng() % 7) / 4.0f));
    }
    const GraphView view = store.graph_view();
    const std::shared_ptr<const CompactAdjacency> adjacency = view.compact();
    ASSERT_TRUE(adjacency && adjacency->complete());  // a small graph has it at once: the default road
    // The filters are: no filter, an empty list, one label, and a list holding a label no edge
    // carries.
    const std::optional<std::vector<std::string>> filters[] = {
        std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"a"},
        std::vector<std::string>{"b", "c", "missing"}};
    struct Budget {
      const char* name;
      void (*set)(ReachabilityConfig&);
    };
    // "none" keeps the config defaults. Each other entry lowers exactly one budget.
    const Budget budgets[] = {
        {"none", [](ReachabilityConfig&) {}},
        {"visited", [](ReachabilityConfig& c) { c.max_visited_nodes = 9; }},
        {"results", [](ReachabilityConfig& c) { c.max_results = 7; }},
        {"edges", [](ReachabilityConfig& c) { c.max_examined_edges = 23; }},
        {"frontier", [](ReachabilityConfig& c) { c.max_frontier_size = 4; }},
    };
    for (std::uint8_t dir : {0, 1, 2}) {
      for (std::size_t f = 0; f < std::size(filters); ++f) {
        for (const Budget& b : budgets) {
          for (bool truncate : {true, false}) {
            // The windows are: depths 0 to 3 with the start reported, exactly depth 1, and depths
            // 2 to 4 with the first level hidden.
            for (auto [lo, hi] : {std::pair<std::size_t, std::size_t>{0, 3}, {1, 1}, {2, 4}}) {
              ReachabilityConfig c;
              c.labels = filters[f];
              c.direction = dir;
              c.truncate = truncate;
              c.min_depth = lo;
              c.max_depth = hi;
              b.set(c);
              // With spacing 3, `7*spacing+1` is 22, which is no node, so the unknown-start error
              // is compared too. With spacing 1 it is node 8.
              for (std::uint64_t start : {spacing, 10 * spacing, 50 * spacing, 80 * spacing, 7 * spacing + 1}) {
                const std::string where = "seed " + std::to_string(seed) + " dir " + std::to_string(dir) +
                                          " filter " + std::to_string(f) + " budget " + b.name +
                                          (truncate ? " truncate" : " fail") + " depths " + std::to_string(lo) +
                                          ".." + std::to_string(hi) + " start " + std::to_string(start);
                // The default entry point and both explicit roads, store maps and compact
                // adjacency, must each match the plain walk on results, counters and errors.
                const Result<DetailedTraversal> want = plain_walk(view, start, c);
                expect_same(reachability::traverse_detailed(view, start, c), want, where + " default");
                expect_same(expanded(reachability::walk_detailed(view, start, c, nullptr)), want, where + " maps");
                expect_same(expanded(reachability::walk_detailed(view, start, c, adjacency.get())), want,
                            where + " adjacency");
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vizodozav
