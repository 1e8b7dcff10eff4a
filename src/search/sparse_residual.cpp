#include "search/sparse_residual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <new>
#include <string>

#include "checked.hpp"
#include "f16.hpp"
#include "log.hpp"
#include "search/dense_kernels.hpp"
#include "search/vector_recall.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

namespace vizodozav {

std::optional<FistaResult> fista_solve(std::span<const float> q, std::span<const float> cand, std::size_t n,
                                       float lambda) {
  const std::size_t m = q.size();
  // The Gram matrix is n × n floats; the transposed candidates n × m. Sizes a user number can reach are
  // checked before anything is allocated.
  const std::optional<std::uint64_t> gram = checked_mul(n, n);
  const std::optional<std::uint64_t> gram_bytes = gram ? checked_mul(*gram, sizeof(float)) : std::nullopt;
  const std::optional<std::uint64_t> cand_len = checked_mul(n, m);
  if (!gram_bytes || !cand_len || *gram_bytes > PTRDIFF_MAX || *cand_len != cand.size()) return std::nullopt;
  try {
    std::vector<float> ct;  // m × n: column j is candidate j
    dense::transpose(cand, n, m, ct);

    // G[i][j] = G[j][i] = dot(cᵢ, cⱼ); b[j] = dot(cⱼ, q); each dot summed in component order from −0.
    std::vector<float> g(static_cast<std::size_t>(*gram));
    for (std::size_t i = 0; i < n; ++i) {
      float* row = g.data() + i * n;
      dense::dots_with_rows(cand.subspan(i * m, m), ct, n, i, row);
      for (std::size_t j = i + 1; j < n; ++j) g[j * n + i] = row[j];
    }
    std::vector<float> b(n);
    dense::dots_with_rows(q, ct, n, 0, b.data());
    ct = std::vector<float>();

    // L: the largest absolute row sum (G is symmetric: row sums are column sums, added row by row).
    std::vector<float> row_sum(n, 0.0f), abs_row(n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) abs_row[i] = std::fabs(g[j * n + i]);
      dense::axpy(row_sum.data(), abs_row.data(), 1.0f, n);
    }
    float big_l = 0.0f;
    for (float s : row_sum)
      if (s > big_l) big_l = s;

    FistaResult out;
    out.coefficients.assign(n, 0.0f);
    if (big_l < FISTA_DEGENERATE) {
      out.residual.assign(q.begin(), q.end());
      out.residual_norm = dense::norm(q);
      return out;
    }

    const float step = 1.0f / big_l;
    const float tau = lambda * step;
    std::vector<float> x(n, 0.0f), y(n, 0.0f), grad(n), x_next(n);
    float t = 1.0f;
    for (int it = 0; it < FISTA_ITERATIONS; ++it) {
      // gradient G·y − b; each row's sum in column order from −0 (column j = row j of the symmetric G).
      std::fill(grad.begin(), grad.end(), -0.0f);
      for (std::size_t j = 0; j < n; ++j) dense::axpy(grad.data(), g.data() + j * n, y[j], n);
      for (std::size_t i = 0; i < n; ++i) {
        const float gi = grad[i] - b[i];
        const float z = y[i] - step * gi;
        const float az = std::fabs(z);
        x_next[i] = az > tau ? (z > 0.0f ? 1.0f : -1.0f) * (az - tau) : 0.0f;  // NaN gives 0
      }
      const float t_next = (std::sqrt(t * (t * 4.0f) + 1.0f) + 1.0f) * 0.5f;
      const float momentum = (t - 1.0f) / t_next;
      for (std::size_t i = 0; i < n; ++i) y[i] = x_next[i] + momentum * (x_next[i] - x[i]);
      x.swap(x_next);
      t = t_next;
    }

    std::vector<float> rec(m, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
      if (std::fabs(x[i]) > FISTA_COEFFICIENT_CUTOFF) dense::axpy(rec.data(), cand.data() + i * m, x[i], m);
    out.residual.resize(m);
    for (std::size_t d = 0; d < m; ++d) out.residual[d] = q[d] - rec[d];
    out.residual_norm = dense::norm(out.residual);
    out.coefficients = std::move(x);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

namespace {

// The shadow query is only ranked by cosine, so for f16 a residual whose largest component would round
// to infinity is first scaled down by a power of two (exact in f32): an infinite component would make
// every similarity NaN and the shadow recall would silently find nothing.
inline float f16_fit_scale(std::span<const float> v) {
  float largest = 0.0f;
  for (float x : v)
    if (std::isfinite(x)) largest = std::max(largest, std::fabs(x));
  float scale = 1.0f;
  while (std::isinf(f16_to_f32(f32_to_f16(largest * scale)))) scale *= 0.5f;
  return scale;
}

template <class T>
std::vector<T> from_f32(std::span<const float> v) {
  std::vector<T> out(v.size());
  [[maybe_unused]] float scale = 1.0f;
  if constexpr (std::is_same_v<T, f16>) scale = f16_fit_scale(v);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if constexpr (std::is_same_v<T, float>)
      out[i] = v[i];
    else if constexpr (std::is_same_v<T, f16>)
      out[i] = f32_to_f16(v[i] * scale);
    else
      out[i] = saturating_cast_u64(v[i]);
  }
  return out;
}

}  // namespace

template <class T>
void recall_residual(const MemTable<T>& store, const SearchConfig& config, std::span<const T> query,
                     FusedScores& fused) {
  if (!config.enable_advanced_pipeline || !config.enable_sparse_residual || fused.empty()) return;

  // Candidates in ascending id order, so that the Gram matrix's sums do not depend on the map's order.
  std::vector<std::uint64_t> ids;
  ids.reserve(fused.size());
  for (const auto& [id, _] : fused) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<float> cand;
  std::vector<float> widened;
  std::size_t n = 0;
  try {
    for (std::uint64_t id : ids) {
      if (id == 0 || !matches_payload_filter(store, config.payload_filter, id)) continue;
      const std::optional<std::span<const T>> v = store.get_vector(id);
      if (!v || v->size() != query.size()) continue;
      widen_to_f32(*v, widened);
      cand.insert(cand.end(), widened.begin(), widened.end());
      ++n;
    }
  } catch (const std::bad_alloc&) {
    n = 0;
  }
  if (n == 0) return;

  std::vector<float> q;
  widen_to_f32(query, q);
  const std::optional<FistaResult> solved = fista_solve(q, cand, n, config.fista_lambda);
  if (!solved) {
    log::warn(PIPELINE_LOG_TARGET,
              "FISTA Gram 矩阵过大，已跳过稀疏残差召回 (FISTA Gram matrix too large; sparse-residual recall skipped): "
              "n={}",
              n);
    return;
  }
  if (!(solved->residual_norm > config.fista_threshold)) return;
  log::debug(PIPELINE_LOG_TARGET, "FISTA 残差较高 (FISTA residual high) ({} > {})，触发影子查询 (shadow query triggered)",
             solved->residual_norm, config.fista_threshold);

  const std::vector<T> residual = from_f32<T>(solved->residual);
  SearchConfig shadow = config;
  shadow.top_k = config.rerank_k;
  shadow.recall_k = config.rerank_k;
  shadow.min_score = -1.0f;
  Ranking ranking;
  recall_vector_ranked(store, shadow, std::optional<std::span<const T>>(residual), ranking);
  for (std::size_t r = 0; r < ranking.size(); ++r)
    fused[ranking[r].first] += 30.0f / (static_cast<float>(r) + 61.0f);
}

#define VZ_INSTANTIATE(T) \
  template void recall_residual<T>(const MemTable<T>&, const SearchConfig&, std::span<const T>, FusedScores&);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
