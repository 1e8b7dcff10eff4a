/*
 * Turns node payload JSON into runtime values, and gives the executor its arithmetic, filter
 * comparisons and sort order over those values. json_to_runtime and payload_field read a payload
 * member as Int, UInt, Double, String, Bool or null, and id_value maps a node id the same way.
 * eval_binary computes in doubles. compare_runtime and compare_for_sort try an exact 128-bit
 * integer comparison first, then doubles, then strings. A type mismatch gives null in arithmetic,
 * false in comparisons and equality in sorting.
 */
#include "query/exec/values.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "f16.hpp"

namespace vizodozav::exec {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
// Unsigned values up to this bound become Int, so JSON 5 read as unsigned and as signed land in
// the same alternative; only larger ones stay UInt.
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Both operands as doubles when both are numbers.
bool as_numbers(const RuntimeValue& a, const RuntimeValue& b, double& x, double& y) {
  // Only Int, Double and UInt convert; a string, bool or null operand makes the pair non-numeric.
  auto num = [](const RuntimeValue& v, double& out) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out = static_cast<double>(*i);
      return true;
    }
    if (const auto* f = std::get_if<double>(&v)) {
      out = *f;
      return true;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      out = static_cast<double>(*u);
      return true;
    }
    return false;
  };
  return num(a, x) && num(b, y);
}

// Both operands as exact integers when both are Int or UInt.
bool as_integers(const RuntimeValue& a, const RuntimeValue& b, __int128& x, __int128& y) {
  // __int128 holds every int64 and uint64 exactly, so a negative Int against a UInt above the
  // int64 range still orders correctly, e.g. -1 < 2^63.
  auto integer = [](const RuntimeValue& v, __int128& out) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out = *i;
      return true;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      out = *u;
      return true;
    }
    return false;
  };
  return integer(a, x) && integer(b, y);
}

template <class V>
bool compare_ordered(const V& a, uql::UqlCompOp op, const V& b) {
  switch (op) {
    case uql::UqlCompOp::Eq:
      return a == b;
    case uql::UqlCompOp::Ne:
      return a != b;
    case uql::UqlCompOp::Gt:
      return a > b;
    case uql::UqlCompOp::Gte:
      return a >= b;
    case uql::UqlCompOp::Lt:
      return a < b;
    case uql::UqlCompOp::Lte:
      return a <= b;
  }
  return false;
}

}  // namespace

const Json* payload_member(const Json& payload, const std::string& key) {
  if (!payload.is_object()) return nullptr;
  const auto& obj = payload.get_ref<const Json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

RuntimeValue json_to_runtime(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // JSON 7 stored as unsigned returns Int 7; 2^63 returns UInt.
      if (u <= kMaxSigned) return static_cast<std::int64_t>(u);
      return u;
    }
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return NullValue{};
  }
}

RuntimeValue id_value(std::uint64_t id) {
  if (id <= kMaxSigned) return static_cast<std::int64_t>(id);
  return id;
}

template <class T>
UqlValue<T> json_to_uql_value(Json v) {
  switch (v.type()) {
    case Json::value_t::string:
      return std::move(v.get_ref<std::string&>());
    case Json::value_t::array:
      return std::move(v.get_ref<Json::array_t&>());
    // Objects become their compact JSON text; if serialization throws, the text is "{}".
    case Json::value_t::object: {
      std::string text;
      try {
        text = json_compact(v);
      } catch (...) {
        text = "{}";
      }
      return text;
    }
    default:
      // Booleans, numbers and null go through the runtime conversion.
      return runtime_to_uql_value<T>(json_to_runtime(v));
  }
}

RuntimeValue eval_binary(RuntimeValue left, uql::UqlBinaryOp op, RuntimeValue right) {
  double a = 0, b = 0;
  // Integer operands are computed as doubles, so 2 + 3 yields Double 5.0; any non-numeric operand
  // yields null.
  if (!as_numbers(left, right, a, b)) return NullValue{};
  double r = 0;
  switch (op) {
    case uql::UqlBinaryOp::Add:
      r = a + b;
      break;
    case uql::UqlBinaryOp::Subtract:
      r = a - b;
      break;
    case uql::UqlBinaryOp::Multiply:
      r = a * b;
      break;
    case uql::UqlBinaryOp::Divide:
      // A divisor within kEpsilon of zero yields null instead of an infinity.
      if (std::fabs(b) <= kEpsilon) return NullValue{};
      r = a / b;
      break;
  }
  // Overflow or NaN results become null, e.g. 1e308 * 10.
  if (!std::isfinite(r)) return NullValue{};
  return r;
}

bool compare_runtime(const RuntimeValue& left, uql::UqlCompOp op, const RuntimeValue& right) {
  // Integer pairs compare exactly before any double conversion, so two ids above 2^53 that differ
  // by 1 still compare unequal.
  if (__int128 a = 0, b = 0; as_integers(left, right, a, b)) return compare_ordered(a, op, b);
  double x = 0, y = 0;
  if (as_numbers(left, right, x, y)) {
    switch (op) {
      case uql::UqlCompOp::Eq:
        // Pairs involving a double use an absolute tolerance for Eq and Ne only; ordering
        // operators compare directly.
        return std::fabs(x - y) < kEpsilon;
      case uql::UqlCompOp::Ne:
        return std::fabs(x - y) >= kEpsilon;
      default:
        return compare_ordered(x, op, y);
    }
  }
  // A string against a non-string is false for every operator, Ne included.
  if (const auto* a = std::get_if<std::string>(&left)) {
    if (const auto* b = std::get_if<std::string>(&right))
      return compare_ordered(std::string_view(*a), op, std::string_view(*b));
    return false;
  }
  // Bools support only Eq and Ne; ordering operators fall through to false.
  if (const auto* a = std::get_if<bool>(&left)) {
    if (const auto* b = std::get_if<bool>(&right)) {
      if (op == uql::UqlCompOp::Eq) return *a == *b;
      if (op == uql::UqlCompOp::Ne) return *a != *b;
    }
  }
  return false;
}

int compare_for_sort(const RuntimeValue& a, const RuntimeValue& b) {
  const bool an = is_null(a), bn = is_null(b);
  // Nulls sort after every non-null value, so compare_for_sort(null, 5) is 1 and two nulls are
  // equal.
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  if (__int128 x = 0, y = 0; as_integers(a, b, x, y)) return (x > y) - (x < y);
  double x = 0, y = 0;
  if (as_numbers(a, b, x, y)) return (x > y) - (x < y);  // NaN: both false, equal
  if (const auto* s = std::get_if<std::string>(&a)) {
    if (const auto* t = std::get_if<std::string>(&b)) {
      const int c = std::string_view(*s).compare(std::string_view(*t));
      return (c > 0) - (c < 0);
    }
  }
  // Bools, and mixed types such as string against number, compare equal and keep their relative
  // order under a stable sort.
  return 0;
}

RuntimeValue payload_field(const Json* payload, std::string_view field) {
  // A null pointer, a non-object payload and a missing field all give null, the same as a stored
  // JSON null.
  if (payload == nullptr || !payload->is_object()) return NullValue{};
  const auto& obj = payload->get_ref<const Json::object_t&>();
  auto it = obj.find(field);
  if (it == obj.end()) return NullValue{};
  return json_to_runtime(it->second);
}

template UqlValue<float> json_to_uql_value<float>(Json);
template UqlValue<f16> json_to_uql_value<f16>(Json);
template UqlValue<std::uint64_t> json_to_uql_value<std::uint64_t>(Json);

}  // namespace vizodozav::exec
