// The whole hybrid search of a Database against hnswlib on the same data, in one run.
//
// Data per size: n clustered 128-d f32 vectors and q queries from the same clusters (fixed seed); the
// truth is an exact cosine top-10. The database lives in a temporary folder; its vectors go straight into
// the store (no log), then the first search builds the graph index automatically (phase 1), which is
// timed and whose peak estimate is set beside the measured growth of resident memory. hnswlib: M 16,
// ef_construction 128, inner product on normalised copies (= cosine), built on the same thread count.
//
// Reported per size:
//   - phase 1 build time; peak estimate against resident-memory growth;
//   - one thread, search_hybrid at top_k 10, expand_depth 0, over recall_k: QPS and recall@10, and the
//     same settings through the bare vector-recall stage (the pipeline's overhead over it); hnswlib over
//     ef; the QPS ratio at recall 0.95 (log-interpolated on each curve);
//   - expand_depth 2 with ten random edges per node: QPS at the recall_k reaching 0.95;
//   - batch search of all queries at parallelism T = min(4, cores) against hnswlib on T threads, and the
//     batch's scaling from 1 to T.
//
// Usage: search_bench [--sizes 10000,100000,300000] [--queries Q] [--seed X]
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/database.hpp"
#include "database/search_handle.hpp"
#include "search/pipeline.hpp"
#include "search/vector_recall.hpp"
#include "threads.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {

using Clock = std::chrono::steady_clock;
// Every vector here has kDim floats: the data, the truth scan, the database config and the hnswlib
// space all use it.
constexpr std::size_t kDim = 128;
constexpr std::size_t kClusters = 1000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident set size from Linux's /proc/self/statm: the second field counts resident pages, scaled
// by the page size. If the file cannot be read, both fields stay 0 and the result is 0.
double resident_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Cluster centres are drawn first, then each point picks a centre with rng() % kClusters and adds
// unit-variance noise. The same seed always yields the same data, and callers take the last rows
// as queries.
std::vector<float> clustered(std::size_t total, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> centres(kClusters * kDim);
  for (float& c : centres) c = unit(rng);
  std::vector<float> out(total * kDim);
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t k = rng() % kClusters;
    for (std::size_t d = 0; d < kDim; ++d) out[i * kDim + d] = centres[k * kDim + d] + unit(rng);
  }
  return out;
}

using Answers = std::vector<std::vector<std::uint64_t>>;

// Each row's hits among the first ten returned ids are divided by a fixed 10, so 7 matching ids
// score 0.7. This assumes truth rows hold ten ids, which the partial sort in run_size produces.
double recall_at_10(const Answers& got, const Answers& truth) {
  double sum = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    std::size_t hit = 0;
    for (std::size_t j = 0; j < std::min<std::size_t>(10, got[i].size()); ++j)
      hit += std::count(truth[i].begin(), truth[i].end(), got[i][j]);
    sum += static_cast<double>(hit) / 10.0;
  }
  return sum / static_cast<double>(truth.size());
}

// One measured point of a curve. The setting text is parsed back later by fixed prefix length, so
// its format must stay "recall_k N" or "ef N".
struct Point {
  std::string setting;
  double recall;
  double qps;
};

// Curves are ordered by rising setting. The QPS comes from the first segment that crosses the
// target, with log QPS interpolated linearly in recall. Example: (0.93, 2000) to (0.97, 1000) at
// 0.95 gives f 0.5 and about 1414 QPS. A curve already above target returns its first QPS, and one
// never reaching it returns nullopt.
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

// Best QPS of three passes of answer(qi) over every query on one thread.
template <class F>
double single_thread_qps(std::size_t nq, F&& answer) {
  // Wall time, fastest of three passes, so one-thread numbers include any waiting on a shared
  // machine.
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t = Clock::now();
    for (std::size_t qi = 0; qi < nq; ++qi) answer(qi);
    best = std::min(best, seconds_since(t));
  }
  return static_cast<double>(nq) / best;
}

// A min_score of -1 is the cosine floor, so no hit is cut by score. recall_k 0 is used only for
// the first, build-triggering search.
SearchConfig bench_config(std::uint64_t recall_k, std::uint64_t depth) {
  SearchConfig c = SearchConfig::for_search();
  c.top_k = 10;
  c.recall_k = recall_k;
  c.expand_depth = depth;
  c.min_score = -1.0f;
  return c;
}

void run_size(std::size_t n, std::size_t nq, std::uint64_t seed) {
  std::printf("\n## %zu clustered %zu-d f32 vectors, %zu queries\n", n, kDim, nq);
  std::fflush(stdout);
  const auto all = clustered(n + nq, seed);
  const float* data = all.data();
  const float* queries = all.data() + n * kDim;
  Answers truth(nq);
  // Queries are split over TBB workers, each with its own n-entry scratch buffer. Ties go to the
  // smaller id, and ids are i + 1 to match the ids inserted into the store.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nq), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<std::pair<float, std::uint64_t>> scored(n);
    for (std::size_t qi = r.begin(); qi < r.end(); ++qi) {
      for (std::size_t i = 0; i < n; ++i) scored[i] = {cosine_f32(queries + qi * kDim, data + i * kDim, kDim), i + 1};
      std::partial_sort(scored.begin(), scored.begin() + 10, scored.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      for (int j = 0; j < 10; ++j) truth[qi].push_back(scored[j].second);
    }
  });

  // The folder name carries the process id, and any leftover folder is removed so the database
  // opens empty.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vz_search_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  DatabaseConfig cfg;
  cfg.dim = kDim;
  auto opened = Database<float>::open_with_config((dir / "b.udb").string(), cfg);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  Database<float>& db = **opened;
  {
    // Vectors go into the memtable under its write lock with empty payloads. Insert failures are
    // ignored.
    WriteGuard w = write_or_recover(db.memtable->lock);
    for (std::size_t i = 0; i < n; ++i)
      (void)db.memtable->table.insert_with_id(i + 1, std::span<const float>(data + i * kDim, kDim), Json::object());
  }
  std::uint64_t peak = 0;
  {
    ReadGuard r = read_or_recover(db.memtable->lock);
    // The estimate is taken under the read lock from the store's current size, before anything is
    // built.
    peak = pipeline::auto_build_peak_bytes(db.memtable->table.estimated_memory_bytes(), n, kDim);
  }
  // The timed span and the memory growth cover both the build and this single query.
  const double rss0 = resident_bytes();
  auto t = Clock::now();
  (void)db.search_hybrid(std::nullopt, std::span<const float>(queries, kDim), bench_config(0, 0));
  const double build_s = seconds_since(t);
  const double grown = resident_bytes() - rss0;
  std::printf("phase 1 (automatic build + first search): %.2f s; peak estimate %.1f MB (store included), "
              "resident growth %.1f MB\n",
              build_s, static_cast<double>(peak) / 1048576.0, grown / 1048576.0);

  // ---- one thread ----
  std::vector<Point> ours, bare, peer;
  Answers got(nq);
  // got is shared by this sweep and the hnswlib sweep and is overwritten each pass.
  for (std::uint64_t rk : {10, 16, 24, 32, 48, 64, 96, 128}) {
    const SearchConfig c = bench_config(rk, 0);
    const double qps = single_thread_qps(nq, [&](std::size_t qi) {
      auto hits = db.search_hybrid(std::nullopt, std::span<const float>(queries + qi * kDim, kDim), c);
      got[qi].clear();
      for (const SearchHit& h : *hits) got[qi].push_back(h.id);
    });
    ours.push_back({"recall_k " + std::to_string(rk), recall_at_10(got, truth), qps});
    // The bare stage gets a sanitized copy of the same settings. Its ranking is discarded, so its
    // recall is copied from the pipeline row.
    SearchConfig s = c;
    (void)sanitize_config(s, kDim);
    const double bare_qps = single_thread_qps(nq, [&](std::size_t qi) {
      // A read lock is taken per query, so the bare stage's cost includes locking like a search
      // would.
      ReadGuard r = read_or_recover(db.memtable->lock);
      Ranking ranking;
      recall_vector_ranked(db.memtable->table, s,
                           std::optional<std::span<const float>>(std::span<const float>(queries + qi * kDim, kDim)),
                           ranking);
    });
    bare.push_back({"recall_k " + std::to_string(rk), ours.back().recall, bare_qps});
  }
  {
    hnswlib::InnerProductSpace space(kDim);
    // Queries are normalised too and sit after the n data rows, so query qi is read at row n + qi.
    // A zero vector stays zero.
    std::vector<float> unit(all.size());
    for (std::size_t i = 0; i < n + nq; ++i) {
      double norm = 0;
      for (std::size_t d = 0; d < kDim; ++d) norm += double(all[i * kDim + d]) * all[i * kDim + d];
      const float inv = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
      for (std::size_t d = 0; d < kDim; ++d) unit[i * kDim + d] = all[i * kDim + d] * inv;
    }
    auto hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, 16, 128, 100);
    // Between 1 and 4 builder threads.
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(available_cpus(), 4));
    t = Clock::now();
    std::vector<std::thread> builders;
    for (std::size_t w = 0; w < threads; ++w)
      builders.emplace_back([&, w] {
        // Strided split: worker w adds rows w, w + threads, and so on, all inserting concurrently
        // into one index under labels i + 1.
        for (std::size_t i = w; i < n; i += threads) hnsw->addPoint(unit.data() + i * kDim, i + 1);
      });
    for (auto& b : builders) b.join();
    std::printf("hnswlib build (M 16, ef_construction 128, %zu threads): %.2f s\n", threads, seconds_since(t));
    for (std::size_t ef : {10, 16, 24, 32, 48, 64, 96, 128, 192, 256}) {
      hnsw->setEf(ef);
      const double qps = single_thread_qps(nq, [&](std::size_t qi) {
        // hnswlib's heap has the largest distance on top, so popping yields worst first and the
        // reverse puts the best first.
        auto res = hnsw->searchKnn(unit.data() + (n + qi) * kDim, 10);
        got[qi].clear();
        while (!res.empty()) {
          got[qi].push_back(res.top().second);
          res.pop();
        }
        std::reverse(got[qi].begin(), got[qi].end());
      });
      peer.push_back({"ef " + std::to_string(ef), recall_at_10(got, truth), qps});
    }

    std::printf("\n| setting | recall@10 | search_hybrid QPS | bare recall QPS | pipeline cost |\n|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < ours.size(); ++i)
      std::printf("| %s | %.4f | %.0f | %.0f | %+.1f%% |\n", ours[i].setting.c_str(), ours[i].recall, ours[i].qps,
                  bare[i].qps, (bare[i].qps / ours[i].qps - 1.0) * 100.0);
    std::printf("\n| hnswlib | recall@10 | QPS |\n|---|---|---|\n");
    for (const Point& p : peer) std::printf("| %s | %.4f | %.0f |\n", p.setting.c_str(), p.recall, p.qps);
    const auto a = qps_at(ours, 0.95), b = qps_at(peer, 0.95);
    if (a && b)
      std::printf("\nQPS at recall@10 0.95, one thread: search_hybrid %.0f, hnswlib %.0f, ratio %.2f\n", *a, *b,
                  *a / *b);
    else
      std::printf("\nrecall@10 0.95 not reached by %s\n", a ? "hnswlib" : "search_hybrid");

    // ---- expansion over ten random edges per node ----
    std::uint64_t rk95 = 128;
    for (std::size_t i = 0; i < ours.size(); ++i)
      if (ours[i].recall >= 0.95) {
        // "recall_k " is 9 characters, so the number starts at offset 9. If no setting reaches
        // 0.95, rk95 stays 128.
        rk95 = std::strtoull(ours[i].setting.c_str() + 9, nullptr, 10);
        break;
      }
    {
      std::mt19937_64 rng(seed + 1);
      WriteGuard w = write_or_recover(db.memtable->lock);
      // Each node gets ten "related" edges of weight 0.5 to uniformly random targets in 1..n,
      // which may include itself or repeats. The seed is the data seed plus one, so the graph is
      // reproducible.
      for (std::size_t i = 1; i <= n; ++i)
        for (int e = 0; e < 10; ++e)
          (void)db.memtable->table.upsert_edge(i, 1 + rng() % n, "related", Json(), 0.5f);
    }
    const SearchConfig deep = bench_config(rk95, 2);
    const double deep_qps = single_thread_qps(nq, [&](std::size_t qi) {
      (void)db.search_hybrid(std::nullopt, std::span<const float>(queries + qi * kDim, kDim), deep);
    });
    std::printf("expand_depth 2, ten edges per node, recall_k %llu: %.0f QPS one thread\n",
                static_cast<unsigned long long>(rk95), deep_qps);

    // ---- batch at T threads ----
    const std::size_t T = std::min<std::size_t>(4, available_cpus());
    std::vector<std::vector<float>> qs(nq);
    for (std::size_t qi = 0; qi < nq; ++qi) qs[qi].assign(queries + qi * kDim, queries + (qi + 1) * kDim);
    // Batch of 10,000 queries: the held-out queries repeated.
    std::vector<std::vector<float>> batch;
    while (batch.size() < 10000) batch.push_back(qs[batch.size() % nq]);
    const SearchConfig bc = bench_config(rk95, 0);
    const auto handle = SearchHandle<float>::of(db);
    // Fastest of three wall-time runs of the whole batch at parallelism p, as queries per second.
    auto batch_rate = [&](std::size_t p) {
      double best = 1e300;
      for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = Clock::now();
        (void)handle.search_batch(batch, bc, p);
        best = std::min(best, seconds_since(t0));
      }
      return static_cast<double>(batch.size()) / best;
    };
    const double b1 = batch_rate(1), bT = batch_rate(T);
    std::size_t ef95 = 256;
    for (const Point& p : peer)
      if (p.recall >= 0.95) {
        // "ef " is 3 characters. If hnswlib never reaches 0.95, ef95 stays 256, the top of its
        // sweep.
        ef95 = std::strtoull(p.setting.c_str() + 3, nullptr, 10);
        break;
      }
    hnsw->setEf(ef95);
    double peerT = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = Clock::now();
      std::vector<std::thread> pool;
      for (std::size_t w = 0; w < T; ++w)
        pool.emplace_back([&, w] {
          // Each thread takes every T-th batch entry, and qi % nq maps it back to the same
          // held-out query the batch repeats. Answers are discarded.
          for (std::size_t qi = w; qi < batch.size(); qi += T)
            (void)hnsw->searchKnn(unit.data() + (n + qi % nq) * kDim, 10);
        });
      for (auto& th : pool) th.join();
      peerT = std::min(peerT, seconds_since(t0));
    }
    const double peer_rate = static_cast<double>(batch.size()) / peerT;
    std::printf("batch of %zu queries: parallelism 1 %.0f QPS, parallelism %zu %.0f QPS (scaling %.2fx); hnswlib "
                "ef %zu on %zu threads %.0f QPS; ratio %.2f\n",
                batch.size(), b1, T, bT, bT / b1, ef95, T, peer_rate, bT / peer_rate);
  }
  std::fflush(stdout);
  // The database is released before its folder is deleted.
  opened->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{10000, 100000, 300000};
  std::size_t nq = 1000;
  std::uint64_t seed = 42;
  // Arguments are read in key–value pairs. Unknown keys are skipped, and a trailing key without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--sizes") {
      sizes.clear();
      std::stringstream ss(argv[i + 1]);
      std::string part;
      while (std::getline(ss, part, ',')) sizes.push_back(std::strtoull(part.c_str(), nullptr, 10));
    } else if (k == "--queries") {
      nq = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (k == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
  }
  for (std::size_t n : sizes) run_size(n, nq, seed);
  return 0;
}
