// Powers of two that bring a vector near unit length, for the float dot products of the DuROro walk and
// build by exact cosines.
//
// Those dot products are taken in 32-bit floats and scaled by reciprocal norms afterwards, so two vectors
// whose components lie far from 1 (near 1e-25 or 1e20, say) give products that leave the float range: every
// dot product of a store of such vectors underflows to 0 (or overflows), and the walk and the build rank
// blindly. Scaling a vector by a power of two changes each of its dot products by exactly that power, so
// wherever the products stayed in range the order of the scores is the same bit for bit; vectors whose length
// already lies well inside the range are left alone.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace vizodozav {

// The exponent e such that the vector scaled by 2^e has a length in [1, 2), or 0 when its length lies within
// 2^-limit .. 2^limit already (or it is zero or not finite). A query is brought near 1 from 2^±20 on; the
// build's vectors (a copy of the store's) only from 2^±60 on, where the dot product of two of them can
// leave the float range, so that a store of ordinary vectors is never copied.
inline constexpr int kQueryScaleLimit = 20;
inline constexpr int kBuildScaleLimit = 60;
inline int unit_scale_exponent(std::span<const float> v, int limit) {
  double sq = 0.0;
  for (float x : v) sq += static_cast<double>(x) * x;
  if (!(sq > 0.0) || !std::isfinite(sq)) return 0;
  const double norm = std::sqrt(sq);
  if (norm >= std::ldexp(1.0, -limit) && norm <= std::ldexp(1.0, limit)) return 0;
  return -std::ilogb(norm);
}

// out = v · 2^e, element by element.
inline void scale_by_power_of_two(std::span<const float> v, int e, float* out) {
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::ldexp(v[i], e);
}

}  // namespace vizodozav
