// Exact top-k (f32, 100,000 x 128, k = 10) against two baselines measured in the same run on the same data,
// thread for thread:
//   - hnswlib's brute-force index (inner product over the same vectors normalised to unit length): on one
//     thread against the exact search confined to one thread, and on T threads (queries spread over them)
//     against the exact search on T threads;
//   - a plain single-threaded loop (the same cosine kernel over the contiguous vectors, then a partial sort)
//     against the exact search on one thread.
// Prints the time per query of each and the ratios (baseline time / exact time; above 1 means exact is
// faster). Usage: exact_topk_bench [--threads T]
#include <hnswlib/hnswlib.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/exact.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

using namespace vizodozav;

namespace {

constexpr std::size_t N = 100000;
constexpr std::size_t DIM = 128;
constexpr std::size_t K = 10;
constexpr std::size_t QUERIES = 50;
constexpr int ROUNDS = 7;

using Clock = std::chrono::steady_clock;

// Time per query of one pass over all queries, in microseconds.
template <class F>
double time_per_query(F&& run_all_queries) {
  const auto t0 = Clock::now();
  run_all_queries();
  const auto t1 = Clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / QUERIES;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The baseline loop: score every slot of the flat array, then keep the best k (score descending, equal
// scores by ascending id, as the exact search orders them).
std::vector<std::uint64_t> plain_topk(std::span<const float> flat, const std::vector<std::uint64_t>& slot_ids,
                                      const float* q) {
  std::vector<std::pair<float, std::uint64_t>> scored;
  scored.reserve(slot_ids.size());
  for (std::size_t s = 0; s < slot_ids.size(); ++s)
    scored.emplace_back(cosine_f32(q, flat.data() + s * DIM, DIM), slot_ids[s]);
  std::partial_sort(scored.begin(), scored.begin() + K, scored.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < K; ++i) ids.push_back(scored[i].second);
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  // Threads of the multi-threaded comparison: --threads T (default 4, at most the online processors).
  std::size_t threads = std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--threads") threads = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
  }
  std::mt19937 rng(20240601);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> data(N * DIM), queries(QUERIES * DIM);
  for (float& x : data) x = normal(rng);
  for (float& x : queries) x = normal(rng);

  MemTable<float> store(DIM);
  for (std::size_t i = 0; i < N; ++i) {
    auto r = store.insert_with_id(i + 1, std::span<const float>(data.data() + i * DIM, DIM), Json::object());
    if (!r) {
      std::fprintf(stderr, "insert failed: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  const std::span<const float> flat = store.vectors.contiguous();

  // hnswlib baseline over unit vectors (inner product of unit vectors = cosine).
  hnswlib::InnerProductSpace space(DIM);
  hnswlib::BruteforceSearch<float> hnsw(&space, N);
  std::vector<float> unit(DIM);
  auto normalise = [&](const float* v) {
    double norm = 0;
    for (std::size_t d = 0; d < DIM; ++d) norm += double(v[d]) * v[d];
    const float inv = float(1.0 / std::sqrt(norm));
    for (std::size_t d = 0; d < DIM; ++d) unit[d] = v[d] * inv;
  };
  for (std::size_t i = 0; i < N; ++i) {
    normalise(data.data() + i * DIM);
    hnsw.addPoint(unit.data(), i + 1);
  }
  std::vector<float> unit_queries(QUERIES * DIM);
  for (std::size_t q = 0; q < QUERIES; ++q) {
    normalise(queries.data() + q * DIM);
    std::copy(unit.begin(), unit.end(), unit_queries.begin() + q * DIM);
  }

  // Agreement check before timing.
  std::size_t same_as_plain = 0, hnsw_overlap = 0;
  for (std::size_t q = 0; q < QUERIES; ++q) {
    const float* qv = queries.data() + q * DIM;
    auto hits = exact::search<float>(store, std::span<const float>(qv, DIM), K);
    std::vector<std::uint64_t> exact_ids;
    for (const auto& h : hits) exact_ids.push_back(h.id);
    if (exact_ids == plain_topk(flat, store.slot_ids, qv)) ++same_as_plain;
    auto pq = hnsw.searchKnn(unit_queries.data() + q * DIM, K);
    std::set<std::uint64_t> hn;
    while (!pq.empty()) {
      hn.insert(pq.top().second);
      pq.pop();
    }
    for (auto id : exact_ids) hnsw_overlap += hn.count(id);
  }

  // Thread for thread: the exact search confined to one thread against hnswlib's brute force answering the
  // queries one after the other on one thread; then the exact search on T threads (each query spread over
  // them) against hnswlib with T threads (each answering every T-th query, its usual way of using threads).
  // The methods take turns inside every round, so that a machine shared with other work loads them alike.
  std::size_t sink = 0;
  tbb::task_arena one_thread(1);
  tbb::task_arena t_threads(static_cast<int>(threads));
  std::vector<double> exact_1_us, exact_t_us, plain_us, hnsw_1_us, hnsw_t_us;
  auto exact_all = [&] {
    for (std::size_t q = 0; q < QUERIES; ++q)
      sink += exact::search<float>(store, std::span<const float>(queries.data() + q * DIM, DIM), K).size();
  };
  for (int round = 0; round < ROUNDS; ++round) {
    exact_1_us.push_back(time_per_query([&] { one_thread.execute(exact_all); }));
    hnsw_1_us.push_back(time_per_query([&] {
      for (std::size_t q = 0; q < QUERIES; ++q)
        sink += hnsw.searchKnn(unit_queries.data() + q * DIM, K).size();
    }));
    exact_t_us.push_back(time_per_query([&] { t_threads.execute(exact_all); }));
    hnsw_t_us.push_back(time_per_query([&] {
      std::vector<std::thread> pool;
      std::vector<std::size_t> found(threads, 0);
      for (std::size_t w = 0; w < threads; ++w) {
        pool.emplace_back([&, w] {
          for (std::size_t q = w; q < QUERIES; q += threads)
            found[w] += hnsw.searchKnn(unit_queries.data() + q * DIM, K).size();
        });
      }
      for (auto& th : pool) th.join();
      for (std::size_t f : found) sink += f;
    }));
    plain_us.push_back(time_per_query([&] {
      for (std::size_t q = 0; q < QUERIES; ++q)
        sink += plain_topk(flat, store.slot_ids, queries.data() + q * DIM).size();
    }));
  }
  const double t_exact_1 = median(exact_1_us), t_exact_t = median(exact_t_us), t_plain = median(plain_us),
               t_hnsw_1 = median(hnsw_1_us), t_hnsw_t = median(hnsw_t_us);

  std::printf("exact top-k bench: f32, %zu x %zu, k = %zu, %zu queries, median of %d rounds, 1 and %zu threads\n",
              N, DIM, K, QUERIES, ROUNDS, threads);
  std::printf("  agreement: exact == plain loop on %zu/%zu queries; hnswlib top-%zu overlap %.3f\n",
              same_as_plain, QUERIES, K, double(hnsw_overlap) / double(QUERIES * K));
  std::printf("  1 thread:   exact::search %9.1f us/query; hnswlib BruteforceSearch %9.1f us/query; "
              "plain loop %9.1f us/query\n",
              t_exact_1, t_hnsw_1, t_plain);
  std::printf("  %zu threads: exact::search %9.1f us/query; hnswlib BruteforceSearch %9.1f us/query\n", threads,
              t_exact_t, t_hnsw_t);
  std::printf("ratio hnswlib/exact (above 1: exact is faster): %.2f at 1 thread, %.2f at %zu threads; "
              "plain/exact at 1 thread %.2f\n",
              t_hnsw_1 / t_exact_1, t_hnsw_t / t_exact_t, threads, t_plain / t_exact_1);
  return sink == 0 ? 1 : 0;
}
