#include "index/bq.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "error.hpp"
#include "index/bq_kernels.hpp"

using namespace vizodozav;

namespace {

// The distance as the cost table states it, one component at a time.
std::uint32_t table_distance(std::span<const std::uint64_t> pa, std::span<const std::uint64_t> sa,
                             std::span<const std::uint64_t> pb, std::span<const std::uint64_t> sb,
                             std::size_t dim) {
  std::uint32_t total = 0;
  for (std::size_t k = 0; k < dim; ++k) {
    auto bit = [&](std::span<const std::uint64_t> w) { return (w[k / 64] >> (k % 64)) & 1; };
    const bool equal = bit(pa) == bit(pb);
    const int strong = static_cast<int>(bit(sa) + bit(sb));
    static constexpr std::uint32_t kEqual[3] = {3, 2, 0};
    static constexpr std::uint32_t kDiffer[3] = {5, 6, 8};
    total += equal ? kEqual[strong] : kDiffer[strong];
  }
  return total;
}

std::vector<std::uint64_t> random_words(std::mt19937_64& rng, std::size_t n, std::size_t dim_per_sig,
                                        std::size_t w) {
  std::vector<std::uint64_t> out(n * w);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = rng();
    if (i % w == w - 1) out[i] &= bqk::last_word_mask(dim_per_sig);  // bits past the dimension stay 0
  }
  return out;
}

// Runs `body` once per instruction-set level the processor offers, then restores the detected level.
template <class F>
void for_each_isa(F&& body) {
  const bqk::Isa top = bqk::override_isa(bqk::Isa::Avx512);
  for (int level = 0; level <= static_cast<int>(top); ++level) {
    bqk::override_isa(static_cast<bqk::Isa>(level));
    SCOPED_TRACE(level);
    body();
  }
  bqk::override_isa(top);
}

}  // namespace

TEST(Bq2Signature, MeanMagnitudeAndSignRules) {
  struct Case {
    std::vector<float> x;
    std::uint64_t pos;
    std::uint64_t strong;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{0, 0, 0, 0}, 0b0000, 0b0000},       // all zero: mean 0, nothing set
      {{2, 2, 2, 2}, 0b1111, 0b0000},       // constant: |x| equals the mean, strict test
      {{1, -3, 0, 4}, 0b1001, 0b1010},      // mean 2: |−3| and 4 are strong
      {{-0.0f, 1, -1, 2}, 0b1010, 0b1000},  // negative zero is not positive
      {{nan, 1, 2, 3}, 0b1110, 0b0000},     // a NaN makes the mean NaN: nothing is strong
      {{-5, -1, -1, -1}, 0b0000, 0b0001},
  };
  for (const auto& c : cases) {
    const auto s = Bq2Signature::from_vector(c.x);
    EXPECT_EQ(s.words[0], c.pos);
    EXPECT_EQ(s.words[48], c.strong);
    Bq2Store store(c.x.size());
    store.push_from_vector(c.x);
    EXPECT_EQ(store.pos(0)[0], c.pos);
    EXPECT_EQ(store.strong(0)[0], c.strong);
  }
}

TEST(Bq2Signature, QueryFormCapsAt48WordsStoreDoesNot) {
  std::vector<float> x(3100, 1.0f);
  x[3080] = 100.0f;  // past the 48-word cap
  const auto s = Bq2Signature::from_vector(x);
  EXPECT_EQ(s.words[47], ~std::uint64_t{0});
  Bq2Store store(x.size());
  ASSERT_EQ(store.words_per_vec(), 49u);
  store.push_from_vector(x);
  EXPECT_EQ(store.count(), 1u);
  EXPECT_EQ(store.pos(0)[48], (std::uint64_t{1} << 28) - 1);
  EXPECT_EQ(store.strong(0)[48], std::uint64_t{1} << (3080 - 3072));
}

TEST(Bq2Store, DistanceMatchesCostTableAtEveryWidth) {
  std::mt19937_64 rng(7);
  for (std::size_t dim : {1, 5, 63, 64, 65, 127, 128, 200, 384, 700, 1536, 3072}) {
    SCOPED_TRACE(dim);
    const std::size_t w = bqk::words_for_dim(dim);
    const std::size_t n = 6;
    auto pos = random_words(rng, n, dim, w);
    auto strong = random_words(rng, n, dim, w);
    auto store = Bq2Store::from_raw(pos, strong, w);
    ASSERT_EQ(store.count(), n);
    for_each_isa([&] {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          const auto want = table_distance(store.pos(i), store.strong(i), store.pos(j), store.strong(j), dim);
          ASSERT_EQ(store.distance(i, j, dim), want);
          ASSERT_EQ(store.distance_to_sig(i, store.signature(j), dim), want);
          ASSERT_EQ(bq2_distance_raw_neon(store.pos(i), store.strong(i), store.pos(j), store.strong(j), dim),
                    want);
        }
      }
    });
  }
}

TEST(Bq2Store, DistanceEdgeCases) {
  // dim 65: only the lowest bit of the second word counts.
  {
    std::vector<std::uint64_t> pos = {0, 1, 0, 0}, strong = {0, 0, 0, 0};
    auto a = Bq2Store::from_raw(pos, strong, 2);
    const auto base = a.distance(0, 1, 65);
    EXPECT_EQ(base, 64 * 3 + 5u);
    pos[3] = ~std::uint64_t{1} << 1;  // high bits of the second word of signature 1 (bit 0 kept clear)
    strong[3] = ~std::uint64_t{0} << 1;
    auto b = Bq2Store::from_raw(pos, strong, 2);
    EXPECT_EQ(b.distance(0, 1, 65), base);
  }
  // Identical all-strong signatures: 0; opposite signs, all strong: 8·dim; self distance = 3 × weak count.
  {
    const std::size_t dim = 128;
    std::vector<std::uint64_t> pos = {
        0x1234, 0x5678, 0x1234, 0x5678, ~std::uint64_t{0x1234}, ~std::uint64_t{0x5678}};
    std::vector<std::uint64_t> strong(6, ~std::uint64_t{0});
    strong[1] = 0xFFFF0000FFFFFFFFULL;  // signature 0 has 16 weak components
    auto s = Bq2Store::from_raw(pos, strong, 2);
    EXPECT_EQ(s.distance(1, 2, dim), 8 * dim);
    EXPECT_EQ(s.distance(1, 1, dim), 0u);
    EXPECT_EQ(s.distance(0, 0, dim), 3 * 16u);
  }
  // dim 0: distance 0, and so is the navigation score.
  {
    Bq2Store s(0);
    EXPECT_EQ(s.words_per_vec(), 1u);
    s.push_from_vector(std::vector<float>{});
    s.push_from_vector(std::vector<float>{});
    EXPECT_EQ(s.distance(0, 1, 0), 0u);
    EXPECT_EQ(s.navigation_score(0, s.signature(1), 0), 0u);
  }
}

TEST(Bq2Store, NavigationScoreIsPlainHamming) {
  std::mt19937_64 rng(3);
  for (std::size_t dim : {64, 100, 384}) {
    const std::size_t w = bqk::words_for_dim(dim);
    auto store = Bq2Store::from_raw(random_words(rng, 2, dim, w), random_words(rng, 2, dim, w), w);
    std::uint32_t want = 0;
    for (std::size_t j = 0; j < w; ++j) {
      want += std::popcount(store.pos(0)[j] ^ store.pos(1)[j]) +
              std::popcount(store.strong(0)[j] ^ store.strong(1)[j]);
    }
    EXPECT_EQ(store.navigation_score(0, store.signature(1), dim), want);
  }
}

TEST(Bq2Store, FromRawCountsAndRefusesUnequalPlanes) {
  auto s = Bq2Store::from_raw({1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 2);
  EXPECT_EQ(s.count(), 2u);
  EXPECT_EQ(s.pos(1)[1], 4u);
  EXPECT_EQ(s.strong(1)[0], 8u);
  EXPECT_EQ(Bq2Store::from_raw({1, 2}, {3, 4}, 0).count(), 0u);
  EXPECT_THROW(Bq2Store::from_raw({1, 2}, {3}, 1), InternalFault);
  try {
    Bq2Store::from_raw({1}, {}, 1);
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "pos/strong 长度必须一致");
  }
}

TEST(BqSignature, OneBitPerPositiveComponentPerElementType) {
  const std::vector<float> f = {1.0f, -1.0f, 0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  EXPECT_EQ(bq_signature_of<float>(f).words[0], 0b100001u);
  std::vector<f16> h;
  for (float v : f) h.push_back(static_cast<f16>(v));
  EXPECT_EQ(bq_signature_of<f16>(h).words[0], 0b100001u);
  const std::vector<std::uint64_t> u = {0, 5, 0};
  const auto su = bq_signature_of<std::uint64_t>(u);
  EXPECT_EQ(su.words[0], 0b10u);
  // Only the first 3072 components are represented.
  std::vector<float> big(4000, 1.0f);
  const auto sb = bq_signature_of<float>(big);
  EXPECT_EQ(sb.words[47], ~std::uint64_t{0});
  EXPECT_EQ(sizeof(sb.words), 384u);
}

// The store keeps per slot only the words its dimension sets; every record reads back whole, also one from
// a stored image with bits past those words (which widens every slot) and the zero records of resize.
TEST(BqSignature, SlotSignaturesKeepTheUsedWordsAndReadBackWhole) {
  std::vector<float> v(130);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 3 == 0) ? 1.0f : -1.0f;
  SlotSignatures slots(130);
  EXPECT_EQ(slots.width(), 3u);
  const BqSignature a = bq_signature_of<float>(v);
  slots.push_back(a);
  slots.resize(3);  // two zero records
  EXPECT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], a);
  EXPECT_EQ(slots[2], BqSignature{});

  BqSignature odd;
  odd.words[0] = 7;
  odd.words[40] = 1;  // only an image written elsewhere holds such a bit
  slots.set(1, odd.words.data());
  EXPECT_EQ(slots.width(), 41u);
  EXPECT_EQ(slots[0], a);
  EXPECT_EQ(slots[1], odd);
  EXPECT_EQ(slots[2], BqSignature{});
  const std::vector<BqSignature> all = slots;
  EXPECT_EQ(all, (std::vector<BqSignature>{a, odd, BqSignature{}}));

  slots.clear();
  EXPECT_TRUE(slots.empty());
  slots.push_back(odd);
  EXPECT_EQ(slots[0], odd);
}
