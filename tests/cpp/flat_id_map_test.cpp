#include "flat_id_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vizodozav {
namespace {

// Every key of [0, range) and a few far ones answer as the reference map does.
template <class V>
void expect_same(const FlatIdMap<V>& got, const std::unordered_map<std::uint64_t, V>& want,
                 std::uint64_t range) {
  ASSERT_EQ(got.size(), want.size());
  for (std::uint64_t k = 0; k < range; ++k) {
    const auto w = want.find(k);
    const auto g = got.find(k);
    ASSERT_EQ(g != got.end(), w != want.end()) << "key " << k;
    if (w != want.end()) {
      ASSERT_EQ(g->first, k);
      ASSERT_EQ(g->second, w->second) << "key " << k;
      ASSERT_EQ(got.at(k), w->second);
    }
  }
  for (std::uint64_t k : {range, range + 1, std::uint64_t{1} << 63, ~std::uint64_t{0}})
    EXPECT_EQ(got.contains(k), want.contains(k));
}

// Random inserts, overwrites, erases (by key and by iterator) and lookups against std::unordered_map, over
// key ranges that keep the table nearly full (long probe runs that wrap around the end) and ones where it
// grows from empty. Key 0 takes part: it is kept outside the table.
TEST(FlatIdMap, RandomOperationsAnswerAsTheStandardMap) {
  struct Case {
    std::uint64_t range;   // keys drawn from [0, range)
    std::size_t reserve;   // reserved before the first insert
    int insert_percent;    // chance that a step inserts rather than erases
  };
  const Case cases[] = {{40, 0, 60}, {300, 0, 55}, {300, 240, 50}, {5000, 0, 70}, {5000, 4000, 52}};
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    FlatIdMap<std::uint32_t> got;
    std::unordered_map<std::uint64_t, std::uint32_t> want;
    if (c.reserve != 0) {
      got.reserve(c.reserve);
      EXPECT_GE(got.free_room(), c.reserve);
    }
    for (int step = 0; step < 60000; ++step) {
      const std::uint64_t k = rng() % c.range;
      const auto v = static_cast<std::uint32_t>(rng());
      const int op = static_cast<int>(rng() % 100);
      if (op < c.insert_percent / 2) {
        const auto [it, fresh] = got.try_emplace(k, v);
        const auto [wit, wfresh] = want.try_emplace(k, v);
        ASSERT_EQ(fresh, wfresh);
        ASSERT_EQ(it->second, wit->second);
      } else if (op < c.insert_percent) {
        got[k] = v;  // insert or overwrite
        want[k] = v;
      } else if (op % 2 == 0) {
        ASSERT_EQ(got.erase(k), want.erase(k));
      } else {
        const auto it = got.find(k);
        ASSERT_EQ(it != got.end(), want.contains(k));
        if (it != got.end()) {
          got.erase(it);
          want.erase(k);
        }
      }
      if (step % 997 == 0) expect_same(got, want, c.range);
    }
    expect_same(got, want, c.range);
    // Erasing everything, then inserting again, leaves no trace of the earlier entries.
    for (std::uint64_t k = 0; k < c.range; ++k) {
      got.erase(k);
      want.erase(k);
    }
    expect_same(got, want, c.range);
    for (std::uint64_t k = 0; k < c.range; k += 3) {
      got[k] = static_cast<std::uint32_t>(k * 7);
      want[k] = static_cast<std::uint32_t>(k * 7);
    }
    expect_same(got, want, c.range);
  }
}

// Growth keeps every entry, the room a reserve promises is there, and copies are independent.
TEST(FlatIdMap, GrowsReservesAndCopiesWithoutLosingEntries) {
  FlatIdMap<std::size_t> m;
  EXPECT_EQ(m.free_room(), 0u);
  EXPECT_TRUE(m.empty());
  EXPECT_THROW((void)m.at(1), std::out_of_range);
  std::unordered_map<std::uint64_t, std::size_t> want;
  // Consecutive ids, as the store hands them out, then a jump past 2^32.
  for (std::uint64_t id = 1; id <= 20000; ++id) {
    m[id] = id * 3;
    want[id] = id * 3;
  }
  m[(std::uint64_t{1} << 40) + 5] = 1;
  want[(std::uint64_t{1} << 40) + 5] = 1;
  ASSERT_EQ(m.size(), want.size());
  for (const auto& [k, v] : want) ASSERT_EQ(m.at(k), v) << k;

  const std::size_t room = m.free_room();
  const std::size_t bytes = m.memory_bytes();
  m.reserve(m.size() + room);  // already room: nothing moves
  EXPECT_EQ(m.memory_bytes(), bytes);
  m.reserve(m.size() + room + 1000);
  EXPECT_GE(m.free_room(), room + 1000);
  // A reserve for n entries holds them in (n · 5/4) cells: 12 bytes an entry for 4-byte values at most
  // 15 bytes, here 16-byte cells at most 20.
  FlatIdMap<std::size_t> sized;
  sized.reserve(100000);
  EXPECT_LE(sized.memory_bytes(), 100000u * 20 + 16 * 8);

  // Reserving one more entry before every insert, as a store does for single inserts, grows the arrays
  // geometrically: a few dozen reallocations for 20,000 inserts, not one per insert.
  FlatIdMap<std::size_t> one_by_one;
  std::size_t grew = 0;
  for (std::uint64_t id = 1; id <= 20000; ++id) {
    const std::size_t before = one_by_one.memory_bytes();
    one_by_one.reserve(one_by_one.size() + 1);
    one_by_one[id] = id;
    grew += one_by_one.memory_bytes() != before ? 1 : 0;
  }
  EXPECT_LE(grew, 80u);
  EXPECT_EQ(one_by_one.at(20000), 20000u);

  FlatIdMap<std::size_t> copy = m;
  copy.erase(std::uint64_t{7});
  copy[7000] = 0;
  EXPECT_EQ(m.at(7), 21u);
  EXPECT_EQ(m.at(7000), 21000u);
  EXPECT_FALSE(copy.contains(7));
  EXPECT_EQ(copy.size(), m.size() - 1);

  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains(1));
  m[1] = 2;
  EXPECT_EQ(m.at(1), 2u);
}

}  // namespace
}  // namespace vizodozav
