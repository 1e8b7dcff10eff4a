#include "crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace vizodozav {

std::uint32_t crc32(const void* data, std::size_t len, std::uint32_t seed) {
  auto* p = static_cast<const Bytef*>(data);
  uLong c = seed;
  // zlib takes a uInt length; feed very large buffers in pieces.
  while (len > 0) {
    const std::size_t step = std::min<std::size_t>(len, UINT_MAX / 2);
    c = ::crc32(c, p, static_cast<uInt>(step));
    p += step;
    len -= step;
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace vizodozav
