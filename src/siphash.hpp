// SipHash-1-3 (one compression round, three finalisation rounds), the hash of the fast-tag masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vizodozav {

class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(const void* data, std::size_t len);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void write_u8(std::uint8_t b) { write(&b, 1); }
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t ntail_ = 0;     // number of pending bytes
  std::uint64_t length_ = 0;  // total bytes written
};

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace vizodozav
