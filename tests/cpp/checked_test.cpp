/*
 * Checks the overflow-aware unsigned helpers. The saturating add and multiply clamp to the 64-bit
 * maximum, and the checked forms return an empty optional when the exact result does not fit.
 * saturating_cast_u64 gives a fixed answer for every double and float, including NaN, negatives,
 * fractions, values at or past 2^64 and infinities.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "checked.hpp"

namespace vizodozav {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

TEST(CheckedArithmetic, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(saturating_add(1, 2), 3u);
  EXPECT_EQ(saturating_add(MAX, 1), MAX);
  EXPECT_EQ(saturating_mul(1u << 20, 1u << 20), 1ull << 40);
  // 2^33 times 2^33 is 2^66, past 2^64, so the saturating product is MAX and the checked one below
  // is empty.
  EXPECT_EQ(saturating_mul(1ull << 33, 1ull << 33), MAX);
  EXPECT_FALSE(checked_mul(1ull << 33, 1ull << 33).has_value());
  EXPECT_EQ(checked_mul(0, MAX), 0u);
  EXPECT_FALSE(checked_add(MAX, 1).has_value());
}

TEST(CheckedArithmetic, FloatToUnsignedHasADefinedResultForEveryInput) {
  struct Case {
    double in;
    std::uint64_t out;
  };
  // NaN, negatives and anything below 1 give 0. Fractions truncate toward zero (41.99 gives 41).
  // 2^64 itself, one past MAX, already saturates.
  const Case cases[] = {{std::nan(""), 0},      {-1.0, 0},          {-0.0, 0},
                        {0.9, 0},               {41.99, 41},        {1e30, MAX},
                        {18446744073709551616.0, MAX}, {INFINITY, MAX}, {-INFINITY, 0}};
  for (const Case& c : cases) EXPECT_EQ(saturating_cast_u64(c.in), c.out) << c.in;
  // A float NaN takes the same path and also gives 0.
  EXPECT_EQ(saturating_cast_u64(std::nanf("")), 0u);
}

}  // namespace
}  // namespace vizodozav
