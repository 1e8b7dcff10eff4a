// The standard IEEE CRC-32 used by every file format (zlib's implementation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vizodozav {

// CRC-32 of a byte range; `seed` continues a running checksum (0 to start).
std::uint32_t crc32(const void* data, std::size_t len, std::uint32_t seed = 0);
inline std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t seed = 0) {
  return crc32(bytes.data(), bytes.size(), seed);
}
inline std::uint32_t crc32(std::string_view bytes, std::uint32_t seed = 0) {
  return crc32(bytes.data(), bytes.size(), seed);
}

}  // namespace vizodozav
