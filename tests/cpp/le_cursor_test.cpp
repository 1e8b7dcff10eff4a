/*
 * Tests the little-endian byte helpers. put_le appends, store_le writes in place, load_le_array
 * decodes a run of words, field_bytes and read_le check a field against the buffer, and LeCursor
 * reads fields one after another. Every out-of-range field fails as Corrupted. Its text comes from
 * a FieldTexts pair: the first template is used when offset plus length overflows 64 bits, the
 * second when the field runs past the end. The field name fills the first placeholder.
 */
#include "io/le_cursor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace vizodozav;

namespace {
// The first template reports an offset-plus-length overflow; the second reports a field cut short
// by the end of the bytes.
constexpr io::FieldTexts TEXTS{"{} overflows", "{} is cut"};
}  // namespace

TEST(LeCursor, ReadsLittleEndianAndAppendsTheSame) {
  std::vector<std::uint8_t> out;
  // 0x04030201 is laid out lowest byte first: 01 02 03 04. The u64 follows at offset 4.
  io::put_le<std::uint32_t>(out, 0x04030201u);
  io::put_le<std::uint64_t>(out, 0x0807060504030201ull);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[3], 4u);
  EXPECT_EQ(*io::read_le<std::uint32_t>(out, 0, "a", TEXTS), 0x04030201u);
  EXPECT_EQ(*io::read_le<std::uint64_t>(out, 4, "b", TEXTS), 0x0807060504030201ull);
  std::string text;
  // Appending to a string works the same way: 0x4241 becomes 0x41 ('A') followed by 0x42 ('B').
  io::put_le<std::uint16_t>(text, 0x4241);
  EXPECT_EQ(text, "AB");
}

TEST(LeCursor, FieldsOutsideTheBytesNameTheField) {
  // Ten bytes. A zero-length field exactly at the end (10, 0) is readable, but one at 11 is cut.
  // max + 1 and 1 + max wrap around, so both report overflow rather than a cut field.
  const std::vector<std::uint8_t> bytes(10, 0);
  struct Case {
    std::uint64_t offset, len;
    const char* error;  // nullptr: readable
  } cases[] = {
      {0, 10, nullptr},
      {10, 0, nullptr},
      {2, 8, nullptr},
      {3, 8, "count is cut"},
      {11, 0, "count is cut"},
      {std::numeric_limits<std::uint64_t>::max(), 1, "count overflows"},
      {1, std::numeric_limits<std::uint64_t>::max(), "count overflows"},
  };
  for (const Case& c : cases) {
    auto r = io::field_bytes(bytes, c.offset, c.len, "count", TEXTS);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.offset << "+" << c.len;
      // On success the returned slice has exactly the requested length.
      EXPECT_EQ(r->size(), c.len);
    } else {
      ASSERT_FALSE(r.has_value()) << c.offset << "+" << c.len;
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(LeCursor, StoresAndArraysMatchTheAppendedForm) {
  std::vector<std::uint8_t> appended;
  io::put_le<std::uint16_t>(appended, 0xBEEF);
  io::put_le<std::uint64_t>(appended, 0x0123456789ABCDEFull);
  std::vector<std::uint8_t> stored(10);
  // Writing in place at offsets 0 and 2 must give the same 10 bytes as appending the two values.
  io::store_le<std::uint16_t>(stored.data(), 0xBEEF);
  io::store_le<std::uint64_t>(stored.data() + 2, 0x0123456789ABCDEFull);
  EXPECT_EQ(stored, appended);

  std::vector<std::uint8_t> words;
  for (std::uint32_t v : {1u, 0x80000000u, 0xDEADBEEFu}) io::put_le<std::uint32_t>(words, v);
  std::uint32_t out[3] = {};
  // Three u32 words decode back from 12 bytes, including values with the top bit set.
  io::load_le_array(words.data(), 3, out);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 0x80000000u);
  EXPECT_EQ(out[2], 0xDEADBEEFu);
}

// A sequential read names the field that does not fit, by the format's texts (the second placeholder,
// where a format has one, is the field's offset), and leaves the position where it was.
TEST(LeCursor, SequentialReadsNameTheFieldThatDoesNotFit) {
  // Here the second placeholder of each template receives the field's starting offset.
  constexpr io::FieldTexts AT_OFFSET{"{} overflows at {}", "{} at offset {}"};
  std::vector<std::uint8_t> bytes;
  io::put_le<std::uint16_t>(bytes, 7);
  io::put_le<std::uint32_t>(bytes, 0x01020304u);
  io::put_le<std::uint64_t>(bytes, 9);
  // Layout: u16 at 0, u32 at 2, u64 at 6 and one byte at 14, for 15 bytes. Reads that end at 15
  // fit, and any that go further fail.
  bytes.push_back(0xAB);  // 15 bytes

  struct Case {
    std::uint64_t start;
    int width;  // 1, 2, 4, 8, or 0 for read_exact(3)
    const char* error;  // nullptr: readable
    std::uint64_t value;
  } cases[] = {
      {0, 2, nullptr, 7},
      {2, 4, nullptr, 0x01020304u},
      {6, 8, nullptr, 9},
      {14, 1, nullptr, 0xAB},
      {12, 0, nullptr, 3},
      {15, 1, "f at offset 15", 0},
      {14, 2, "f at offset 14", 0},
      {12, 4, "f at offset 12", 0},
      {8, 8, "f at offset 8", 0},
      {13, 0, "f at offset 13", 0},
      {100, 2, "f at offset 100", 0},
      {std::numeric_limits<std::uint64_t>::max() - 3, 8, "f overflows at 18446744073709551612", 0},
  };
  // widen lifts each narrower result to u64 so every case can be compared the same way. For
  // read_exact, which yields bytes, the byte count stands in as the value, so reading 3 bytes at
  // 12 gives 3.
  const auto widen = [](auto r) -> Result<std::uint64_t> {
    if (!r) return fail(std::move(r).error());
    if constexpr (std::is_integral_v<typename decltype(r)::value_type>) {
      return static_cast<std::uint64_t>(*r);
    } else {
      return static_cast<std::uint64_t>(r->size());
    }
  };
  for (const Case& c : cases) {
    io::LeCursor cur(bytes, AT_OFFSET, c.start);
    // The result starts as a value only because Result needs one; every case overwrites it.
    Result<std::uint64_t> r = 0;
    switch (c.width) {
      case 1:
        r = widen(cur.read_u8("f"));
        break;
      case 2:
        r = widen(cur.read_u16("f"));
        break;
      case 4:
        r = widen(cur.read_u32("f"));
        break;
      case 8:
        // read_u64 already yields a u64, so it needs no widening.
        r = cur.read_u64("f");
        break;
      default:
        r = widen(cur.read_exact(3, "f"));
    }
    // Case width 0 means read_exact(3), so the cursor must advance by 3.
    const std::uint64_t width = c.width == 0 ? 3 : static_cast<std::uint64_t>(c.width);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.start << "/" << c.width;
      EXPECT_EQ(*r, c.value);
      // A successful read moves the position past the field.
      EXPECT_EQ(cur.pos(), c.start + width);
    } else {
      ASSERT_FALSE(r.has_value()) << c.start << "/" << c.width;
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
      EXPECT_EQ(r.error().text(), c.error);
      // A failed read leaves the position where it was.
      EXPECT_EQ(cur.pos(), c.start);
    }
  }

  // Reading on from where the previous field ended, until the bytes run out.
  io::LeCursor cur(bytes, AT_OFFSET);
  EXPECT_EQ(*cur.read_u16("a"), 7);
  EXPECT_EQ(*cur.read_u32("b"), 0x01020304u);
  EXPECT_EQ(*cur.read_u64("c"), 9u);
  EXPECT_EQ(cur.remaining(), 1u);
  // The two-byte read at 14 fails without moving, so the single byte at 14 can still be read next.
  EXPECT_EQ(cur.read_u16("d").error().text(), "d at offset 14");
  EXPECT_EQ(*cur.read_u8("d"), 0xAB);
  EXPECT_TRUE(cur.at_end());
}
