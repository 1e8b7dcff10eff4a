// Dense float kernels of the two solvers (sparse residual, diversity selection).
//
// Both solvers fix the order of every sum: a dot product adds its products in component order starting
// from −0, a matrix-vector product adds along the row in column order. Such a reduction cannot be
// vectorised along its own index without changing its bits, so these kernels vectorise across many
// independent sums instead: y[i] += a × x[i] for all i updates n sums by one term each, every sum still
// taking its terms in order. With contraction off the multiply and the add round separately, exactly as
// the one-sum-at-a-time loop does.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vizodozav::dense {

// y[i] = y[i] + a × x[i] for i < n.
void axpy(float* y, const float* x, float a, std::size_t n);

// The rows × cols matrix `in` (row-major) transposed into `out` (cols × rows, row-major).
void transpose(std::span<const float> in, std::size_t rows, std::size_t cols, std::vector<float>& out);

// out[j] = dot(a, row j of the matrix whose transpose is `t` (dim × n)) for j in [from, n), each summed
// in component order from −0.
void dots_with_rows(std::span<const float> a, std::span<const float> t, std::size_t n, std::size_t from,
                    float* out);

// √(Σ v[i]²), summed in order from −0.
float norm(std::span<const float> v);

}  // namespace vizodozav::dense
