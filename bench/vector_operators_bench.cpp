// The pipeline's vector operators against hnswlib on the same data, in one run, single-threaded queries.
//
// Data per size: n clustered 128-d f32 vectors and q queries from the same clusters, from a fixed seed
// (the generator of duroro_bench). The vectors live in a `MemTable<float>`; its DuROro index is built the
// way the store builds it (`build_duroro_impl`). The truth for recall@10 is the exact operator's answer.
//
// Measured (queries per second of one thread's CPU time, the fastest of three passes):
// - `DuroroVectorSearch` run through `execute_pipeline` with the executor's context, top_k 10, at the
//   executor's beam (`duroro_ef_search(10)`) and over a sweep of `ef_search`; hnswlib HNSW (M 16,
//   ef_construction 128, inner product on normalised copies) over a sweep of ef. Ratio of the two QPS at
//   recall 0.95, each interpolated on its curve (log QPS linear in recall between the bracketing points).
// - The operator's overhead over a bare `DuROro::search_with_scorer` at the executor's beam.
// - `ExactVectorSearch` through `execute_pipeline`, top_k 10, against hnswlib's brute-force index (k 10).
//
// Usage: vector_operators_bench [--sizes 100000,400000] [--queries Q] [--exact-queries Q] [--seed X]
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "query/ops/duroro_vector_search.hpp"
#include "query/ops/exact_vector_search.hpp"
#include "query/ops/query_vector.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {

struct Options {
  std::vector<std::size_t> sizes{100000, 400000};
  std::size_t queries = 1000;
  std::size_t exact_queries = 200;
  std::size_t dim = 128;
  std::size_t clusters = 1000;
  float spread = 1.0f;
  std::uint64_t seed = 42;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--sizes") {
      o.sizes.clear();
      std::stringstream ss(v);
      std::string part;
      while (std::getline(ss, part, ',')) o.sizes.push_back(std::strtoull(part.c_str(), nullptr, 10));
    } else if (k == "--queries") {
      o.queries = std::strtoull(v, nullptr, 10);
    } else if (k == "--exact-queries") {
      o.exact_queries = std::strtoull(v, nullptr, 10);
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
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// duroro_bench's data: points around unit-normal centres; the first n are the data, the rest the queries.
std::vector<float> clustered(const Options& o, std::size_t n) {
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<float> unit(0.0f, 1.0f), noise(0.0f, o.spread);
  std::vector<float> centres(o.clusters * o.dim);
  for (float& c : centres) c = unit(rng);
  const std::size_t total = n + o.queries;
  std::vector<float> out(total * o.dim);
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t k = rng() % o.clusters;
    for (std::size_t d = 0; d < o.dim; ++d) out[i * o.dim + d] = centres[k * o.dim + d] + noise(rng);
  }
  return out;
}

using Answers = std::vector<std::vector<std::uint64_t>>;

double recall_at_10(const Answers& got, const Answers& truth) {
  double sum = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    std::size_t hit = 0;
    for (std::size_t j = 0; j < std::min<std::size_t>(10, got[i].size()); ++j)
      hit += std::count(truth[i].begin(), truth[i].end(), got[i][j]);
    sum += static_cast<double>(hit) / static_cast<double>(std::max<std::size_t>(truth[i].size(), 1));
  }
  return sum / static_cast<double>(truth.size());
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The fastest of three passes over the first nq queries, as queries per second of the thread's CPU time
// (the queries run on this one thread; a loaded machine's preemption does not count against either side).
template <class F>
double run_queries(std::size_t nq, Answers& got, F&& answer) {
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const double t = thread_cpu_seconds();
    for (std::size_t qi = 0; qi < nq; ++qi) answer(qi, got[qi]);
    best = std::min(best, thread_cpu_seconds() - t);
  }
  return static_cast<double>(nq) / best;
}

struct Point {
  std::string setting;
  double recall;
  double qps;
};

std::optional<double> qps_at(const std::vector<Point>& curve, double target) {
  if (curve.empty()) return std::nullopt;
  if (curve.front().recall >= target) return curve.front().qps;
  for (std::size_t i = 1; i < curve.size(); ++i) {
    const Point& a = curve[i - 1];
    const Point& b = curve[i];
    if (a.recall < target && b.recall >= target) {
      const double f = (target - a.recall) / (b.recall - a.recall);
      return std::exp(std::log(a.qps) + f * (std::log(b.qps) - std::log(a.qps)));
    }
  }
  return std::nullopt;
}

std::string fmt_opt(std::optional<double> v, const char* f) {
  if (!v) return "not reached";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, *v);
  return buf;
}

// The executor's context for a query with one stage.
PipelineContext<float> executor_context(const MemTable<float>& store) {
  PipelineContext<float> ctx(store);
  ctx.vector_byte_budget = vector_byte_budget(store, 1);
  return ctx;
}

std::vector<std::uint64_t> run_pipeline(const MemTable<float>& store, std::unique_ptr<PipelineOperator<float>> op) {
  OperatorList<float> ops;
  ops.push_back(std::move(op));
  PipelineContext<float> ctx = executor_context(store);
  auto out = execute_pipeline(ops, ctx);
  std::vector<std::uint64_t> ids;
  if (!out) {
    std::fprintf(stderr, "pipeline failed: %s\n", out.error().message().c_str());
    std::exit(1);
  }
  for (const NodeRow& r : out->rows) ids.push_back(r.id);
  return ids;
}

struct SizeResult {
  std::size_t n;
  double exact_qps, brute_qps, duroro_qps_at_95, hnsw_qps_at_95, executor_recall, executor_qps;
};

SizeResult run_size(const Options& o, std::size_t n) {
  std::printf("\n## %zu clustered %zu-d f32 vectors (%zu clusters, spread %.2f), %zu queries, seed %llu\n", n,
              o.dim, o.clusters, o.spread, o.queries, static_cast<unsigned long long>(o.seed));
  std::fflush(stdout);
  const auto all = clustered(o, n);
  const float* data = all.data();
  const float* queries = all.data() + n * o.dim;
  auto query_of = [&](std::size_t qi) { return std::vector<float>(queries + qi * o.dim, queries + (qi + 1) * o.dim); };

  auto t = Clock::now();
  MemTable<float> store(o.dim);
  store.auto_build_duroro = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!store.insert_with_id(i + 1, std::span<const float>(data + i * o.dim, o.dim), Json::object())) std::exit(1);
  }
  store.vectors.rebuild_merged_cache();
  std::printf("store loaded in %.1f s\n", seconds_since(t));
  t = Clock::now();
  store.build_duroro_impl();
  std::printf("DuROro built as the store builds it in %.1f s (%zu positions)\n", seconds_since(t),
              store.duroro ? store.duroro->node_count() : 0);

  // The truth: the exact operator's top 10, in parallel (each query is one pipeline run).
  t = Clock::now();
  Answers truth(o.queries);
  tbb::parallel_for(std::size_t{0}, o.queries, [&](std::size_t qi) {
    truth[qi] = run_pipeline(store, std::make_unique<ExactVectorSearch<float>>(query_of(qi), 10));
  });
  std::printf("exact truth in %.1f s (all threads)\n", seconds_since(t));
  std::fflush(stdout);

  // ---- exact operator against hnswlib's brute force ----
  const std::size_t eq = std::min(o.exact_queries, o.queries);
  Answers got(o.queries);
  const double exact_qps = run_queries(eq, got, [&](std::size_t qi, std::vector<std::uint64_t>& out) {
    out = run_pipeline(store, std::make_unique<ExactVectorSearch<float>>(query_of(qi), 10));
  });
  std::vector<float> unit(all.begin(), all.end());
  for (std::size_t i = 0; i < unit.size() / o.dim; ++i) {
    float s = 0;
    for (std::size_t d = 0; d < o.dim; ++d) s += unit[i * o.dim + d] * unit[i * o.dim + d];
    const float inv = s > 0 ? 1.0f / std::sqrt(s) : 0.0f;
    for (std::size_t d = 0; d < o.dim; ++d) unit[i * o.dim + d] *= inv;
  }
  const float* unit_q = unit.data() + n * o.dim;
  hnswlib::InnerProductSpace space(o.dim);
  double brute_qps = 0;
  {
    hnswlib::BruteforceSearch<float> brute(&space, n);
    for (std::size_t i = 0; i < n; ++i) brute.addPoint(unit.data() + i * o.dim, i + 1);
    Answers bg(o.queries);
    brute_qps = run_queries(eq, bg, [&](std::size_t qi, std::vector<std::uint64_t>& out) {
      auto res = brute.searchKnn(unit_q + qi * o.dim, 10);
      out.clear();
      while (!res.empty()) {
        out.push_back(res.top().second);
        res.pop();
      }
    });
  }
  std::printf("\n| exact top-10 | QPS (1 thread) |\n|---|---|\n| ExactVectorSearch (pipeline) | %.1f |\n"
              "| hnswlib brute force | %.1f |\nratio %.3f (goal >= 0.8)\n",
              exact_qps, brute_qps, exact_qps / brute_qps);
  std::fflush(stdout);

  // ---- DuROro operator through the pipeline, and the bare index search ----
  const std::size_t executor_ef = duroro_ef_search(10);
  auto du_point = [&](std::size_t ef) {
    Answers g(o.queries);
    const double qps = run_queries(o.queries, g, [&](std::size_t qi, std::vector<std::uint64_t>& out) {
      out = run_pipeline(store, std::make_unique<DuroroVectorSearch<float>>(query_of(qi), 10, ef));
    });
    return Point{"ef_search=" + std::to_string(ef), recall_at_10(g, truth), qps};
  };
  const Point executor = du_point(executor_ef);
  const DuROro& index = *store.duroro;
  Answers bg(o.queries);
  const double bare_qps = run_queries(o.queries, bg, [&](std::size_t qi, std::vector<std::uint64_t>& out) {
    const std::span<const float> q(queries + qi * o.dim, o.dim);
    auto scorer = [&](std::uint64_t slot) -> std::optional<float> {
      const auto v = store.vectors.get(static_cast<std::size_t>(slot));
      if (!v) return std::nullopt;
      return cosine_f32(q.data(), v->data(), o.dim);
    };
    const auto hits = index.search_with_scorer(q, 10, executor_ef, scorer);
    out.clear();
    for (const auto& h : hits) out.push_back(h.first);
  });
  std::vector<Point> du_curve;
  for (std::size_t ef : {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 640}) du_curve.push_back(du_point(ef));

  // ---- hnswlib HNSW ----
  std::vector<Point> hn_curve;
  {
    auto hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, 16, 128, 100);
    t = Clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < n; i = next++) hnsw->addPoint(unit.data() + i * o.dim, i + 1);
      });
    }
    for (auto& w : workers) w.join();
    std::printf("\nhnswlib built in %.1f s (4 threads)\n", seconds_since(t));
    for (std::size_t ef : {10, 16, 24, 32, 48, 64, 96, 128, 256}) {
      hnsw->setEf(ef);
      Answers g(o.queries);
      const double qps = run_queries(o.queries, g, [&](std::size_t qi, std::vector<std::uint64_t>& out) {
        auto res = hnsw->searchKnn(unit_q + qi * o.dim, 10);
        out.clear();
        while (!res.empty()) {
          out.push_back(res.top().second);
          res.pop();
        }
      });
      hn_curve.push_back(Point{"ef=" + std::to_string(ef), recall_at_10(g, truth), qps});
    }
  }

  std::printf("\n| DuROro operator | recall@10 | QPS |\n|---|---|---|\n");
  std::printf("| executor ef_search=%zu | %.4f | %.0f |\n", executor_ef, executor.recall, executor.qps);
  for (const auto& p : du_curve) std::printf("| %s | %.4f | %.0f |\n", p.setting.c_str(), p.recall, p.qps);
  std::printf("\n| hnswlib HNSW | recall@10 | QPS |\n|---|---|---|\n");
  for (const auto& p : hn_curve) std::printf("| %s | %.4f | %.0f |\n", p.setting.c_str(), p.recall, p.qps);
  const auto du95 = qps_at(du_curve, 0.95), hn95 = qps_at(hn_curve, 0.95);
  std::printf("\nQPS at recall 0.95: DuROro operator %s, hnswlib %s, ratio %s (goal >= 1)\n",
              fmt_opt(du95, "%.0f").c_str(), fmt_opt(hn95, "%.0f").c_str(),
              fmt_opt(du95 && hn95 ? std::optional<double>(*du95 / *hn95) : std::nullopt, "%.3f").c_str());
  std::printf("operator overhead over a bare search_with_scorer at ef %zu: %.1f%% (%.0f vs %.0f QPS; goal < 10%%)\n",
              executor_ef, 100.0 * (bare_qps / executor.qps - 1.0), executor.qps, bare_qps);
  std::fflush(stdout);
  return SizeResult{n, exact_qps, brute_qps, du95.value_or(0), hn95.value_or(0), executor.recall, executor.qps};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::printf("vector_operators_bench: single-threaded queries, %u online processors\n",
              std::thread::hardware_concurrency());
  std::vector<SizeResult> results;
  for (std::size_t n : o.sizes) results.push_back(run_size(o, n));
  std::printf("\n## growth\n| n | exact QPS | brute-force QPS | DuROro QPS at 0.95 | hnswlib QPS at 0.95 | executor-ef recall | "
              "executor-ef QPS |\n|---|---|---|---|---|---|---|\n");
  for (const auto& r : results)
    std::printf("| %zu | %.1f | %.1f | %.0f | %.0f | %.4f | %.0f |\n", r.n, r.exact_qps, r.brute_qps,
                r.duroro_qps_at_95, r.hnsw_qps_at_95, r.executor_recall, r.executor_qps);
  return 0;
}
