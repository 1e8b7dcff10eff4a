// Graph analytics against the igraph C library on one fixed-seed power-law graph (no self-loops, no
// duplicate edges, so both sides define the same Markov chain and the same components).
//
// For each size (100k, 300k, 1M, 3M edges, or the sizes given as arguments) and the subset of every node
// with unlimited budgets:
//   PageRank (0.85, 1e-6, 100): serial and parallel against igraph's PRPACK solver; the L1 distance and the
//     largest relative difference of the two rank vectors.
//   Weak components: serial and parallel against igraph's; whether the partitions are identical.
//   Label propagation (32 steps, minimum 1): serial and parallel against igraph's label propagation
//     (different algorithms: time only, both partitions' modularity).
//   Leiden (15 iterations, minimum 1) against igraph's Leiden with the modularity objective (node weights =
//     strengths, resolution 1/(2m), 15 iterations, fixed seed) on the undirected graph with one edge per pair;
//     both partitions scored by igraph's modularity.
// Serial forms and igraph (one OpenMP thread) run on the calling thread; parallel forms in the query pool
// of T = min(4, available processors) threads.
// Times are medians of a few runs (one at 3M edges); "peak" is the most heap our call held at once beyond what it started with.
#include <igraph.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <set>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

#include "graph/leiden.hpp"
#include "graph/subset.hpp"
#include "graph_bench_common.hpp"
#include "query/ops/parallel.hpp"
#include "threads.hpp"

// ---- heap accounting of this process (C++ allocations; igraph allocates through malloc and is not seen)
namespace {
std::atomic<std::int64_t> heap_now{0};
std::atomic<std::int64_t> heap_peak{0};
void note_alloc(void* p) {
  if (p == nullptr) return;
  const auto now = heap_now.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* counted_aligned(std::size_t n, std::size_t align) {
  void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { note_free(p), std::free(p); }
void operator delete[](void* p) noexcept { note_free(p), std::free(p); }
void operator delete(void* p, std::size_t) noexcept { note_free(p), std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { note_free(p), std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { note_free(p), std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { note_free(p), std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { note_free(p), std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { note_free(p), std::free(p); }

namespace vizodozav::bench {
namespace {

constexpr std::uint64_t NO_BUDGET = std::numeric_limits<std::uint64_t>::max();

// Wall time, and the CPU time of the calling thread: on a loaded machine the single-threaded races
// (ours serial against igraph) compare CPU times, which other processes do not inflate.
struct Timed {
  double ms = 0.0;
  double cpu_ms = 0.0;
  double peak_mb = 0.0;
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Runs f `reps` times: the median time and the largest heap growth during one run.
template <class F>
Timed measure(int reps, F&& f) {
  std::vector<double> times, cpu;
  double peak = 0.0;
  for (int r = 0; r < reps; ++r) {
    const auto start_heap = heap_now.load();
    heap_peak.store(start_heap);
    const auto t0 = BenchClock::now();
    const double c0 = thread_cpu_ms();
    f();
    cpu.push_back(thread_cpu_ms() - c0);
    times.push_back(ms_since(t0));
    peak = std::max(peak, static_cast<double>(heap_peak.load() - start_heap) / (1024.0 * 1024.0));
  }
  return {median_of(times), median_of(cpu), peak};
}

void check(igraph_error_t e, const char* what) {
  if (e != IGRAPH_SUCCESS) {
    std::fprintf(stderr, "igraph %s failed: %d\n", what, static_cast<int>(e));
    std::exit(1);
  }
}

template <class R>
const auto& ok(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return *r;
}

// Modularity of a membership (0-based community per vertex) on the undirected weighted graph.
double modularity(const igraph_t& undirected, const igraph_vector_t& weights, const std::vector<igraph_integer_t>& m) {
  igraph_vector_int_t membership;
  igraph_vector_int_init(&membership, static_cast<igraph_integer_t>(m.size()));
  for (std::size_t i = 0; i < m.size(); ++i) VECTOR(membership)[i] = m[i];
  igraph_real_t q = 0;
  check(igraph_modularity(&undirected, &membership, &weights, 1.0, false, &q), "modularity");
  igraph_vector_int_destroy(&membership);
  return q;
}

std::vector<igraph_integer_t> to_vector(const igraph_vector_int_t& v) {
  std::vector<igraph_integer_t> out(static_cast<std::size_t>(igraph_vector_int_size(&v)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = VECTOR(v)[i];
  return out;
}

// Whether two memberships (one label per vertex) define the same partition.
bool same_partition(const std::vector<igraph_integer_t>& a, const std::vector<igraph_integer_t>& b) {
  if (a.size() != b.size()) return false;
  std::unordered_map<igraph_integer_t, igraph_integer_t> ab, ba;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (auto [it, fresh] = ab.emplace(a[i], b[i]); !fresh && it->second != b[i]) return false;
    if (auto [it, fresh] = ba.emplace(b[i], a[i]); !fresh && it->second != a[i]) return false;
  }
  return true;
}

void run_size(std::size_t edges, std::size_t threads, int reps) {
  const PowerLawGraph pg = make_power_law_graph(edges);
  const std::size_t n = pg.nodes;
  MemTable<float> store(1);
  load_into(store, pg);
  const GraphView view = store.graph_view();
  const std::vector<std::uint64_t> ids = view.node_ids();
  const auto pool = query_pool(threads);
  if (!pool) {
    std::fprintf(stderr, "query pool: %s\n", pool.error().message().c_str());
    std::exit(1);
  }
  QueryPool& arena = **pool;

  // The same graph for igraph: vertex id − 1, directed.
  igraph_vector_int_t el;
  igraph_vector_int_init(&el, static_cast<igraph_integer_t>(2 * pg.edges.size()));
  for (std::size_t i = 0; i < pg.edges.size(); ++i) {
    VECTOR(el)[2 * i] = static_cast<igraph_integer_t>(pg.edges[i].first - 1);
    VECTOR(el)[2 * i + 1] = static_cast<igraph_integer_t>(pg.edges[i].second - 1);
  }
  igraph_t directed;
  check(igraph_create(&directed, &el, static_cast<igraph_integer_t>(n), true), "create");
  igraph_vector_int_destroy(&el);
  // The undirected graph with one edge per pair (all weights are 1, so the larger weight is 1).
  std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const auto& [s, t] : pg.edges) pairs.emplace(std::min(s, t) - 1, std::max(s, t) - 1);
  igraph_vector_int_t uel;
  igraph_vector_int_init(&uel, static_cast<igraph_integer_t>(2 * pairs.size()));
  std::size_t at = 0;
  for (const auto& [a, b] : pairs) {
    VECTOR(uel)[at++] = static_cast<igraph_integer_t>(a);
    VECTOR(uel)[at++] = static_cast<igraph_integer_t>(b);
  }
  igraph_t undirected;
  check(igraph_create(&undirected, &uel, static_cast<igraph_integer_t>(n), false), "create undirected");
  igraph_vector_int_destroy(&uel);
  igraph_vector_t uweights;
  igraph_vector_init(&uweights, static_cast<igraph_integer_t>(pairs.size()));
  igraph_vector_fill(&uweights, 1.0);

  std::printf("\n== %zu edges, %zu nodes (%zu undirected pairs), T = %zu\n", pg.edges.size(), n, pairs.size(),
              threads);

  // ---- PageRank
  subset::SubsetPageRankResult pr_serial, pr_parallel;
  const Timed pr_s = measure(reps, [&] {
    pr_serial = ok(subset::subset_pagerank(view, ids, std::nullopt, 0.85, 100, 1e-6, NO_BUDGET), "pagerank");
  });
  const Timed pr_p = measure(reps, [&] {
    pr_parallel = ok(arena.execute([&] {
                       return subset::subset_pagerank_parallel(view, ids, std::nullopt, 0.85, 100, 1e-6, NO_BUDGET);
                     }),
                     "pagerank parallel");
  });
  igraph_vector_t ig_rank;
  igraph_vector_init(&ig_rank, 0);
  const Timed pr_i = measure(reps, [&] {
    igraph_real_t value = 0;
    check(igraph_pagerank(&directed, IGRAPH_PAGERANK_ALGO_PRPACK, &ig_rank, &value, igraph_vss_all(), true, 0.85,
                          nullptr, nullptr),
          "pagerank");
  });
  double l1 = 0.0, max_rel = 0.0;
  for (const auto& [id, rank] : pr_serial.scores) {
    const double theirs = VECTOR(ig_rank)[id - 1];
    l1 += std::fabs(rank - theirs);
    max_rel = std::max(max_rel, std::fabs(rank - theirs) / theirs);
  }
  bool bit_equal = pr_serial.iterations == pr_parallel.iterations && pr_serial.scores.size() == pr_parallel.scores.size();
  for (std::size_t i = 0; bit_equal && i < pr_serial.scores.size(); ++i)
    bit_equal = pr_serial.scores[i] == pr_parallel.scores[i];
  igraph_vector_destroy(&ig_rank);
  const double it = static_cast<double>(pr_serial.iterations);
  std::printf("pagerank    serial %8.1f ms cpu %8.1f (%.2f ms/iter, %llu iter) | parallel %8.1f ms (%.2f ms/iter) | "
              "igraph %8.1f ms cpu %8.1f\n",
              pr_s.ms, pr_s.cpu_ms, pr_s.cpu_ms / it, static_cast<unsigned long long>(pr_serial.iterations), pr_p.ms,
              pr_p.ms / it, pr_i.ms, pr_i.cpu_ms);
  std::printf("            igraph/serial cpu %.2fx (goal >= 1) | serial/parallel wall %.2fx (goal >= %.1f) | L1 %.3g "
              "max rel %.3g | ranks serial == parallel: %s | peak serial %.1f MB parallel %.1f MB\n",
              pr_i.cpu_ms / pr_s.cpu_ms, pr_s.ms / pr_p.ms, 0.6 * static_cast<double>(threads), l1, max_rel,
              bit_equal ? "yes" : "NO", pr_s.peak_mb, pr_p.peak_mb);

  // ---- Weak components
  subset::WccResult wcc_serial, wcc_parallel;
  const Timed wc_s = measure(reps, [&] { wcc_serial = ok(subset::subset_wcc(view, ids, std::nullopt, NO_BUDGET), "wcc"); });
  const Timed wc_p = measure(reps, [&] {
    wcc_parallel = ok(arena.execute([&] { return subset::subset_wcc_parallel(view, ids, std::nullopt, NO_BUDGET); }),
                      "wcc parallel");
  });
  igraph_vector_int_t ig_membership;
  igraph_vector_int_init(&ig_membership, 0);
  igraph_integer_t ig_count = 0;
  const Timed wc_i = measure(reps, [&] {
    check(igraph_connected_components(&directed, &ig_membership, nullptr, &ig_count, IGRAPH_WEAK), "components");
  });
  std::vector<igraph_integer_t> ours(n);
  for (std::size_t c = 0; c < wcc_serial.components.size(); ++c)
    for (std::uint64_t id : wcc_serial.components[c]) ours[id - 1] = static_cast<igraph_integer_t>(c);
  const bool wcc_same = same_partition(ours, to_vector(ig_membership)) &&
                        wcc_serial.components == wcc_parallel.components;
  std::printf("components  serial %8.1f ms cpu %8.1f | parallel %8.1f ms | igraph %8.1f ms cpu %8.1f\n", wc_s.ms,
              wc_s.cpu_ms, wc_p.ms, wc_i.ms, wc_i.cpu_ms);
  std::printf("            igraph/serial cpu %.2fx (goal >= 1) | serial/parallel wall %.2fx (goal >= %.1f) | %zu "
              "components, partition identical to igraph's: %s | peak serial %.1f MB parallel %.1f MB\n",
              wc_i.cpu_ms / wc_s.cpu_ms, wc_s.ms / wc_p.ms, 0.5 * static_cast<double>(threads),
              wcc_serial.components.size(), wcc_same ? "yes" : "NO", wc_s.peak_mb, wc_p.peak_mb);

  // ---- Label propagation
  subset::LabelPropagationResult lp_serial, lp_parallel;
  const Timed lp_s = measure(reps, [&] {
    lp_serial = ok(subset::deterministic_label_propagation(view, ids, std::nullopt, 32, 1, NO_BUDGET), "lp");
  });
  const Timed lp_p = measure(reps, [&] {
    lp_parallel = ok(arena.execute([&] {
                       return subset::deterministic_label_propagation_parallel(view, ids, std::nullopt, 32, 1, NO_BUDGET);
                     }),
                     "lp parallel");
  });
  igraph_rng_seed(igraph_rng_default(), 42);
  const Timed lp_i = measure(reps, [&] {
    check(igraph_community_label_propagation(&directed, &ig_membership, IGRAPH_ALL, nullptr, nullptr, nullptr), "lp");
  });
  for (const auto& [id, number] : lp_serial.communities) ours[id - 1] = static_cast<igraph_integer_t>(number - 1);
  const double lp_q = modularity(undirected, uweights, ours);
  const double lp_qi = modularity(undirected, uweights, to_vector(ig_membership));
  const double steps = static_cast<double>(lp_serial.iterations);
  std::printf("labelprop   serial %8.1f ms cpu %8.1f (%.2f ms/step, %llu steps) | parallel %8.1f ms | igraph %8.1f ms "
              "cpu %8.1f\n",
              lp_s.ms, lp_s.cpu_ms, lp_s.cpu_ms / steps, static_cast<unsigned long long>(lp_serial.iterations), lp_p.ms,
              lp_i.ms, lp_i.cpu_ms);
  std::printf("            igraph/serial cpu %.2fx (goal >= 1) | serial/parallel wall %.2fx | modularity ours %.4f "
              "igraph %.4f | serial == parallel: %s | peak serial %.1f MB parallel %.1f MB\n",
              lp_i.cpu_ms / lp_s.cpu_ms, lp_s.ms / lp_p.ms, lp_q, lp_qi,
              lp_serial.communities == lp_parallel.communities ? "yes" : "NO", lp_s.peak_mb, lp_p.peak_mb);

  // ---- Leiden
  leiden::LeidenResult ld;
  const Timed ld_o = measure(reps, [&] { ld = leiden::run_leiden(leiden::snapshot_of(view), 1, 15); });
  igraph_vector_t strengths;
  igraph_vector_init(&strengths, 0);
  check(igraph_strength(&undirected, &strengths, igraph_vss_all(), IGRAPH_ALL, true, &uweights), "strength");
  const double m = static_cast<double>(pairs.size());
  igraph_integer_t clusters = 0;
  igraph_real_t quality = 0;
  const Timed ld_i = measure(reps, [&] {
    igraph_rng_seed(igraph_rng_default(), 42);
    check(igraph_community_leiden(&undirected, &uweights, &strengths, 1.0 / (2.0 * m), 0.01, false, 15,
                                  &ig_membership, &clusters, &quality),
          "leiden");
  });
  for (const auto& [id, number] : ld.node_communities) ours[id - 1] = static_cast<igraph_integer_t>(number - 1);
  const double ld_q = modularity(undirected, uweights, ours);
  const double ld_qi = modularity(undirected, uweights, to_vector(ig_membership));
  std::printf("leiden      ours %8.1f ms cpu %8.1f | igraph %8.1f ms cpu %8.1f | ours/igraph cpu %.2fx (goal <= 2) | "
              "modularity ours %.4f (%u communities) igraph %.4f (%lld communities) | peak %.1f MB\n",
              ld_o.ms, ld_o.cpu_ms, ld_i.ms, ld_i.cpu_ms, ld_o.cpu_ms / ld_i.cpu_ms, ld_q, ld.num_clusters, ld_qi,
              static_cast<long long>(clusters), ld_o.peak_mb);
  std::fflush(stdout);

  igraph_vector_destroy(&strengths);
  igraph_vector_int_destroy(&ig_membership);
  igraph_vector_destroy(&uweights);
  igraph_destroy(&undirected);
  igraph_destroy(&directed);
}

}  // namespace
}  // namespace vizodozav::bench

int main(int argc, char** argv) {
  // igraph parallelises some solvers with OpenMP, whose runtime reads its thread count when it loads:
  // the race is one thread against one thread, so start again with one OpenMP thread.
  if (std::getenv("OMP_NUM_THREADS") == nullptr) {
    setenv("OMP_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
  }
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {100000, 300000, 1000000, 3000000};
  const std::size_t threads = std::min<std::size_t>(4, vizodozav::available_cpus());
  for (std::size_t edges : sizes) vizodozav::bench::run_size(edges, threads, edges >= 3000000 ? 1 : edges >= 1000000 ? 2 : 3);
  return 0;
}
