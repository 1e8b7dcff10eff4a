// Small fixtures shared by the graph-index tests: clustered vectors, an exact cosine top-k and recall.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "index/duroro.hpp"
#include "vector.hpp"

namespace vizodozav::testing {

// n vectors of `dim` floats around `clusters` random centres (unit normal), back to back, with normal noise
// of deviation `spread` per component: clusters that overlap, as embeddings do.
inline std::vector<float> clustered_vectors(std::size_t n, std::size_t dim, std::size_t clusters,
                                            std::uint64_t seed, float spread = 0.8f) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> centre(0.0f, 1.0f), noise(0.0f, spread);
  std::vector<float> c(clusters * dim);
  for (float& x : c) x = centre(rng);
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = rng() % clusters;
    for (std::size_t d = 0; d < dim; ++d) out[i * dim + d] = c[k * dim + d] + noise(rng);
  }
  return out;
}

// The scorer the store supplies, over a flat array indexed by slot: cosine of the query and the slot's
// vector.
struct FlatCosine {
  std::span<const float> data;
  std::size_t dim;
  std::span<const float> query;
  std::optional<float> operator()(std::uint64_t slot) const {
    if ((slot + 1) * dim > data.size()) return std::nullopt;
    return cosine_f32(query.data(), data.data() + slot * dim, dim);
  }
};

// Exact top-k ids (id = slot + 1) by cosine, ties to the smaller id.
inline std::vector<std::uint64_t> exact_top_k(std::span<const float> data, std::size_t dim,
                                              std::span<const float> q, std::size_t k) {
  const std::size_t n = data.size() / dim;
  std::vector<std::pair<float, std::uint64_t>> all;
  for (std::size_t i = 0; i < n; ++i)
    all.emplace_back(cosine_f32(q.data(), data.data() + i * dim, dim), i + 1);
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)), all.end(),
                    [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first > b.first : a.second < b.second;
                    });
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < std::min(k, n); ++i) ids.push_back(all[i].second);
  return ids;
}

// Mean recall@k of the index over `queries` (back to back), searching with width ef.
inline double mean_recall(const DuROro& index, std::span<const float> data, std::span<const float> queries,
                          std::size_t dim, std::size_t k, std::size_t ef) {
  const std::size_t nq = queries.size() / dim;
  double sum = 0.0;
  for (std::size_t i = 0; i < nq; ++i) {
    const auto q = queries.subspan(i * dim, dim);
    const auto truth = exact_top_k(data, dim, q, k);
    FlatCosine scorer{data, dim, q};
    const auto got = index.search_with_scorer(q, k, ef, scorer);
    std::size_t hit = 0;
    for (const auto& [id, score] : got) hit += std::count(truth.begin(), truth.end(), id);
    sum += static_cast<double>(hit) / static_cast<double>(truth.size());
  }
  return sum / static_cast<double>(nq);
}

}  // namespace vizodozav::testing
