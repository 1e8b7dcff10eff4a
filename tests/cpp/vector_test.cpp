/*
 * Tests VectorType similarity and widening for f32, f16 and u64 elements, and checks that copies
 * of node records are deep. The f32 results must match reference_cosine bit for bit, and
 * reference_cosine spells out a four-lane fma summation order. The f16 result must equal the f32
 * result on the widened values. u64 similarity counts equal bits over the shorter length. Edge
 * cases include zero norms, unequal lengths, NaN and magnitudes whose squares leave the float
 * range.
 */
#include "vector.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "node.hpp"

using namespace vizodozav;

namespace {
// The reference summation order, written out plainly: four fma lanes, (l0+l1)+(l2+l3), then the tail.
float reference_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Only the common prefix counts, so {1,2,3} against {1,2} gives a cosine of 1.
  const std::size_t n = std::min(a.size(), b.size());
  float d[4] = {}, x[4] = {}, y[4] = {};
  std::size_t i = 0;
  // Lane l collects element i+l of each group of four. For n=7 the loop stops at i=4, and the tail
  // handles elements 4 to 6.
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) {
      d[l] = std::fma(a[i + l], b[i + l], d[l]);
      x[l] = std::fma(a[i + l], a[i + l], x[l]);
      y[l] = std::fma(b[i + l], b[i + l], y[l]);
    }
  // The lanes are combined in this fixed grouping. Any other grouping rounds differently and
  // breaks the bit-exact test.
  float dot = (d[0] + d[1]) + (d[2] + d[3]), na = (x[0] + x[1]) + (x[2] + x[3]),
        nb = (y[0] + y[1]) + (y[2] + y[3]);
  for (; i < n; ++i) {
    // Here each product is rounded before the add, unlike the fma lanes, and the kernel's bits
    // must match that.
    float p = a[i] * b[i];
    dot += p;
    p = a[i] * a[i];
    na += p;
    p = b[i] * b[i];
    nb += p;
  }
  // A zero norm yields 0. Empty input gives n=0, so na=nb=0 and the result is 0.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The vectors are taken by value so callers can pass braced lists.
float sim32(std::vector<float> a, std::vector<float> b) {
  return VectorType<float>::similarity(a, b);
}
}  // namespace

TEST(Similarity, F32EdgeCases) {
  EXPECT_EQ(sim32({1, 0}, {0, 0}), 0.0f);
  EXPECT_EQ(sim32({1, 0}, {-0.0f, 0}), 0.0f);
  EXPECT_FLOAT_EQ(sim32({1, 2, 3}, {1, 2}), 1.0f);
  EXPECT_NEAR(sim32({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}), 1.0f, 1e-6);
  EXPECT_NEAR(sim32({1, 2, 3, 4, 5}, {-1, -2, -3, -4, -5}), -1.0f, 1e-6);
  EXPECT_TRUE(std::isnan(sim32({std::nanf(""), 1}, {1, 1})));
  EXPECT_EQ(sim32({}, {}), 0.0f);
  EXPECT_EQ(sim32({}, {1, 2}), 0.0f);
}

TEST(Similarity, F32NormsBeyondTheFloatRangeKeepTheDirection) {
  // Squares of 1e20 overflow a float and squares of 1e-25 underflow it; the cosine is still the one of
  // the directions (it used to come out NaN or 0).
  const float big = 1e20f, huge = 3e38f, tiny = 1e-25f, sub = std::numeric_limits<float>::denorm_min();
  EXPECT_NEAR(sim32({big, big, 0}, {1, 1, 0}), 1.0f, 1e-6);
  EXPECT_NEAR(sim32({huge, huge, 0, huge, 0}, {huge, huge, 0, huge, 0}), 1.0f, 1e-6);
  EXPECT_NEAR(sim32({tiny, tiny}, {1, 1}), 1.0f, 1e-6);
  // denorm_min squared underflows to 0, yet the expected value is still the cosine of (1,0)
  // against (1,1), which is sqrt(0.5).
  EXPECT_NEAR(sim32({sub, 0}, {1, 1}), std::sqrt(0.5f), 1e-6);
  // The direction (-1,0) against (1,1) gives -sqrt(0.5).
  EXPECT_NEAR(sim32({-big, 0, 0, 0, 0}, {tiny, tiny, 0, 0, 0}), -std::sqrt(0.5f), 1e-6);
  EXPECT_EQ(sim32({big, big}, {0, 0}), 0.0f);
  // Vectors inside the range keep the f32 kernel's exact bits.
  EXPECT_EQ(sim32({1, 2, 3}, {3, 2, 1}), reference_cosine({1, 2, 3}, {3, 2, 1}));
}

TEST(Similarity, F32IsBitExactAcrossLaneGroupsAndTails) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0, 1);
  // The sizes cover less than one lane group, exact multiples of four, and tails of one to three.
  for (std::size_t n : {1u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 128u, 130u, 1023u}) {
    std::vector<float> a(n), b(n);
    for (auto& v : a) v = dist(rng);
    for (auto& v : b) v = dist(rng);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sim32(a, b)), std::bit_cast<std::uint32_t>(reference_cosine(a, b)))
        << "n=" << n;
  }
}

TEST(Similarity, F16MatchesItsWidenedF32Values) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-2, 2);
  // 37 elements are nine lane groups plus a tail of one.
  std::vector<f16> a(37), b(37);
  std::vector<float> wa(37), wb(37);
  for (int i = 0; i < 37; ++i) {
    a[i] = static_cast<f16>(dist(rng));
    b[i] = static_cast<f16>(dist(rng));
    wa[i] = static_cast<float>(a[i]);
    wb[i] = static_cast<float>(b[i]);
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(VectorType<f16>::similarity(a, b)),
            std::bit_cast<std::uint32_t>(sim32(wa, wb)));
}

TEST(Similarity, U64CountsEqualBits) {
  using V = std::vector<std::uint64_t>;
  auto sim = [](V a, V b) { return VectorType<std::uint64_t>::similarity(a, b); };
  EXPECT_EQ(sim({0}, {0}), 64.0f);
  EXPECT_EQ(sim({0}, {~0ULL}), 0.0f);
  EXPECT_EQ(sim({0, 0}, {0}), 64.0f);
  EXPECT_EQ(sim({}, {}), 0.0f);
  // 0xFF against 0 differ in 8 bits, giving 56. 1 against 1 gives 64. 2 against 3 differ in one
  // bit, giving 63.
  EXPECT_EQ(sim({0xFFULL, 1, 2}, {0, 1, 3}), 56.0f + 64.0f + 63.0f);
}

TEST(Similarity, WideningU64TakesTheWordAsANumber) {
  std::vector<std::uint64_t> w = {0, 1, (1ULL << 40) + 1, ~0ULL};
  std::vector<float> out(4);
  VectorType<std::uint64_t>::widen(w, out.data());
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], static_cast<float>(1ULL << 40));
  // ~0ULL has no exact float, so it rounds to 2^64.
  EXPECT_EQ(out[3], 18446744073709551616.0f);
}

TEST(Records, CopiesAreDeep) {
  NodeView<float> a;
  a.id = 1;
  a.vector = {1, 2};
  a.payload = Json{{"k", "v"}};
  a.edges.push_back(Edge{2, "related", 1.0f, Json{{"m", 1}}});
  // Changing b afterwards must leave a's payload and edge fields untouched.
  NodeView<float> b = a;
  b.payload["k"] = "changed";
  b.edges[0].label = "other";
  b.edges[0].metadata["m"] = 2;
  EXPECT_EQ(a.payload["k"], "v");
  EXPECT_EQ(a.edges[0].label, "related");
  EXPECT_EQ(a.edges[0].metadata["m"], 1);
}
