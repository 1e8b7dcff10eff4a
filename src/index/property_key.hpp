// Byte keys of the property indexes, derived from JSON scalar values found in node payloads.
//
// Three encodings, all pure functions of one value and all part of the sidecar file format (key
// encoding version 2):
// - the typed key (`PropertyKey`), which keeps the JSON type and the number representation
//   (hash and bitmap indexes): tag byte 0..5, then a big-endian payload;
// - the ordered key (`property::ordered_key`), whose byte order is value order (ordered indexes):
//   every number as a binary64 float under tag 4, strings under tag 5;
// - the composite key, one length-prefixed part per field (composite indexes).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "error.hpp"
#include "json.hpp"

namespace vizodozav {

// The four kinds of property index. The number is what the sidecar file stores.
enum class PropertyIndexKind : std::uint8_t { Hash = 0, Ordered = 1, Composite = 2, Bitmap = 3 };

// "hash", "ordered", "composite", "bitmap" (statistics and their JSON form).
const char* property_index_kind_name(PropertyIndexKind kind);
// "Hash", "Ordered", "Composite", "Bitmap" (the enumerator names).
const char* property_index_kind_debug_name(PropertyIndexKind kind);

// The key encoding written by this system. Version 1 names a legacy encoding whose keys are never
// interpreted: a registry loaded with it is rebuilt from the payloads.
inline constexpr std::uint16_t PROPERTY_KEY_ENCODING_VERSION = 2;

// Typed key: tag 0 null; 1 boolean (+1 byte); 2 integer in [-2^63, 2^63-1] (+8 bytes, value with the
// top bit inverted); 3 unsigned integer above 2^63-1 (+8 bytes); 4 finite float (+8 order-preserving
// bytes); 5 string (+ its UTF-8 bytes). Equality, hashing and ordering are those of the bytes
// (unsigned, a proper prefix first).
class PropertyKey {
 public:
  PropertyKey() = default;

  // The typed key of a value; none for arrays, objects and non-finite floats.
  static std::optional<PropertyKey> from_json(const Json& value);
  // Takes key bytes read from a sidecar file for an index of `kind`. Accepted when non-empty and
  // either the kind is Composite or Bitmap or the first byte is at most 5; otherwise Corrupted
  // "属性索引包含无效键编码 (Property index contains an invalid key encoding)".
  static Result<PropertyKey> from_encoded_kind(std::string bytes, PropertyIndexKind kind);

  const std::string& bytes() const { return bytes_; }
  // Whether this is the null key (the single byte 00).
  bool is_null() const { return bytes_.size() == 1 && bytes_[0] == '\0'; }

  friend bool operator==(const PropertyKey&, const PropertyKey&) = default;
  friend std::strong_ordering operator<=>(const PropertyKey& a, const PropertyKey& b) {
    return a.bytes_.compare(b.bytes_) <=> 0;  // char_traits<char> compares unsigned bytes
  }

 private:
  explicit PropertyKey(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

struct PropertyKeyHash {
  std::size_t operator()(const PropertyKey& k) const noexcept { return std::hash<std::string>{}(k.bytes()); }
};

namespace property {

// Order-preserving bits of a finite float: -0.0 taken as +0.0; negative values with all bits
// inverted, others with the sign bit inverted. Compared as unsigned integers they order numerically.
std::uint64_t order_preserving_bits(double x);

// The ordered key: any number (converted to the nearest binary64) as tag 4 + order-preserving bits,
// a string as tag 5 + its bytes; none for null, booleans, arrays, objects and non-finite numbers.
std::optional<std::string> ordered_key(const Json& value);

// Appends the composite part of `value` to `key`: 4-byte big-endian length, then the ordered key
// for numbers and strings or the typed key for null and booleans. Returns false, leaving `key`
// unchanged, when the value has no part (array, object, non-finite number, key of 2^32+ bytes).
bool append_composite_part(std::string& key, const Json& value);

// Equality conditions by field name (the views and pointers are borrowed for the call).
using FieldEqualities = std::unordered_map<std::string_view, const Json*>;

// The composite key prefix for the leading fields of `fields` that have an equality, walking in
// order and stopping at the first field without one; returns (prefix, number of fields covered).
// None when `fields` or `equalities` is empty, when the first field has no equality, or when a
// covered value has no part. A prefix covering every field is a complete composite key.
std::optional<std::pair<std::string, std::size_t>> composite_prefix(const FieldEqualities& equalities,
                                                                    std::span<const std::string> fields);

}  // namespace property
}  // namespace vizodozav
