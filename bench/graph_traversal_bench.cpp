// Graph traversals against the igraph C library, on one directed power-law graph per size (R-MAT from a
// fixed seed, no self-loops or duplicate edges, one label) loaded into a MemTable and an igraph_t:
//   1. full reach from the hub with maximal budgets: the serial compact traversal and the level-parallel
//      one in a query pool of T = min(4, cores) threads, against igraph's breadth-first search (which
//      also reports every reached vertex with its layer); then the detailed walk two hops out from 1,000
//      random nodes against igraph's neighbourhood of order 2;
//   2. 1,000 random connected pairs: the bidirectional shortest path against igraph's single shortest
//      path, with the mean number of nodes the bidirectional search visited;
//   3. the expansion of 4,096 sources (two hops), parallel against serial.
// Sizes 100k, 300k, 1M and 3M edges (or those given on the command line); load times are reported apart.
// Ratios are peer time / our time (above 1: we are faster), or serial / parallel for the speed-ups.
#include <igraph/igraph.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "compact_adjacency.hpp"
#include "graph/pathfinding.hpp"
#include "graph/reachability.hpp"
#include "graph_bench_common.hpp"
#include "query/ops/expansion.hpp"
#include "query/ops/parallel.hpp"
#include "storage/edge_store.hpp"
#include "threads.hpp"

using namespace vizodozav;
using namespace vizodozav::bench;

namespace {

constexpr int kRounds = 5;
constexpr std::size_t kPairs = 1000;
constexpr std::size_t kSources = 4096;
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

ReachabilityConfig full_reach() {
  ReachabilityConfig c;
  c.min_depth = 1;
  c.max_depth = kMax;
  c.max_visited_nodes = c.max_results = c.max_examined_edges = c.max_frontier_size = kMax;
  c.truncate = false;
  return c;
}

template <class F>
double median_ms(F&& f, int rounds = kRounds) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = BenchClock::now();
    f();
    v.push_back(ms_since(t0));
  }
  return median_of(v);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
  }
}

void run_size(std::size_t edges, std::size_t threads) {
  auto t0 = BenchClock::now();
  const PowerLawGraph g = make_power_law_graph(edges);
  const double gen_ms = ms_since(t0);
  t0 = BenchClock::now();
  MemTable<float> store(1);
  load_into(store, g);
  const double load_ms = ms_since(t0);
  t0 = BenchClock::now();
  igraph_t ig;
  igraph_vector_int_t ev;
  igraph_vector_int_init(&ev, static_cast<igraph_integer_t>(g.edges.size() * 2));
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    VECTOR(ev)[2 * i] = static_cast<igraph_integer_t>(g.edges[i].first - 1);
    VECTOR(ev)[2 * i + 1] = static_cast<igraph_integer_t>(g.edges[i].second - 1);
  }
  igraph_create(&ig, &ev, static_cast<igraph_integer_t>(g.nodes), IGRAPH_DIRECTED);
  igraph_vector_int_destroy(&ev);
  const double igraph_load_ms = ms_since(t0);
  std::printf("\n== %zu edges, %llu nodes (generate %.0f ms, load: store %.0f ms, igraph %.0f ms)\n", g.edges.size(),
              static_cast<unsigned long long>(g.nodes), gen_ms, load_ms, igraph_load_ms);

  const GraphView view = store.graph_view();
  const SlotView slots{store.slot_ids(), &store.id_to_slot()};
  const std::uint64_t hub = hub_node(g);
  const ReachabilityConfig cfg = full_reach();

  // 1. Full reach from the hub.
  std::size_t reached = 0, reached_par = 0;
  igraph_integer_t ig_reached = 0;
  const double serial_ms = median_ms([&] {
    auto r = reachability::traverse_compact(view, hub, cfg);
    check(r.has_value(), "serial traversal");
    reached = r->hits.size();
  });
  auto pool = query_pool(threads);
  check(pool.has_value(), "pool");
  const double parallel_ms = median_ms([&] {
    auto r = (*pool)->execute([&] { return reachability::traverse_compact_parallel(view, slots, hub, cfg); });
    check(r.has_value(), "parallel traversal");
    reached_par = r->hits.size();
  });
  const double igraph_ms = median_ms([&] {
    igraph_vector_int_t order, layers;
    igraph_vector_int_init(&order, 0);
    igraph_vector_int_init(&layers, 0);
    igraph_bfs_simple(&ig, static_cast<igraph_integer_t>(hub - 1), IGRAPH_OUT, &order, &layers, nullptr);
    ig_reached = igraph_vector_int_size(&order) - 1;
    igraph_vector_int_destroy(&order);
    igraph_vector_int_destroy(&layers);
  });
  check(reached == reached_par && static_cast<igraph_integer_t>(reached) == ig_reached, "same reach");
  // The serial walk above reads the edge maps (a large graph gets its compact adjacency only once
  // readers of a version have asked often enough); the same walk once the adjacency is built.
  t0 = BenchClock::now();
  std::shared_ptr<const CompactAdjacency> adjacency;
  for (std::uint64_t i = 0; i < EdgeStore::COMPACT_AFTER_READS && !adjacency; ++i) adjacency = view.compact();
  const double build_ms = ms_since(t0);
  check(adjacency != nullptr, "compact adjacency");
  std::size_t reached_adj = 0;
  const double adjacency_ms = median_ms([&] {
    auto r = reachability::traverse_compact(view, hub, cfg);
    check(r.has_value(), "serial traversal over the adjacency");
    reached_adj = r->hits.size();
  });
  check(reached_adj == reached, "same reach over the adjacency");
  std::size_t reached_par_adj = 0;
  const double parallel_adj_ms = median_ms([&] {
    auto r = (*pool)->execute([&] { return reachability::traverse_compact_parallel(view, slots, hub, cfg); });
    check(r.has_value(), "parallel traversal over the adjacency");
    reached_par_adj = r->hits.size();
  });
  check(reached_par_adj == reached, "same parallel reach over the adjacency");
  std::printf("full reach from hub %llu: %zu nodes\n", static_cast<unsigned long long>(hub), reached);
  std::printf("  igraph bfs            %9.2f ms\n", igraph_ms);
  std::printf("  traverse_compact      %9.2f ms   igraph/serial   = %.2fx (edge maps)\n", serial_ms, igraph_ms / serial_ms);
  std::printf("  traverse_compact      %9.2f ms   igraph/serial   = %.2fx (compact adjacency, built once in %.1f ms)\n",
              adjacency_ms, igraph_ms / adjacency_ms, build_ms);
  std::printf("  compact_parallel(T=%zu) %9.2f ms   serial/parallel = %.2fx (goal >= %.1fx)\n", threads, parallel_ms,
              serial_ms / parallel_ms, 0.5 * static_cast<double>(threads));
  std::printf("  compact_parallel(T=%zu) %9.2f ms   igraph/parallel = %.2fx (compact adjacency)\n", threads,
              parallel_adj_ms, igraph_ms / parallel_adj_ms);

  // 1b. The detailed walk two hops out from 1,000 random nodes (each reached node with its path's last
  // step), against igraph's neighbourhood of order 2 of the same nodes.
  {
    std::mt19937_64 pick(7);
    std::vector<std::uint64_t> starts;
    for (int i = 0; i < 1000; ++i) starts.push_back(1 + pick() % g.nodes);
    ReachabilityConfig two = cfg;
    two.max_depth = 2;
    std::size_t ours = 0, theirs = 0;
    const double walk_ms = median_ms([&] {
      ours = 0;
      for (std::uint64_t s : starts) {
        auto r = reachability::walk_detailed(view, s, two);
        check(r.has_value(), "detailed walk");
        ours += r->results.size();
      }
    });
    igraph_vector_int_t vids;
    igraph_vector_int_init(&vids, static_cast<igraph_integer_t>(starts.size()));
    for (std::size_t i = 0; i < starts.size(); ++i) VECTOR(vids)[i] = static_cast<igraph_integer_t>(starts[i] - 1);
    const double hood_ms = median_ms([&] {
      igraph_vector_int_list_t res;
      igraph_vector_int_list_init(&res, 0);
      igraph_neighborhood(&ig, &res, igraph_vss_vector(&vids), 2, IGRAPH_OUT, 1);
      theirs = 0;
      for (igraph_integer_t i = 0; i < igraph_vector_int_list_size(&res); ++i)
        theirs += static_cast<std::size_t>(igraph_vector_int_size(igraph_vector_int_list_get_ptr(&res, i)));
      igraph_vector_int_list_destroy(&res);
    });
    igraph_vector_int_destroy(&vids);
    check(ours == theirs, "same two-hop neighbourhoods");
    std::printf("two hops from %zu nodes: %zu reached in all\n", starts.size(), ours);
    std::printf("  igraph neighborhood   %9.2f ms\n", hood_ms);
    std::printf("  walk_detailed         %9.2f ms   igraph/ours     = %.2fx (compact adjacency)\n", walk_ms,
                hood_ms / walk_ms);
  }

  // 2. Shortest paths between random connected pairs (targets drawn from what the source reaches).
  std::mt19937_64 rng(99);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::vector<std::uint64_t> live;
  for (std::uint64_t id = 1; id <= g.nodes; ++id) {
    if (!view.out_edges(id).empty()) live.push_back(id);
  }
  ReachabilityConfig reach = cfg;
  while (pairs.size() < kPairs) {
    const std::uint64_t s = live[rng() % live.size()];
    auto r = reachability::traverse_compact(view, s, reach);
    if (!r || r->hits.empty()) continue;
    pairs.emplace_back(s, r->hits[rng() % r->hits.size()].node_id);
  }
  TraversalBudget budget;
  budget.max_visited_nodes = budget.max_examined_edges = budget.max_frontier_size = budget.max_depth = kMax;
  std::size_t visited_total = 0, hops_ours = 0, hops_igraph = 0;
  const double ours_sp = median_ms(
      [&] {
        visited_total = hops_ours = 0;
        for (auto [s, t] : pairs) {
          auto r = pathfinding::bidirectional_shortest_path(view, s, t, nullptr, budget);
          check(r.has_value() && r->path.has_value(), "shortest path");
          visited_total += r->visited_nodes;
          hops_ours += r->path->size() - 1;
        }
      },
      3);
  const double igraph_sp = median_ms(
      [&] {
        hops_igraph = 0;
        igraph_vector_int_t vs;
        igraph_vector_int_init(&vs, 0);
        for (auto [s, t] : pairs) {
          igraph_get_shortest_path(&ig, &vs, nullptr, static_cast<igraph_integer_t>(s - 1),
                                   static_cast<igraph_integer_t>(t - 1), IGRAPH_OUT);
          hops_igraph += static_cast<std::size_t>(igraph_vector_int_size(&vs)) - 1;
        }
        igraph_vector_int_destroy(&vs);
      },
      3);
  check(hops_ours == hops_igraph, "same path lengths");
  std::printf("%zu shortest paths (mean %.2f hops): mean visited %.0f nodes\n", kPairs,
              static_cast<double>(hops_ours) / kPairs, static_cast<double>(visited_total) / kPairs);
  std::printf("  igraph get_shortest_path %9.3f ms/path\n", igraph_sp / kPairs);
  std::printf("  bidirectional            %9.3f ms/path   igraph/ours = %.2fx (goal >= 2x)\n", ours_sp / kPairs,
              igraph_sp / ours_sp);

  // 3. Expansion of 4,096 sources, two hops.
  PipelineContext<float> ctx(store);
  ctx.max_visited = ctx.max_edges = ctx.max_frontier = ctx.max_rows = kMax;
  std::vector<std::uint64_t> sources;
  for (std::size_t i = 0; i < kSources; ++i) sources.push_back(live[rng() % live.size()]);
  const ExpandSettings settings{std::nullopt, 1, 2, 0};
  std::size_t hits_serial = 0, hits_parallel = 0;
  const double exp_serial = median_ms([&] {
    auto r = run_expansion_as(std::span<const std::uint64_t>(sources), settings, ctx, ExpandPlan{});
    check(r.has_value(), "expansion");
    hits_serial = 0;
    for (const auto& o : *r) hits_serial += o.hits.size();
  });
  const double exp_parallel = median_ms([&] {
    auto r = run_expansion_as(std::span<const std::uint64_t>(sources), settings, ctx,
                              ExpandPlan{ExpandForm::MultiSourceParallel, threads});
    check(r.has_value(), "parallel expansion");
    hits_parallel = 0;
    for (const auto& o : *r) hits_parallel += o.hits.size();
  });
  check(hits_serial == hits_parallel, "same expansion");
  std::printf("expansion of %zu sources, 2 hops: %zu hits\n", kSources, hits_serial);
  std::printf("  serial %9.2f ms   parallel(T=%zu) %9.2f ms   serial/parallel = %.2fx\n", exp_serial, threads,
              exp_parallel, exp_serial / exp_parallel);
  std::printf("growth row: edges=%zu reach=%zu serial_ms=%.2f parallel_ms=%.2f igraph_ms=%.2f ns_per_edge=%.1f\n",
              g.edges.size(), reached, serial_ms, parallel_ms, igraph_ms, serial_ms * 1e6 / g.edges.size());
  igraph_destroy(&ig);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{100000, 300000, 1000000, 3000000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t threads = std::min<std::size_t>(4, available_cpus());
  std::printf("graph traversal benchmark: %zu cpus available, T = %zu\n", available_cpus(), threads);
  for (std::size_t e : sizes) run_size(e, threads);
  return 0;
}
