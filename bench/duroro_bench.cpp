// The DuROro graph index against hnswlib on the same data, in one run.
//
// Data: n clustered 128-d f32 vectors and q queries drawn from the same clusters, from a fixed seed.
// Reported per index: build time (same thread count for both), memory per vector, recall@10 against an exact
// cosine scan, and single-threaded queries per second. DuROro is built the way the search pipeline builds
// it (signatures from the store, then the parallel batch build) and searched with the pipeline's settings
// for top_k = 10 (k = 160, ef = 640) plus a range of beams with k = 10; hnswlib (M = 16, ef_construction =
// 128, inner product on normalised vectors = cosine) at several ef values.
//
// Usage: duroro_bench [--n N] [--queries Q] [--dim D] [--clusters C] [--spread S] [--threads T] [--seed X]
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/duroro.hpp"
#include "index/duroro_build.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {

struct Options {
  std::size_t n = 100000;
  std::size_t queries = 1000;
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
    if (k == "--n")
      o.n = std::strtoull(v, nullptr, 10);
    else if (k == "--queries")
      o.queries = std::strtoull(v, nullptr, 10);
    else if (k == "--dim")
      o.dim = std::strtoull(v, nullptr, 10);
    else if (k == "--clusters")
      o.clusters = std::strtoull(v, nullptr, 10);
    else if (k == "--spread")
      o.spread = std::strtof(v, nullptr);
    else if (k == "--threads")
      o.threads = std::strtoull(v, nullptr, 10);
    else if (k == "--seed")
      o.seed = std::strtoull(v, nullptr, 10);
    else {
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

// Points around unit-normal centres with normal noise; the first n are the data, the rest the queries.
std::vector<float> clustered(const Options& o) {
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<float> unit(0.0f, 1.0f), noise(0.0f, o.spread);
  std::vector<float> centres(o.clusters * o.dim);
  for (float& c : centres) c = unit(rng);
  const std::size_t total = o.n + o.queries;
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

struct Row {
  std::string index;
  std::string setting;
  double build_s;
  double bytes_index;
  double bytes_total;
  double recall;
  double qps;
};

double recall_at_10(const std::vector<std::vector<std::uint64_t>>& got,
                    const std::vector<std::vector<std::uint64_t>>& truth) {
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

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::printf(
      "data: %zu clustered %zu-d f32 vectors (%zu clusters, spread %.2f), %zu queries, seed %llu, %zu build "
      "threads\n",
      o.n, o.dim, o.clusters, o.spread, o.queries, static_cast<unsigned long long>(o.seed), o.threads);
  const auto all = clustered(o);
  const float* data = all.data();
  const float* queries = all.data() + o.n * o.dim;
  tbb::task_arena arena(static_cast<int>(o.threads));

  // Exact top-10 by cosine (ties to the smaller id).
  auto t = Clock::now();
  std::vector<std::vector<std::uint64_t>> truth(o.queries);
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, o.queries), [&](const tbb::blocked_range<std::size_t>& r) {
          std::vector<std::pair<float, std::uint64_t>> scored(o.n);
          for (std::size_t qi = r.begin(); qi < r.end(); ++qi) {
            for (std::size_t i = 0; i < o.n; ++i) {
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
  std::printf("exact ground truth: %.1f s\n", seconds_since(t));

  std::vector<Row> rows;

  // ---- DuROro: signatures from the store, then the parallel batch build ----
  DuROro index(o.dim, DuROroConfig{16, 128, 1.2f});
  t = Clock::now();
  arena.execute([&] {
    FlatSource src;
    src.data = data;
    src.n = o.n;
    src.d = o.dim;
    auto snap = snapshot_build_signatures(src);
    index.batch_build_from_store(snap.ids, snap.slots, std::move(snap.signatures));
  });
  const double duroro_build = seconds_since(t);
  const auto st = index.stats();
  // The graph and signatures as the index reports them, plus its per-position ids, slots, tombstone and level
  // bytes and the id map (about 40 bytes per entry in a node-based hash map).
  const double duroro_bytes =
      (static_cast<double>(st.memory_bytes) + 58.0 * static_cast<double>(o.n)) / static_cast<double>(o.n);
  const double vector_bytes = static_cast<double>(o.dim * sizeof(float));

  struct DuSetting {
    const char* name;
    std::size_t k, ef;
  };
  const DuSetting du_settings[] = {
      {"k=160 ef=640 (pipeline, top_k 10)", 160, 640},
      {"k=10 ef=2560", 10, 2560},
      {"k=10 ef=1280", 10, 1280},
      {"k=10 ef=640", 10, 640},
      {"k=10 ef=320", 10, 320},
      {"k=10 ef=160", 10, 160},
      {"k=10 ef=80", 10, 80},
  };
  for (const auto& s : du_settings) {
    std::vector<std::vector<std::uint64_t>> got(o.queries);
    double best = 1e300;
    for (int rep = 0; rep < kRepeats; ++rep) {
      t = Clock::now();
      for (std::size_t qi = 0; qi < o.queries; ++qi) {
        const std::span<const float> q(queries + qi * o.dim, o.dim);
        auto scorer = [&](std::uint64_t slot) -> std::optional<float> {
          return cosine_f32(q.data(), data + slot * o.dim, o.dim);
        };
        const auto hits = index.search_with_scorer(q, s.k, s.ef, scorer);
        got[qi].clear();
        for (std::size_t j = 0; j < std::min<std::size_t>(10, hits.size()); ++j)
          got[qi].push_back(hits[j].first);
      }
      best = std::min(best, seconds_since(t));
    }
    rows.push_back({"DuROro", s.name, duroro_build, duroro_bytes, duroro_bytes + vector_bytes,
                    recall_at_10(got, truth), static_cast<double>(o.queries) / best});
  }

  // ---- hnswlib: inner product on normalised copies ----
  std::vector<float> unit(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(o.n * o.dim));
  std::vector<float> unit_q(queries, queries + o.queries * o.dim);
  auto normalise = [&](std::vector<float>& v) {
    for (std::size_t i = 0; i < v.size() / o.dim; ++i) {
      float s = 0;
      for (std::size_t d = 0; d < o.dim; ++d) s += v[i * o.dim + d] * v[i * o.dim + d];
      const float inv = s > 0 ? 1.0f / std::sqrt(s) : 0.0f;
      for (std::size_t d = 0; d < o.dim; ++d) v[i * o.dim + d] *= inv;
    }
  };
  normalise(unit);
  normalise(unit_q);
  hnswlib::InnerProductSpace space(o.dim);
  hnswlib::HierarchicalNSW<float> hnsw(&space, o.n, 16, 128, 100);
  t = Clock::now();
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < o.threads; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < o.n; i = next++) hnsw.addPoint(unit.data() + i * o.dim, i + 1);
      });
    }
    for (auto& w : workers) w.join();
  }
  const double hnsw_build = seconds_since(t);
  double hnsw_upper = 0;
  for (std::size_t i = 0; i < o.n; ++i)
    hnsw_upper += static_cast<double>(hnsw.element_levels_[i]) * hnsw.size_links_per_element_;
  // Level-0 block (links, vector, label) and upper link lists, plus per element: the link-list pointer, the
  // level, the element mutex and the label map entry (about 40 bytes).
  const double hnsw_total = (static_cast<double>(o.n) * (hnsw.size_data_per_element_ + sizeof(void*) +
                                                         sizeof(int) + sizeof(std::mutex) + 40.0) +
                             hnsw_upper) /
                            static_cast<double>(o.n);
  for (std::size_t ef : {16, 32, 64, 128, 256}) {
    hnsw.setEf(ef);
    std::vector<std::vector<std::uint64_t>> got(o.queries);
    double best = 1e300;
    for (int rep = 0; rep < kRepeats; ++rep) {
      t = Clock::now();
      for (std::size_t qi = 0; qi < o.queries; ++qi) {
        auto res = hnsw.searchKnn(unit_q.data() + qi * o.dim, 10);
        std::vector<std::uint64_t> ids;
        while (!res.empty()) {
          ids.push_back(res.top().second);
          res.pop();
        }
        std::reverse(ids.begin(), ids.end());
        got[qi] = std::move(ids);
      }
      best = std::min(best, seconds_since(t));
    }
    rows.push_back({"hnswlib", "ef=" + std::to_string(ef), hnsw_build, hnsw_total - vector_bytes, hnsw_total,
                    recall_at_10(got, truth), static_cast<double>(o.queries) / best});
  }

  std::printf(
      "\n| index | search setting | build (s, %zu threads) | bytes/vector (index) | bytes/vector (with f32 "
      "vectors) | recall@10 | QPS (1 thread) |\n",
      o.threads);
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %.2f | %.0f | %.0f | %.4f | %.0f |\n", r.index.c_str(), r.setting.c_str(),
                r.build_s, r.bytes_index, r.bytes_total, r.recall, r.qps);
  }
  std::printf("\nbuild time ratio DuROro / hnswlib: %.2f\n", duroro_build / hnsw_build);
  return 0;
}
