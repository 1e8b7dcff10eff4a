#include "index/scan_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "vector.hpp"
#include "wide_cosine.hpp"

namespace vizodozav {

namespace {

// The cosine's reductions, exactly as cosine_f32 performs them: four lanes of fused multiply-adds over
// the groups of four, lanes summed (l0 + l1) + (l2 + l3), then the tail added in index order.
// Written once and compiled twice: without the FMA instructions std::fma is a library call per
// component, which costs far more than the norm itself; a fused multiply-add rounds once either way, so
// both forms give the same bits.
#define VZ_LANE_NORM_SQ_BODY                                                      \
  float na[4] = {0, 0, 0, 0};                                                     \
  const std::size_t groups = n / 4 * 4;                                           \
  for (std::size_t i = 0; i < groups; i += 4)                                     \
    for (std::size_t l = 0; l < 4; ++l) na[l] = std::fma(a[i + l], a[i + l], na[l]); \
  float s = (na[0] + na[1]) + (na[2] + na[3]);                                    \
  for (std::size_t i = groups; i < n; ++i) {                                      \
    const float p = a[i] * a[i];                                                  \
    s += p;                                                                       \
  }                                                                               \
  return s;

float lane_norm_sq_portable(const float* a, std::size_t n) { VZ_LANE_NORM_SQ_BODY }
#if defined(__x86_64__)
__attribute__((target("fma"))) float lane_norm_sq_fma(const float* a, std::size_t n) { VZ_LANE_NORM_SQ_BODY }
#endif
#undef VZ_LANE_NORM_SQ_BODY

// Dot products with the query and squared norms of four vectors.
void dot_norm4_portable(const float* q, const float* const v[4], std::size_t n, float d[4], float sb[4]) {
  const std::size_t groups = n / 4 * 4;
  for (std::size_t j = 0; j < 4; ++j) {
    float dot[4] = {0, 0, 0, 0}, nb[4] = {0, 0, 0, 0};
    const float* y = v[j];
    for (std::size_t i = 0; i < groups; i += 4)
      for (std::size_t l = 0; l < 4; ++l) {
        dot[l] = std::fma(q[i + l], y[i + l], dot[l]);
        nb[l] = std::fma(y[i + l], y[i + l], nb[l]);
      }
    d[j] = (dot[0] + dot[1]) + (dot[2] + dot[3]);
    sb[j] = (nb[0] + nb[1]) + (nb[2] + nb[3]);
  }
}

#if defined(__x86_64__)
// One register holds the four lanes of an accumulator; each vector instruction is the four lane FMAs.
typedef float V4 __attribute__((vector_size(16), aligned(4)));

__attribute__((target("fma"))) void dot_norm4_fma(const float* q, const float* const v[4], std::size_t n,
                                                  float d[4], float sb[4]) {
  V4 dot[4] = {}, nb[4] = {};
  const std::size_t groups = n / 4 * 4;
  for (std::size_t i = 0; i < groups; i += 4) {
    V4 x;
    std::memcpy(&x, q + i, sizeof x);
    for (std::size_t j = 0; j < 4; ++j) {
      V4 y;
      std::memcpy(&y, v[j] + i, sizeof y);
      dot[j] = __builtin_ia32_vfmaddps(x, y, dot[j]);
      nb[j] = __builtin_ia32_vfmaddps(y, y, nb[j]);
    }
  }
  for (std::size_t j = 0; j < 4; ++j) {
    d[j] = (dot[j][0] + dot[j][1]) + (dot[j][2] + dot[j][3]);
    sb[j] = (nb[j][0] + nb[j][1]) + (nb[j][2] + nb[j][3]);
  }
}

bool has_fma() {
  // The CPU model must be initialised explicitly when the first call may come from a static constructor.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return yes;
}
#endif

float lane_norm_sq(const float* a, std::size_t n) {
#if defined(__x86_64__)
  if (has_fma()) return lane_norm_sq_fma(a, n);
#endif
  return lane_norm_sq_portable(a, n);
}

void dot_norm4(const float* q, const float* const v[4], std::size_t n, float d[4], float sb[4]) {
#if defined(__x86_64__)
  if (has_fma()) {
    dot_norm4_fma(q, v, n, d, sb);
  } else {
    dot_norm4_portable(q, v, n, d, sb);
  }
#else
  dot_norm4_portable(q, v, n, d, sb);
#endif
  // The tail, in index order, as the single-vector kernel adds it.
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = n / 4 * 4; i < n; ++i) {
      const float x = q[i], y = v[j][i];
      const float p = x * y;
      d[j] += p;
      const float py = y * y;
      sb[j] += py;
    }
}

// The cosine from the reductions, or from wide sums where the squared norms left the float range, as
// cosine_f32 finishes it.
float finish(float d, float sa, float sb, const float* q, const float* v, std::size_t n) {
  if (cosine_norms_out_of_range(sa, sb)) return wide_cosine(q, v, n);
  return d / (std::sqrt(sa) * std::sqrt(sb));
}

// Per-thread room for four widened f16 vectors.
float* widen_buffer(std::size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < 4 * n) buf.resize(4 * n);
  return buf.data();
}

}  // namespace

template <class T>
QueryScorer<T>::QueryScorer(std::span<const T> query, std::size_t dim) : n_(std::min(query.size(), dim)) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    query_raw_.assign(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(n_));
  } else {
    query_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) query_[i] = static_cast<float>(query[i]);
    query_norm_sq_ = lane_norm_sq(query_.data(), n_);
  }
}

template <class T>
void QueryScorer<T>::score4(const T* const v[4], float out[4]) const {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    for (std::size_t j = 0; j < 4; ++j) out[j] = equal_bits_u64(query_raw_.data(), v[j], n_);
  } else {
    const float* rows[4];
    if constexpr (std::is_same_v<T, float>) {
      for (std::size_t j = 0; j < 4; ++j) rows[j] = v[j];
    } else {
      float* buf = widen_buffer(n_);
      for (std::size_t j = 0; j < 4; ++j) {
        float* w = buf + j * n_;
        for (std::size_t i = 0; i < n_; ++i) w[i] = static_cast<float>(v[j][i]);
        rows[j] = w;
      }
    }
    float d[4], sb[4];
    dot_norm4(query_.data(), rows, n_, d, sb);
    for (std::size_t j = 0; j < 4; ++j)
      out[j] = finish(d[j], query_norm_sq_, sb[j], query_.data(), rows[j], n_);
  }
}

template class QueryScorer<float>;
template class QueryScorer<f16>;
template class QueryScorer<std::uint64_t>;

}  // namespace vizodozav
