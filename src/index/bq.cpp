/*
 * Turns float vectors into two-plane bit signatures and measures distances between them, choosing
 * the CPU instruction level once at runtime. A plane bit `pos` marks a positive component, and a
 * `strong` bit marks a component whose magnitude exceeds the vector's mean magnitude. Bq2Store
 * packs signatures back to back, each record being `words_per_vec_` pos words followed by as many
 * strong words. Its distance calls route through weighted_any or hamming_any into the bqk kernels.
 * bq_signature_of builds a separate one-plane signature from float, f16 or word inputs.
 */
#include "index/bq.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "error.hpp"
#include "index/bq_kernels.hpp"

namespace vizodozav {

namespace bqk {

namespace {

// Avx512 is chosen only when popcnt, AVX2, BMI2 and all five listed AVX-512 subsets are reported;
// otherwise popcnt alone gives Popcnt. Builds without ISA variants always report Generic.
Isa detect_isa() {
#if VZ_HAVE_ISA_VARIANTS
  __builtin_cpu_init();
  const bool popcnt = __builtin_cpu_supports("popcnt");
  if (popcnt && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vpopcntdq")) {
    return Isa::Avx512;
  }
  if (popcnt) return Isa::Popcnt;
#endif
  return Isa::Generic;
}

Isa supported_isa() {
  // Function-local static, so CPU probing runs once and later calls reuse the result.
  static const Isa detected = detect_isa();
  return detected;
}

// -1 means "not yet resolved". isa() fills it lazily, and override_isa replaces it.
std::atomic<int> g_isa{-1};

}  // namespace

Isa isa() {
  int v = g_isa.load(std::memory_order_relaxed);
  if (v < 0) {
    v = static_cast<int>(supported_isa());
    g_isa.store(v, std::memory_order_relaxed);
  }
  return static_cast<Isa>(v);
}

Isa override_isa(Isa wanted) {
  const Isa top = supported_isa();
  // Clamps by the enum's numeric value, so a request ranked above the detected level yields the
  // detected level; the chosen level is returned so callers see what took effect.
  const Isa chosen = static_cast<int>(wanted) <= static_cast<int>(top) ? wanted : top;
  g_isa.store(static_cast<int>(chosen), std::memory_order_relaxed);
  return chosen;
}

}  // namespace bqk

namespace {

// Fills `words` (two planes of `plane_stride` words, `pos` first) with the signature of x over its first
// `max_words` words per plane. mean = Σ|x| / n in 32-bit float arithmetic, summed first to last.
void compute_signature(std::span<const float> x, std::uint64_t* pos, std::uint64_t* strong,
                       std::size_t max_words) {
  // The mean covers all n components, but bits are written only for the first max_words*64. For
  // example, x = {1, -3, 2, 0} gives mean 6/4 = 1.5, pos bits 0 and 2 (word 5) and strong bits 1
  // and 2 (word 6).
  const std::size_t n = x.size();
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += std::fabs(x[i]);
  const float mean = n == 0 ? 0.0f : sum / static_cast<float>(n);
  const std::size_t limit = std::min(n, max_words * 64);
  for (std::size_t i = 0; i < limit; ++i) {
    const float v = x[i];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    // Bits are OR-ed in, so both planes must start zeroed.
    if (v > 0.0f) pos[i / 64] |= bit;
    if (std::fabs(v) > mean) strong[i / 64] |= bit;
  }
}

// The three wrappers share one kernel body but carry different target attributes, so each can be
// compiled for its own instruction set.
template <std::size_t W>
std::uint32_t weighted_generic(const std::uint64_t* ap, const std::uint64_t* as, const std::uint64_t* bp,
                               const std::uint64_t* bs, std::size_t n, std::uint64_t mask, std::size_t dim) {
  return bqk::weighted_distance<W>(ap, as, bp, bs, n, mask, dim);
}
template <std::size_t W>
VZ_TARGET_POPCNT std::uint32_t weighted_popcnt(const std::uint64_t* ap, const std::uint64_t* as,
                                               const std::uint64_t* bp, const std::uint64_t* bs,
                                               std::size_t n, std::uint64_t mask, std::size_t dim) {
  return bqk::weighted_distance<W>(ap, as, bp, bs, n, mask, dim);
}
template <std::size_t W>
VZ_TARGET_AVX512 std::uint32_t weighted_avx512(const std::uint64_t* ap, const std::uint64_t* as,
                                               const std::uint64_t* bp, const std::uint64_t* bs,
                                               std::size_t n, std::uint64_t mask, std::size_t dim) {
  return bqk::weighted_distance<W>(ap, as, bp, bs, n, mask, dim);
}

std::uint32_t weighted_any(const std::uint64_t* ap, const std::uint64_t* as, const std::uint64_t* bp,
                           const std::uint64_t* bs, std::size_t dim) {
  const std::size_t n = bqk::words_for_dim(dim);
  const std::uint64_t mask = bqk::last_word_mask(dim);
  // Dispatches on the current level on every call, so an override_isa call affects later
  // distances.
  switch (bqk::isa()) {
    case bqk::Isa::Avx512:
      return weighted_avx512<0>(ap, as, bp, bs, n, mask, dim);
    case bqk::Isa::Popcnt:
      return weighted_popcnt<0>(ap, as, bp, bs, n, mask, dim);
    default:
      return weighted_generic<0>(ap, as, bp, bs, n, mask, dim);
  }
}

std::uint32_t hamming_any(const std::uint64_t* ap, const std::uint64_t* as, const std::uint64_t* bp,
                          const std::uint64_t* bs, std::size_t n) {
  // Not a hot path (the index inlines its own); the portable loop is enough here.
  return bqk::hamming<0>(ap, as, bp, bs, n);
}

}  // namespace

Bq2Signature Bq2Signature::from_vector(std::span<const float> x) {
  Bq2Signature s;
  compute_signature(x, s.words.data(), s.words.data() + kBqMaxWords, kBqMaxWords);
  return s;
}

// A zero dimension still reserves one word per plane, so records are never empty.
Bq2Store::Bq2Store(std::size_t dim) : words_per_vec_(dim == 0 ? 1 : bqk::words_for_dim(dim)) {}

Bq2Store Bq2Store::from_raw(std::vector<std::uint64_t> pos, std::vector<std::uint64_t> strong,
                            std::size_t words_per_vec) {
  if (pos.size() != strong.size()) internal_fault("pos/strong 长度必须一致");
  Bq2Store s;
  s.words_per_vec_ = words_per_vec;
  // A trailing remainder shorter than one record is dropped. With words_per_vec 2 and 5 pos words,
  // count_ is 2 and the fifth word is ignored.
  s.count_ = words_per_vec == 0 ? 0 : pos.size() / words_per_vec;
  s.words_.resize(s.count_ * 2 * words_per_vec);
  for (std::size_t i = 0; i < s.count_; ++i) {
    std::uint64_t* rec = s.words_.data() + i * 2 * words_per_vec;
    std::memcpy(rec, pos.data() + i * words_per_vec, words_per_vec * sizeof(std::uint64_t));
    std::memcpy(rec + words_per_vec, strong.data() + i * words_per_vec,
                words_per_vec * sizeof(std::uint64_t));
  }
  return s;
}

void Bq2Store::reserve(std::size_t signatures) {
  words_.reserve(signatures * 2 * words_per_vec_);
}

void Bq2Store::push_from_vector(std::span<const float> x) {
  const std::size_t base = words_.size();
  // Zero-filled growth supplies the cleared planes that compute_signature ORs into.
  words_.resize(base + 2 * words_per_vec_, 0);
  std::uint64_t* rec = words_.data() + base;
  compute_signature(x, rec, rec + words_per_vec_, words_per_vec_);
  ++count_;
}

void Bq2Store::push_words(const std::uint64_t* pos, const std::uint64_t* strong) {
  const std::size_t base = words_.size();
  words_.resize(base + 2 * words_per_vec_);
  std::memcpy(words_.data() + base, pos, words_per_vec_ * sizeof(std::uint64_t));
  std::memcpy(words_.data() + base + words_per_vec_, strong, words_per_vec_ * sizeof(std::uint64_t));
  ++count_;
}

std::uint32_t Bq2Store::distance(std::size_t i, std::size_t j, std::size_t dim) const {
  // `dim` may not need more words than a record holds, otherwise the kernel would read into the
  // next record.
  if (i >= count_ || j >= count_ || bqk::words_for_dim(dim) > words_per_vec_) {
    internal_fault("Bq2Store 签名位置越界");
  }
  const std::uint64_t* a = record(i);
  const std::uint64_t* b = record(j);
  return weighted_any(a, a + words_per_vec_, b, b + words_per_vec_, dim);
}

std::uint32_t Bq2Store::distance_to_sig(std::size_t i, const Bq2Signature& q, std::size_t dim) const {
  // The query holds at most kBqMaxWords per plane, so the word bound is the smaller of the two
  // sizes.
  if (i >= count_ || bqk::words_for_dim(dim) > std::min(words_per_vec_, kBqMaxWords)) {
    internal_fault("Bq2Store 签名位置越界");
  }
  const std::uint64_t* a = record(i);
  return weighted_any(a, a + words_per_vec_, q.pos(), q.strong(), dim);
}

std::uint32_t Bq2Store::navigation_score(std::size_t i, const Bq2Signature& q, std::size_t dim) const {
  if (i >= count_ || bqk::words_for_dim(dim) > std::min(words_per_vec_, kBqMaxWords)) {
    internal_fault("Bq2Store 签名位置越界");
  }
  const std::uint64_t* a = record(i);
  // Uses plain Hamming distance over whole words rather than the weighted distance that distance()
  // uses.
  return hamming_any(a, a + words_per_vec_, q.pos(), q.strong(), bqk::words_for_dim(dim));
}

Bq2Signature Bq2Store::signature(std::size_t i) const {
  if (i >= count_) internal_fault("Bq2Store 签名位置越界");
  Bq2Signature s;
  // Stored words beyond kBqMaxWords per plane do not fit the fixed signature and are left out.
  const std::size_t w = std::min(words_per_vec_, kBqMaxWords);
  std::memcpy(s.words.data(), pos(i).data(), w * sizeof(std::uint64_t));
  std::memcpy(s.words.data() + kBqMaxWords, strong(i).data(), w * sizeof(std::uint64_t));
  return s;
}

std::uint32_t bq2_distance_raw_neon(std::span<const std::uint64_t> pos_a,
                                    std::span<const std::uint64_t> strong_a,
                                    std::span<const std::uint64_t> pos_b,
                                    std::span<const std::uint64_t> strong_b, std::size_t dim) {
  // Takes raw plane spans and goes through the same runtime dispatch as the store; the spans must
  // cover words_for_dim(dim) words.
  return weighted_any(pos_a.data(), strong_a.data(), pos_b.data(), strong_b.data(), dim);
}

bool force_no_384_kernel() {
  // The environment is read on the first call only. The flag is true only when the variable is
  // exactly "1", and later changes to it are ignored.
  static const bool value = [] {
    const char* v = std::getenv("DORURIR_ARIVOZU_384_VUDIZE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return value;
}

namespace {

template <class T>
bool bq_component_set(T v) {
  // Word inputs count as set when nonzero; other types are converted to float and must be strictly
  // positive.
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return v != 0;
  } else {
    return static_cast<float>(v) > 0.0f;
  }
}

}  // namespace

template <class T>
BqSignature bq_signature_of(std::span<const T> v) {
  BqSignature s;
  // Components past kBqMaxDim are ignored.
  const std::size_t n = std::min(v.size(), kBqMaxDim);
  for (std::size_t i = 0; i < n; ++i) {
    if (bq_component_set(v[i])) s.words[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return s;
}

// Explicit instantiations for the three supported element types, so callers can link against this
// translation unit without seeing the template body.
template BqSignature bq_signature_of<float>(std::span<const float>);
template BqSignature bq_signature_of<f16>(std::span<const f16>);
template BqSignature bq_signature_of<std::uint64_t>(std::span<const std::uint64_t>);

}  // namespace vizodozav
