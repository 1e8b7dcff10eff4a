// Vector recall of the search pipeline against hnswlib on the same data, in one run.
//
// Data: stores of n clustered 128-d f32 vectors (the generator of duroro_bench) with a payload {"cat": i % 10},
// and queries from the same clusters. The graph index is built the way the pipeline builds it (signatures
// from the store, then the parallel batch build, M 16, ef_construction 128).
//
// Reported per store size, queries on one thread unless said otherwise (single-threaded passes timed by the
// thread's CPU time, parallel ones by wall time):
//   - the index route of recall_vector_ranked at top_k 10 (R 80: k 160, ef 640): queries per second and
//     recall@10 against the exact answer, beside hnswlib (M 16, ef_construction 128, inner product on unit
//     vectors) at a sweep of ef; the ratio is taken at the smallest ef whose recall reaches ours;
//   - the exact route (force_brute_force) against hnswlib's brute-force index: one thread against one, and
//     T threads (our scan parallel inside each query) against hnswlib answering queries on T threads;
//   - a 10%-selective payload filter: our route (index plus exact fallback) against hnswlib over-fetching k'
//     and filtering afterwards (Debian's hnswlib has no filter callback).
//
// Usage: recall_bench [--sizes 10000,100000,300000] [--queries Q] [--exact-queries E] [--threads T]
//                     [--dim D] [--clusters C] [--spread S] [--seed X]
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/duroro.hpp"
#include "index/duroro_build.hpp"
#include "search/diversity.hpp"
#include "search/search_config.hpp"
#include "search/sparse_residual.hpp"
#include "search/vector_recall.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {

struct Options {
  std::vector<std::size_t> sizes{10000, 100000, 300000};
  std::size_t queries = 1000;
  std::size_t exact_queries = 100;
  std::size_t dim = 128;
  std::size_t clusters = 1000;
  float spread = 1.0f;
  std::size_t threads = 4;
  std::uint64_t seed = 42;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--sizes") {
      o.sizes.clear();
      for (const char* p = v; *p;) {
        char* end = nullptr;
        o.sizes.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
      }
    } else if (k == "--queries") {
      o.queries = std::strtoull(v, nullptr, 10);
    } else if (k == "--exact-queries") {
      o.exact_queries = std::strtoull(v, nullptr, 10);
    } else if (k == "--threads") {
      o.threads = std::strtoull(v, nullptr, 10);
    } else if (k == "--dim") {
      o.dim = std::strtoull(v, nullptr, 10);
    } else if (k == "--clusters") {
      o.clusters = std::strtoull(v, nullptr, 10);
    } else if (k == "--spread") {
      o.spread = std::strtof(v, nullptr);
    } else if (k == "--seed") {
      o.seed = std::strtoull(v, nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  return o;
}

using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 3;  // each timed pass runs this often and the fastest counts
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of the calling thread: single-threaded passes are timed by it, so that a machine shared with
// other work (more runnable threads than cores) does not charge its waiting time to either side.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Fastest of kRepeats passes: thread CPU time for single-threaded passes, wall time for parallel ones.
template <class F>
double best_seconds(F&& pass, bool parallel = false) {
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto t = Clock::now();
    const double c = thread_cpu_seconds();
    pass();
    best = std::min(best, parallel ? seconds_since(t) : thread_cpu_seconds() - c);
  }
  return best;
}

// duroro_bench's generator: points around unit-normal centres with normal noise; n data, then the queries.
std::vector<float> clustered(std::size_t n, std::size_t queries, const Options& o) {
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<float> unit(0.0f, 1.0f), noise(0.0f, o.spread);
  std::vector<float> centres(o.clusters * o.dim);
  for (float& c : centres) c = unit(rng);
  const std::size_t total = n + queries;
  std::vector<float> out(total * o.dim);
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t k = rng() % o.clusters;
    for (std::size_t d = 0; d < o.dim; ++d) out[i * o.dim + d] = centres[k * o.dim + d] + noise(rng);
  }
  return out;
}

using Ids = std::vector<std::vector<std::uint64_t>>;

double recall_at_10(const Ids& got, const Ids& truth) {
  double sum = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    std::size_t hit = 0;
    for (std::size_t j = 0; j < std::min<std::size_t>(10, got[i].size()); ++j)
      hit += std::count(truth[i].begin(), truth[i].end(), got[i][j]);
    sum += truth[i].empty() ? 1.0 : static_cast<double>(hit) / static_cast<double>(truth[i].size());
  }
  return sum / static_cast<double>(truth.size());
}

// Exact top-10 by cosine (ties to the smaller id), among ids passing `keep`.
template <class Keep>
Ids exact_truth(const float* data, std::size_t n, const float* queries, std::size_t nq, std::size_t dim,
                tbb::task_arena& arena, Keep keep) {
  Ids truth(nq);
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nq), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<std::pair<float, std::uint64_t>> scored;
      for (std::size_t qi = r.begin(); qi < r.end(); ++qi) {
        scored.clear();
        for (std::size_t i = 0; i < n; ++i)
          if (keep(i + 1)) scored.emplace_back(cosine_f32(queries + qi * dim, data + i * dim, dim), i + 1);
        const std::size_t k = std::min<std::size_t>(10, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                          [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
        for (std::size_t j = 0; j < k; ++j) truth[qi].push_back(scored[j].second);
      }
    });
  });
  return truth;
}

void normalise(const float* v, float* out, std::size_t dim) {
  double norm = 0;
  for (std::size_t d = 0; d < dim; ++d) norm += double(v[d]) * v[d];
  const float inv = norm > 0 ? float(1.0 / std::sqrt(norm)) : 0.0f;
  for (std::size_t d = 0; d < dim; ++d) out[d] = v[d] * inv;
}

std::vector<std::uint64_t> top_ids(std::priority_queue<std::pair<float, hnswlib::labeltype>> pq, std::size_t k,
                                   std::uint64_t cat_filter = ~0ull) {
  std::vector<std::uint64_t> ids;
  while (!pq.empty()) {
    ids.push_back(pq.top().second);
    pq.pop();
  }
  std::reverse(ids.begin(), ids.end());  // best first
  std::vector<std::uint64_t> out;
  for (std::uint64_t id : ids) {
    if (cat_filter != ~0ull && (id - 1) % 10 != cat_filter) continue;
    out.push_back(id);
    if (out.size() == k) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::printf("recall_bench: clustered %zu-d f32 (%zu clusters, spread %.2f), %zu queries (%zu for exact routes), "
              "%zu threads, seed %llu\n",
              o.dim, o.clusters, o.spread, o.queries, o.exact_queries, o.threads,
              static_cast<unsigned long long>(o.seed));
  tbb::task_arena arena(static_cast<int>(o.threads));
  tbb::task_arena one(1);
  constexpr std::uint64_t CAT = 3;

  // ---- solver growth: dense and quadratic in the candidates ----
  for (const std::size_t n : {std::size_t{160}, std::size_t{1280}}) {
    std::mt19937_64 rng(o.seed + n);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> cand(n * o.dim), q(o.dim), scores(n);
    for (float& x : cand) x = normal(rng);
    for (float& x : q) x = normal(rng);
    for (float& x : scores) x = std::fabs(normal(rng));
    std::optional<FistaResult> fr;
    const double fista = best_seconds([&] { fr = fista_solve(q, cand, n, 0.1f); });
    std::optional<std::vector<std::size_t>> picks;
    const double dpp = best_seconds([&] { picks = dpp_greedy(cand, o.dim, scores, n / 3, 1.0f); });
    std::printf("solvers, n = %zu candidates of %zu-d: fista_solve %.2f ms (Gram %zu floats), dpp_greedy k=%zu %.2f ms\n", n,
                o.dim, fista * 1e3, n * n, n / 3, dpp * 1e3);
  }

  for (const std::size_t n : o.sizes) {
    const std::size_t dim = o.dim;
    const auto all = clustered(n, o.queries, o);
    const float* data = all.data();
    const float* queries = data + n * dim;
    std::printf("\n== n = %zu ==\n", n);

    MemTable<float> store(dim);
    for (std::size_t i = 0; i < n; ++i) {
      Json p = Json::object();
      p["cat"] = i % 10;  // node id i + 1
      if (!store.insert_with_id(i + 1, std::span<const float>(data + i * dim, dim), std::move(p))) return 1;
    }
    auto t = Clock::now();
    arena.execute([&] {
      auto src = store.duroro_build_source();
      auto snap = snapshot_build_signatures(*src);
      DuROro index(dim, DuROroConfig{16, 128, 1.2f});
      index.batch_build_from_store(snap.ids, snap.slots, std::move(snap.signatures));
      store.install_duroro(std::move(index));
    });
    std::printf("DuROro build (%zu threads): %.1f s\n", o.threads, seconds_since(t));

    const Ids truth = exact_truth(data, n, queries, o.queries, dim, arena, [](std::uint64_t) { return true; });
    const Ids truth_f = exact_truth(data, n, queries, o.queries, dim, arena,
                                    [](std::uint64_t id) { return (id - 1) % 10 == CAT; });

    // ---- ours: the index route at top_k 10 ----
    SearchConfig cfg;
    cfg.top_k = 10;
    cfg.min_score = -1.0f;  // rank everything: recall is measured against the plain top 10
    if (!sanitize_config(cfg, dim)) return 1;
    auto run_ours = [&](const SearchConfig& c, std::size_t nq, tbb::task_arena& a) {
      Ids got(nq);
      const bool parallel = &a != &one;
      const double s = best_seconds([&] {
        a.execute([&] {
          for (std::size_t qi = 0; qi < nq; ++qi) {
            Ranking r;
            recall_vector_ranked<float>(store, c, std::span<const float>(queries + qi * dim, dim), r);
            got[qi].clear();
            for (std::size_t j = 0; j < std::min<std::size_t>(10, r.size()); ++j) got[qi].push_back(r[j].first);
          }
        });
      }, parallel);
      return std::make_pair(static_cast<double>(nq) / s, got);
    };
    const auto [ours_qps, ours_ids] = run_ours(cfg, o.queries, one);
    const double ours_recall = recall_at_10(ours_ids, truth);
    std::printf("ours index route (R 80: k 160, ef 640): %.0f q/s, recall@10 %.4f\n", ours_qps, ours_recall);

    // ---- hnswlib HNSW ----
    hnswlib::InnerProductSpace space(dim);
    hnswlib::HierarchicalNSW<float> hnsw(&space, n, 16, 128, o.seed);
    std::vector<float> unit(n * dim), unit_q(o.queries * dim);
    for (std::size_t i = 0; i < n; ++i) normalise(data + i * dim, unit.data() + i * dim, dim);
    for (std::size_t i = 0; i < o.queries; ++i) normalise(queries + i * dim, unit_q.data() + i * dim, dim);
    t = Clock::now();
    hnsw.addPoint(unit.data(), 1);
    arena.execute([&] {
      tbb::parallel_for(std::size_t{1}, n, [&](std::size_t i) { hnsw.addPoint(unit.data() + i * dim, i + 1); });
    });
    std::printf("hnswlib build (%zu threads): %.1f s\n", o.threads, seconds_since(t));
    double match_qps = 0, match_recall = 0, best_recall = 0;
    std::size_t match_ef = 0;
    for (std::size_t ef : {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768}) {
      hnsw.setEf(ef);
      Ids got(o.queries);
      const double s = best_seconds([&] {
        for (std::size_t qi = 0; qi < o.queries; ++qi) got[qi] = top_ids(hnsw.searchKnn(unit_q.data() + qi * dim, 10), 10);
      });
      const double rec = recall_at_10(got, truth);
      const double qps = static_cast<double>(o.queries) / s;
      std::printf("  hnswlib ef %4zu: %.0f q/s, recall@10 %.4f\n", ef, qps, rec);
      best_recall = std::max(best_recall, rec);
      if (match_ef == 0 && rec >= ours_recall) {
        match_ef = ef;
        match_qps = qps;
        match_recall = rec;
      }
    }
    if (match_ef != 0)
      std::printf("RATIO index route / hnswlib at equal recall (ef %zu, recall %.4f): %.2fx\n", match_ef,
                  match_recall, ours_qps / match_qps);
    else
      std::printf("RATIO: hnswlib never reached our recall (best %.4f)\n", best_recall);

    // ---- exact route against hnswlib's brute force ----
    SearchConfig exact_cfg = cfg;
    exact_cfg.force_brute_force = true;
    const std::size_t ne = std::min(o.exact_queries, o.queries);
    Ids truth_e(truth.begin(), truth.begin() + static_cast<std::ptrdiff_t>(ne));
    const auto [ex1_qps, ex1_ids] = run_ours(exact_cfg, ne, one);
    const auto [exT_qps, exT_ids] = run_ours(exact_cfg, ne, arena);
    hnswlib::BruteforceSearch<float> bf(&space, n);
    for (std::size_t i = 0; i < n; ++i) bf.addPoint(unit.data() + i * dim, i + 1);
    Ids bf_ids(ne);
    const double bf1 = best_seconds([&] {
      for (std::size_t qi = 0; qi < ne; ++qi) bf_ids[qi] = top_ids(bf.searchKnn(unit_q.data() + qi * dim, 10), 10);
    });
    const double bfT = best_seconds([&] {
      arena.execute([&] {
        tbb::parallel_for(std::size_t{0}, ne, [&](std::size_t qi) {
          bf_ids[qi] = top_ids(bf.searchKnn(unit_q.data() + qi * dim, 10), 10);
        });
      });
    }, true);
    std::printf("ours exact route, 1 thread: %.0f q/s (recall %.4f); hnswlib brute force 1 thread: %.0f q/s; RATIO %.2fx\n",
                ex1_qps, recall_at_10(ex1_ids, truth_e), static_cast<double>(ne) / bf1,
                ex1_qps / (static_cast<double>(ne) / bf1));
    std::printf("ours exact route, %zu threads: %.0f q/s; hnswlib brute force on %zu threads: %.0f q/s; RATIO %.2fx\n",
                o.threads, exT_qps, o.threads, static_cast<double>(ne) / bfT, exT_qps / (static_cast<double>(ne) / bfT));

    // ---- 10%-selective payload filter ----
    SearchConfig filt = cfg;
    filt.payload_filter = Filter::eq("cat", Json(CAT));
    const auto [f_qps, f_ids] = run_ours(filt, o.queries, one);
    std::printf("ours filtered (index + fallback): %.0f q/s, recall@10 %.4f\n", f_qps, recall_at_10(f_ids, truth_f));
    for (std::size_t kprime : {100, 200, 400}) {
      hnsw.setEf(std::max<std::size_t>(kprime, 128));
      Ids got(o.queries);
      const double s = best_seconds([&] {
        for (std::size_t qi = 0; qi < o.queries; ++qi)
          got[qi] = top_ids(hnsw.searchKnn(unit_q.data() + qi * dim, kprime), 10, CAT);
      });
      std::printf("  hnswlib over-fetch k' %zu (ef %zu) then filter: %.0f q/s, recall@10 %.4f; RATIO %.2fx\n", kprime,
                  std::max<std::size_t>(kprime, 128), static_cast<double>(o.queries) / s, recall_at_10(got, truth_f),
                  f_qps / (static_cast<double>(o.queries) / s));
    }
  }
  return 0;
}
