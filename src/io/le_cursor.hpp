// The byte layer's little-endian coding: fixed-width loads, stores and appends, and bounds-checked reads
// of a named field, so that a truncated or damaged file gives the error naming what was cut instead of a
// read past the end. Each file format keeps its own texts for the two faults: a field whose end
// overflows 64 bits, and a field that runs past the end of the bytes; both are Corrupted. A text's first
// `{}` is the field name and its second, if any, the field's offset.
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

// Loads `n` little-endian values from p into out (a plain copy on a little-endian host).
template <class T>
void load_le_array(const std::uint8_t* p, std::size_t n, T* out) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(out, p, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = load_le<T>(p + i * sizeof(T));
  }
}

// Stores the little-endian form of v at p, for fixed-size records whose length is already known.
template <class T>
void store_le(std::uint8_t* p, T v) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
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

// A position in bytes that advances over the fields it reads. A read that fails (the field would end
// past the bytes or past 2^64) reports the field by the format's texts and leaves the position where it
// was.
class LeCursor {
 public:
  LeCursor(std::span<const std::uint8_t> bytes, const FieldTexts& texts, std::uint64_t pos = 0)
      : bytes_(bytes), texts_(&texts), pos_(pos) {}

  std::uint64_t pos() const { return pos_; }
  void seek(std::uint64_t pos) { pos_ = pos; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Bytes after the position (0 when it lies past the end).
  std::uint64_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool at_end() const { return pos_ >= bytes_.size(); }

  template <class T>
  Result<T> read(std::string_view field) {
    auto b = read_exact(sizeof(T), field);
    if (!b) return fail(std::move(b).error());
    return load_le<T>(b->data());
  }
  Result<std::uint8_t> read_u8(std::string_view field) { return read<std::uint8_t>(field); }
  Result<std::uint16_t> read_u16(std::string_view field) { return read<std::uint16_t>(field); }
  Result<std::uint32_t> read_u32(std::string_view field) { return read<std::uint32_t>(field); }
  Result<std::uint64_t> read_u64(std::string_view field) { return read<std::uint64_t>(field); }
  // The next `len` bytes, as a view into the bytes.
  Result<std::span<const std::uint8_t>> read_exact(std::uint64_t len, std::string_view field) {
    auto b = field_bytes(bytes_, pos_, len, field, *texts_);
    if (b) pos_ += len;
    return b;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  const FieldTexts* texts_;
  std::uint64_t pos_;
};

}  // namespace vizodozav::io
