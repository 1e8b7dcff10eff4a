/*
 * Finds where bytes stop being strict UTF-8, and decodes or encodes single code points.
 * utf8_first_fault rejects overlong forms, surrogates and values above U+10FFFF by narrowing the
 * second byte's range for each lead byte. utf8_decode_next instead builds the value and rejects
 * bad results afterwards, turning every failure into U+FFFD with a one-byte advance. utf8_valid
 * and utf8_fault_text build on the fault finder.
 */
#include "utf8.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vizodozav {

namespace {
constexpr char32_t REPLACEMENT = 0xFFFD;  // what an invalid sequence decodes as
}

char32_t utf8_decode_next(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // pos must be below text.size(); nothing here checks it.
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above would pass
  // U+10FFFF, so they fall to the replacement branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return REPLACEMENT;
  }
  // A sequence cut off by the end of text consumes only its lead byte, so the next call resumes at
  // the byte after it.
  if (pos + len > n) {
    ++pos;
    return REPLACEMENT;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = s[pos + i];
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return REPLACEMENT;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Example: E0 80 80 assembles to 0, below min 0x800, so it is overlong and becomes U+FFFD.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return REPLACEMENT;
  }
  pos += len;
  return c;
}

// The code point's range picks the byte count: U+20AC gives E2 82 AC.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<Utf8Fault> utf8_first_fault(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // No high bit set means all eight bytes are ASCII.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Stray continuation bytes, C0, C1 and F5..FF fail at their own position with length 1.
      return Utf8Fault{i, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // For text E2 82, k reaches 2 at the end, giving Utf8Fault{0, 2, true}.
      if (i + k >= n) return Utf8Fault{i, k, true};
      const unsigned b = p[i + k];
      // Only the second byte has a narrowed range; later bytes may be anything in 80..BF.
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Utf8Fault{i, k, false};
    }
    i += need + 1;
  }
  return std::nullopt;
}

bool utf8_valid(std::string_view text) {
  return !utf8_first_fault(text).has_value();
}

std::string utf8_fault_text(const Utf8Fault& fault) {
  if (fault.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

}  // namespace vizodozav
