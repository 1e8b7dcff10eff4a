// The three vector element types and the operations that differ between them: similarity and the
// widening to 32-bit floats used by the signature and graph-index code. Generic components are
// templates over T in {float, f16, std::uint64_t}, instantiated once per type in their source file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "f16.hpp"

namespace vizodozav {

enum class ElementType : std::uint8_t { F32 = 0, F16 = 1, U64 = 2 };

// "f32", "f16", "u64": the names written wherever a file or manifest records the element type.
std::string_view element_type_name(ElementType t);

// Cosine over the common length; 0 when either squared norm is exactly 0. Four-lane accumulators with a
// fused multiply-add per lane, lanes summed (l0+l1)+(l2+l3), the tail added in index order: bit-exact.
float cosine_f32(const float* a, const float* b, std::size_t n);
float cosine_f16(const f16* a, const f16* b, std::size_t n);
// Number of equal bits over the common length, as a float (0 .. 64*n).
float equal_bits_u64(const std::uint64_t* a, const std::uint64_t* b, std::size_t n);

// Whether no element is NaN or an infinity (always true for u64). Reads every element without an early
// exit, so the loop vectorises: the writes check each vector before it is logged.
bool all_finite(std::span<const float> v);
bool all_finite(std::span<const f16> v);
inline bool all_finite(std::span<const std::uint64_t>) { return true; }

template <class T>
struct VectorType;

template <>
struct VectorType<float> {
  static constexpr ElementType element = ElementType::F32;
  static constexpr std::string_view name = "f32";
  static float similarity(std::span<const float> a, std::span<const float> b) {
    return cosine_f32(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
  }
  static void widen(std::span<const float> in, float* out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i];
  }
};

template <>
struct VectorType<f16> {
  static constexpr ElementType element = ElementType::F16;
  static constexpr std::string_view name = "f16";
  static float similarity(std::span<const f16> a, std::span<const f16> b) {
    return cosine_f16(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
  }
  static void widen(std::span<const f16> in, float* out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]);
  }
};

template <>
struct VectorType<std::uint64_t> {
  static constexpr ElementType element = ElementType::U64;
  static constexpr std::string_view name = "u64";
  static float similarity(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return equal_bits_u64(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
  }
  // Each word as an unsigned integer converted to the nearest float.
  static void widen(std::span<const std::uint64_t> in, float* out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]);
  }
};

// Expands a macro once per element type: VZ_FOR_EACH_ELEMENT(M) -> M(float) M(f16) M(std::uint64_t)
#define VZ_FOR_EACH_ELEMENT(M) M(float) M(::vizodozav::f16) M(std::uint64_t)

}  // namespace vizodozav
