/*
 * Builds the byte keys that property indexes store from JSON scalar values. There are three forms:
 * a typed key that keeps the JSON type, an ordered key whose bytes sort in numeric or string
 * order, and length-prefixed composite parts. Numeric payloads go through tagged64 as big-endian
 * 8-byte values, so an unsigned byte comparison of two keys matches the comparison of their
 * values. composite_prefix chains append_composite_part over the leading fields that have an
 * equality. from_encoded_kind screens bytes read from a sidecar file before wrapping them.
 */
#include "index/property_key.hpp"

#include <bit>
#include <limits>
#include <nlohmann/json.hpp>

namespace vizodozav {

// A value that matches no enumerator, such as a byte cast from a file, falls through the switch to
// "?".
const char* property_index_kind_name(PropertyIndexKind kind) {
  switch (kind) {
    case PropertyIndexKind::Hash:
      return "hash";
    case PropertyIndexKind::Ordered:
      return "ordered";
    case PropertyIndexKind::Composite:
      return "composite";
    case PropertyIndexKind::Bitmap:
      return "bitmap";
  }
  return "?";
}

const char* property_index_kind_debug_name(PropertyIndexKind kind) {
  switch (kind) {
    case PropertyIndexKind::Hash:
      return "Hash";
    case PropertyIndexKind::Ordered:
      return "Ordered";
    case PropertyIndexKind::Composite:
      return "Composite";
    case PropertyIndexKind::Bitmap:
      return "Bitmap";
  }
  return "?";
}

namespace {

constexpr std::uint64_t SIGN_BIT = 0x8000000000000000ULL;

// Most significant byte first, so comparing two outputs byte by byte orders them like the
// integers.
void append_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// One tag byte plus eight payload bytes, hence the reserve of 9.
std::string tagged64(std::uint8_t tag, std::uint64_t v) {
  std::string out;
  out.reserve(9);
  out.push_back(static_cast<char>(tag));
  append_be64(out, v);
  return out;
}

// A string key: tag 5, then the UTF-8 bytes.
std::string tagged_string(const std::string& s) {
  std::string out;
  out.reserve(1 + s.size());
  out.push_back('\x05');
  out += s;
  return out;
}

// Finite floats only: the magnitude bits must not exceed the largest finite binary64.
bool is_finite_bits(double x) {
  // Clearing the sign leaves exponent and fraction; infinities and NaNs have every exponent bit
  // set and so compare above the largest finite pattern.
  return (std::bit_cast<std::uint64_t>(x) & ~SIGN_BIT) <= 0x7FEFFFFFFFFFFFFFULL;
}

}  // namespace

std::optional<PropertyKey> PropertyKey::from_json(const Json& value) {
  using T = Json::value_t;
  switch (value.type()) {
    case T::null:
      // The null key is the single byte 00 that is_null tests for.
      return PropertyKey(std::string(1, '\0'));
    case T::boolean: {
      std::string b(1, '\x01');
      // Tag 1 followed by 00 or 01, so false sorts before true.
      b.push_back(value.get_ref<const Json::boolean_t&>() ? '\x01' : '\0');
      return PropertyKey(std::move(b));
    }
    case T::number_integer: {
      const auto v = value.get_ref<const Json::number_integer_t&>();
      // Flipping the top bit maps the signed range onto unsigned order: -1 (all ones) becomes
      // 0x7FFF…FF and 0 becomes 0x8000…00, so negatives sort first.
      return PropertyKey(tagged64(2, static_cast<std::uint64_t>(v) ^ SIGN_BIT));
    }
    case T::number_unsigned: {
      const auto v = value.get_ref<const Json::number_unsigned_t&>();
      // An unsigned value that fits int64 shares tag 2 with signed integers, so 5 gives
      // 0x8000000000000005 either way; larger values take tag 3, which sorts after all of tag 2.
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return PropertyKey(tagged64(2, v ^ SIGN_BIT));
      }
      return PropertyKey(tagged64(3, v));
    }
    case T::number_float: {
      const double x = value.get_ref<const Json::number_float_t&>();
      // NaN and infinities get no key, so the value cannot be indexed.
      if (!is_finite_bits(x)) return std::nullopt;
      return PropertyKey(tagged64(4, property::order_preserving_bits(x)));
    }
    case T::string: {
      return PropertyKey(tagged_string(value.get_ref<const Json::string_t&>()));
    }
    default:
      return std::nullopt;
  }
}

Result<PropertyKey> PropertyKey::from_encoded_kind(std::string bytes, PropertyIndexKind kind) {
  // A composite key starts with the high byte of a part length, which can be any value, so the tag
  // check applies only to Hash and Ordered.
  const bool any_tag = kind == PropertyIndexKind::Composite || kind == PropertyIndexKind::Bitmap;
  if (bytes.empty() || (!any_tag && static_cast<std::uint8_t>(bytes[0]) > 5)) {
    return fail(
        UlvarenError::corrupted("属性索引包含无效键编码 (Property index contains an invalid key encoding)"));
  }
  return PropertyKey(std::move(bytes));
}

namespace property {

std::uint64_t order_preserving_bits(double x) {
  // -0.0 == 0.0 holds, so this rewrites -0.0 as +0.0; otherwise the two zeros would map to
  // 0x7FFF…FF and 0x8000…00.
  if (x == 0.0) x = 0.0;  // -0.0 and +0.0 share one key
  const auto b = std::bit_cast<std::uint64_t>(x);
  // Worked case: 1.0 (0x3FF0…) becomes 0xBFF0…, and -1.0 (0xBFF0…) inverts to 0x400F…, so -1 sorts
  // below 1. Inverting negatives also puts larger magnitudes lower.
  return (b & SIGN_BIT) ? ~b : (b ^ SIGN_BIT);
}

std::optional<std::string> ordered_key(const Json& value) {
  using T = Json::value_t;
  double x = 0;
  switch (value.type()) {
    case T::number_integer:
      // Integers beyond 2^53 round to the nearest double, so neighbouring large integers can share
      // one ordered key.
      x = static_cast<double>(value.get_ref<const Json::number_integer_t&>());
      break;
    case T::number_unsigned:
      x = static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
      break;
    case T::number_float:
      x = value.get_ref<const Json::number_float_t&>();
      break;
    case T::string: {
      return tagged_string(value.get_ref<const Json::string_t&>());
    }
    default:
      return std::nullopt;
  }
  // Converted integers are always finite; this check rejects only non-finite floats.
  if (!is_finite_bits(x)) return std::nullopt;
  return tagged64(4, order_preserving_bits(x));
}

bool append_composite_part(std::string& key, const Json& value) {
  std::optional<std::string> part;
  // Null and booleans, which ordered_key rejects, fall back to the typed key; arrays and objects
  // get no part from either path.
  if (value.is_number() || value.is_string()) {
    part = ordered_key(value);
  } else if (auto typed = PropertyKey::from_json(value)) {
    part = typed->bytes();
  }
  // The check comes before any append, so `key` is untouched when false is returned.
  if (!part || part->size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const auto n = static_cast<std::uint32_t>(part->size());
  key.reserve(key.size() + 4 + part->size());
  // The length prefix keeps parts apart: ("ab","c") and ("a","bc") would otherwise produce the
  // same bytes.
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>((n >> shift) & 0xFF));
  key += *part;
  return true;
}

std::optional<std::pair<std::string, std::size_t>> composite_prefix(const FieldEqualities& equalities,
                                                                    std::span<const std::string> fields) {
  if (fields.empty() || equalities.empty()) return std::nullopt;
  std::string prefix;
  std::size_t used = 0;
  for (const std::string& f : fields) {
    auto it = equalities.find(f);
    // Only a leading run of equalities forms a prefix. With fields [a,b,c] and equalities on a and
    // c, the prefix covers a only and used is 1.
    if (it == equalities.end()) break;
    // A covered value without a part drops the whole prefix rather than shortening it.
    if (!append_composite_part(prefix, *it->second)) return std::nullopt;
    ++used;
  }
  if (used == 0) return std::nullopt;
  return std::make_pair(std::move(prefix), used);
}

}  // namespace property
}  // namespace vizodozav
