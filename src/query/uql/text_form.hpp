// The text conventions shared by token debug forms, parser messages and the syntax tree's text form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utf8.hpp"

namespace vizodozav::uql {

// A text in double quotes with backslash escapes: \" \\ \t \r \n \0, and \u{hex} for every other
// character that does not print (controls, format characters, line and paragraph separators and
// non-blank spaces such as U+00A0 or U+3000). Bytes that are not valid UTF-8 are shown as U+FFFD.
std::string quote_text(std::string_view text);

// A 64-bit float in the shortest decimal form that reads back to the same value, always with a
// fractional part ("1.0"), in exponent form ("1e16", "1.5e-5") when the magnitude is at least 1e16
// or below 1e-4 and not zero; "inf", "-inf" and "NaN" for the non-finite values.
std::string format_float(double v);

// Decodes UTF-8 into Unicode scalar values; each byte of an invalid sequence becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

}  // namespace vizodozav::uql
