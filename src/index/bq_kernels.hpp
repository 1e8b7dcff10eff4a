// Word kernels of the two-plane signatures, shared by the signature store and the graph index.
//
// Everything here is always-inline so that it takes the instruction set of the function it lands in:
// the index compiles each hot routine three times (portable, with the POPCNT instruction, and with the
// AVX-512 vector population count) and picks one at run time with `isa()`. Integer arithmetic only, so
// every variant returns the same value bit for bit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vizodozav::bqk {

// Instruction-set level of the hot routines, detected once per process.
enum class Isa : std::uint8_t { Generic = 0, Popcnt = 1, Avx512 = 2 };

Isa isa();
// Forces a level (never above what the processor supports); used by tests to compare the variants.
// Returns the level in force afterwards.
Isa override_isa(Isa wanted);

#if defined(__x86_64__) && defined(__GNUC__)
#define VZ_TARGET_POPCNT __attribute__((target("popcnt")))
#define VZ_TARGET_AVX512 \
  __attribute__((target("popcnt,avx2,bmi,bmi2,avx512f,avx512vl,avx512bw,avx512dq,avx512vpopcntdq")))
#define VZ_HAVE_ISA_VARIANTS 1
#else
#define VZ_TARGET_POPCNT
#define VZ_TARGET_AVX512
#define VZ_HAVE_ISA_VARIANTS 0
#endif

#define VZ_ALWAYS_INLINE [[gnu::always_inline]] inline

VZ_ALWAYS_INLINE std::uint64_t pc(std::uint64_t x) {
  return static_cast<std::uint64_t>(std::popcount(x));
}

// Mask of the last of `words` words for `dim` components: the low dim mod 64 bits, or all bits.
constexpr std::uint64_t last_word_mask(std::size_t dim) {
  return (dim % 64) != 0 ? (std::uint64_t{1} << (dim % 64)) - 1 : ~std::uint64_t{0};
}
constexpr std::size_t words_for_dim(std::size_t dim) {
  return (dim + 63) / 64;
}

// Weighted two-plane distance over `n` words (n = W when W is not 0). The planes of each side are given
// separately; `last_mask` limits the last word to the components below dim, `dim` is the component count.
//
// Per component the cost is 3·NONE + 2·ONE + 0·BOTH plus, where the sign bits differ, 2·(NONE + 2·ONE +
// 4·BOTH) (the table 3/2/0 and 5/6/8). Summed with NONE = dim − ONE − BOTH this is
//   3·dim − pc(ONE) − 3·pc(BOTH) + 2·(pc(D) + pc(D∧ONE) + 3·pc(D∧BOTH)),
// the same integer as 4·dim − Σ s·w, in five population counts per word instead of six.
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t weighted_distance(const std::uint64_t* __restrict ap,
                                                 const std::uint64_t* __restrict as,
                                                 const std::uint64_t* __restrict bp,
                                                 const std::uint64_t* __restrict bs, std::size_t n_dyn,
                                                 std::uint64_t last_mask, std::size_t dim) {
  const std::size_t n = W != 0 ? W : n_dyn;
  if (n == 0) return 0;
  std::uint64_t plus = 0, minus = 0;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const std::uint64_t d = ap[j] ^ bp[j];
    const std::uint64_t one = as[j] ^ bs[j];
    const std::uint64_t both = as[j] & bs[j];
    minus += pc(one) + 3 * pc(both);
    plus += pc(d) + pc(d & one) + 3 * pc(d & both);
  }
  {
    const std::size_t j = n - 1;
    const std::uint64_t d = (ap[j] ^ bp[j]) & last_mask;
    const std::uint64_t one = (as[j] ^ bs[j]) & last_mask;
    const std::uint64_t both = (as[j] & bs[j]) & last_mask;
    minus += pc(one) + 3 * pc(both);
    plus += pc(d) + pc(d & one) + 3 * pc(d & both);
  }
  return static_cast<std::uint32_t>(3 * static_cast<std::uint64_t>(dim) - minus + 2 * plus);
}

// Unweighted navigation score over `n` words of both planes (no mask: bits past dim are 0 on both sides).
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t hamming(const std::uint64_t* __restrict ap, const std::uint64_t* __restrict as,
                                       const std::uint64_t* __restrict bp, const std::uint64_t* __restrict bs,
                                       std::size_t n_dyn) {
  const std::size_t n = W != 0 ? W : n_dyn;
  std::uint64_t s = 0;
  for (std::size_t j = 0; j < n; ++j) s += pc(ap[j] ^ bp[j]) + pc(as[j] ^ bs[j]);
  return static_cast<std::uint32_t>(s);
}

// Signatures of the index are stored interleaved: W `pos` words then W `strong` words. These take two such
// records (or a query laid out the same way) whose planes are `w` words long.
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t weighted_interleaved(const std::uint64_t* a, const std::uint64_t* b,
                                                    std::size_t w_dyn, std::uint64_t last_mask,
                                                    std::size_t dim) {
  const std::size_t w = W != 0 ? W : w_dyn;
  return weighted_distance<W>(a, a + w, b, b + w, w, last_mask, dim);
}

template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t hamming_interleaved(const std::uint64_t* a, const std::uint64_t* b,
                                                   std::size_t w_dyn) {
  const std::size_t n = 2 * (W != 0 ? W : w_dyn);
  std::uint64_t s = 0;
  for (std::size_t j = 0; j < n; ++j) s += pc(a[j] ^ b[j]);
  return static_cast<std::uint32_t>(s);
}

// The distance the graph is built with: zero from a signature to itself. Reading each component as one
// of the levels −2, −1, +1, +2 (sign from `pos`, magnitude 2 when `strong`), it is the squared difference of
// the two levels: equal signs cost 0, or 1 when exactly one side is strong; differing signs cost 4, 9 or 16
// for neither, one or both strong. It equals 2·weighted(a, b) − 3·weak(a) − 3·weak(b). No mask is needed:
// bits past the dimension are 0 on both sides and cost nothing.
template <std::size_t W>
VZ_ALWAYS_INLINE std::uint32_t level_sq_interleaved(const std::uint64_t* a, const std::uint64_t* b,
                                                    std::size_t w_dyn) {
  const std::size_t w = W != 0 ? W : w_dyn;
  std::uint64_t s = 0;
  for (std::size_t j = 0; j < w; ++j) {
    const std::uint64_t d = a[j] ^ b[j];
    const std::uint64_t one = a[w + j] ^ b[w + j];
    const std::uint64_t both = a[w + j] & b[w + j];
    s += pc(one) + 4 * (pc(d) + pc(d & one)) + 12 * pc(d & both);
  }
  return static_cast<std::uint32_t>(s);
}

// The signature measures of the graph index: the weighted distance, the Hamming navigation score and the
// build distance (level_sq_interleaved). `Unranked` asks a search to leave its results as they are.
enum class Metric : std::uint8_t { Weighted, Hamming, LevelSq, Unranked };

// ---- search-pair keys ----
// Search pairs travel as one integer key, (score << 32) | position: every score here is an integer
// (a Hamming count or a weighted distance, at most 8·3072), so ordering the keys orders the pairs by
// score and then position, exactly as the (score as f32, position) pairs would be ordered.
using Key = std::uint64_t;
constexpr Key make_key(std::uint32_t score, std::uint32_t pos) {
  return (Key{score} << 32) | pos;
}
constexpr std::uint32_t key_pos(Key k) {
  return static_cast<std::uint32_t>(k);
}
constexpr std::uint32_t key_score(Key k) {
  return static_cast<std::uint32_t>(k >> 32);
}

// ---- binary heaps of search-pair keys ----
// Keys are unique within a search, so any correct heap pops them in the same order. These stay inline in
// the hot routines (the library heap functions are called out of line).

VZ_ALWAYS_INLINE void min_heap_push(std::vector<std::uint64_t>& h, std::uint64_t k) {
  h.push_back(k);
  std::uint64_t* a = h.data();
  std::size_t i = h.size() - 1;
  while (i > 0) {
    const std::size_t p = (i - 1) / 2;
    if (a[p] <= k) break;
    a[i] = a[p];
    i = p;
  }
  a[i] = k;
}

VZ_ALWAYS_INLINE std::uint64_t min_heap_pop(std::vector<std::uint64_t>& h) {
  std::uint64_t* a = h.data();
  const std::uint64_t top = a[0];
  const std::uint64_t last = a[h.size() - 1];
  h.pop_back();
  const std::size_t n = h.size();
  std::size_t i = 0;
  for (;;) {
    std::size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && a[c + 1] < a[c]) ++c;
    if (last <= a[c]) break;
    a[i] = a[c];
    i = c;
  }
  if (n > 0) a[i] = last;
  return top;
}

VZ_ALWAYS_INLINE void max_heap_push(std::vector<std::uint64_t>& h, std::uint64_t k) {
  h.push_back(k);
  std::uint64_t* a = h.data();
  std::size_t i = h.size() - 1;
  while (i > 0) {
    const std::size_t p = (i - 1) / 2;
    if (a[p] >= k) break;
    a[i] = a[p];
    i = p;
  }
  a[i] = k;
}

// Replaces the largest key by a smaller one: the same as pushing k and removing the largest.
VZ_ALWAYS_INLINE void max_heap_replace_top(std::vector<std::uint64_t>& h, std::uint64_t k) {
  std::uint64_t* a = h.data();
  const std::size_t n = h.size();
  std::size_t i = 0;
  for (;;) {
    std::size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && a[c + 1] > a[c]) ++c;
    if (k >= a[c]) break;
    a[i] = a[c];
    i = c;
  }
  a[i] = k;
}

// Adds k to a result set bounded by `ef` (k is below the largest key when the set is full): the set keeps the
// best max(ef, 1) keys.
VZ_ALWAYS_INLINE void bounded_insert(std::vector<std::uint64_t>& h, std::size_t ef, std::uint64_t k) {
  if (h.size() < ef) {
    max_heap_push(h, k);
  } else {
    max_heap_replace_top(h, k);
  }
}

// Calls f(std::integral_constant<std::size_t, W>{}) with W = w for the plane widths that get a
// specialised instantiation, and W = 0 (the run-time loop) for every other width.
template <class F>
decltype(auto) with_words(std::size_t w, F&& f) {
  switch (w) {
    case 1:
      return f(std::integral_constant<std::size_t, 1>{});
    case 2:
      return f(std::integral_constant<std::size_t, 2>{});
    case 4:
      return f(std::integral_constant<std::size_t, 4>{});
    case 6:
      return f(std::integral_constant<std::size_t, 6>{});
    case 8:
      return f(std::integral_constant<std::size_t, 8>{});
    case 12:
      return f(std::integral_constant<std::size_t, 12>{});
    case 16:
      return f(std::integral_constant<std::size_t, 16>{});
    case 24:
      return f(std::integral_constant<std::size_t, 24>{});
    default:
      return f(std::integral_constant<std::size_t, 0>{});
  }
}

// Defines NAME_g, NAME_p and NAME_a<W>: the always-inline body NAME<W> compiled for each instruction-set
// level. PARAMS is the parenthesised parameter list, ARGS the parenthesised argument names.
#define VZ_ISA_VARIANTS(RET, NAME, PARAMS, ARGS) \
  template <std::size_t W>                       \
  RET NAME##_g PARAMS {                          \
    return NAME<W> ARGS;                         \
  }                                              \
  template <std::size_t W>                       \
  VZ_TARGET_POPCNT RET NAME##_p PARAMS {         \
    return NAME<W> ARGS;                         \
  }                                              \
  template <std::size_t W>                       \
  VZ_TARGET_AVX512 RET NAME##_a PARAMS {         \
    return NAME<W> ARGS;                         \
  }

// Calls the variant of NAME for the process's instruction-set level and the plane width `w`
// (0 forces the run-time loop).
#define VZ_ISA_CALL(NAME, w, ARGS)                                                                     \
  [&]() -> decltype(auto) {                                                                            \
    switch (::vizodozav::bqk::isa()) {                                                                 \
      case ::vizodozav::bqk::Isa::Avx512:                                                              \
        return ::vizodozav::bqk::with_words(                                                           \
            (w), [&](auto vz_w_) -> decltype(auto) { return NAME##_a<decltype(vz_w_)::value> ARGS; }); \
      case ::vizodozav::bqk::Isa::Popcnt:                                                              \
        return ::vizodozav::bqk::with_words(                                                           \
            (w), [&](auto vz_w_) -> decltype(auto) { return NAME##_p<decltype(vz_w_)::value> ARGS; }); \
      default:                                                                                         \
        return ::vizodozav::bqk::with_words(                                                           \
            (w), [&](auto vz_w_) -> decltype(auto) { return NAME##_g<decltype(vz_w_)::value> ARGS; }); \
    }                                                                                                  \
  }()

}  // namespace vizodozav::bqk
