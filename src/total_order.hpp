// Keys that order floats by the IEEE 754 totalOrder predicate (-NaN < -inf < ... < -0 < +0 < ... < +inf <
// +NaN). Sorting by these keys is a strict weak order even when scores are NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace vizodozav {

constexpr std::int32_t total_order_key(float x) {
  auto b = std::bit_cast<std::int32_t>(x);
  return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

constexpr std::int64_t total_order_key(double x) {
  auto b = std::bit_cast<std::int64_t>(x);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

// -1, 0 or 1 as a compares to b under totalOrder.
constexpr int total_order_cmp(float a, float b) {
  auto x = total_order_key(a), y = total_order_key(b);
  return (x > y) - (x < y);
}
constexpr int total_order_cmp(double a, double b) {
  auto x = total_order_key(a), y = total_order_key(b);
  return (x > y) - (x < y);
}

}  // namespace vizodozav
