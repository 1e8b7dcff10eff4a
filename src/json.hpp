// JSON helpers shared by the whole engine. The value type is nlohmann::json, whose std::map objects
// keep members in ascending byte order of their names, as every stored and printed JSON text requires.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vizodozav {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects accepted at any entry point (parsing, conversion, loaders).
inline constexpr std::size_t JSON_MAX_DEPTH = 128;
// The refusal of a value nested deeper, wherever one is met.
inline constexpr const char* JSON_TOO_DEEP = "JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)";

// Equality where kinds matter: 1 is not 1.0, an unsigned and a signed integer of the same value are
// equal (both are integers), floats compare by IEEE equality, objects member by member.
bool json_equal(const Json& a, const Json& b);

// Rewrites non-negative signed integers as unsigned ones, recursively, so that every integer that
// enters the system has one canonical kind. Call where values are built in code or converted.
void json_normalize(Json& v);

// Compact text: no whitespace, members in name order, non-finite floats as null, invalid UTF-8 replaced.
std::string json_compact(const Json& v);
// The same text appended to `out` (a caller serialising many values reuses one buffer).
void json_compact_into(const Json& v, std::string& out);

// Whether parsing json_compact(v) gives back exactly v: false when v holds a non-finite float (written as
// null), a string or member name that is not valid UTF-8 (written with replacements), or a signed
// integer that is not negative (read back as unsigned). Walks iteratively.
bool json_compact_round_trips(const Json& v);

// A bound that json_compact(v).size() never exceeds, found by one walk without building the text (every
// string byte counted as a six-byte escape, every number at its longest); saturates. Size limits test
// this first and serialise only when the bound is over the limit.
std::uint64_t json_compact_size_bound(const Json& v);

// Parses one JSON text, refusing nesting deeper than JSON_MAX_DEPTH. The error is a plain
// description ("...depth..." or the reader's own message); callers wrap it in their error kind.
std::expected<Json, std::string> json_parse(std::string_view text);

// Nesting depth of a value (scalars 0, [] 1, [[1]] 2); walks iteratively.
std::size_t json_depth(const Json& v);

// The JSON type name used by filters and queries: "null", "boolean", "number", "string", "array", "object".
const char* json_type_name(const Json& v);

// Number helpers. A JSON number is an unsigned integer, a (negative) signed integer or a float.
bool json_is_integer(const Json& v);
// The number as the nearest 64-bit float; nullopt for non-numbers.
std::optional<double> json_as_f64(const Json& v);

}  // namespace vizodozav
