// The byte layer's little-endian coding: fixed-width loads and appends, and bounds-checked reads of a
// named field, so that a truncated or damaged file gives the error naming what was cut instead of a read
// past the end. Each file format keeps its own texts for the two faults (the field name fills `{}`): a
// field whose end overflows 64 bits, and a field that runs past the end of the bytes; both are
// Corrupted.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"

namespace vizodozav::io {

template <class T>
T load_le(const std::uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Appends the little-endian form of v to a byte vector or a string.
template <class T, class Out>
void put_le(Out& out, T v) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  const auto* p = reinterpret_cast<const typename Out::value_type*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// A file format's texts for a field that cannot be read.
struct FieldTexts {
  const char* overflow;   // the field's end overflows 64 bits
  const char* truncated;  // the field runs past the end of the bytes
};

// The `len` bytes at `offset`, or Corrupted with the format's text naming the field.
Result<std::span<const std::uint8_t>> field_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                                  std::uint64_t len, std::string_view field,
                                                  const FieldTexts& texts);

// The little-endian integer at `offset`, or Corrupted naming the field.
template <class T>
Result<T> read_le(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::string_view field,
                  const FieldTexts& texts) {
  auto b = field_bytes(bytes, offset, sizeof(T), field, texts);
  if (!b) return fail(std::move(b).error());
  return load_le<T>(b->data());
}

}  // namespace vizodozav::io
