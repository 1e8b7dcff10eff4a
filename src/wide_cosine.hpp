// The cosine for vectors whose squared norms do not fit the range of normal 32-bit floats.
//
// The f32 cosine kernels (cosine_f32 and the scan kernels that must give its bits) reduce the dot
// product and the squared norms in 32-bit floats. A vector with components beyond about 1e19 (every
// full-range u64 word converted to a float is one) squares past the largest float, and one with
// components below about 1e-19 squares into the subnormals or to zero: the f32 cosine then comes out
// NaN, 0 or inexact although both vectors have a direction. Those cases, and only those, take the same
// sums in 64-bit floats, where the squares of any two floats are exact and cannot overflow.
#pragma once

#include <cfloat>
#include <cstddef>

namespace vizodozav {

// Whether an f32 cosine whose squared norms reduced to `sa` and `sb` must be taken wide: either is
// infinite, zero or subnormal. A zero vector lands here too and the wide cosine gives it 0, as before.
inline bool cosine_norms_out_of_range(float sa, float sb) {
  return !(sa >= FLT_MIN && sa <= FLT_MAX && sb >= FLT_MIN && sb <= FLT_MAX);
}

// The cosine of a[0..n) and b[0..n) from 64-bit sums in index order, rounded to a float; 0 when either
// vector is zero.
float wide_cosine(const float* a, const float* b, std::size_t n);

}  // namespace vizodozav
