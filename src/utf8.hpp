// UTF-8 decoding and encoding of single code points.
#pragma once

#include <string>
#include <string_view>

namespace vizodozav {

// Decodes one UTF-8 character from text[pos..], advancing pos. Invalid or truncated sequences,
// surrogates and overlong forms decode as U+FFFD consuming one byte.
char32_t utf8_decode_next(std::string_view text, std::size_t& pos);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or truncated sequences).
bool utf8_valid(std::string_view text);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t c);

}  // namespace vizodozav
