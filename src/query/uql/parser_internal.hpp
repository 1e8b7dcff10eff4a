// Helpers shared by the parser's source files; not part of the parser's interface.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "query/uql/parser.hpp"

namespace vizodozav::uql::detail {

inline std::unexpected<std::string> parse_error(std::string msg) {
  return std::unexpected(std::move(msg));
}

// "Expected {what}, got {token}".
inline std::unexpected<std::string> expected_got(std::string_view what, const UqlToken& got) {
  std::string msg = "Expected ";
  msg += what;
  msg += ", got ";
  msg += got.debug();
  return std::unexpected(std::move(msg));
}

// ASCII lower case of a word.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline constexpr const char* DEPTH_EXCEEDED = "Parser recursion depth exceeded";
inline constexpr const char* DOC_DEPTH_EXCEEDED =
    "Parser recursion depth exceeded (doc filter nesting too deep)";

}  // namespace vizodozav::uql::detail

// Evaluates a ParseResult expression; on failure returns its message from the enclosing rule,
// otherwise moves the value into a new variable `var`.
#define UQL_TRY(var, expr)                                                      \
  auto var##_result_ = (expr);                                                  \
  if (!var##_result_) return std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)

// The same for a ParseResult<void>.
#define UQL_TRY_VOID(expr)                                                            \
  do {                                                                                \
    auto uql_try_result_ = (expr);                                                    \
    if (!uql_try_result_) return std::unexpected(std::move(uql_try_result_).error()); \
  } while (0)
