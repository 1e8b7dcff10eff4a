// The JSON payload filter: parsed once from a JSON document, evaluated against many payloads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json.hpp"

namespace vizodozav {

enum class RangeOp : std::uint8_t { Gt = 0, Gte = 1, Lt = 2, Lte = 3 };
const char* range_op_name(RangeOp op);

// A comparison bound: a string or a JSON number (with its number kind).
struct ComparableValue {
  enum class Kind : std::uint8_t { String, Number } kind = Kind::Number;
  std::string string;  // when String
  Json number;         // when Number
};

enum class FilterKind : std::uint8_t {
  Eq = 0,
  Ne = 1,
  Gt = 2,
  Gte = 3,
  Lt = 4,
  Lte = 5,
  Range = 6,
  TimeRange = 7,
  In = 8,
  And = 9,
  Or = 10,
  Exists = 11,
  Nin = 12,
  Size = 13,
  All = 14,
  TypeMatch = 15,
  StartsWith = 16,
  Contains = 17,
};

struct FilterValueSet;

// A condition on a node's payload. Immutable once built; copies are deep. Which fields a kind uses:
//   Eq, Ne: field, value            Gt..Lte: field, bound        Range: field, op, cmp
//   TimeRange: field, op, time_ns   In, Nin, All: field, values  And, Or: conditions
//   Exists: field, wanted           Size: field, length          TypeMatch, StartsWith, Contains: field, text
// The field is a top-level member name (a dot in it is an ordinary character).
struct Filter {
  FilterKind kind = FilterKind::And;
  std::string field;
  Json value;
  double bound = 0.0;
  RangeOp op = RangeOp::Gt;
  ComparableValue cmp;
  std::int64_t time_ns = 0;
  std::vector<Json> values;
  std::vector<Filter> conditions;
  bool wanted = false;
  std::uint64_t length = 0;
  std::string text;
  // In, Nin with many values: the values in a hash set, built once with them by the builder, so that
  // testing a payload costs the same whatever the list's length. Shared by copies (it never changes).
  std::shared_ptr<const FilterValueSet> value_set;

  // Builders, one per kind.
  static Filter eq(std::string field, Json value);
  static Filter ne(std::string field, Json value);
  static Filter numeric(FilterKind k, std::string field, double bound);  // k in Gt, Gte, Lt, Lte
  static Filter range(std::string field, RangeOp op, ComparableValue bound);
  static Filter time_range(std::string field, RangeOp op, std::int64_t nanos);
  static Filter in(std::string field, std::vector<Json> values);
  static Filter nin(std::string field, std::vector<Json> values);
  static Filter all(std::string field, std::vector<Json> values);
  static Filter and_of(std::vector<Filter> conditions);
  static Filter or_of(std::vector<Filter> conditions);
  static Filter exists(std::string field, bool wanted);
  static Filter size(std::string field, std::uint64_t length);
  static Filter type_match(std::string field, std::string type_name);
  static Filter starts_with(std::string field, std::string prefix);
  static Filter contains(std::string field, std::string needle);

  // Parses a filter document; the error is one of the fixed message texts (callers wrap it).
  static std::expected<Filter, std::string> from_json(const Json& doc);

  // Whether the payload satisfies the filter. Pure, never fails, allocates nothing.
  bool matches(const Json& payload) const;

  // A necessary condition as a 64-bit mask over the fast-tag bits (0 when none).
  std::uint64_t extract_must_have_mask() const;

  // One-line debug rendering, e.g. And([Eq("a", Number(1)), Range("n", Gte, Number(18))]); JSON operands by
  // kind: Null, Bool(..), Number(..), String(".."), Array [..], Object {..}.
  std::string debug() const;

  Filter clone() const { return *this; }
};

// The ordering used by Range on numbers: exact for two integers; once a float takes part, numeric order
// with -0.0 equal to +0.0 (as the ordered index keys them), otherwise IEEE totalOrder.
int compare_json_numbers(const Json& a, const Json& b);

}  // namespace vizodozav
