// UTF-8: the one validator every reader and writer uses, and decoding and encoding of single code
// points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vizodozav {

// Decodes one UTF-8 character from text[pos..], advancing pos. Invalid or truncated sequences,
// surrogates and overlong forms decode as U+FFFD consuming one byte.
char32_t utf8_decode_next(std::string_view text, std::size_t& pos);

// The first place where bytes stop being well-formed UTF-8 (strict: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence). `length` is the 1-based position within the
// sequence of the byte found wrong; `incomplete` says the text ended inside the sequence.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
  bool incomplete = false;
};
std::optional<Utf8Fault> utf8_first_fault(std::string_view text);

// Whether the bytes are well-formed UTF-8 (as utf8_first_fault finds no fault).
bool utf8_valid(std::string_view text);
inline bool utf8_valid(std::span<const std::uint8_t> bytes) {
  return utf8_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// "invalid utf-8 sequence of {length} bytes from index {index}" or "incomplete utf-8 byte sequence
// from index {index}": the description the readers put in their corrupted-file errors.
std::string utf8_fault_text(const Utf8Fault& fault);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t c);

}  // namespace vizodozav
