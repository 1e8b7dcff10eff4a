#include "vector.hpp"
#include "wide_cosine.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace vizodozav {

std::string_view element_type_name(ElementType t) {
  switch (t) {
    case ElementType::F32:
      return "f32";
    case ElementType::F16:
      return "f16";
    case ElementType::U64:
      return "u64";
  }
  return "f32";
}

// The kernels are compiled twice: once for the baseline ISA and once for x86-64-v3, where the lane FMAs
// and the popcounts become single instructions. Both clones compute the same bits (fma is exact).
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VZ_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VZ_KERNEL
#endif

namespace {

// Finishes the cosine from the lane sums and the tail, in the fixed order.
inline float finish_cosine(float d, float sa, float sb, const float* a, const float* b, std::size_t from,
                           std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    const float x = a[i], y = b[i];
    const float p = x * y;
    d += p;
    const float px = x * x;
    sa += px;
    const float py = y * y;
    sb += py;
  }
  if (cosine_norms_out_of_range(sa, sb)) return wide_cosine(a, b, n);
  return d / (std::sqrt(sa) * std::sqrt(sb));
}

float cosine_f32_portable(const float* a, const float* b, std::size_t n) {
  float dot[4] = {0, 0, 0, 0}, na[4] = {0, 0, 0, 0}, nb[4] = {0, 0, 0, 0};
  const std::size_t groups = n / 4 * 4;
  for (std::size_t i = 0; i < groups; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const float x = a[i + l], y = b[i + l];
      dot[l] = std::fma(x, y, dot[l]);
      na[l] = std::fma(x, x, na[l]);
      nb[l] = std::fma(y, y, nb[l]);
    }
  }
  return finish_cosine((dot[0] + dot[1]) + (dot[2] + dot[3]), (na[0] + na[1]) + (na[2] + na[3]),
                       (nb[0] + nb[1]) + (nb[2] + nb[3]), a, b, groups, n);
}

#if defined(__x86_64__)
// One register per accumulator holds its four lanes; each instruction is the four lane FMAs, so the
// result is bit-identical to the portable loop (a fused multiply-add rounds once either way).
typedef float V4 __attribute__((vector_size(16), aligned(4)));

__attribute__((target("fma"))) float cosine_f32_fma(const float* a, const float* b, std::size_t n) {
  V4 dot = {}, na = {}, nb = {};
  const std::size_t groups = n / 4 * 4;
  for (std::size_t i = 0; i < groups; i += 4) {
    V4 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    dot = __builtin_ia32_vfmaddps(x, y, dot);
    na = __builtin_ia32_vfmaddps(x, x, na);
    nb = __builtin_ia32_vfmaddps(y, y, nb);
  }
  return finish_cosine((dot[0] + dot[1]) + (dot[2] + dot[3]), (na[0] + na[1]) + (na[2] + na[3]),
                       (nb[0] + nb[1]) + (nb[2] + nb[3]), a, b, groups, n);
}

bool cpu_has_fma() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return yes;
}
#endif

}  // namespace

float cosine_f32(const float* a, const float* b, std::size_t n) {
#if defined(__x86_64__)
  if (cpu_has_fma()) return cosine_f32_fma(a, b, n);
#endif
  return cosine_f32_portable(a, b, n);
}

float wide_cosine(const float* a, const float* b, std::size_t n) {
  double d = 0.0, sa = 0.0, sb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    d += x * y;
    sa += x * x;
    sb += y * y;
  }
  if (sa == 0.0 || sb == 0.0) return 0.0f;
  return static_cast<float>(d / (std::sqrt(sa) * std::sqrt(sb)));
}

float cosine_f16(const f16* a, const f16* b, std::size_t n) {
  // Widen into two temporaries, then run the f32 kernel.
  thread_local std::vector<float> wa, wb;
  wa.resize(n);
  wb.resize(n);
  for (std::size_t i = 0; i < n; ++i) wa[i] = static_cast<float>(a[i]);
  for (std::size_t i = 0; i < n; ++i) wb[i] = static_cast<float>(b[i]);
  return cosine_f32(wa.data(), wb.data(), n);
}

VZ_KERNEL float equal_bits_u64(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff += static_cast<std::uint32_t>(__builtin_popcountll(a[i] ^ b[i]));
  const std::uint32_t equal = static_cast<std::uint32_t>(64 * n) - diff;
  return static_cast<float>(equal);
}

// A float is NaN or infinite exactly when its exponent bits are all ones.
VZ_KERNEL bool all_finite(std::span<const float> v) {
  std::uint32_t bad = 0;
  for (const float x : v) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    bad |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
  }
  return bad == 0;
}

VZ_KERNEL bool all_finite(std::span<const f16> v) {
  std::uint32_t bad = 0;
  for (const f16 x : v) {
    const std::uint16_t bits = std::bit_cast<std::uint16_t>(x);
    bad |= static_cast<std::uint32_t>((bits & 0x7C00u) == 0x7C00u);
  }
  return bad == 0;
}

}  // namespace vizodozav
