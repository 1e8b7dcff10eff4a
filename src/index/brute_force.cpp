#include "index/brute_force.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numeric>

#include "f16.hpp"
#include "index/scan_kernel.hpp"
#include "total_order.hpp"
#include "vector.hpp"

namespace vizodozav::brute_force {

namespace {
constexpr std::size_t PIECE_SLOTS = 1024;

// Ranking key: descending key = ranking order. +0 and -0 share a key (neither is greater), and every
// NaN takes the lowest key, so the order is a strict weak order whatever the scores.
std::int64_t rank_key(float s) {
  if (std::isnan(s)) return INT64_MIN;
  if (s == 0.0f) s = 0.0f;
  return total_order_key(s);
}
}  // namespace

template <class T>
std::vector<SearchHit> search_filter_map(std::span<const T> flat, std::size_t dim, std::span<const T> query,
                                         float min_score, const Eligibility& eligible) {
  if (flat.empty() || dim == 0) return {};
  const std::size_t slots = (flat.size() - 1) / dim + 1;
  const std::size_t pieces = (slots - 1) / PIECE_SLOTS + 1;
  std::vector<std::vector<SearchHit>> found(pieces);
  // Whole chunks are scored four at a time; a shorter last chunk is scored alone over the common length.
  const std::size_t whole = flat.size() / dim;
  const QueryScorer<T> scorer(query, dim);
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
    const std::size_t end = std::min(slots, (p + 1) * PIECE_SLOTS);
    std::vector<SearchHit>& out = found[p];
    const T* rows[4];
    std::uint64_t ids[4];
    float scores[4];
    std::size_t held = 0;
    auto flush = [&] {
      for (std::size_t j = held; j < 4; ++j) rows[j] = rows[0];
      scorer.score4(rows, scores);
      for (std::size_t j = 0; j < held; ++j)
        if (scores[j] >= min_score) out.push_back(SearchHit{ids[j], scores[j], Json()});
      held = 0;
    };
    for (std::size_t slot = p * PIECE_SLOTS; slot < end; ++slot) {
      const std::optional<std::uint64_t> id = eligible(slot);
      if (!id) continue;  // skipped before any scoring
      if (slot >= whole) {
        if (held > 0) flush();
        const auto chunk = flat.subspan(slot * dim);
        const float s = VectorType<T>::similarity(query, chunk);
        if (s >= min_score) out.push_back(SearchHit{*id, s, Json()});
        continue;
      }
      rows[held] = flat.data() + slot * dim;
      ids[held] = *id;
      if (++held == 4) flush();
    }
    if (held > 0) flush();
  });
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<SearchHit> hits;
  hits.reserve(total);
  for (auto& f : found) std::move(f.begin(), f.end(), std::back_inserter(hits));
  return hits;
}

std::vector<SearchHit> sort_and_truncate(std::vector<SearchHit> hits, std::size_t k) {
  if (k == 0) return {};
  const std::size_t n = hits.size();
  std::vector<std::int64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = rank_key(hits[i].score);
  // Equal keys by input position: the same order a stable sort gives, found by a partial sort.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto before = [&](std::size_t a, std::size_t b) {
    return keys[a] > keys[b] || (keys[a] == keys[b] && a < b);
  };
  const std::size_t kept = std::min(k, n);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), before);
  std::vector<SearchHit> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(std::move(hits[order[i]]));
  return out;
}

template std::vector<SearchHit> search_filter_map(std::span<const float>, std::size_t, std::span<const float>,
                                                  float, const Eligibility&);
template std::vector<SearchHit> search_filter_map(std::span<const f16>, std::size_t, std::span<const f16>,
                                                  float, const Eligibility&);
template std::vector<SearchHit> search_filter_map(std::span<const std::uint64_t>, std::size_t,
                                                  std::span<const std::uint64_t>, float, const Eligibility&);

}  // namespace vizodozav::brute_force
