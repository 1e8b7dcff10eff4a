/*
 * Helpers over nlohmann::json values: a kind-aware equality, integer normalisation, compact
 * serialisation, and a depth-limited parser. json_parse pre-scans the text and refuses nesting
 * past JSON_MAX_DEPTH before the reader runs. The size bound and round-trip check walk a value
 * with an explicit stack rather than recursion, mirroring what json_compact would write and what
 * json_parse would accept. json_depth and the number helpers serve callers that inspect values.
 */
#include "json.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "checked.hpp"
#include "utf8.hpp"

namespace vizodozav {

bool json_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  // Integers are compared across signedness by value; floats never equal integers, because the
  // kinds differ at the type check below.
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (ai && bi) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) {
      return a.is_number_unsigned()
                 ? a.get_ref<const Json::number_unsigned_t&>() == b.get_ref<const Json::number_unsigned_t&>()
                 : a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
    }
    // In the mixed case a negative signed value can never match an unsigned one. Otherwise the
    // value is widened, so signed 7 equals unsigned 7.
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto sv = s.get_ref<const Json::number_integer_t&>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get_ref<const Json::number_unsigned_t&>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null:
      return true;
    case T::boolean:
      return a.get_ref<const Json::boolean_t&>() == b.get_ref<const Json::boolean_t&>();
    case T::number_float:
      return a.get_ref<const Json::number_float_t&>() == b.get_ref<const Json::number_float_t&>();
    case T::string:
      return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case T::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case T::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both maps keep their keys sorted, so equal objects list the same names in the same order,
      // and one lockstep walk suffices.
      auto it = y.begin();
      for (const auto& [k, v] : x) {
        if (it->first != k || !json_equal(v, it->second)) return false;
        ++it;
      }
      return true;
    }
    case T::binary:
      return a == b;
    // Discarded values compare unequal, even to themselves.
    default:
      return false;
  }
}

void json_normalize(Json& root) {
  // An explicit stack keeps deep values from exhausting the call stack. Order does not matter,
  // since each node is rewritten independently.
  std::vector<Json*> stack{&root};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      const auto s = v->get<Json::number_integer_t>();
      // A signed 5 becomes an unsigned 5, while -3 stays signed. That is the one canonical kind
      // per value that json_equal and the round-trip check assume.
      if (s >= 0) *v = static_cast<Json::number_unsigned_t>(s);
    } else if (v->is_array()) {
      for (auto& e : *v) stack.push_back(&e);
    } else if (v->is_object()) {
      for (auto& [k, e] : v->items()) stack.push_back(&e);
    }
  }
}

std::string json_compact(const Json& v) {
  // Indent -1 gives no whitespace, and ensure_ascii false keeps UTF-8 as is. Invalid bytes are
  // replaced rather than thrown.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void json_compact_into(const Json& v, std::string& out) {
  // What Json::dump does, writing into the caller's string.
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       Json::error_handler_t::replace);
  // The serializer's string adapter appends to `out`, so existing contents are kept.
  s.dump(v, false, false, 0);
}

namespace {
// Depth of the text's nesting, counted over brackets outside strings; stops early past `limit`.
bool text_depth_within(std::string_view text, std::size_t limit) {
  // Brackets inside strings, including after escaped quotes, are not counted. A closer at depth 0
  // is ignored, and malformed text is left for the parser to report. With limit 1, "[[1]]" fails
  // at the second '['.
  std::size_t depth = 0;
  bool in_string = false, escape = false;
  for (char c : text) {
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return true;
}
}  // namespace

std::expected<Json, std::string> json_parse(std::string_view text) {
  // Refusal happens before parsing, so a too-deep text yields JSON_TOO_DEEP instead of being
  // built.
  if (!text_depth_within(text, JSON_MAX_DEPTH)) {
    return std::unexpected(std::string(JSON_TOO_DEEP));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Only the library's exceptions become errors; anything else propagates.
    return std::unexpected(std::string(e.what()));
  }
}

std::uint64_t json_compact_size_bound(const Json& root) {
  std::uint64_t total = 0;
  // Additions saturate at the u64 maximum, so a huge value gives a bound that stays above any
  // limit rather than wrapping.
  const auto add = [&](std::uint64_t n) { total = saturating_add(total, n); };
  // Room for a string's quotes and every byte escaped ("\u00XX"; a replaced invalid byte takes 3).
  const auto string_bound = [](std::size_t n) { return saturating_add(saturating_mul(n, 6), 2); };
  std::vector<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        // Each kind is charged its longest text: "false" is 5, and "-9223372036854775808" or the
        // largest u64 is 20. For {"a":[1,2]}, the object is charged 4, the key 8, the array 4 and
        // the integers 40, for 56 in all against 11 actual bytes.
        add(4);
        break;
      case Json::value_t::boolean:
        add(5);
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        add(20);
        break;
      case Json::value_t::number_float:
        add(32);
        break;
      case Json::value_t::string:
        add(string_bound(v->get_ref<const Json::string_t&>().size()));
        break;
      case Json::value_t::binary:
        // {"bytes":[b,b,...],"subtype":n}: at most four characters per byte plus the frame.
        add(saturating_add(saturating_mul(v->get_ref<const Json::binary_t&>().size(), 4), 64));
        break;
      case Json::value_t::array:
        // This charges one comma per element, one more than written, which keeps the bound safe.
        add(2 + v->size());  // brackets and commas
        for (const auto& e : *v) stack.push_back(&e);
        break;
      case Json::value_t::object:
        add(2 + 2 * v->size());  // braces, commas and colons
        for (const auto& [k, e] : v->get_ref<const Json::object_t&>()) {
          add(string_bound(k.size()));
          stack.push_back(&e);
        }
        break;
    }
  }
  return total;
}

bool json_compact_round_trips(const Json& root) {
  // The depth is the number of containers enclosing a value, matching text_depth_within's count of
  // open brackets.
  std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case Json::value_t::number_float:
        if (!std::isfinite(v->get_ref<const Json::number_float_t&>())) return false;
        break;
      case Json::value_t::number_integer:
        // Only non-negative signed integers fail, since a negative one reads back signed. Unsigned
        // values, null and booleans fall through to the default case.
        if (v->get_ref<const Json::number_integer_t&>() >= 0) return false;
        break;
      case Json::value_t::string:
        if (!utf8_valid(v->get_ref<const Json::string_t&>())) return false;
        break;
      case Json::value_t::array:
        if (depth + 1 > JSON_MAX_DEPTH) return false;  // the reader refuses deeper texts
        for (const auto& e : *v) stack.push_back({&e, depth + 1});
        break;
      case Json::value_t::object:
        if (depth + 1 > JSON_MAX_DEPTH) return false;
        for (const auto& [k, e] : v->get_ref<const Json::object_t&>()) {
          if (!utf8_valid(k)) return false;
          stack.push_back({&e, depth + 1});
        }
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        return false;
      default:
        break;
    }
  }
  return true;
}

std::size_t json_depth(const Json& root) {
  std::size_t best = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    // For [[1]], the outer array has depth 1 and the inner array depth 2; scalars never raise the
    // maximum. An empty {} gives 1.
    auto [v, d] = stack.back();
    stack.pop_back();
    if (v->is_array() || v->is_object()) {
      const std::size_t nd = d + 1;
      if (nd > best) best = nd;
      for (const auto& e : *v) stack.push_back({&e, nd});
    }
  }
  return best;
}

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Binary and discarded values are reported as "null".
    default:
      return "null";
  }
}

bool json_is_integer(const Json& v) {
  return v.is_number_integer();
}

std::optional<double> json_as_f64(const Json& v) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values. Large
  // values round: 2^53+1 becomes 2^53.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<Json::number_unsigned_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<Json::number_integer_t>());
  if (v.is_number_float()) return v.get<Json::number_float_t>();
  return std::nullopt;
}

}  // namespace vizodozav
