/*
 * Tests the statistics kept for field pairs taken from composite index definitions. The table
 * caches them under its change counter plus the set of definitions and recomputes when either
 * moves. Several threads optimising one query at once get identical plans. A direct call to
 * compute_column_pair_stats checks that values count as distinct exactly when their compact JSON
 * texts differ.
 */
#include "storage/column_pair_stats.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cmath>
#include <set>
#include <thread>

#include "cascades_test_support.hpp"
#include "query/plan/cascades_optimizer.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;

namespace {

using Table = MemTable<float>;

// Payload with fields a, b and their sum c, normalised before insertion.
Json payload(std::uint64_t a, std::uint64_t b) {
  Json p = {{"a", a}, {"b", b}, {"c", a + b}};
  json_normalize(p);
  return p;
}

// Rows 1..n with a = id % 4 and b = id % 2. Because b is the parity of a, 8 rows give 4 a values,
// 2 b values and 4 distinct pairs.
Table store(std::uint64_t n) {
  Table t(2);
  for (std::uint64_t id = 1; id <= n; ++id) {
    EXPECT_TRUE(t.insert_with_id(id, std::vector<float>{1, 0}, payload(id % 4, id % 2)).has_value());
  }
  return t;
}

void add_composite(Table& t, std::vector<std::string> fields) {
  ASSERT_TRUE(t.property_indexes.register_composite(fields, t.payload_source()).has_value());
}

}  // namespace

TEST(ColumnPairStatsCache, FollowsTheChangeCounterAndTheDefinitions) {
  Table t = store(8);
  EXPECT_TRUE(t.column_pair_stats().empty());
  add_composite(t, {"b", "a"});
  // Registering an index does not move the change counter: the definitions are part of the key.
  auto s = t.column_pair_stats();
  ASSERT_EQ(s.size(), 1u);
  // The key is the sorted pair (a, b), while the entry keeps the definition's order, b then a. The
  // numbers 2, 4, 4 and 8 match b's 2 values, a's 4, their 4 pairs and 8 rows.
  EXPECT_EQ(s.at({"a", "b"}), (ColumnPairStats{"b", "a", 2, 4, 4, 8}));

  // Served from the cache while nothing changes: a payload edit that bypasses the counter stays unseen.
  t.pair_stats_cache->stats.at({"a", "b"}).pair_rows = 99;
  EXPECT_EQ(t.column_pair_stats().at({"a", "b"}).pair_rows, 99u);

  // Row 1 loses both fields, so 7 rows hold the pair. Rows 5 and 9 still carry a = 1, b = 1, so no
  // distinct count drops.
  ASSERT_TRUE(t.update_payload(1, Json::object()).has_value());  // moves the counter
  s = t.column_pair_stats();
  EXPECT_EQ(s.at({"a", "b"}), (ColumnPairStats{"b", "a", 2, 4, 4, 7}));

  add_composite(t, {"a", "c", "b"});
  // The definition a, c, b adds the keys (a, c) and (b, c) and repeats (a, b), which gives three
  // keys in all.
  s = t.column_pair_stats();
  EXPECT_EQ(s.size(), 3u);
  EXPECT_TRUE(s.contains({"a", "c"}));
  EXPECT_TRUE(s.contains({"b", "c"}));
  // (a, b) arises from both definitions; the later in sorted order, (b, a), wins.
  EXPECT_EQ(s.at({"a", "b"}).left_field, "b");

  const std::vector<std::string> gone = {"b", "a"};
  t.property_indexes.drop_composite_index(gone);
  s = t.column_pair_stats();
  // Once b, a is dropped, only a, c, b yields (a, b), so the stored order becomes a first.
  EXPECT_EQ(s.at({"a", "b"}).left_field, "a");
}

// Four threads optimise the same query against one table at the same moment, all reading the
// shared pair-stats cache. Every plan must serialise to the same JSON as the first.
TEST(ColumnPairStatsCache, ReadersOptimiseAtOnce) {
  Table t = store(2000);
  add_composite(t, {"a", "b"});
  uql::UqlQuery q = test_support::query("FIND {k: 1} RETURN n");
  // WITH binds _ as n, then a WHERE tests n.a and n.b together, the pair the composite index
  // covers.
  q.stages = {test_support::with_stage("_", "n"), test_support::where_stage("n.a == 1 AND n.b == 1")};
  std::vector<cascades::CascadesPlan> plans(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    threads.emplace_back([&, i] { plans[i] = cascades::optimize_pipeline(q, t, CascadesBudget{}); });
  }
  for (auto& th : threads) th.join();
  for (const auto& p : plans) {
    EXPECT_EQ(cascades::planned_stages_to_json(p.stages), cascades::planned_stages_to_json(plans[0].stages));
  }
}

// Values are told apart exactly as their compact JSON texts are.
TEST(ColumnPairStatsCache, DistinctValuesAsTheirCompactText) {
  // Sixteen values of mixed JSON types. The expected count is taken from the set of their compact
  // texts, so the test holds whichever of them share a text.
  const Json values[] = {Json(1u),         Json(std::int64_t(1)), Json(1.0),          Json("1"),
                         Json(-0.0),       Json(0.0),             Json(0u),           Json(true),
                         Json("true"),     Json(nullptr),         Json(std::nan("")), Json::parse("[1]"),
                         Json::parse("[1.0]"), Json::parse(R"({"a":1})"), Json(std::int64_t(-3)), Json(-3.0)};
  std::vector<Json> payloads;
  std::set<std::string> texts;
  for (const Json& v : values) {
    payloads.push_back(Json{{"x", v}, {"y", 0u}});
    texts.insert(json_compact(v));
  }
  // The row source is a callback that receives visit and calls it once per payload.
  const auto stats = compute_column_pair_stats({{"x", "y"}}, [&](const auto& visit) {
    for (const auto& p : payloads) visit(p);
  });
  const ColumnPairStats& s = stats.at({"x", "y"});
  EXPECT_EQ(s.left_distinct, texts.size());
  EXPECT_EQ(s.pair_distinct, texts.size());
  // y is 0 in every row, so there is one right value and the pair count follows x alone.
  EXPECT_EQ(s.right_distinct, 1u);
  EXPECT_EQ(s.pair_rows, std::size(values));
}
