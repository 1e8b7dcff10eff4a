// Exact top-k (f32, 100,000 x 128, k = 10) against two baselines measured in the same run on the same data:
//   - a plain single-threaded loop: the same cosine kernel over the contiguous vectors, then a partial sort;
//   - hnswlib's brute-force index: inner product over the same vectors normalised to unit length.
// Prints the time per query of each and the ratios (baseline time / exact time; above 1 means exact is
// faster).
#include <hnswlib/hnswlib.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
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

int main() {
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
  const std::span<const float> flat = store.vectors().contiguous();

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
    if (exact_ids == plain_topk(flat, store.slot_ids(), qv)) ++same_as_plain;
    auto pq = hnsw.searchKnn(unit_queries.data() + q * DIM, K);
    std::set<std::uint64_t> hn;
    while (!pq.empty()) {
      hn.insert(pq.top().second);
      pq.pop();
    }
    for (auto id : exact_ids) hnsw_overlap += hn.count(id);
  }

  // The methods take turns inside every round, so that a machine shared with other work loads them alike.
  std::size_t sink = 0;
  tbb::task_arena one_thread(1);
  std::vector<double> exact_us, exact_1_us, plain_us, hnsw_us;
  for (int round = 0; round < ROUNDS; ++round) {
    exact_us.push_back(time_per_query([&] {
      for (std::size_t q = 0; q < QUERIES; ++q)
        sink += exact::search<float>(store, std::span<const float>(queries.data() + q * DIM, DIM), K).size();
    }));
    exact_1_us.push_back(time_per_query([&] {
      one_thread.execute([&] {
        for (std::size_t q = 0; q < QUERIES; ++q)
          sink +=
              exact::search<float>(store, std::span<const float>(queries.data() + q * DIM, DIM), K).size();
      });
    }));
    plain_us.push_back(time_per_query([&] {
      for (std::size_t q = 0; q < QUERIES; ++q)
        sink += plain_topk(flat, store.slot_ids(), queries.data() + q * DIM).size();
    }));
    hnsw_us.push_back(time_per_query([&] {
      for (std::size_t q = 0; q < QUERIES; ++q)
        sink += hnsw.searchKnn(unit_queries.data() + q * DIM, K).size();
    }));
  }
  const double t_exact = median(exact_us), t_exact_1 = median(exact_1_us), t_plain = median(plain_us),
               t_hnsw = median(hnsw_us);

  std::printf(
      "exact top-k bench: f32, %zu x %zu, k = %zu, %zu queries, median of %d rounds, %d worker threads\n", N,
      DIM, K, QUERIES, ROUNDS, tbb::info::default_concurrency());
  std::printf("  agreement: exact == plain loop on %zu/%zu queries; hnswlib top-%zu overlap %.3f\n",
              same_as_plain, QUERIES, K, double(hnsw_overlap) / double(QUERIES * K));
  std::printf("  exact::search (parallel)        %10.1f us/query\n", t_exact);
  std::printf("  exact::search on one thread     %10.1f us/query   ratio one-thread/exact = %.2f\n",
              t_exact_1, t_exact_1 / t_exact);
  std::printf("  plain single-threaded loop      %10.1f us/query   ratio plain/exact   = %.2f\n", t_plain,
              t_plain / t_exact);
  std::printf("  hnswlib BruteforceSearch        %10.1f us/query   ratio hnswlib/exact = %.2f\n", t_hnsw,
              t_hnsw / t_exact);
  return sink == 0 ? 1 : 0;
}
