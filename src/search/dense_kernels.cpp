#include "search/dense_kernels.hpp"

#include <cmath>

namespace vizodozav::dense {

// Built for the baseline and for x86-64-v3 (256-bit lanes), chosen at run time; contraction stays off in
// both, so either gives the same bits.
#if defined(__x86_64__)
#define VZ_DENSE_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VZ_DENSE_KERNEL
#endif

VZ_DENSE_KERNEL void axpy(float* y, const float* x, float a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + a * x[i];
}

void transpose(std::span<const float> in, std::size_t rows, std::size_t cols, std::vector<float>& out) {
  out.resize(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
}

void dots_with_rows(std::span<const float> a, std::span<const float> t, std::size_t n, std::size_t from,
                    float* out) {
  for (std::size_t j = from; j < n; ++j) out[j] = -0.0f;
  for (std::size_t d = 0; d < a.size(); ++d) axpy(out + from, t.data() + d * n + from, a[d], n - from);
}

float norm(std::span<const float> v) {
  float s = -0.0f;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

}  // namespace vizodozav::dense
