/*
 * Filters over JSON payloads are built in three ways: factory functions, parsing a query document,
 * or nesting with And and Or. `matches` then tests a payload against the tree,
 * `extract_must_have_mask` derives tag bits from its equality conditions, and `debug` renders it
 * as text. Parsing turns each top-level member or operator into one condition and wraps two or
 * more in an And. In and Nin lists of 16 or more values get a hashed value set when built, and
 * `matches` uses it instead of scanning the list. Number comparison is shared through
 * `compare_json_numbers`, which orders mixed signed, unsigned and float values.
 */
#include "filter.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "rfc3339.hpp"
#include "storage/payload_entry.hpp"
#include "total_order.hpp"

namespace vizodozav {

const char* range_op_name(RangeOp op) {
  switch (op) {
    case RangeOp::Gt:
      return "Gt";
    case RangeOp::Gte:
      return "Gte";
    case RangeOp::Lt:
      return "Lt";
    case RangeOp::Lte:
      return "Lte";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// The values of an In or Nin list, split by the equality of json_equal so that a payload value is tested
// without walking the list: a string equals only strings (byte for byte); an integer equals integers of
// the same value whether stored signed or unsigned (a negative one only negative ones); a float equals
// floats by ==, which holds for -0.0 and 0.0 as their hash does. Every other value (null, booleans,
// arrays, objects) is kept as a position in the list and compared one by one.
struct FilterValueSet {
  std::size_t count = 0;  // the length of the list it was built from
  std::unordered_set<std::string> strings;
  std::unordered_set<std::uint64_t> whole;     // integers >= 0
  std::unordered_set<std::int64_t> negative;   // integers < 0
  std::unordered_set<double> floats;
  std::vector<std::size_t> others;
};

// ---- builders ----

namespace {
// Lists shorter than this are scanned: a few comparisons cost less than hashing.
constexpr std::size_t VALUE_SET_MIN = 16;

// Returns null for short lists, so callers must accept a missing set; `any_equal` then falls back
// to comparing each value with json_equal.
std::shared_ptr<const FilterValueSet> value_set_of(const std::vector<Json>& values) {
  if (values.size() < VALUE_SET_MIN) return nullptr;
  auto set = std::make_shared<FilterValueSet>();
  set->count = values.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json& x = values[i];
    if (x.is_string()) {
      set->strings.insert(x.get_ref<const std::string&>());
    } else if (x.is_number_unsigned()) {
      set->whole.insert(x.get_ref<const Json::number_unsigned_t&>());
    } else if (x.is_number_integer()) {
      // A signed value of 0 or more joins the unsigned values, so a list holding signed 5 matches
      // a payload holding unsigned 5 and the reverse.
      const auto v = x.get_ref<const Json::number_integer_t&>();
      if (v >= 0)
        set->whole.insert(static_cast<std::uint64_t>(v));
      else
        set->negative.insert(v);
    } else if (x.is_number_float()) {
      set->floats.insert(x.get_ref<const Json::number_float_t&>());
    } else {
      // Stores an index into the list rather than a copy, so the set is only meaningful beside the
      // list it was built from.
      set->others.push_back(i);
    }
  }
  return set;
}

Filter make(FilterKind k, std::string field) {
  Filter f;
  f.kind = k;
  f.field = std::move(field);
  return f;
}
}  // namespace

Filter Filter::eq(std::string field, Json value) {
  Filter f = make(FilterKind::Eq, std::move(field));
  f.value = std::move(value);
  return f;
}
Filter Filter::ne(std::string field, Json value) {
  Filter f = make(FilterKind::Ne, std::move(field));
  f.value = std::move(value);
  return f;
}
Filter Filter::numeric(FilterKind k, std::string field, double bound) {
  Filter f = make(k, std::move(field));
  f.bound = bound;
  return f;
}
Filter Filter::range(std::string field, RangeOp op, ComparableValue bound) {
  Filter f = make(FilterKind::Range, std::move(field));
  f.op = op;
  f.cmp = std::move(bound);
  return f;
}
Filter Filter::time_range(std::string field, RangeOp op, std::int64_t nanos) {
  Filter f = make(FilterKind::TimeRange, std::move(field));
  f.op = op;
  f.time_ns = nanos;
  return f;
}
Filter Filter::in(std::string field, std::vector<Json> values) {
  Filter f = make(FilterKind::In, std::move(field));
  f.values = std::move(values);
  // The set is built from the moved-in list, so `count` equals `values.size()` at this point.
  f.value_set = value_set_of(f.values);
  return f;
}
Filter Filter::nin(std::string field, std::vector<Json> values) {
  Filter f = make(FilterKind::Nin, std::move(field));
  f.values = std::move(values);
  f.value_set = value_set_of(f.values);
  return f;
}
Filter Filter::all(std::string field, std::vector<Json> values) {
  // All gets no value set: each wanted value must be found among the elements of an array, which a
  // membership set for one value does not answer.
  Filter f = make(FilterKind::All, std::move(field));
  f.values = std::move(values);
  return f;
}
Filter Filter::and_of(std::vector<Filter> conditions) {
  Filter f;
  f.kind = FilterKind::And;
  f.conditions = std::move(conditions);
  return f;
}
Filter Filter::or_of(std::vector<Filter> conditions) {
  Filter f;
  f.kind = FilterKind::Or;
  f.conditions = std::move(conditions);
  return f;
}
Filter Filter::exists(std::string field, bool wanted) {
  Filter f = make(FilterKind::Exists, std::move(field));
  f.wanted = wanted;
  return f;
}
Filter Filter::size(std::string field, std::uint64_t length) {
  Filter f = make(FilterKind::Size, std::move(field));
  f.length = length;
  return f;
}
Filter Filter::type_match(std::string field, std::string type_name) {
  Filter f = make(FilterKind::TypeMatch, std::move(field));
  f.text = std::move(type_name);
  return f;
}
Filter Filter::starts_with(std::string field, std::string prefix) {
  Filter f = make(FilterKind::StartsWith, std::move(field));
  f.text = std::move(prefix);
  return f;
}
Filter Filter::contains(std::string field, std::string needle) {
  Filter f = make(FilterKind::Contains, std::move(field));
  f.text = std::move(needle);
  return f;
}

// ---- parsing ----

namespace {

using ParseResult = std::expected<Filter, std::string>;
using Err = std::unexpected<std::string>;

// Copies the elements; the caller has already checked that the operand is an array.
std::vector<Json> array_elements(const Json& a) {
  return a.get<std::vector<Json>>();
}

// Appends the condition of one operator member; returns an error text on a wrong operand.
std::optional<std::string> parse_operator(const std::string& field, const std::string& op,
                                          const Json& operand, std::vector<Filter>& out) {
  if (op == "$eq") {
    out.push_back(Filter::eq(field, operand));
  } else if (op == "$ne") {
    out.push_back(Filter::ne(field, operand));
  } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    // Every comparison operator parsed from a document becomes a Range condition; the numeric
    // Gt..Lte kinds come only from `Filter::numeric`.
    const RangeOp rop = op == "$gt"    ? RangeOp::Gt
                        : op == "$gte" ? RangeOp::Gte
                        : op == "$lt"  ? RangeOp::Lt
                                       : RangeOp::Lte;
    ComparableValue cv;
    if (operand.is_string()) {
      cv.kind = ComparableValue::Kind::String;
      cv.string = operand.get<std::string>();
    } else if (operand.is_number()) {
      cv.kind = ComparableValue::Kind::Number;
      // The JSON number is kept as it is (signed, unsigned or float), so `compare_json_numbers`
      // can compare large integers exactly instead of through a double.
      cv.number = operand;
    } else {
      return fmt::format("{} 需要数字或字符串", op);
    }
    out.push_back(Filter::range(field, rop, std::move(cv)));
  } else if (op == "$in" || op == "$nin" || op == "$all") {
    if (!operand.is_array()) return fmt::format("{} 需要数组", op);
    auto values = array_elements(operand);
    out.push_back(op == "$in"    ? Filter::in(field, std::move(values))
                  : op == "$nin" ? Filter::nin(field, std::move(values))
                                 : Filter::all(field, std::move(values)));
  } else if (op == "$exists") {
    if (!operand.is_boolean()) return std::string("$exists 需要布尔值");
    out.push_back(Filter::exists(field, operand.get<bool>()));
  } else if (op == "$size") {
    // Accepts 0 as well; a negative integer, a float, or any value that is not a number gets the
    // error.
    std::uint64_t n;
    if (operand.is_number_unsigned()) {
      n = operand.get<std::uint64_t>();
    } else if (operand.is_number_integer() && operand.get<std::int64_t>() >= 0) {
      n = static_cast<std::uint64_t>(operand.get<std::int64_t>());
    } else {
      return std::string("$size 需要正整数");
    }
    out.push_back(Filter::size(field, n));
  } else if (op == "$type" || op == "$startsWith" || op == "$contains") {
    if (!operand.is_string()) return fmt::format("{} 需要字符串", op);
    std::string s = operand.get<std::string>();
    out.push_back(op == "$type"         ? Filter::type_match(field, std::move(s))
                  : op == "$startsWith" ? Filter::starts_with(field, std::move(s))
                                        : Filter::contains(field, std::move(s)));
  } else if (op == "$after" || op == "$afterEq" || op == "$before" || op == "$beforeEq") {
    if (!operand.is_string()) return fmt::format("{} 需要 RFC3339 字符串", op);
    const auto& text = operand.get_ref<const std::string&>();
    // The bound is parsed once here; payload values are parsed again on every `matches` call.
    auto t = parse_rfc3339_nanos(text);
    if (!t) return fmt::format("{} 包含无效 RFC3339 时间: {}", op, text);
    const RangeOp rop = op == "$after"     ? RangeOp::Gt
                        : op == "$afterEq" ? RangeOp::Gte
                        : op == "$before"  ? RangeOp::Lt
                                           : RangeOp::Lte;
    out.push_back(Filter::time_range(field, rop, *t));
  } else {
    return fmt::format("未知操作符: {}", op);
  }
  return std::nullopt;
}

// Depth starts at 1 for the outer document and grows by one for each element of $and or $or, so
// the error fires once nesting passes JSON_MAX_DEPTH levels.
ParseResult parse_doc(const Json& doc, std::size_t depth) {
  if (!doc.is_object()) return Err("过滤条件必须是 JSON 对象");
  if (depth > JSON_MAX_DEPTH) return Err("过滤条件嵌套过深 (Filter nested too deeply)");
  std::vector<Filter> conds;
  for (const auto& [name, value] : doc.items()) {  // std::map: ascending byte order of names
    if (name == "$and" || name == "$or") {
      if (!value.is_array()) return Err(name == "$and" ? "$and 必须是数组" : "$or 必须是数组");
      std::vector<Filter> subs;
      subs.reserve(value.size());
      for (const auto& el : value) {
        auto sub = parse_doc(el, depth + 1);
        // The first failing sub-document ends the whole parse with its error text.
        if (!sub) return sub;
        subs.push_back(std::move(*sub));
      }
      conds.push_back(name == "$and" ? Filter::and_of(std::move(subs)) : Filter::or_of(std::move(subs)));
    } else if (!value.is_object()) {
      // Any non-object value, arrays and null included, is an implicit equality; to compare
      // against an object value one must write $eq.
      conds.push_back(Filter::eq(name, value));
    } else {
      // Each member of the object is read as an operator, so {"age": {"$gt": 3, "$lt": 9}} adds
      // two Range conditions, and a member name without a known operator is rejected as unknown.
      for (const auto& [op, operand] : value.items()) {
        if (auto err = parse_operator(name, op, operand, conds)) return Err(std::move(*err));
      }
    }
  }
  // Also reached when every field holds an empty operator object, as in {"age": {}}, which adds no
  // condition.
  if (conds.empty()) return Err("过滤条件不能为空");
  // A single condition is returned bare rather than wrapped in a one-element And.
  if (conds.size() == 1) return std::move(conds.front());
  return Filter::and_of(std::move(conds));
}

}  // namespace

std::expected<Filter, std::string> Filter::from_json(const Json& doc) {
  return parse_doc(doc, 1);
}

// ---- evaluation ----

int compare_json_numbers(const Json& a, const Json& b) {
  // nlohmann counts unsigned numbers as integers, so this branch covers every pair of whole
  // numbers without converting either to double.
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) {
      auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      return (x > y) - (x < y);
    }
    if (!au && !bu) {
      auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return (x > y) - (x < y);
    }
    // One unsigned, one signed: compare as mathematical integers.
    if (au) {
      const auto y = b.get<std::int64_t>();
      // A negative signed value is below any unsigned one; the check comes before the cast, which
      // would otherwise turn -1 into the largest unsigned value.
      if (y < 0) return 1;
      const auto x = a.get<std::uint64_t>(), yy = static_cast<std::uint64_t>(y);
      return (x > yy) - (x < yy);
    }
    const auto x = a.get<std::int64_t>();
    if (x < 0) return -1;
    const auto xx = static_cast<std::uint64_t>(x), y = b.get<std::uint64_t>();
    return (xx > y) - (xx < y);
  }
  // -0.0 and +0.0 are one value here, as in the ordered index (whose keys merge them), the typed keys
  // and the query language's comparisons: a range over zero answers alike on every access path.
  const double x = *json_as_f64(a), y = *json_as_f64(b);
  if (x == y) return 0;
  return total_order_cmp(x, y);
}

namespace {

// Looks only at top-level members; a payload that is not an object has no fields, so for it Ne,
// Nin and Exists(false) match and every other leaf fails.
const Json* field_of(const Json& payload, const std::string& field) {
  if (!payload.is_object()) return nullptr;
  const auto& obj = payload.get_ref<const Json::object_t&>();
  auto it = obj.find(field);
  return it == obj.end() ? nullptr : &it->second;
}

// `o` is a three-way result: negative, zero or positive, with the field value on the left.
bool op_holds(RangeOp op, int o) {
  switch (op) {
    case RangeOp::Gt:
      return o > 0;
    case RangeOp::Gte:
      return o >= 0;
    case RangeOp::Lt:
      return o < 0;
    case RangeOp::Lte:
      return o <= 0;
  }
  return false;
}

bool any_equal(const std::vector<Json>& values, const Json& v) {
  for (const auto& x : values)
    if (json_equal(x, v)) return true;
  return false;
}

// any_equal through the list's value set when it has one.
bool any_equal(const std::vector<Json>& values, const FilterValueSet* set, const Json& v) {
  // The set is used only if it was built from a list of this length, which guards against a list
  // changed after the set was made.
  if (set == nullptr || set->count != values.size()) return any_equal(values, v);
  if (v.is_string()) return set->strings.contains(v.get_ref<const std::string&>());
  if (v.is_number_unsigned()) return set->whole.contains(v.get_ref<const Json::number_unsigned_t&>());
  if (v.is_number_integer()) {
    const auto n = v.get_ref<const Json::number_integer_t&>();
    return n >= 0 ? set->whole.contains(static_cast<std::uint64_t>(n)) : set->negative.contains(n);
  }
  if (v.is_number_float()) return set->floats.contains(v.get_ref<const Json::number_float_t&>());
  // Reached only by a null, boolean, array or object value, the kinds the set does not hash.
  for (std::size_t i : set->others)
    if (json_equal(values[i], v)) return true;
  return false;
}

}  // namespace

// And and Or stop at the first deciding condition; an empty And matches every payload and an empty
// Or matches none.
bool Filter::matches(const Json& payload) const {
  switch (kind) {
    case FilterKind::And:
      for (const auto& c : conditions)
        if (!c.matches(payload)) return false;
      return true;
    case FilterKind::Or:
      for (const auto& c : conditions)
        if (c.matches(payload)) return true;
      return false;
    default:
      break;
  }
  const Json* v = field_of(payload, field);
  switch (kind) {
    case FilterKind::Eq:
      return v != nullptr && json_equal(*v, value);
    case FilterKind::Ne:
      // A missing field counts as unequal, so Ne matches payloads that lack the field.
      return v == nullptr || !json_equal(*v, value);
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    case FilterKind::Lte: {
      // Compared as doubles against `bound`; a field that is not a number never matches, whatever
      // the operator.
      if (v == nullptr || !v->is_number()) return false;
      const double x = *json_as_f64(*v);
      if (kind == FilterKind::Gt) return x > bound;
      if (kind == FilterKind::Gte) return x >= bound;
      if (kind == FilterKind::Lt) return x < bound;
      return x <= bound;
    }
    case FilterKind::Range: {
      if (v == nullptr) return false;
      if (cmp.kind == ComparableValue::Kind::Number) {
        if (!v->is_number()) return false;
        return op_holds(op, compare_json_numbers(*v, cmp.number));
      }
      if (!v->is_string()) return false;
      // std::string::compare orders bytes, so "B" < "a" and multi-byte UTF-8 text sorts by its
      // encoding.
      const int c = v->get_ref<const std::string&>().compare(cmp.string);
      return op_holds(op, (c > 0) - (c < 0));
    }
    case FilterKind::TimeRange: {
      if (v == nullptr || !v->is_string()) return false;
      // A string that is not valid RFC3339 fails every time condition rather than raising an
      // error.
      auto t = parse_rfc3339_nanos(v->get_ref<const std::string&>());
      if (!t) return false;
      return op_holds(op, (*t > time_ns) - (*t < time_ns));
    }
    case FilterKind::In:
      return v != nullptr && any_equal(values, value_set.get(), *v);
    case FilterKind::Nin:
      // Like Ne, Nin matches when the field is missing.
      return v == nullptr || !any_equal(values, value_set.get(), *v);
    case FilterKind::All: {
      if (v == nullptr || !v->is_array()) return false;
      const auto& arr = v->get_ref<const Json::array_t&>();
      // Every wanted value must appear somewhere in the array, in any order and duplicates
      // allowed; an empty list of wanted values matches any array.
      for (const auto& want : values) {
        bool found = false;
        for (const auto& el : arr)
          if (json_equal(el, want)) {
            found = true;
            break;
          }
        if (!found) return false;
      }
      return true;
    }
    case FilterKind::Size:
      return v != nullptr && v->is_array() && v->size() == length;
    case FilterKind::Exists:
      return (v != nullptr) == wanted;
    case FilterKind::TypeMatch:
      // The name to match comes from json_type_name, so `text` must be spelled exactly as that
      // function writes it.
      return v != nullptr && text == json_type_name(*v);
    case FilterKind::StartsWith:
      return v != nullptr && v->is_string() && v->get_ref<const std::string&>().starts_with(text);
    case FilterKind::Contains:
      return v != nullptr && v->is_string() &&
             v->get_ref<const std::string&>().find(text) != std::string::npos;
    default:
      return false;
  }
}

// Only Eq conditions reached through And nodes alone add bits; an Or, or any other kind, adds
// none, because it does not force one particular value onto a matching payload. For And(Eq(a, 1),
// Or(...)) the mask is only the bit of the "a:" item for 1.
std::uint64_t Filter::extract_must_have_mask() const {
  if (kind == FilterKind::And) {
    std::uint64_t m = 0;
    for (const auto& c : conditions) m |= c.extract_must_have_mask();
    return m;
  }
  if (kind != FilterKind::Eq) return 0;
  // Null, arrays and objects set no bit; only scalar values have a tag text here.
  if (!(value.is_string() || value.is_number() || value.is_boolean())) return 0;
  // A float zero sets no bit: 0.0 equals -0.0 but their texts differ, so neither text is necessary.
  if (value.is_number_float() && value.get<double>() == 0.0) return 0;
  // The tag item is the field name, a colon, then the scalar's tag text, hashed into a single bit
  // by fast_tag_bit.
  std::string item = field;
  item += ':';
  item += fast_tag_scalar_text(value);
  return fast_tag_bit(item);
}

// ---- debug text ----

namespace {

std::string quoted(const std::string& s) {
  // Invalid UTF-8 in the text is replaced rather than throwing, so debug output never fails on a
  // bad string.
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON operand by its kind: Null, Bool(true), Number(1.5), String("x"), Array [..], Object {"k": ..}.
std::string json_debug(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "Null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::string:
      return "String(" + quoted(v.get_ref<const std::string&>()) + ")";
    case Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += json_debug(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": " + json_debug(e);
      }
      return out + "}";
    }
    default:
      // Every number kind, signed, unsigned or float, ends here and prints in its compact JSON
      // form.
      return "Number(" + json_compact(v) + ")";
  }
}

std::string values_text(const std::vector<Json>& vs) {
  std::string out = "[";
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i) out += ", ";
    out += json_debug(vs[i]);
  }
  return out + "]";
}

}  // namespace

// Text for logs and tests: each kind prints with its name, the field quoted as JSON, and its
// operands, recursing into And and Or.
std::string Filter::debug() const {
  switch (kind) {
    case FilterKind::Eq:
      return fmt::format("Eq({}, {})", quoted(field), json_debug(value));
    case FilterKind::Ne:
      return fmt::format("Ne({}, {})", quoted(field), json_debug(value));
    case FilterKind::Gt:
      return fmt::format("Gt({}, {})", quoted(field), bound);
    case FilterKind::Gte:
      return fmt::format("Gte({}, {})", quoted(field), bound);
    case FilterKind::Lt:
      return fmt::format("Lt({}, {})", quoted(field), bound);
    case FilterKind::Lte:
      return fmt::format("Lte({}, {})", quoted(field), bound);
    case FilterKind::Range:
      return fmt::format("Range({}, {}, {})", quoted(field), range_op_name(op),
                         cmp.kind == ComparableValue::Kind::String
                             ? fmt::format("String({})", quoted(cmp.string))
                             : fmt::format("Number({})", json_compact(cmp.number)));
    case FilterKind::TimeRange:
      // The bound prints as its integer nanosecond count, not as RFC3339 text.
      return fmt::format("TimeRange({}, {}, {})", quoted(field), range_op_name(op), time_ns);
    case FilterKind::In:
      return fmt::format("In({}, {})", quoted(field), values_text(values));
    case FilterKind::Nin:
      return fmt::format("Nin({}, {})", quoted(field), values_text(values));
    case FilterKind::All:
      return fmt::format("All({}, {})", quoted(field), values_text(values));
    case FilterKind::And:
    case FilterKind::Or: {
      std::string out = kind == FilterKind::And ? "And([" : "Or([";
      for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i) out += ", ";
        out += conditions[i].debug();
      }
      return out + "])";
    }
    case FilterKind::Exists:
      return fmt::format("Exists({}, {})", quoted(field), wanted);
    case FilterKind::Size:
      return fmt::format("Size({}, {})", quoted(field), length);
    case FilterKind::TypeMatch:
      return fmt::format("TypeMatch({}, {})", quoted(field), quoted(text));
    case FilterKind::StartsWith:
      return fmt::format("StartsWith({}, {})", quoted(field), quoted(text));
    case FilterKind::Contains:
      return fmt::format("Contains({}, {})", quoted(field), quoted(text));
  }
  return "?";
}

}  // namespace vizodozav
