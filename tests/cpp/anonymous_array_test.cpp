#include "storage/anonymous_array.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "f16.hpp"

using namespace vizodozav;

namespace {

std::size_t page() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Resident pages of [p, p + bytes), as the kernel reports them.
std::size_t resident_pages(const void* p, std::size_t bytes) {
  std::vector<unsigned char> in_core((bytes + page() - 1) / page());
  if (::mincore(const_cast<void*>(p), bytes, in_core.data()) != 0) return SIZE_MAX;
  return static_cast<std::size_t>(
      std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

void expect_counting(const AnonymousArray<std::uint64_t>& a, std::size_t n) {
  ASSERT_EQ(a.size(), n);
  for (std::size_t i = 0; i < n; ++i)
    if (a.data()[i] != i) {
      FAIL() << "element " << i << " holds " << a.data()[i];
    }
}

}  // namespace

TEST(AnonymousArray, AppendsKeepEveryElementAcrossGrowths) {
  AnonymousArray<std::uint64_t> a;
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_TRUE(a.span().empty());
  // Odd-sized pieces so that appends straddle page and growth boundaries.
  std::vector<std::uint64_t> piece(37);
  std::size_t growths = 0, last_capacity = 0;
  for (std::size_t n = 0; n < 300000; n += piece.size()) {
    std::iota(piece.begin(), piece.end(), n);
    a.append(piece);
    ASSERT_GE(a.capacity(), a.size());
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % page(), 0u);
    if (a.capacity() != last_capacity) {
      if (last_capacity != 0) {
        EXPECT_GE(a.capacity(), 2 * last_capacity);  // amortised constant appends
      }
      last_capacity = a.capacity();
      ++growths;
      expect_counting(a, n + piece.size());
    }
  }
  EXPECT_GE(growths, 5u);
  expect_counting(a, a.size());

  a.clear();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), last_capacity);  // clearing keeps the room
  a.release();
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.data(), nullptr);
}

TEST(AnonymousArray, GrowthThatMustMoveKeepsTheContents) {
  AnonymousArray<float> a;
  ASSERT_TRUE(a.try_reserve(page() / sizeof(float)));
  std::vector<float> values(a.capacity());
  std::iota(values.begin(), values.end(), 0.5f);
  a.append(values);
  // Make sure the page right behind the array is taken, so that it cannot grow in place.
  void* behind = reinterpret_cast<char*>(a.data()) + page();
  void* blocker = ::mmap(behind, page(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (blocker != MAP_FAILED && blocker != behind) {  // a kernel that ignores the flag placed it elsewhere
    ::munmap(blocker, page());
    GTEST_SKIP() << "cannot take the page behind the array";
  }
  const float* before = a.data();
  a.append(values);
  EXPECT_NE(a.data(), before);
  ASSERT_EQ(a.size(), 2 * values.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a.data()[i], values[i % values.size()]) << i;
  if (blocker != MAP_FAILED) ::munmap(blocker, page());
}

TEST(AnonymousArray, LargeArraysGrowAndKeepTheirContents) {
  // Arrays past the huge-page threshold are advised before they are filled; growing one must still remap
  // it as one mapping, several times over.
  AnonymousArray<std::uint64_t> a;
  std::vector<std::uint64_t> piece((std::size_t{12} << 20) / sizeof(std::uint64_t) + 123);
  for (std::size_t round = 0; round < 3; ++round) {
    std::iota(piece.begin(), piece.end(), round * piece.size());
    ASSERT_NO_THROW(a.append(piece));
  }
  ASSERT_EQ(a.size(), 3 * piece.size());
  expect_counting(a, a.size());
}

TEST(AnonymousArray, ReservedPagesAreNotResidentUntilWritten) {
  AnonymousArray<f16> a;
  const std::size_t bytes = 64u << 20;
  ASSERT_TRUE(a.try_reserve(bytes / sizeof(f16)));
  EXPECT_EQ(resident_pages(a.data(), bytes), 0u);
  const std::vector<f16> one(8, f16(1));
  a.append(one);
  // One page, or the one huge page around it where the kernel grants the large array huge pages.
  const std::size_t resident = resident_pages(a.data(), bytes);
  EXPECT_GE(resident, 1u);
  EXPECT_LE(resident, (std::size_t{2} << 20) / page());
  EXPECT_EQ(a.capacity(), bytes / sizeof(f16));
}

TEST(AnonymousArray, RefusedReservationsLeaveTheArrayAsItWas) {
  AnonymousArray<std::uint64_t> empty;
  AnonymousArray<std::uint64_t> filled;
  std::vector<std::uint64_t> values(1000);
  std::iota(values.begin(), values.end(), 0);
  filled.append(values);
  for (AnonymousArray<std::uint64_t>* a : {&empty, &filled}) {
    const auto* data = a->data();
    const std::size_t capacity = a->capacity(), size = a->size();
    // Past max_size(), and within it but far beyond any address space the kernel hands out.
    for (const std::size_t n : {SIZE_MAX, AnonymousArray<std::uint64_t>::max_size() + 1,
                                AnonymousArray<std::uint64_t>::max_size(),
                                AnonymousArray<std::uint64_t>::max_size() / 2}) {
      EXPECT_FALSE(a->try_reserve(n)) << n;
      EXPECT_EQ(a->data(), data);
      EXPECT_EQ(a->capacity(), capacity);
      EXPECT_EQ(a->size(), size);
    }
  }
  expect_counting(filled, values.size());
  EXPECT_TRUE(filled.try_reserve(filled.capacity()));  // room already there: nothing to do
}

TEST(AnonymousArray, MovesHandOverThePages) {
  AnonymousArray<std::uint64_t> a;
  std::vector<std::uint64_t> values(5000);
  std::iota(values.begin(), values.end(), 0);
  a.append(values);
  const auto* data = a.data();

  AnonymousArray<std::uint64_t> b(std::move(a));
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 0u);

  AnonymousArray<std::uint64_t> c;
  c.append(values);
  c = std::move(b);  // c's own pages go back
  EXPECT_EQ(c.data(), data);
  expect_counting(c, values.size());
  EXPECT_EQ(b.capacity(), 0u);
  a = std::move(c);
  expect_counting(a, values.size());
}
