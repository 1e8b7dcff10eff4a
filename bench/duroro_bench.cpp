// The DuROro graph index against hnswlib on the same data, in one run.
//
// Data per size: n clustered 128-d f32 vectors and q queries drawn from the same clusters, from a fixed
// seed; the truth is an exact cosine top-10. DuROro is built the way the search pipeline builds it for an
// f32 store (signatures from the store, then the parallel batch build choosing neighbours by exact cosines;
// --exact-build 0 chooses them by the signatures as for u64 stores) and its curves walk layer 0 by exact
// cosines as the pipeline does (--walk signature: by signatures), hnswlib with M = 16, ef_construction = 128
// (inner product on normalised copies = cosine), both with the same build threads.
//
// Reported per size: build time, memory per vector (resident memory growth while the index is built, the
// f32 vectors of either index included), and a recall/QPS curve at 1 and at T query threads for each index
// (DuROro with k = 10 over a range of beam widths, hnswlib over a range of ef; the two curves measured point
// by point in turn). The summary line gives the
// recall@10 at the pipeline's own setting for top_k 10 (k = 160, ef = 640) and the ratio of the two indexes'
// QPS at recall 0.95, each read off its curve by interpolating log(QPS) linearly in recall between the two
// neighbouring points that bracket 0.95 (when a curve starts above 0.95, its first point is used: that
// understates the index's QPS).
//
// Usage: duroro_bench [--sizes 100000[,1000000]] [--large] [--queries Q] [--dim D] [--clusters C]
//                     [--spread S] [--threads T] [--query-threads T] [--seed X] [--peer 0|1]
//                     [--build batch|insert] [--efs E1,E2,...] [--diag 0|1] [--index-file PATH]
//                     [--dump DIR] [--self N] [--exact-build 0|1] [--walk exact|signature]
//   --large adds the 1,000,000-point size (slow: a few minutes, most of it hnswlib's build).
//   --dump DIR writes each size's data, queries, exact truth and DuROro's figures to DIR, where
//     bench/duroro_peers.py races faiss-cpu's HNSW and usearch (when installed) on the same data.
//   --self N searches N sampled stored vectors with their own vector and counts those not found.
//   --diag 1 also prints the recall that ranking every position by each signature measure allows.
//   --efs E1,E2,... the beam widths of DuROro's curve; --index-file PATH loads the index from PATH when it
//     exists and saves it there after the build otherwise (to rerun the searches without rebuilding).
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "index/duroro.hpp"
#include "index/duroro_build.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {

struct Options {
  std::vector<std::size_t> sizes{100000};
  std::size_t queries = 1000;
  std::size_t dim = 128;
  std::size_t clusters = 1000;
  float spread = 1.0f;
  std::size_t threads = 4;
  std::size_t query_threads = 4;
  std::uint64_t seed = 42;
  bool peer = true;
  bool insert_build = false;
  bool exact_build = true;   // batch build: neighbours chosen by exact cosines (as for f32/f16 stores)
  bool exact_walk = true;    // curves walk layer 0 by exact cosines (the search pipeline's f32/f16 route)
  std::vector<std::size_t> efs{10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 640, 1280, 2560};
  bool diag = false;
  std::size_t self = 0;
  std::string index_file;
  std::string dump;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--large") {
      if (std::find(o.sizes.begin(), o.sizes.end(), 1000000) == o.sizes.end()) o.sizes.push_back(1000000);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", k.c_str());
      std::exit(2);
    }
    const char* v = argv[++i];
    if (k == "--sizes" || k == "--n") {
      o.sizes.clear();
      std::stringstream ss(v);
      std::string part;
      while (std::getline(ss, part, ',')) o.sizes.push_back(std::strtoull(part.c_str(), nullptr, 10));
    } else if (k == "--efs") {
      o.efs.clear();
      std::stringstream ss(v);
      std::string part;
      while (std::getline(ss, part, ',')) o.efs.push_back(std::strtoull(part.c_str(), nullptr, 10));
    } else if (k == "--dump") {
      o.dump = v;
    } else if (k == "--index-file") {
      o.index_file = v;
    } else if (k == "--self") {
      o.self = std::strtoull(v, nullptr, 10);
    } else if (k == "--diag") {
      o.diag = std::string(v) != "0";
    } else if (k == "--queries") {
      o.queries = std::strtoull(v, nullptr, 10);
    } else if (k == "--dim") {
      o.dim = std::strtoull(v, nullptr, 10);
    } else if (k == "--clusters") {
      o.clusters = std::strtoull(v, nullptr, 10);
    } else if (k == "--spread") {
      o.spread = std::strtof(v, nullptr);
    } else if (k == "--threads") {
      o.threads = std::strtoull(v, nullptr, 10);
    } else if (k == "--query-threads") {
      o.query_threads = std::strtoull(v, nullptr, 10);
    } else if (k == "--seed") {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (k == "--peer") {
      o.peer = std::string(v) != "0";
    } else if (k == "--exact-build") {
      o.exact_build = std::string(v) == "1";
    } else if (k == "--walk") {
      o.exact_walk = std::string(v) == "exact";
    } else if (k == "--build") {
      o.insert_build = std::string(v) == "insert";
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  return o;
}

using Clock = std::chrono::steady_clock;
// Each query pass runs this many times and the fastest counts, which keeps a busy machine's noise out.
constexpr int kRepeats = 3;
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Resident memory of the process in bytes.
double resident_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Points around unit-normal centres with normal noise; the first n are the data, the rest the queries.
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

// The store as the build sees it: every slot live, vectors already f32.
struct FlatSource : DuROroBuildSource {
  const float* data;
  std::size_t n, d;
  std::size_t dim() const override { return d; }
  std::size_t slot_count() const override { return n; }
  std::uint64_t live_id(std::size_t slot) const override { return slot + 1; }
  bool read_vector_f32(std::size_t slot, std::span<float> out) const override {
    std::memcpy(out.data(), data + slot * d, d * sizeof(float));
    return true;
  }
};

using Answers = std::vector<std::vector<std::uint64_t>>;

double recall_at_10(const Answers& got, const Answers& truth) {
  double sum = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    std::size_t hit = 0;
    for (std::size_t j = 0; j < std::min<std::size_t>(10, got[i].size()); ++j) {
      hit += std::count(truth[i].begin(), truth[i].end(), got[i][j]);
    }
    sum += static_cast<double>(hit) / static_cast<double>(truth[i].size());
  }
  return sum / static_cast<double>(truth.size());
}

// Runs answer(qi, out) for every query on `threads` threads (each takes every threads-th query); returns
// the best QPS of kRepeats passes (one thread: by processor time, more threads: by wall-clock time).
// The one-thread pass is timed by the thread's own processor time, so that a machine shared with other
// work, which takes the processor away now and then, does not count against either index.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double run_queries(std::size_t nq, std::size_t threads, Answers& got, F&& answer) {
  double best = 1e300;
  for (int rep = 0; rep < kRepeats; ++rep) {
    const auto t = Clock::now();
    if (threads <= 1) {
      const double c0 = thread_cpu_seconds();
      for (std::size_t qi = 0; qi < nq; ++qi) answer(qi, got[qi]);
      best = std::min(best, thread_cpu_seconds() - c0);
      continue;
    } else {
      std::vector<std::thread> pool;
      for (std::size_t w = 0; w < threads; ++w) {
        pool.emplace_back([&, w] {
          for (std::size_t qi = w; qi < nq; qi += threads) answer(qi, got[qi]);
        });
      }
      for (auto& th : pool) th.join();
    }
    best = std::min(best, seconds_since(t));
  }
  return static_cast<double>(nq) / best;
}

struct Point {
  std::string setting;
  double recall;
  double qps1;
  double qpsT;
};

// QPS at recall `target` along a curve ordered by growing search effort, log-interpolated between the two
// points that bracket it; nothing when the curve never reaches the target.
std::optional<double> qps_at(const std::vector<Point>& curve, double target, bool threaded) {
  auto q = [&](const Point& p) { return threaded ? p.qpsT : p.qps1; };
  if (curve.empty()) return std::nullopt;
  if (curve.front().recall >= target) return q(curve.front());
  for (std::size_t i = 1; i < curve.size(); ++i) {
    const Point& a = curve[i - 1];
    const Point& b = curve[i];
    if (a.recall < target && b.recall >= target) {
      const double f = (target - a.recall) / (b.recall - a.recall);
      return std::exp(std::log(q(a)) + f * (std::log(q(b)) - std::log(q(a))));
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

void print_curve(const char* name, const std::vector<Point>& curve, std::size_t qt) {
  std::printf("\n| %s | recall@10 | QPS (1 thread) | QPS (%zu threads) |\n|---|---|---|---|\n", name, qt);
  for (const auto& p : curve)
    std::printf("| %s | %.4f | %.0f | %.0f |\n", p.setting.c_str(), p.recall, p.qps1, p.qpsT);
}

void run_size(const Options& o, std::size_t n) {
  std::printf("\n## %zu clustered %zu-d f32 vectors (%zu clusters, spread %.2f), %zu queries, seed %llu\n", n,
              o.dim, o.clusters, o.spread, o.queries, static_cast<unsigned long long>(o.seed));
  std::fflush(stdout);
  const auto all = clustered(o, n);
  const float* data = all.data();
  const float* queries = all.data() + n * o.dim;
  tbb::task_arena arena(static_cast<int>(o.threads));

  // Exact top-10 by cosine (ties to the smaller id).
  auto t = Clock::now();
  Answers truth(o.queries);
  {
    tbb::task_arena all_threads(static_cast<int>(o.threads));
    all_threads.execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, o.queries), [&](const tbb::blocked_range<std::size_t>& r) {
            std::vector<std::pair<float, std::uint64_t>> scored(n);
            for (std::size_t qi = r.begin(); qi < r.end(); ++qi) {
              for (std::size_t i = 0; i < n; ++i) {
                scored[i] = {cosine_f32(queries + qi * o.dim, data + i * o.dim, o.dim), i + 1};
              }
              std::partial_sort(scored.begin(), scored.begin() + 10, scored.end(),
                                [](const auto& a, const auto& b) {
                                  return a.first != b.first ? a.first > b.first : a.second < b.second;
                                });
              for (int j = 0; j < 10; ++j) truth[qi].push_back(scored[j].second);
            }
          });
    });
  }
  std::printf("exact ground truth: %.1f s\n", seconds_since(t));
  std::fflush(stdout);
  const double vector_bytes = static_cast<double>(o.dim * sizeof(float));

  // ---- DuROro: signatures from the store, then the parallel batch build ----
  const double rss0 = resident_bytes();
  auto index = std::make_unique<DuROro>(o.dim, DuROroConfig{16, 128, 1.2f});
  t = Clock::now();
  if (!o.index_file.empty() && access(o.index_file.c_str(), R_OK) == 0) {
    auto r = DuROro::load_from_file(o.index_file);
    if (!r) { std::fprintf(stderr, "load failed\n"); std::exit(1); }
    *index = std::move(*r);
  } else if (o.insert_build) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t state = (i + 1) * 0x9E3779B97F4A7C15ULL;
      index->insert(std::span<const float>(data + i * o.dim, o.dim), i + 1, i, state);
    }
  } else {
    arena.execute([&] {
      FlatSource src;
      src.data = data;
      src.n = n;
      src.d = o.dim;
      auto snap = snapshot_build_signatures(src);
      index->batch_build_from_store(snap.ids, snap.slots, std::move(snap.signatures),
                                    o.exact_build ? std::span<const float>(data, n * o.dim) : std::span<const float>());
    });
  }
  const double duroro_build = seconds_since(t);
  if (!o.index_file.empty() && access(o.index_file.c_str(), R_OK) != 0) (void)index->save_to_file(o.index_file);
  // The index does not hold the vectors (the store does): they count as the f32 vectors beside it.
  const double duroro_bytes = (resident_bytes() - rss0) / static_cast<double>(n) + vector_bytes;
  {
    std::size_t no_in = 0;
    std::vector<std::uint8_t> has_in(n, 0);
    for (std::uint32_t p = 0; p < n; ++p)
      for (std::uint32_t w : index->layer0_neighbors(p)) has_in[w] = 1;
    for (auto h : has_in) no_in += h == 0 ? 1 : 0;
    // Positions a layer-0 walk from the entry can never reach, whatever its width.
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<std::uint32_t> stack{index->entry_point()};
    seen[index->entry_point()] = 1;
    while (!stack.empty()) {
      const std::uint32_t p = stack.back();
      stack.pop_back();
      for (std::uint32_t w : index->layer0_neighbors(p)) {
        if (!seen[w]) {
          seen[w] = 1;
          stack.push_back(w);
        }
      }
    }
    std::size_t unreachable = 0;
    for (auto h : seen) unreachable += h == 0 ? 1 : 0;
    std::printf("DuROro built in %.2f s (%s, %zu threads); average layer-0 degree %.1f; %zu positions "
                "without in-edges, %zu not reachable from the entry on layer 0; max level %zu\n",
                duroro_build, o.insert_build ? "single inserts" : "batch build", o.threads,
                index->stats().avg_layer0_degree, no_in, unreachable, index->max_level());
    std::fflush(stdout);
  }
  if (o.self > 0) {
    // Stored vectors searched with their own vector at the pipeline's widest usual setting (recall_k 512:
    // k = 1024, ef = 4096): those not among their own top 10.
    std::mt19937_64 pick(5);
    std::atomic<std::size_t> missing{0}, missing_exact{0};
    std::vector<std::uint32_t> sample(std::min(o.self, n));
    for (auto& p : sample) p = static_cast<std::uint32_t>(pick() % n);
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sample.size()), [&](const auto& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          const std::uint32_t p = sample[i];
          const std::span<const float> q(data + std::size_t{p} * o.dim, o.dim);
          auto scorer = [&](std::uint64_t slot) -> std::optional<float> {
            return cosine_f32(q.data(), data + slot * o.dim, o.dim);
          };
          auto found_in = [&](const std::vector<std::pair<std::uint64_t, float>>& hits) {
            bool found = false;
            for (std::size_t j = 0; j < std::min<std::size_t>(10, hits.size()); ++j) found |= hits[j].first == p + 1;
            return found;
          };
          if (!found_in(index->search_with_scorer(q, 1024, 4096, scorer))) missing.fetch_add(1);
          // The walk the search pipeline runs for f32 and f16 stores: navigated by exact cosines.
          SlotVectors sv;
          sv.first = data;
          sv.first_count = n;
          auto batch = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> out) {
            for (std::size_t j = 0; j < slots.size(); ++j) out[j] = scorer(slots[j]);
          };
          if (!found_in(index->search_exact_walk(q, 1024, 4096, sv, batch))) missing_exact.fetch_add(1);
        }
      });
    });
    std::printf("self-search (k 1024, ef 4096): %zu of %zu sampled stored vectors not in their own top 10 "
                "(signature walk), %zu (walk by exact similarities)\n",
                missing.load(), sample.size(), missing_exact.load());
    std::fflush(stdout);
  }

  auto du_point = [&](const std::string& name, std::size_t k, std::size_t ef) {
    Answers got(o.queries);
    auto answer = [&](std::size_t qi, std::vector<std::uint64_t>& out) {
      const std::span<const float> q(queries + qi * o.dim, o.dim);
      auto scorer = [&](std::uint64_t slot) -> std::optional<float> {
        return cosine_f32(q.data(), data + slot * o.dim, o.dim);
      };
      std::vector<std::pair<std::uint64_t, float>> hits;
      if (o.exact_walk) {
        SlotVectors sv;
        sv.first = data;
        sv.first_count = n;
        auto batch = [&](std::span<const std::uint64_t> slots, std::span<std::optional<float>> scores) {
          for (std::size_t j = 0; j < slots.size(); ++j) scores[j] = scorer(slots[j]);
        };
        hits = index->search_exact_walk(q, k, ef, sv, batch);
      } else {
        hits = index->search_with_scorer(q, k, ef, scorer);
      }
      out.clear();
      for (std::size_t j = 0; j < std::min<std::size_t>(10, hits.size()); ++j) out.push_back(hits[j].first);
    };
    const double qps1 = run_queries(o.queries, 1, got, answer);
    const double qpsT = run_queries(o.queries, o.query_threads, got, answer);
    return Point{name, recall_at_10(got, truth), qps1, qpsT};
  };

  const Point pipeline = du_point("k=160 ef=640", 160, 640);
  if (o.diag) {
    // What the signatures allow: rank every position by one signature measure, rescore the best `take`
    // exactly. A layer-0 walk navigated by that measure with width `take` can do no better.
    const std::size_t w = index->bq().words_per_vec();
    for (int metric = 0; metric < 3; ++metric) {
      for (std::size_t take : {160, 640}) {
        if (take > n) continue;
        Answers got(o.queries);
        arena.execute([&] {
          tbb::parallel_for(tbb::blocked_range<std::size_t>(0, o.queries), [&](const auto& r) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> sc(n);
            std::vector<std::pair<float, std::uint64_t>> ex;
            for (std::size_t qi = r.begin(); qi < r.end(); ++qi) {
              const auto sig = Bq2Signature::from_vector(std::span<const float>(queries + qi * o.dim, o.dim));
              for (std::uint32_t p = 0; p < n; ++p) {
                std::uint32_t d = 0;
                if (metric == 0) {
                  d = index->bq().navigation_score(p, sig, o.dim);
                } else if (metric == 1) {
                  d = index->bq().distance_to_sig(p, sig, o.dim);
                } else {
                  const std::uint64_t* rec = index->bq().record(p);
                  for (std::size_t j = 0; j < w; ++j) {
                    const std::uint64_t x = rec[j] ^ sig.pos()[j], one = rec[w + j] ^ sig.strong()[j],
                                        both = rec[w + j] & sig.strong()[j];
                    d += static_cast<std::uint32_t>(std::popcount(one) +
                                                    4 * (std::popcount(x) + std::popcount(x & one)) +
                                                    12 * std::popcount(x & both));
                  }
                }
                sc[p] = {d, p};
              }
              std::nth_element(sc.begin(), sc.begin() + static_cast<std::ptrdiff_t>(take), sc.end());
              ex.clear();
              for (std::size_t j = 0; j < take; ++j) {
                const auto p = sc[j].second;
                ex.emplace_back(cosine_f32(queries + qi * o.dim, data + std::size_t{p} * o.dim, o.dim), p + 1);
              }
              std::partial_sort(ex.begin(), ex.begin() + 10, ex.end(),
                                [](const auto& a, const auto& b) { return a.first > b.first; });
              for (int j = 0; j < 10; ++j) got[qi].push_back(ex[j].second);
            }
          });
        });
        std::printf("signatures alone: every position ranked by the %s, the best %zu rescored: recall@10 %.4f\n",
                    metric == 0 ? "Hamming score" : metric == 1 ? "weighted distance" : "build distance", take,
                    recall_at_10(got, truth));
      }
    }
  }
  std::vector<Point> du_curve;

  // ---- hnswlib: inner product on normalised copies ----
  std::vector<Point> hn_curve;
  double hnsw_build = 0, hnsw_bytes = 0;
  hnswlib::InnerProductSpace space(o.dim);
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
  std::vector<float> unit_q;
  if (o.peer) {
    unit_q.assign(queries, queries + o.queries * o.dim);
    auto normalise = [&](std::vector<float>& v) {
      for (std::size_t i = 0; i < v.size() / o.dim; ++i) {
        float s = 0;
        for (std::size_t d = 0; d < o.dim; ++d) s += v[i * o.dim + d] * v[i * o.dim + d];
        const float inv = s > 0 ? 1.0f / std::sqrt(s) : 0.0f;
        for (std::size_t d = 0; d < o.dim; ++d) v[i * o.dim + d] *= inv;
      }
    };
    normalise(unit_q);
    std::vector<float> unit(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n * o.dim));
    normalise(unit);
    const double hrss0 = resident_bytes();
    hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, 16, 128, 100);
    t = Clock::now();
    {
      std::atomic<std::size_t> next{0};
      std::vector<std::thread> workers;
      for (std::size_t w = 0; w < o.threads; ++w) {
        workers.emplace_back([&] {
          for (std::size_t i = next++; i < n; i = next++) hnsw->addPoint(unit.data() + i * o.dim, i + 1);
        });
      }
      for (auto& w : workers) w.join();
    }
    hnsw_build = seconds_since(t);
    // hnswlib keeps its own copy of the vectors, so its growth already holds them.
    hnsw_bytes = (resident_bytes() - hrss0) / static_cast<double>(n);
  }
  // The two curves are measured point by point in turn, so that a machine shared with other work loads
  // both indexes alike.
  const std::vector<std::size_t> hn_efs{10, 16, 24, 32, 48, 64, 96, 128, 256};
  for (std::size_t i = 0; i < std::max(o.efs.size(), hn_efs.size()); ++i) {
    if (i < o.efs.size()) du_curve.push_back(du_point("k=10 ef=" + std::to_string(o.efs[i]), 10, o.efs[i]));
    if (hnsw && i < hn_efs.size()) {
      const std::size_t ef = hn_efs[i];
      hnsw->setEf(ef);
      Answers got(o.queries);
      auto answer = [&](std::size_t qi, std::vector<std::uint64_t>& out) {
        auto res = hnsw->searchKnn(unit_q.data() + qi * o.dim, 10);
        out.clear();
        while (!res.empty()) {
          out.push_back(res.top().second);
          res.pop();
        }
        std::reverse(out.begin(), out.end());
      };
      const double qps1 = run_queries(o.queries, 1, got, answer);
      const double qpsT = run_queries(o.queries, o.query_threads, got, answer);
      hn_curve.push_back(Point{"ef=" + std::to_string(ef), recall_at_10(got, truth), qps1, qpsT});
    }
  }
  hnsw.reset();
  index.reset();

  std::printf("\n| index | build (s, %zu threads) | bytes/vector (resident growth, with the f32 vectors) |\n"
              "|---|---|---|\n| DuROro | %.2f | %.0f |\n",
              o.threads, duroro_build, duroro_bytes);
  if (o.peer) std::printf("| hnswlib | %.2f | %.0f |\n", hnsw_build, hnsw_bytes);
  print_curve("DuROro", {pipeline}, o.query_threads);
  print_curve("DuROro", du_curve, o.query_threads);
  if (o.peer) print_curve("hnswlib", hn_curve, o.query_threads);

  const auto du1 = qps_at(du_curve, 0.95, false), duT = qps_at(du_curve, 0.95, true);
  std::printf("\nDuROro QPS at recall 0.95: %s (1 thread), %s (%zu threads)\n", fmt_opt(du1, "%.0f").c_str(),
              fmt_opt(duT, "%.0f").c_str(), o.query_threads);
  std::optional<double> r1, rT;
  if (o.peer) {
    const auto hn1 = qps_at(hn_curve, 0.95, false), hnT = qps_at(hn_curve, 0.95, true);
    std::printf("hnswlib QPS at recall 0.95: %s (1 thread), %s (%zu threads)\n", fmt_opt(hn1, "%.0f").c_str(),
                fmt_opt(hnT, "%.0f").c_str(), o.query_threads);
    if (du1 && hn1) r1 = *du1 / *hn1;
    if (duT && hnT) rT = *duT / *hnT;
    std::printf("build time ratio DuROro / hnswlib: %.2f\n", duroro_build / hnsw_build);
  }
  std::printf("\nsize %zu: recall@10 at the pipeline setting: %.4f; QPS ratio vs hnswlib at recall 0.95: %s "
              "(1 query thread), %s (%zu query threads)\n",
              n, pipeline.recall, fmt_opt(r1, "%.3f").c_str(), fmt_opt(rT, "%.3f").c_str(), o.query_threads);
  std::fflush(stdout);
  if (!o.dump.empty()) {
    // The data, the queries, the truth and DuROro's figures, for bench/duroro_peers.py.
    const std::string base = o.dump + "/n" + std::to_string(n);
    auto write = [](const std::string& path, const void* p, std::size_t bytes) {
      std::ofstream f(path, std::ios::binary);
      f.write(static_cast<const char*>(p), static_cast<std::streamsize>(bytes));
    };
    write(base + ".data.f32", data, n * o.dim * sizeof(float));
    write(base + ".queries.f32", queries, o.queries * o.dim * sizeof(float));
    std::vector<std::uint64_t> flat;
    for (const auto& t10 : truth) flat.insert(flat.end(), t10.begin(), t10.end());
    write(base + ".truth.u64", flat.data(), flat.size() * sizeof(std::uint64_t));
    std::ofstream meta(base + ".json");
    meta << "{\"n\": " << n << ", \"dim\": " << o.dim << ", \"queries\": " << o.queries
         << ", \"threads\": " << o.threads << ", \"query_threads\": " << o.query_threads
         << ", \"duroro_build_s\": " << duroro_build << ", \"duroro_pipeline_recall\": " << pipeline.recall
         << ", \"duroro_qps_1\": " << (du1 ? *du1 : 0.0) << ", \"duroro_qps_t\": " << (duT ? *duT : 0.0)
         << "}\n";
    std::printf("data, queries, truth and DuROro's figures written to %s.*\n", base.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::printf("duroro_bench: %zu build threads, 1 and %zu query threads, %u online processors\n", o.threads,
              o.query_threads, std::thread::hardware_concurrency());
  for (std::size_t n : o.sizes) run_size(o, n);
  return 0;
}
