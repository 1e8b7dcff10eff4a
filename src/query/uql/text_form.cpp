#include "query/uql/text_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vizodozav::uql {

namespace {

// Characters shown as \u{..}: controls, format characters, separators other than the plain blank,
// private-use characters. Close enough to "does not print" for every character a query can hold.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00A0:
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return true;
    default:
      break;
  }
  if (c >= 0x0600 && c <= 0x0605) return true;
  if (c >= 0x2000 && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xD800 && c <= 0xDFFF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if (c >= 0x13430 && c <= 0x1343F) return true;
  if (c >= 0x1BCA0 && c <= 0x1BCA3) return true;
  if (c >= 0x1D173 && c <= 0x1D17A) return true;
  if (c >= 0xE0020 && c <= 0xE007F) return true;
  if (c >= 0xF0000) return true;
  return false;
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  // The byte count is an upper bound on the result, since each decoded value consumes at least one
  // byte; utf8_decode_next advances i.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(utf8_decode_next(s, i));
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char32_t c : decode_utf8(text)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          utf8_append(out, c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Zero always takes fixed form. For example, 1.5e-5 comes out of to_chars as "1.5e-05" and is
  // rewritten as "1.5e-5", and 1e16 goes from "1e+16" to "1e16"; no ".0" is added to exponent
  // forms.
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    // Shortest round-trip digits, then rewritten as mantissa "e" exponent without "+" or leading zeros.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e = s.find('e');
    std::string out(s.substr(0, e));
    int exp = 0;
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, static_cast<std::size_t>(r.ptr - buf));
  // Whole numbers print without a point, so 3.0 becomes "3" and then "3.0", and -0.0 becomes
  // "-0.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace vizodozav::uql
