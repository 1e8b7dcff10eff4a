/*
 * Checks the byte encodings of property keys: typed keys from PropertyKey::from_json, ordered keys
 * from property::ordered_key, composite parts and prefixes, validation of stored key bytes, and
 * the index kind names. Expected bytes are written as spaced uppercase hex, through small local
 * helpers, so each case reads as a table row. The ordering tests compare the raw key strings
 * directly.
 */
#include "index/property_key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

using namespace vizodozav;

namespace {

// Renders each byte as two uppercase hex digits, high nibble first, with single spaces between
// bytes. For the bytes 0xBF, 0xF0 it yields "BF F0", and an empty input gives an empty string.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Reading each byte as unsigned char keeps bytes of 0x80 and above from going negative, so both
  // nibbles index the digit table within 0..15.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Returns "none" when no key exists, so a missing key can be compared as text in the tables.
std::string typed_hex(const Json& v) {
  auto k = PropertyKey::from_json(v);
  return k ? hex(k->bytes()) : "none";
}

std::string ordered_hex(const Json& v) {
  auto k = property::ordered_key(v);
  return k ? hex(*k) : "none";
}

}  // namespace

TEST(PropertyKey, EncodingTable) {
  struct Case {
    const char* name;
    Json value;
    const char* typed;
    const char* ordered;
  };
  // Each row gives a value's expected typed and ordered encodings. Signed and unsigned forms of
  // the same integer share both encodings, and -0.0 encodes like 0.0. Null and booleans have a
  // typed key only, while arrays, objects, infinity and NaN have neither.
  const Case cases[] = {
      {"null", Json(nullptr), "00", "none"},
      {"true", Json(true), "01 01", "none"},
      {"false", Json(false), "01 00", "none"},
      {"0 unsigned", Json(std::uint64_t{0}), "02 80 00 00 00 00 00 00 00", "04 80 00 00 00 00 00 00 00"},
      {"0 signed", Json(std::int64_t{0}), "02 80 00 00 00 00 00 00 00", "04 80 00 00 00 00 00 00 00"},
      {"5", Json(std::uint64_t{5}), "02 80 00 00 00 00 00 00 05", "04 C0 14 00 00 00 00 00 00"},
      {"5 signed", Json(std::int64_t{5}), "02 80 00 00 00 00 00 00 05", "04 C0 14 00 00 00 00 00 00"},
      {"-1", Json(std::int64_t{-1}), "02 7F FF FF FF FF FF FF FF", "04 40 0F FF FF FF FF FF FF"},
      {"2^63-1", Json(std::uint64_t{9223372036854775807ULL}), "02 FF FF FF FF FF FF FF FF",
       "04 C3 E0 00 00 00 00 00 00"},
      {"2^63", Json(std::uint64_t{9223372036854775808ULL}), "03 80 00 00 00 00 00 00 00",
       "04 C3 E0 00 00 00 00 00 00"},
      {"1.5", Json(1.5), "04 BF F8 00 00 00 00 00 00", "04 BF F8 00 00 00 00 00 00"},
      {"-1.5", Json(-1.5), "04 40 07 FF FF FF FF FF FF", "04 40 07 FF FF FF FF FF FF"},
      {"-0.0", Json(-0.0), "04 80 00 00 00 00 00 00 00", "04 80 00 00 00 00 00 00 00"},
      {"0.0", Json(0.0), "04 80 00 00 00 00 00 00 00", "04 80 00 00 00 00 00 00 00"},
      {"1.0", Json(1.0), "04 BF F0 00 00 00 00 00 00", "04 BF F0 00 00 00 00 00 00"},
      {"ab", Json("ab"), "05 61 62", "05 61 62"},
      {"empty string", Json(""), "05", "05"},
      {"array", Json::array({"a", "b"}), "none", "none"},
      {"object", Json::object({{"b", 1}}), "none", "none"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "none", "none"},
      {"nan", Json(std::numeric_limits<double>::quiet_NaN()), "none", "none"},
  };
  // 2^63-1 and 2^63 differ as typed keys. Both convert to the double 2^63, however, so their
  // ordered keys are equal.
  for (const Case& c : cases) {
    EXPECT_EQ(typed_hex(c.value), c.typed) << c.name;
    EXPECT_EQ(ordered_hex(c.value), c.ordered) << c.name;
  }
  // The integer 1 and the float 1.0 differ as typed keys but share the ordered key.
  EXPECT_NE(typed_hex(Json(std::uint64_t{1})), typed_hex(Json(1.0)));
  EXPECT_EQ(ordered_hex(Json(std::uint64_t{1})), ordered_hex(Json(1.0)));
  // 2^53 + 1 rounds to 2^53 in the ordered key.
  EXPECT_EQ(ordered_hex(Json(std::uint64_t{9007199254740993ULL})),
            ordered_hex(Json(std::uint64_t{9007199254740992ULL})));
}

TEST(PropertyKey, OrderedKeysSortByValueNumbersBeforeStrings) {
  // Each element must sort strictly before the next by raw ordered key. The sequence runs from
  // large negatives through zero and tiny positives to large doubles, then to strings, which
  // follow byte order: "" < "a" < "ab" < "b".
  const Json ascending[] = {Json(-1e300),
                            Json(std::int64_t{-5}),
                            Json(-1.5),
                            Json(-0.0),
                            Json(std::uint64_t{0}),
                            Json(1e-300),
                            Json(1.5),
                            Json(std::uint64_t{2}),
                            Json(1e300),
                            Json(""),
                            Json("a"),
                            Json("ab"),
                            Json("b")};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = property::ordered_key(ascending[i]);
    auto b = property::ordered_key(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    // Index 3 is -0.0 and index 4 is unsigned 0. Both give the same ordered key, so this pair is
    // checked for equality instead of strict order.
    if (i == 3) {
      EXPECT_EQ(*a, *b);  // -0.0 and 0
    } else {
      EXPECT_LT(*a, *b) << ascending[i].dump() << " vs " << ascending[i + 1].dump();
    }
  }
  // Typed integer keys: 2^63-1 and 2^63 sort after every other integer key.
  auto max_signed = PropertyKey::from_json(Json(std::uint64_t{9223372036854775807ULL}));
  auto above = PropertyKey::from_json(Json(std::uint64_t{9223372036854775808ULL}));
  auto big = PropertyKey::from_json(Json(std::uint64_t{9223372036854775806ULL}));
  // Writing -9223372036854775807LL - 1 spells the int64 minimum, because 9223372036854775808 does
  // not fit a signed 64-bit literal.
  auto neg = PropertyKey::from_json(Json(std::int64_t{-9223372036854775807LL - 1}));
  EXPECT_LT(*neg, *big);
  EXPECT_LT(*big, *max_signed);
  // 2^63 has no int64 form, and in the table its typed key starts with a different first byte from
  // the in-range integers.
  EXPECT_LT(*max_signed, *above);
}

TEST(PropertyKey, CompositeParts) {
  std::string key;
  ASSERT_TRUE(property::append_composite_part(key, Json(std::uint64_t{1})));
  ASSERT_TRUE(property::append_composite_part(key, Json("x")));
  // Each part is a four-byte big-endian length followed by key bytes. For the uint 1 the length is
  // 9, and the nine bytes equal the ordered key of 1.0 from the table. "x" then adds the length 2
  // and two bytes.
  EXPECT_EQ(hex(key), "00 00 00 09 04 BF F0 00 00 00 00 00 00 00 00 00 02 05 78");

  // Null and booleans contribute their typed key; arrays and objects no part at all.
  std::string k2;
  ASSERT_TRUE(property::append_composite_part(k2, Json(nullptr)));
  ASSERT_TRUE(property::append_composite_part(k2, Json(true)));
  EXPECT_EQ(hex(k2), "00 00 00 01 00 00 00 00 02 01 01");
  // A refused value returns false and must leave the key untouched, which the final check
  // confirms.
  EXPECT_FALSE(property::append_composite_part(k2, Json::array({1})));
  EXPECT_FALSE(property::append_composite_part(k2, Json::object()));
  EXPECT_FALSE(property::append_composite_part(k2, Json(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(hex(k2), "00 00 00 01 00 00 00 00 02 01 01");  // unchanged by the refusals
}

TEST(PropertyKey, CompositePrefixCoversLeadingFields) {
  const Json one(std::uint64_t{1}), two(std::uint64_t{2}), arr = Json::array({1});
  const std::string abc[] = {"a", "b", "c"};
  struct Case {
    property::FieldEqualities eq;
    std::optional<std::size_t> covered;
  };
  // The covered count is the number of leading index fields a, b, c that have an equality,
  // stopping at the first gap. So {a, c} covers 1. A missing a, an empty set, or an array at a
  // covered position gives no prefix.
  const Case cases[] = {
      {{{"a", &one}, {"c", &two}}, 1},
      {{{"b", &two}}, std::nullopt},
      {{{"a", &one}, {"b", &two}}, 2},
      {{{"a", &one}, {"b", &two}, {"c", &one}}, 3},
      {{}, std::nullopt},
      {{{"a", &arr}}, std::nullopt},
      {{{"a", &one}, {"b", &arr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = property::composite_prefix(c.eq, abc);
    ASSERT_EQ(got.has_value(), c.covered.has_value());
    if (got) {
      EXPECT_EQ(got->second, *c.covered);
    }
  }
  // A full prefix is the complete composite key.
  property::FieldEqualities eq{{"a", &one}, {"b", &two}, {"c", &one}};
  std::string full;
  property::append_composite_part(full, one);
  property::append_composite_part(full, two);
  property::append_composite_part(full, one);
  EXPECT_EQ(property::composite_prefix(eq, abc)->first, full);
  // An empty field list can cover nothing, so no prefix is returned even though equalities are
  // present.
  EXPECT_FALSE(property::composite_prefix(eq, std::span<const std::string>()));
}

TEST(PropertyKey, FromEncodedKindValidation) {
  using K = PropertyIndexKind;
  struct Case {
    std::string bytes;
    K kind;
    bool ok;
  };
  // The single byte 0x06 is accepted for the composite and bitmap kinds but refused for hash and
  // ordered. Empty bytes are refused for every kind.
  const Case cases[] = {
      {"\x06", K::Composite, true}, {"\x06", K::Bitmap, true}, {"\x06", K::Hash, false},
      {"\x06", K::Ordered, false},  {"\x05", K::Hash, true},   {"\x05z", K::Ordered, true},
      {"", K::Hash, false},         {"", K::Ordered, false},   {"", K::Composite, false},
      {"", K::Bitmap, false},
  };
  for (const Case& c : cases) {
    auto r = PropertyKey::from_encoded_kind(c.bytes, c.kind);
    EXPECT_EQ(r.has_value(), c.ok) << static_cast<int>(c.kind) << " " << hex(c.bytes);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
      EXPECT_EQ(r.error().text(), "属性索引包含无效键编码 (Property index contains an invalid key encoding)");
    } else {
      // An accepted key keeps the given bytes unchanged.
      EXPECT_EQ(r->bytes(), c.bytes);
    }
  }
}

TEST(PropertyKey, KindNames) {
  EXPECT_STREQ(property_index_kind_name(PropertyIndexKind::Hash), "hash");
  EXPECT_STREQ(property_index_kind_name(PropertyIndexKind::Ordered), "ordered");
  EXPECT_STREQ(property_index_kind_name(PropertyIndexKind::Composite), "composite");
  EXPECT_STREQ(property_index_kind_name(PropertyIndexKind::Bitmap), "bitmap");
  EXPECT_STREQ(property_index_kind_debug_name(PropertyIndexKind::Bitmap), "Bitmap");
}
