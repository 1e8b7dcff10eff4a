// The pipeline's graph operators against the igraph C library on the same graph, in one run.
//
// Graph: 200,000 nodes and about 2,000,000 directed edges from a fixed seed, out-degrees skewed (the
// source of an edge is the smaller of two uniform draws), no self-loops, no duplicate edges, one label,
// weight 1, loaded into a `MemTable<float>`. Induced subsets of 10,000 and 100,000 nodes (a fixed random
// sample). Every operator runs through `execute_pipeline` behind a `NodeIdsSource` of the subset, with
// budgets raised to fit, at 1 and 4 threads (`threads` of the context; the parallel forms start at the
// executor's 4096 subset nodes). igraph does the same work single-threaded on the same subgraph; its edge
// extraction from the store and its graph build are timed with the algorithm, since the operator reads
// the store's edges too.
//
// Reported: milliseconds of the operator's stage, the pipeline's time minus that of the source stage
// alone (the fastest of three runs; single-threaded runs on the thread's CPU clock, 4-thread runs on the
// wall clock); igraph's time (its Leiden iterating until its partition is stable); the ratio ours /
// igraph (goal: PageRank, degree, components, label propagation at most 2x single-threaded and faster
// with 4 threads on the large subset; Leiden at most 3x); and agreement (component partitions, PageRank
// L1 <= 1e-4, degrees, path lengths, Leiden modularity within 2%). Paths: 10 sources x 100 targets from
// the large subset, shortest paths against igraph's BFS per pair, all paths up to 3 hops against
// igraph's simple paths with that cutoff.
//
// Usage: graph_operators_bench [--nodes 200000] [--edges 2000000] [--seed 7]
#include <igraph/igraph.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "query/ops/batch_shortest_paths.hpp"
#include "query/ops/bounded_all_paths.hpp"
#include "query/ops/degree_centrality_operator.hpp"
#include "query/ops/label_propagation_operator.hpp"
#include "query/ops/leiden_operator.hpp"
#include "query/ops/node_ids_source.hpp"
#include "query/ops/pagerank_operator.hpp"
#include "query/ops/wcc_operator.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The fastest of `reps` runs. Single-threaded work is timed on the thread's CPU clock, which a loaded
// machine's preemption does not inflate; work spread over a pool is timed on the wall clock.
template <class F>
double best_ms(F&& f, int reps = 3, bool wall = false) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t = Clock::now();
    const double c = thread_cpu_ms();
    f();
    best = std::min(best, wall ? ms_since(t) : thread_cpu_ms() - c);
  }
  return best;
}

void check(igraph_error_t e, const char* what) {
  if (e != IGRAPH_SUCCESS) {
    std::fprintf(stderr, "igraph %s failed\n", what);
    std::exit(1);
  }
}

struct Graph {
  std::uint64_t nodes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
};

Graph generate(std::uint64_t n, std::size_t m, std::uint64_t seed) {
  Graph g{n, {}};
  std::mt19937_64 rng(seed);
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(m * 2);
  g.edges.reserve(m);
  while (g.edges.size() < m) {
    const std::uint64_t s = std::min(rng() % n, rng() % n) + 1, t = rng() % n + 1;
    if (s == t || !seen.insert(s * (n + 1) + t).second) continue;
    g.edges.emplace_back(s, t);
  }
  return g;
}

PipelineContext<float> context(const MemTable<float>& store, std::size_t threads) {
  PipelineContext<float> ctx(store);
  ctx.threads = threads;
  ctx.max_rows = ctx.max_visited = ctx.max_frontier = 100000000;
  ctx.max_bytes = ctx.max_edges = std::numeric_limits<std::size_t>::max();
  ctx.vector_byte_budget = std::numeric_limits<std::uint64_t>::max();
  return ctx;
}

NodeSet run(const MemTable<float>& store, const std::vector<std::uint64_t>& ids,
            std::unique_ptr<PipelineOperator<float>> op, std::size_t threads) {
  OperatorList<float> ops;
  ops.push_back(std::make_unique<NodeIdsSource<float>>(ids));
  ops.push_back(std::move(op));
  PipelineContext<float> ctx = context(store, threads);
  auto out = execute_pipeline(ops, ctx);
  if (!out) {
    std::fprintf(stderr, "pipeline failed: %s\n", out.error().message().c_str());
    std::exit(1);
  }
  return std::move(*out);
}

// The induced subgraph read from the store, positions 0..n-1 in ascending id order, built into igraph.
struct Induced {
  igraph_t g;
  std::size_t edges = 0;
  ~Induced() { igraph_destroy(&g); }
};
std::unique_ptr<Induced> induce(const MemTable<float>& store, const std::vector<std::uint64_t>& ids,
                                std::vector<std::int32_t>& pos, bool directed = true) {
  const GraphView view = store.graph_view();
  for (std::size_t i = 0; i < ids.size(); ++i) pos[ids[i]] = static_cast<std::int32_t>(i);
  std::vector<igraph_integer_t> el;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const Edge& e : view.out_edges(ids[i])) {
      const std::int32_t p = pos[e.target_id];
      if (p < 0) continue;
      el.push_back(static_cast<igraph_integer_t>(i));
      el.push_back(p);
    }
  }
  for (std::uint64_t id : ids) pos[id] = -1;
  auto out = std::make_unique<Induced>();
  out->edges = el.size() / 2;
  igraph_vector_int_t v;
  igraph_vector_int_view(&v, el.data(), static_cast<igraph_integer_t>(el.size()));
  check(igraph_create(&out->g, &v, static_cast<igraph_integer_t>(ids.size()), directed), "create");
  return out;
}

double modularity(const igraph_t& undirected, const std::vector<igraph_integer_t>& m) {
  igraph_vector_int_t membership;
  igraph_vector_int_view(&membership, m.data(), static_cast<igraph_integer_t>(m.size()));
  igraph_real_t q = 0;
  check(igraph_modularity(&undirected, &membership, nullptr, 1.0, false, &q), "modularity");
  return q;
}

bool same_partition(const std::vector<igraph_integer_t>& a, const std::vector<igraph_integer_t>& b) {
  std::unordered_map<igraph_integer_t, igraph_integer_t> ab, ba;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ab.try_emplace(a[i], b[i]).first->second != b[i]) return false;
    if (ba.try_emplace(b[i], a[i]).first->second != a[i]) return false;
  }
  return true;
}

// The source stage alone (the subset's rows), subtracted from every pipeline time so that the ratios
// compare the operator's stage with igraph's extraction and algorithm.
double g_source_ms1 = 0.0, g_source_ms4 = 0.0;

void line(const char* name, std::size_t n, double ours1, double ours4, double theirs, const std::string& agree) {
  ours1 = std::max(ours1 - g_source_ms1, 0.0);
  ours4 = std::max(ours4 - g_source_ms4, 0.0);
  std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.2f | %.2f | %s |\n", name, n, ours1, ours4, theirs, ours1 / theirs,
              ours4 / theirs, agree.c_str());
  std::fflush(stdout);
}

NodeSet run_source(const MemTable<float>& store, const std::vector<std::uint64_t>& ids) {
  OperatorList<float> ops;
  ops.push_back(std::make_unique<NodeIdsSource<float>>(ids));
  PipelineContext<float> ctx = context(store, 1);
  return std::move(*execute_pipeline(ops, ctx));
}

void run_subset(const MemTable<float>& store, const std::vector<std::uint64_t>& ids, std::uint64_t max_id) {
  const std::size_t n = ids.size();
  std::vector<std::int32_t> pos(max_id + 1, -1);
  {
    g_source_ms1 = best_ms([&] { run_source(store, ids); }, 5);
    g_source_ms4 = best_ms([&] { run_source(store, ids); }, 5, true);
    auto ind = induce(store, ids, pos);
    std::printf("\n(the source stage alone: %.1f ms CPU, %.1f ms wall; subtracted below)\n", g_source_ms1, g_source_ms4);
    std::printf("\n## subset of %zu nodes, %zu induced edges\n\n| operator | nodes | ours 1 thread (ms) | ours 4 "
                "threads (ms) | igraph (ms, with extraction) | ours1/igraph | ours4/igraph | agreement |\n"
                "|---|---|---|---|---|---|---|---|\n",
                n, ind->edges);
  }

  // PageRank
  NodeSet pr;
  const double pr1 = best_ms([&] { pr = run(store, ids, std::make_unique<PageRankOperator<float>>(), 1); });
  const double pr4 = best_ms([&] { run(store, ids, std::make_unique<PageRankOperator<float>>(), 4); }, 3, true);
  igraph_vector_t rank;
  igraph_vector_init(&rank, 0);
  const double pri = best_ms([&] {
    auto ind = induce(store, ids, pos);
    igraph_real_t value = 0;
    check(igraph_pagerank(&ind->g, IGRAPH_PAGERANK_ALGO_PRPACK, &rank, &value, igraph_vss_all(), true, 0.85, nullptr,
                          nullptr),
          "pagerank");
  });
  double l1 = 0;
  for (std::size_t i = 0; i < n; ++i) l1 += std::fabs(static_cast<double>(pr.rows[i].graph_score.value) - VECTOR(rank)[i]);
  igraph_vector_destroy(&rank);
  line("PageRank", n, pr1, pr4, pri, "L1 " + std::to_string(l1) + (l1 <= 1e-4 ? " (<= 1e-4)" : " (above 1e-4)"));

  // Degree
  NodeSet dg;
  const double dg1 = best_ms([&] { dg = run(store, ids, std::make_unique<DegreeCentralityOperator<float>>(), 1); });
  const double dg4 = best_ms([&] { run(store, ids, std::make_unique<DegreeCentralityOperator<float>>(), 4); }, 3, true);
  igraph_vector_int_t deg;
  igraph_vector_int_init(&deg, 0);
  const double dgi = best_ms([&] {
    auto ind = induce(store, ids, pos);
    check(igraph_degree(&ind->g, &deg, igraph_vss_all(), IGRAPH_ALL, true), "degree");
  });
  bool deg_same = true;
  const double norm = std::max(2.0 * static_cast<double>(n - 1), 1.0);
  for (const NodeRow& r : dg.rows) {
    const auto it = std::lower_bound(ids.begin(), ids.end(), r.id);
    const double theirs = static_cast<double>(VECTOR(deg)[it - ids.begin()]) / norm;
    deg_same = deg_same && static_cast<float>(theirs) == r.graph_score.value;
  }
  igraph_vector_int_destroy(&deg);
  line("degree", n, dg1, dg4, dgi, deg_same ? "degrees equal" : "degrees DIFFER");

  // Components
  NodeSet wc;
  const double wc1 = best_ms([&] { wc = run(store, ids, std::make_unique<WccOperator<float>>(), 1); });
  const double wc4 = best_ms([&] { run(store, ids, std::make_unique<WccOperator<float>>(), 4); }, 3, true);
  igraph_vector_int_t memb;
  igraph_vector_int_init(&memb, 0);
  igraph_integer_t count = 0;
  const double wci = best_ms([&] {
    auto ind = induce(store, ids, pos);
    check(igraph_connected_components(&ind->g, &memb, nullptr, &count, IGRAPH_WEAK), "components");
  });
  std::vector<igraph_integer_t> ours(n), theirs(n);
  for (std::size_t i = 0; i < n; ++i) {
    ours[i] = static_cast<igraph_integer_t>(*wc.rows[i].community);
    theirs[i] = VECTOR(memb)[i];
  }
  line("components", n, wc1, wc4, wci,
       std::to_string(count) + " components, partition " + (same_partition(ours, theirs) ? "identical" : "DIFFERS"));

  // Label propagation
  const double lp1 = best_ms([&] { run(store, ids, std::make_unique<LabelPropagationOperator<float>>(), 1); });
  const double lp4 = best_ms([&] { run(store, ids, std::make_unique<LabelPropagationOperator<float>>(), 4); }, 3, true);
  igraph_rng_seed(igraph_rng_default(), 42);
  const double lpi = best_ms([&] {
    auto ind = induce(store, ids, pos);
    check(igraph_community_label_propagation(&ind->g, &memb, IGRAPH_ALL, nullptr, nullptr, nullptr), "lp");
  });
  line("label propagation", n, lp1, lp4, lpi, "different algorithms: time only");

  // Leiden (one thread: it has no parallel form)
  NodeSet ld;
  const double ld1 = best_ms([&] { ld = run(store, ids, std::make_unique<LeidenOperator<float>>(), 1); }, 1);
  igraph_integer_t clusters = 0;
  igraph_real_t quality = 0;
  std::unique_ptr<Induced> und;
  const double ldi = best_ms(
      [&] {
        und = induce(store, ids, pos, false);
        igraph_vector_t strength;
        igraph_vector_init(&strength, 0);
        check(igraph_strength(&und->g, &strength, igraph_vss_all(), IGRAPH_ALL, true, nullptr), "strength");
        igraph_rng_seed(igraph_rng_default(), 42);
        check(igraph_community_leiden(&und->g, nullptr, &strength, 1.0 / (2.0 * static_cast<double>(und->edges)), 0.01,
                                      false, -1, &memb, &clusters, &quality),
              "leiden");
        igraph_vector_destroy(&strength);
      },
      1);
  for (std::size_t i = 0; i < n; ++i) {
    ours[i] = static_cast<igraph_integer_t>(*ld.rows[i].community - 1);
    theirs[i] = VECTOR(memb)[i];
  }
  const double qo = modularity(und->g, ours), qi = modularity(und->g, theirs);
  char buf[160];
  std::snprintf(buf, sizeof buf, "modularity ours %.4f, igraph %.4f (%s)", qo, qi,
                qo >= 0.98 * qi ? "within 2%" : "more than 2% below");
  line("Leiden", n, ld1, ld1, ldi, buf);
  igraph_vector_int_destroy(&memb);
}

void run_paths(const MemTable<float>& store, const Graph& g, const std::vector<std::uint64_t>& subset) {
  std::mt19937_64 rng(99);
  std::vector<std::uint64_t> sources, targets;
  for (int i = 0; i < 10; ++i) sources.push_back(subset[rng() % subset.size()]);
  for (int i = 0; i < 100; ++i) targets.push_back(subset[rng() % subset.size()]);
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  // igraph on the whole stored graph (the path operators read the whole graph), built once: not timed.
  std::vector<igraph_integer_t> el;
  for (const auto& [s, t] : g.edges) {
    el.push_back(static_cast<igraph_integer_t>(s - 1));
    el.push_back(static_cast<igraph_integer_t>(t - 1));
  }
  igraph_vector_int_t v;
  igraph_vector_int_view(&v, el.data(), static_cast<igraph_integer_t>(el.size()));
  igraph_t whole;
  check(igraph_create(&whole, &v, static_cast<igraph_integer_t>(g.nodes), true), "create");

  NodeSet sp;
  auto shortest_op = [&] { return std::make_unique<BatchShortestPaths<float>>(targets, std::nullopt); };
  const double sp1 = best_ms([&] { sp = run(store, sources, shortest_op(), 1); });
  std::size_t agree = 0, compared = 0;
  igraph_vector_int_t vs;
  igraph_vector_int_init(&vs, 0);
  std::unordered_map<std::uint64_t, std::size_t> best_hops;
  const double spi = best_ms([&] {
    best_hops.clear();
    for (std::uint64_t s : sources) {
      for (std::uint64_t t : targets) {
        check(igraph_get_shortest_path(&whole, &vs, nullptr, static_cast<igraph_integer_t>(s - 1),
                                       static_cast<igraph_integer_t>(t - 1), IGRAPH_OUT),
              "shortest path");
        const auto len = static_cast<std::size_t>(igraph_vector_int_size(&vs));
        if (len == 0) continue;
        auto [it, fresh] = best_hops.try_emplace(t, len - 1);
        if (!fresh) it->second = std::min(it->second, len - 1);
      }
    }
  });
  for (const NodeRow& r : sp.rows) {
    ++compared;
    agree += best_hops.count(r.id) && best_hops[r.id] == *r.depth ? 1 : 0;
  }
  std::printf("\n## paths: %zu sources x %zu targets from the large subset, whole graph\n\n| operator | ours (ms) | "
              "igraph (ms) | ours/igraph | agreement |\n|---|---|---|---|---|\n",
              sources.size(), targets.size());
  std::printf("| shortest paths | %.1f | %.1f | %.2f | %zu/%zu targets reached by both, hop counts equal: %zu |\n", sp1,
              spi, sp1 / spi, best_hops.size(), compared, agree);

  NodeSet ap;
  auto all_op = [&] {
    return std::make_unique<BoundedAllPaths<float>>(targets, std::nullopt, 3, std::numeric_limits<std::size_t>::max(),
                                                    std::set<std::uint64_t>{}, uql::PathAggregation::MaxProduct);
  };
  const double ap1 = best_ms([&] { ap = run(store, sources, all_op(), 1); }, 1);
  std::uint64_t ours_paths = 0, their_paths = 0;
  for (const NodeRow& r : ap.rows) ours_paths += *r.path_count;
  igraph_vector_int_t tv;
  igraph_vector_int_init(&tv, 0);
  for (std::uint64_t t : targets) igraph_vector_int_push_back(&tv, static_cast<igraph_integer_t>(t - 1));
  const double api = best_ms(
      [&] {
        their_paths = 0;
        for (std::uint64_t s : sources) {
          for (std::uint64_t t : targets) {
            igraph_vector_int_t res;
            igraph_vector_int_init(&res, 0);
            check(igraph_get_all_simple_paths(&whole, &res, static_cast<igraph_integer_t>(s - 1),
                                              igraph_vss_1(static_cast<igraph_integer_t>(t - 1)), 3, IGRAPH_OUT),
                  "simple paths");
            for (igraph_integer_t i = 0; i < igraph_vector_int_size(&res); ++i) their_paths += VECTOR(res)[i] == -1;
            if (s == t) ++their_paths;  // the operator counts the empty path of a source that is its own target
            igraph_vector_int_destroy(&res);
          }
        }
      },
      1);
  igraph_vector_int_destroy(&tv);
  std::printf("| all paths, 3 hops | %.1f | %.1f | %.2f | paths ours %llu, igraph %llu |\n", ap1, api, ap1 / api,
              static_cast<unsigned long long>(ours_paths), static_cast<unsigned long long>(their_paths));
  igraph_vector_int_destroy(&vs);
  igraph_destroy(&whole);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t n = 200000, seed = 7;
  std::size_t m = 2000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--nodes") n = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--edges") m = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  igraph_set_attribute_table(nullptr);
  auto t = Clock::now();
  const Graph g = generate(n, m, seed);
  MemTable<float> store(1);
  store.auto_build_duroro = false;
  const std::vector<float> v{1.0f};
  for (std::uint64_t id = 1; id <= n; ++id) (void)store.insert_with_id(id, v, Json::object());
  for (const auto& [s, d] : g.edges) (void)store.upsert_edge(s, d, "related", Json(), 1.0f);
  std::printf("graph_operators_bench: %llu nodes, %zu edges, loaded in %.1f s\n", static_cast<unsigned long long>(n),
              g.edges.size(), ms_since(t) / 1000.0);
  std::mt19937_64 rng(seed + 1);
  std::vector<std::uint64_t> all(n);
  for (std::uint64_t i = 0; i < n; ++i) all[i] = i + 1;
  std::shuffle(all.begin(), all.end(), rng);
  std::vector<std::uint64_t> large;
  for (std::size_t size : {std::size_t{10000}, std::size_t{100000}}) {
    std::vector<std::uint64_t> ids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(size, n)));
    std::sort(ids.begin(), ids.end());
    run_subset(store, ids, n);
    large = ids;
  }
  run_paths(store, g, large);
  return 0;
}
