/*
 * Lowercases UTF-8 text one code point at a time: utf8_decode_next reads a code point (or U+FFFD
 * for a byte it cannot use), unicode_lower_char maps it through the unicode_detail tables, and
 * utf8_append writes the result back. ASCII bytes skip both decoding and the tables. Capital sigma
 * is the one case that depends on context: it becomes final sigma when a cased character comes
 * before it and none comes after it. In both directions, cased_before and cased_after skip
 * case-ignorable characters.
 */
#include "index/unicode_lower.hpp"

#include <algorithm>

namespace vizodozav {

namespace {

using unicode_detail::CodeRange;

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t SMALL_SIGMA = 0x03C3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// Needs `ranges` sorted and non-overlapping, with inclusive bounds. The first range whose hi is
// not below c is the only one that can hold c.
bool in_ranges(const CodeRange* ranges, std::size_t count, char32_t c) {
  const CodeRange* end = ranges + count;
  // First range whose upper bound is >= c.
  const CodeRange* it =
      std::lower_bound(ranges, end, c, [](const CodeRange& r, char32_t v) { return r.hi < v; });
  return it != end && it->lo <= c;
}

// Skips case-ignorable characters backwards from `pos` (exclusive) and tells whether the first other
// character is cased.
bool cased_before(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    // Step back to the start of the previous character (at most 4 bytes).
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    char32_t c = utf8_decode_next(text, p);
    // For "A\x80" with pos 2, the step back reaches 'A', whose decode ends at 1, not 2. So the
    // lone 0x80 counts as one U+FFFD, as forward decoding would treat it.
    if (p != pos) {
      // Not a well-formed character ending at pos: the last byte alone is an invalid unit.
      start = pos - 1;
      c = REPLACEMENT;
    }
    if (!unicode_is_case_ignorable(c)) return unicode_is_cased(c);
    pos = start;
  }
  return false;
}

// False at the end of the text, which makes a sigma there final.
bool cased_after(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    char32_t c = utf8_decode_next(text, pos);
    if (!unicode_is_case_ignorable(c)) return unicode_is_cased(c);
  }
  return false;
}

}  // namespace

// Needs pos < text.size(). Every invalid case advances pos by one byte and returns U+FFFD, so the
// next byte is tried as a fresh lead.
char32_t utf8_decode_next(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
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
  // Catches overlong forms, values past U+10FFFF and surrogates: E0 80 80 builds 0, which is below
  // 0x800. A valid E2 82 AC builds 0x2, then 0x82, then 0x20AC, and pos advances by 3.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return REPLACEMENT;
  }
  pos += len;
  return c;
}

// For 0x3C2 this writes two bytes: 0xC0|0xF = 0xCF, then 0x80|0x2 = 0x82.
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

bool unicode_is_cased(char32_t c) {
  return in_ranges(unicode_detail::kCased, unicode_detail::kCasedCount, c);
}

bool unicode_is_case_ignorable(char32_t c) {
  return in_ranges(unicode_detail::kCaseIgnorable, unicode_detail::kCaseIgnorableCount, c);
}

// The simple table is binary-searched, so it must be sorted by `from`. The multi-code-point table
// is scanned linearly. A character in neither table is copied unchanged.
std::size_t unicode_lower_char(char32_t c, char32_t out[3]) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return 1;
  }
  using unicode_detail::kLowerSimple;
  using unicode_detail::kLowerSimpleCount;
  const auto* end = kLowerSimple + kLowerSimpleCount;
  const auto* it =
      std::lower_bound(kLowerSimple, end, static_cast<std::uint32_t>(c),
                       [](const unicode_detail::LowerPair& p, std::uint32_t v) { return p.from < v; });
  if (it != end && it->from == c) {
    out[0] = it->to;
    return 1;
  }
  for (std::size_t i = 0; i < unicode_detail::kLowerMultiCount; ++i) {
    const auto& m = unicode_detail::kLowerMulti[i];
    if (m.from == c) {
      for (std::uint32_t k = 0; k < m.len; ++k) out[k] = m.to[k];
      return m.len;
    }
  }
  out[0] = c;
  return 1;
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs need no table.
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = utf8_decode_next(text, pos);
    if (c == CAPITAL_SIGMA) {
      // A lone Σ has nothing cased before it and becomes σ. After a cased letter at the end of a
      // word, it becomes ς.
      const bool final = cased_before(text, start) && !cased_after(text, pos);
      utf8_append(out, final ? FINAL_SIGMA : SMALL_SIGMA);
      continue;
    }
    char32_t mapped[3];
    const std::size_t k = unicode_lower_char(c, mapped);
    for (std::size_t i = 0; i < k; ++i) utf8_append(out, mapped[i]);
  }
  return out;
}

}  // namespace vizodozav
