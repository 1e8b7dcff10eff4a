// IEEE 754 binary16, the `f16` element type, on the compiler's _Float16.
#pragma once

#include <bit>
#include <cstdint>

namespace vizodozav {

using f16 = _Float16;

inline float f16_to_f32(f16 h) {
  return static_cast<float>(h);
}
// Round to nearest even; values beyond the range become infinities.
inline f16 f32_to_f16(float f) {
  return static_cast<f16>(f);
}
inline f16 f64_to_f16(double d) {
  return static_cast<f16>(d);
}
inline std::uint16_t f16_bits(f16 h) {
  return std::bit_cast<std::uint16_t>(h);
}
inline f16 f16_from_bits(std::uint16_t b) {
  return std::bit_cast<f16>(b);
}

}  // namespace vizodozav
