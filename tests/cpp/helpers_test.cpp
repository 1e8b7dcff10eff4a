/*
 * Unit tests for the shared helpers: SipHash-1-3 in one-shot and incremental forms, CRC-32, a
 * total-order key for floats, and RFC 3339 parsing to nanoseconds. The JSON tests cover equality,
 * normalization, compact writing with a size bound, and depth-limited parsing. The recovering
 * mutex and shared mutex mark themselves poisoned when a guard unwinds through an exception and
 * log a warning on the next acquisition, which the tests read from a captured log sink. Threaded
 * tests show that writers exclude everyone, that nested reads do not deadlock behind a waiting
 * writer, and that no waiter is left blocked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "crc32.hpp"
#include "json.hpp"
#include "lock.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "rfc3339.hpp"
#include "siphash.hpp"
#include "total_order.hpp"

using namespace vizodozav;

TEST(SipHash13, MatchesTheFastTagWorkedExample) {
  std::string item = "color:red";
  item.push_back(static_cast<char>(0xFF));
  EXPECT_EQ(siphash13(item), 0x13cda2786dddd1f3ULL);
}

TEST(SipHash13, IncrementalWritesEqualOneShot) {
  std::string text = "a fairly long text that spans several sixty-four bit words";
  // Every split point from 0 to the full length must hash like the whole text at once. This covers
  // an empty first or second write and cuts inside an 8-byte word.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SipHasher13 h;
    h.write(text.substr(0, cut));
    h.write(text.substr(cut));
    EXPECT_EQ(h.finish(), siphash13(text)) << cut;
  }
}

TEST(Crc32, StandardCheckValue) {
  // This is the standard CRC-32 check value for the nine digits.
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
}

TEST(TotalOrder, OrdersNegativeZeroAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The keys must ascend strictly: negative NaN below -inf, -0 below +0, and positive NaN above
  // +inf.
  const float seq[] = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < std::size(seq); ++i) {
    EXPECT_LT(total_order_key(seq[i]), total_order_key(seq[i + 1])) << i;
  }
  // The double overloads keep the same order, and equal values compare as 0.
  EXPECT_LT(total_order_key(-0.0), total_order_key(0.0));
  EXPECT_EQ(total_order_cmp(2.0, 2.0), 0);
}

TEST(Rfc3339, ParsesAndConverts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> nanos;
  };
  // An offset is subtracted to reach UTC, so 08:00+08:00 is midnight UTC, and lowercase t and z
  // are accepted. A missing time or offset is rejected, as are 29 February outside a leap year and
  // month 13.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1'500'000'000},
      {"2024-01-01T00:00:00Z", 1704067200LL * 1'000'000'000},
      {"2024-01-01T08:00:00+08:00", 1704067200LL * 1'000'000'000},
      {"2024-01-01t00:00:00z", 1704067200LL * 1'000'000'000},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"not a date", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<std::int64_t>::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
  };
  // The nanosecond count spans exactly the int64 range. Each limit instant parses to the limit,
  // and one nanosecond beyond is rejected instead of wrapping.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_nanos(c.text), c.nanos) << c.text;
}

TEST(JsonHelpers, EqualityKeepsNumberKinds) {
  // Integers and floats never compare equal, while signed and unsigned integers of the same value
  // do. -1 never matches the largest unsigned value, and NaN is unequal to itself.
  EXPECT_FALSE(json_equal(Json(1), Json(1.0)));
  EXPECT_TRUE(json_equal(Json(1), Json(1u)));
  EXPECT_TRUE(json_equal(Json::parse(R"({"a":[1,"x",null]})"), Json::parse(R"({"a":[1,"x",null]})")));
  EXPECT_FALSE(json_equal(Json::parse(R"({"a":[1]})"), Json::parse(R"({"a":[1.0]})")));
  EXPECT_FALSE(json_equal(Json(-1), Json(18446744073709551615u)));
  EXPECT_FALSE(json_equal(Json(std::nan("")), Json(std::nan(""))));
}

TEST(JsonHelpers, NormalizeAndCompact) {
  Json v = {{"b", 1}, {"a", Json::array({-2, 3})}};
  // Non-negative integers become unsigned and negative ones stay signed. The compact text orders
  // keys and writes infinity as null.
  json_normalize(v);
  EXPECT_TRUE(v["b"].is_number_unsigned());
  EXPECT_FALSE(v["a"][0].is_number_unsigned());
  EXPECT_TRUE(v["a"][1].is_number_unsigned());
  EXPECT_EQ(json_compact(v), R"({"a":[-2,3],"b":1})");
  EXPECT_EQ(json_compact(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonHelpers, ParseRefusesDeepNesting) {
  // Nesting to depth 128 parses. Deeper input is refused with an error naming the 128 limit, and
  // truncated input fails too.
  std::string ok(128, '['), ok_close(128, ']');
  EXPECT_TRUE(json_parse(ok + ok_close).has_value());
  std::string deep(100000, '['), deep_close(100000, ']');
  auto r = json_parse(deep + deep_close);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("128"), std::string::npos);
  EXPECT_FALSE(json_parse("{\"a\":").has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(json_parse("\"" + deep + "\"").has_value());
}

TEST(RecoveringLocks, PoisonedByAThrowAndRecoveredWithAWarning) {
  auto& sink = test_support::capture_log();  // a test binary installs at most one sink
  RecoveringMutex m;
  // The guard is destroyed while the exception unwinds, which marks the mutex poisoned.
  try {
    MutexGuard g = lock_or_recover(m);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  const auto before = sink.size();
  { auto g = lock_or_recover(m); }
  ASSERT_EQ(sink.size(), before + 1);
  EXPECT_EQ(sink.back(), MUTEX_POISONED_WARNING);

  // The shared mutex logs different warnings for a recovering read and a recovering write.
  RecoveringSharedMutex rw;
  try {
    auto g = write_or_recover(rw);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  { auto g = read_or_recover(rw); }
  EXPECT_EQ(sink.back(), RWLOCK_READ_POISONED_WARNING);
  { auto g = write_or_recover(rw); }
  EXPECT_EQ(sink.back(), RWLOCK_WRITE_POISONED_WARNING);
}

TEST(RecoveringLocks, NestedReadWhileAWriterWaitsDoesNotDeadlock) {
  RecoveringSharedMutex rw;
  // This holds a read, queues a writer, then takes a second read on the same thread. If the
  // waiting writer blocked new reads, the inner read would wait on the writer, and the writer
  // would wait on the outer read.
  auto outer = read_or_recover(rw);
  std::thread writer([&] { auto w = write_or_recover(rw); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the writer queue up
  { auto inner = read_or_recover(rw); }
  // Releasing the outer read lets the writer finish, so the join returns.
  outer.release();
  writer.join();
}

// Readers and writers on many threads, blocking and trying: a writer never overlaps anyone, every
// write lands (a plain counter under the write lock), and no waiter is left asleep (the run ends).
TEST(RecoveringLocks, WritersExcludeEveryoneAndNoWaiterIsLost) {
  RecoveringSharedMutex rw;
  std::atomic<int> readers_in{0}, writers_in{0}, overlaps{0};
  std::uint64_t written = 0;
  std::atomic<std::uint64_t> tried_writes{0};
  constexpr int ROUNDS = 3000;
  auto reader = [&](bool trying) {
    for (int i = 0; i < ROUNDS; ++i) {
      if (trying) {
        // A failed try skips the round. On success, the guard adopts the lock so it unlocks on
        // exit.
        if (!rw.try_lock_shared()) continue;
        ReadGuard g(rw, std::adopt_lock);
        readers_in.fetch_add(1);
        if (writers_in.load() != 0) overlaps.fetch_add(1);
        readers_in.fetch_sub(1);
      } else {
        auto g = read_or_recover(rw);
        readers_in.fetch_add(1);
        if (writers_in.load() != 0) overlaps.fetch_add(1);
        { auto nested = read_or_recover(rw); }  // a second share while writers may wait
        readers_in.fetch_sub(1);
      }
    }
  };
  auto writer = [&](bool trying) {
    // Each writer runs ROUNDS / 3 = 1000 rounds, and the trying writer counts only rounds whose
    // try_lock succeeded.
    for (int i = 0; i < ROUNDS / 3; ++i) {
      if (trying) {
        if (!rw.try_lock()) continue;
        tried_writes.fetch_add(1);
      } else {
        rw.lock();
      }
      WriteGuard g(rw, std::adopt_lock);
      // fetch_add returns the earlier value, so nonzero means another writer was already inside.
      if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) overlaps.fetch_add(1);
      // written is a plain counter, so concurrent writers would lose increments and break the
      // total checked below.
      ++written;
      writers_in.fetch_sub(1);
    }
  };
  std::vector<std::thread> threads;
  // Four readers and three writers run, and the last of each group uses the trying path.
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader, i == 3);
  for (int i = 0; i < 3; ++i) threads.emplace_back(writer, i == 2);
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // The expected total is 2 blocking writers × 1000 rounds, plus each successful try.
  EXPECT_EQ(written, 2u * (ROUNDS / 3) + tried_writes.load());
  EXPECT_TRUE(rw.try_lock());  // everyone gave the lock back
  rw.unlock();
  // While a share is held, try_lock fails.
  EXPECT_TRUE(rw.try_lock_shared());
  EXPECT_FALSE(rw.try_lock());
  rw.unlock_shared();
}

TEST(JsonHelpers, CompactRoundTripIsExactOnlyForValuesTheReaderGivesBack) {
  const Json ok = Json::parse(R"({"a":[1,-2,1.5,"x\u00e9",null,true],"b":{"c":18446744073709551615}})");
  EXPECT_TRUE(json_compact_round_trips(ok));
  EXPECT_FALSE(json_compact_round_trips(Json{{"f", std::nan("")}}));           // written as null
  EXPECT_FALSE(json_compact_round_trips(Json{{"s", std::string("\xff")}}));    // replaced bytes
  EXPECT_FALSE(json_compact_round_trips(Json{{std::string("\xc0\x80"), 1}}));  // overlong member name
  EXPECT_FALSE(json_compact_round_trips(Json(static_cast<std::int64_t>(5))));  // reads back unsigned
  EXPECT_TRUE(json_compact_round_trips(Json(std::string("\xEF\xBF\xBD"))));    // a genuine U+FFFD
  // An empty array wrapped 130 times nests 131 deep, past the 128 parse limit, so its text cannot
  // be read back.
  Json deep = Json::array();
  for (int i = 0; i < 130; ++i) deep = Json::array({deep});
  EXPECT_FALSE(json_compact_round_trips(deep));
}

TEST(JsonHelpers, CompactSizeBoundIsNeverBelowTheText) {
  Json deep = Json::array();
  // There are 100 levels, each also holding the int64 minimum, the longest integer text.
  for (int i = 0; i < 100; ++i) deep = Json::array({deep, -9223372036854775807LL - 1});
  // The values include extreme doubles and NaN, control and invalid bytes that grow when escaped,
  // binary values, and deep nesting.
  const std::vector<Json> values{
      Json(),
      Json(true),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(-1.7976931348623157e308),
      Json(-2.2250738585072014e-308),
      Json(std::nan("")),
      Json(std::string("\x01\x1f\"\\\xff\xc0\x80 é")),
      Json{{std::string("\x02\xfe"), Json::array({1, "x", nullptr})}, {"", Json::object()}},
      Json::binary({0, 1, 255, 128}, 7),
      Json::binary({}),
      deep,
  };
  for (const Json& v : values) EXPECT_GE(json_compact_size_bound(v), json_compact(v).size()) << json_compact(v);
}
