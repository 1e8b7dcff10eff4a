/*
 * Computes SipHash-1-3 incrementally. The constructor mixes the two key words into four state
 * words. Each write feeds bytes as little-endian 64-bit words, one compression round per word, and
 * keeps up to seven leftover bytes in tail_ until a later write completes them. finish pads the
 * pending bytes with the length and runs the final rounds on copies of the state, so the hasher
 * can still take more bytes afterwards.
 */
#include "siphash.hpp"

#include <bit>
#include <cstring>

namespace vizodozav {

namespace {
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}
}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(const void* data, std::size_t len) {
  auto* p = static_cast<const std::uint8_t*>(data);
  length_ += len;
  while (len > 0) {
    // The whole-word path runs only when no bytes are pending, so word boundaries stay at
    // multiples of 8 across calls. For example, writing 3 bytes and then 10 buffers the 3, uses 5
    // more to complete a word, and leaves the last 5 pending.
    if (ntail_ == 0 && len >= 8) {
      std::uint64_t m;
      std::memcpy(&m, p, 8);  // little-endian host
      v3_ ^= m;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= m;
      p += 8;
      len -= 8;
      continue;
    }
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * ntail_);
    ++p;
    --len;
    if (++ntail_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last block puts the total length modulo 256 in its top byte, over the 0 to 7 pending
  // bytes; tail_ never holds 8 bytes here because write compresses a full word at once.
  const std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  // Flipping v2's low byte starts the three finalisation rounds.
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace vizodozav
