#include "search/diversity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "checked.hpp"
#include "index/brute_force.hpp"
#include "log.hpp"
#include "search/dense_kernels.hpp"
#include "search/vector_recall.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

namespace vizodozav {

std::optional<std::vector<std::size_t>> dpp_greedy(std::span<const float> vectors, std::size_t dim,
                                                   std::span<const float> scores, std::size_t k,
                                                   float quality_weight) {
  const std::size_t n = scores.size();
  if (n <= k) {
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
  }
  if (k == 0) return std::vector<std::size_t>{};
  const std::optional<std::uint64_t> factor_len = checked_mul(k, n);
  const std::optional<std::uint64_t> unit_len = checked_mul(n, dim);
  if (!factor_len || !unit_len || *unit_len != vectors.size() ||
      !checked_mul(*factor_len, sizeof(float)) || *factor_len > PTRDIFF_MAX / sizeof(float))
    return std::nullopt;
  try {
    // Unit vectors, transposed (dim × n) so that a kernel row is n dot products updated term by term.
    std::vector<float> unit(vectors.begin(), vectors.end());
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<float> v(unit.data() + i * dim, dim);
      const float len = dense::norm(v);
      if (std::isinf(len)) {
        // The squares passed the largest float (components beyond about 1e19; every full-range u64 word
        // is one): divided by an infinite length the vector would lose its direction and every pair of
        // such hits would look unrelated. The length is taken in doubles, where no float's square
        // overflows.
        double sq = 0.0;
        for (float x : v) sq += static_cast<double>(x) * static_cast<double>(x);
        const double wide = std::sqrt(sq);
        for (float& x : v) x = static_cast<float>(static_cast<double>(x) / wide);
        continue;
      }
      const float floored = std::max(len, 1e-10f);
      for (float& x : v) x = x / floored;
    }
    std::vector<float> unit_t;
    dense::transpose(unit, n, dim, unit_t);

    std::vector<float> floored(n), quality(n), gain(n);
    bool overflow = false;
    for (std::size_t i = 0; i < n; ++i) {
      floored[i] = std::isnan(scores[i]) ? DPP_QUALITY_FLOOR : std::max(scores[i], DPP_QUALITY_FLOOR);
      quality[i] = std::pow(floored[i], quality_weight);
      gain[i] = quality[i] * quality[i] + DPP_GAIN_OFFSET;
      overflow = overflow || !std::isfinite(gain[i]);
    }
    if (overflow) {
      // Large scores under a large weight (above about 85 at weight 10) overflow the squared qualities: every
      // such gain is infinite, its first factor row turns the others into NaN, and the selection would end
      // after a pick or two. Scaling every quality by the same factor scales every gain alike and leaves
      // the greedy choices as they are (but for the tiny gain offset and stop gain), so the scores are taken
      // relative to the best one instead.
      const float top = *std::max_element(floored.begin(), floored.end());
      for (std::size_t i = 0; i < n; ++i) {
        const float ratio = floored[i] == top ? 1.0f : floored[i] / top;
        quality[i] = std::pow(ratio, quality_weight);
        gain[i] = quality[i] * quality[i] + DPP_GAIN_OFFSET;
      }
    }

    std::vector<float> factor(static_cast<std::size_t>(*factor_len), 0.0f);  // row t: C[t]
    std::vector<char> selected(n, 0);
    std::vector<std::size_t> picks;
    picks.reserve(k);
    std::vector<float> e(n);
    for (std::size_t t = 0; t < k; ++t) {
      // The unselected index of largest gain, ties to the lowest; NaN and −∞ never qualify.
      std::size_t j = n;
      float best = -std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < n; ++i)
        if (!selected[i] && gain[i] > best) {
          best = gain[i];
          j = i;
        }
      if (j == n) break;  // no gain left that compares: stop rather than pick at random or twice
      selected[j] = 1;
      picks.push_back(j);
      if (t + 1 == k || gain[j] < DPP_STOP_GAIN) break;

      // eᵢ = K[j][i] − Σₛ C[s][j]·C[s][i], then scaled by 1/√dⱼ.
      dense::dots_with_rows(std::span<const float>(unit.data() + j * dim, dim), unit_t, n, 0, e.data());
      for (std::size_t i = 0; i < n; ++i) e[i] = (quality[j] * e[i]) * quality[i];
      for (std::size_t s = 0; s < t; ++s) {
        const float* row = factor.data() + s * n;
        dense::axpy(e.data(), row, -row[j], n);
      }
      const float inv = 1.0f / std::sqrt(gain[j]);
      float* out = factor.data() + t * n;
      for (std::size_t i = 0; i < n; ++i) {
        e[i] = e[i] * inv;
        const float g = gain[i] - e[i] * e[i];
        gain[i] = g < 0.0f ? 0.0f : g;
        out[i] = e[i];
      }
    }
    return picks;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<std::vector<SearchHit>> apply_dpp(const MemTable<T>& store, std::uint64_t top_k,
                                                std::span<const SearchHit> hits, float quality_weight) {
  const std::size_t window =
      static_cast<std::size_t>(std::min<std::uint64_t>(saturating_mul(top_k, DPP_WINDOW_FACTOR), hits.size()));
  std::vector<float> vectors;
  std::vector<float> scores;
  std::vector<std::size_t> positions;
  std::vector<float> widened;
  for (std::size_t i = 0; i < window; ++i) {
    const std::optional<std::span<const T>> v = store.get_vector(hits[i].id);
    if (!v || v->size() != store.dim()) continue;
    widen_to_f32(*v, widened);
    vectors.insert(vectors.end(), widened.begin(), widened.end());
    scores.push_back(hits[i].score);
    positions.push_back(i);
  }
  if (positions.size() <= top_k) return std::nullopt;
  // More candidates than top_k, so top_k fits a size.
  const std::optional<std::vector<std::size_t>> picks =
      dpp_greedy(vectors, store.dim(), scores, static_cast<std::size_t>(top_k), quality_weight);
  if (!picks) {
    log::warn(PIPELINE_LOG_TARGET,
              "DPP 因子矩阵过大，已跳过多样性选择 (DPP factor too large; diversity selection skipped): n={}",
              positions.size());
    return std::nullopt;
  }
  std::vector<SearchHit> chosen;
  chosen.reserve(picks->size());
  for (std::size_t p : *picks) chosen.push_back(hits[positions[p]]);
  // Stable by descending score: equal scores keep selection order, NaN after every number.
  const std::size_t count = chosen.size();
  return brute_force::sort_and_truncate(std::move(chosen), count);
}

#define VZ_INSTANTIATE(T)                                                                                    \
  template std::optional<std::vector<SearchHit>> apply_dpp<T>(const MemTable<T>&, std::uint64_t,             \
                                                              std::span<const SearchHit>, float);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
