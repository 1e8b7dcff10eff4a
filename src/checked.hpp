// Checked arithmetic on sizes and counts that users or files control: saturating sums and products (a
// budget or a count that saturates can only be "too large", never wrap to small), and float-to-unsigned
// conversions with defined results for every input.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace vizodozav {

inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

inline constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

inline constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// a * b, or nothing when the product does not fit: for sizes that must be exact (allocations).
inline constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Truncates toward zero; NaN and negative values give 0, values at or above 2^64 give the maximum.
inline std::uint64_t saturating_cast_u64(double v) {
  if (!(v > 0.0)) return 0;  // NaN, zero and negatives
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

inline std::uint64_t saturating_cast_u64(float v) { return saturating_cast_u64(static_cast<double>(v)); }

}  // namespace vizodozav
