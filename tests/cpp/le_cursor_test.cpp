#include "io/le_cursor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace vizodozav;

namespace {
constexpr io::FieldTexts TEXTS{"{} overflows", "{} is cut"};
}  // namespace

TEST(LeCursor, ReadsLittleEndianAndAppendsTheSame) {
  std::vector<std::uint8_t> out;
  io::put_le<std::uint32_t>(out, 0x04030201u);
  io::put_le<std::uint64_t>(out, 0x0807060504030201ull);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[3], 4u);
  EXPECT_EQ(*io::read_le<std::uint32_t>(out, 0, "a", TEXTS), 0x04030201u);
  EXPECT_EQ(*io::read_le<std::uint64_t>(out, 4, "b", TEXTS), 0x0807060504030201ull);
  std::string text;
  io::put_le<std::uint16_t>(text, 0x4241);
  EXPECT_EQ(text, "AB");
}

TEST(LeCursor, FieldsOutsideTheBytesNameTheField) {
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
      EXPECT_EQ(r->size(), c.len);
    } else {
      ASSERT_FALSE(r.has_value()) << c.offset << "+" << c.len;
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupted);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}
