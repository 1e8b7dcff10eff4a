/*
 * Tests Filter: parsing JSON documents into filter trees with exact error texts, the debug form
 * that shows member order, and matching against payloads across operators and value kinds. It also
 * checks that the must-have tag mask only demands bits that flatten_and_hash_json sets on matching
 * payloads, that clone is deep, and that long $in and $nin lists answer just as an
 * element-by-element json_equal scan would.
 */
#include "filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/payload_entry.hpp"

using namespace vizodozav;

namespace {
Json J(const char* text) {
  return Json::parse(text);
}

// On a parse failure, prints the filter text and the error, then returns a default Filter so the
// test keeps going.
Filter parse_ok(const char* text) {
  auto f = Filter::from_json(J(text));
  EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error());
  return f ? *f : Filter{};
}
}  // namespace

// Messages are compared verbatim; an empty object and an empty operator object share one message,
// as do a non-object top level and a non-object $and member.
TEST(FilterParse, ErrorsCarryTheirTexts) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "过滤条件不能为空"},
      {R"({"a":{}})", "过滤条件不能为空"},
      {"[1]", "过滤条件必须是 JSON 对象"},
      {R"({"$and":[1]})", "过滤条件必须是 JSON 对象"},
      {R"({"$and":{}})", "$and 必须是数组"},
      {R"({"$or":3})", "$or 必须是数组"},
      {R"({"a":{"x":1}})", "未知操作符: x"},
      {R"({"a":{"$gte":true}})", "$gte 需要数字或字符串"},
      {R"({"a":{"$in":1}})", "$in 需要数组"},
      {R"({"a":{"$nin":"x"}})", "$nin 需要数组"},
      {R"({"a":{"$all":{}}})", "$all 需要数组"},
      {R"({"a":{"$exists":1}})", "$exists 需要布尔值"},
      {R"({"a":{"$size":2.0}})", "$size 需要正整数"},
      {R"({"a":{"$size":-1}})", "$size 需要正整数"},
      {R"({"a":{"$type":1}})", "$type 需要字符串"},
      {R"({"a":{"$startsWith":1}})", "$startsWith 需要字符串"},
      {R"({"a":{"$contains":null}})", "$contains 需要字符串"},
      {R"({"t":{"$after":5}})", "$after 需要 RFC3339 字符串"},
      {R"({"t":{"$beforeEq":"yesterday"}})", "$beforeEq 包含无效 RFC3339 时间: yesterday"},
      // The first failing member in name order wins.
      {R"({"b":{"$bad":1},"a":{"$worse":1}})", "未知操作符: $worse"},
  };
  // Every case must fail, and the error text must match exactly.
  for (const auto& c : cases) {
    auto f = Filter::from_json(J(c.doc));
    ASSERT_FALSE(f.has_value()) << c.doc;
    EXPECT_EQ(f.error(), c.message) << c.doc;
  }
}

TEST(FilterParse, ShapesAndOrder) {
  // Object members become an AND sorted by field name, so b written first still comes after a.
  EXPECT_EQ(parse_ok(R"({"b":2,"a":1})").debug(), R"(And([Eq("a", Number(1)), Eq("b", Number(2))]))");
  // Two operators on one field become two Range members, ordered $gte before $lt.
  EXPECT_EQ(parse_ok(R"({"n":{"$lt":65,"$gte":18}})").debug(),
            R"(And([Range("n", Gte, Number(18)), Range("n", Lt, Number(65))]))");
  EXPECT_EQ(parse_ok(R"({"$and":[]})").debug(), "And([])");
  // $not is not taken as an operator at top level, so it is parsed as a plain field name with an
  // $eq.
  EXPECT_EQ(parse_ok(R"({"$not":{"$eq":1}})").debug(), R"(Eq("$not", Number(1)))");
  EXPECT_EQ(parse_ok(R"({"s":{"$gt":"b"}})").debug(), R"(Range("s", Gt, String("b")))");
  EXPECT_EQ(parse_ok(R"({"x":{"$in":[1,"a"]},"y":{"$exists":true}})").debug(),
            R"(And([In("x", [Number(1), String("a")]), Exists("y", true)]))");
  // One second after the epoch becomes 1000000000, so the time bound is held in nanoseconds.
  EXPECT_EQ(parse_ok(R"({"t":{"$after":"1970-01-01T00:00:01Z"}})").debug(),
            R"(TimeRange("t", Gt, 1000000000))");
  // An object operand of $eq stays a value; its keys are not read as operators.
  Filter f = parse_ok(R"({"a":{"$eq":{"x":1}}})");
  EXPECT_EQ(f.kind, FilterKind::Eq);
  EXPECT_TRUE(f.value.is_object());
}

// 200 nested $and levels are refused with an error rather than parsed; only the failure is
// checked, not its text.
TEST(FilterParse, DeepNestingIsRefusedNotOverflowed) {
  Json doc = J(R"({"a":1})");
  for (int i = 0; i < 200; ++i) doc = Json{{"$and", Json::array({doc})}};
  auto f = Filter::from_json(doc);
  EXPECT_FALSE(f.has_value());
}

TEST(FilterMatch, OperatorAndKindTable) {
  struct Case {
    const char* filter;
    const char* payload;
    bool expected;
  };
  // Equality is exact by kind (1 against 1.0 fails) while ranges compare numerically; $ne and $nin
  // hold when the field is missing or the payload is not an object; $in does not look inside an
  // array value; $all needs an array; the $type name is "boolean", not "bool"; $contains works
  // only on strings; time offsets are normalized; an unparseable time never matches; a dotted name
  // is a literal key, not a path.
  const Case cases[] = {
      {R"({"n":1})", R"({"n":1})", true},
      {R"({"n":1})", R"({"n":1.0})", false},
      {R"({"n":{"$gte":1}})", R"({"n":1.0})", true},
      {R"({"n":{"$gt":5}})", R"({"n":"7"})", false},
      {R"({"s":{"$gt":"b"}})", R"({"s":"c"})", true},
      {R"({"s":{"$gt":"b"}})", R"({"s":"b"})", false},
      {R"({"s":{"$lt":"ab"}})", R"({"s":"a"})", true},
      {R"({"n":{"$lt":0}})", R"({"n":-0.5})", true},
      {R"({"n":{"$gt":-1}})", R"({"n":18446744073709551615})", true},
      // -0.0 is zero in a range, as in the ordered index: not below 0, at least 0.
      {R"({"n":{"$lt":0.0}})", R"({"n":-0.0})", false},
      {R"({"n":{"$lt":0}})", R"({"n":-0.0})", false},
      {R"({"n":{"$gte":0}})", R"({"n":-0.0})", true},
      {R"({"n":{"$gt":-0.0}})", R"({"n":0.0})", false},
      {R"({"n":{"$lte":-0.0}})", R"({"n":0})", true},
      {R"({"n":{"$lt":0}})", R"({"n":-1e-300})", true},
      {R"({"n":{"$lte":0}})", R"({"n":0})", true},
      {R"({"x":{"$ne":1}})", R"({"y":1})", true},
      {R"({"x":{"$ne":1}})", "5", true},
      {R"({"x":{"$ne":1}})", R"({"x":1})", false},
      {R"({"x":{"$nin":[1]}})", R"({"y":1})", true},
      {R"({"x":{"$nin":[1]}})", R"({"x":2})", true},
      {R"({"x":{"$nin":[1]}})", R"({"x":1})", false},
      {R"({"x":{"$in":[1,2]}})", R"({"x":2})", true},
      {R"({"x":{"$in":[1,2]}})", R"({"x":[1,2]})", false},
      {R"({"x":{"$exists":false}})", "[1]", true},
      {R"({"x":{"$exists":true}})", R"({"x":null})", true},
      {R"({"x":null})", R"({"x":null})", true},
      {R"({"tags":{"$all":[]}})", R"({"tags":[]})", true},
      {R"({"tags":{"$all":[]}})", R"({"tags":"a"})", false},
      {R"({"tags":{"$all":["a","b"]}})", R"({"tags":["b","c","a"]})", true},
      {R"({"tags":{"$all":["a","d"]}})", R"({"tags":["b","c","a"]})", false},
      {R"({"n":{"$size":0}})", R"({"n":[]})", true},
      {R"({"n":{"$size":2}})", R"({"n":[1,[2]]})", true},
      {R"({"v":{"$type":"boolean"}})", R"({"v":true})", true},
      {R"({"v":{"$type":"bool"}})", R"({"v":true})", false},
      {R"({"v":{"$type":"number"}})", R"({"v":1.5})", true},
      {R"({"v":{"$type":"null"}})", R"({"v":null})", true},
      {R"({"s":{"$startsWith":"ab"}})", R"({"s":"abc"})", true},
      {R"({"s":{"$startsWith":"ab"}})", R"({"s":"xab"})", false},
      {R"({"s":{"$contains":""}})", R"({"s":"x"})", true},
      {R"({"s":{"$contains":"b"}})", R"({"s":"abc"})", true},
      {R"({"s":{"$contains":"b"}})", R"({"s":["b"]})", false},
      {R"({"t":{"$after":"2024-01-01T00:00:00Z"}})", R"({"t":"2024-01-01T00:00:01Z"})", true},
      {R"({"t":{"$after":"2024-01-01T00:00:00Z"}})", R"({"t":"2024-01-01T00:00:00Z"})", false},
      {R"({"t":{"$afterEq":"2024-01-01T00:00:00Z"}})", R"({"t":"2024-01-01T08:00:00+08:00"})", true},
      {R"({"t":{"$before":"2024-01-01T00:00:00Z"}})", R"({"t":"2023-12-31T23:59:59.999Z"})", true},
      {R"({"t":{"$beforeEq":"2024-01-01T00:00:00Z"}})", R"({"t":"garbage"})", false},
      {R"({"$and":[]})", R"({})", true},
      {R"({"$or":[]})", R"({})", false},
      {R"({"$or":[{"a":1},{"b":2}]})", R"({"b":2})", true},
      {R"({"a.b":1})", R"({"a":{"b":1}})", false},
      {R"({"a.b":1})", R"({"a.b":1})", true},
      {R"({"o":{"$eq":{"x":[1,2]}}})", R"({"o":{"x":[1,2]}})", true},
      {R"({"o":{"$eq":{"x":[1,2]}}})", R"({"o":{"x":[1,2.0]}})", false},
  };
  for (const auto& c : cases) {
    // Each case is parsed from text and then matched against its parsed payload.
    Filter f = parse_ok(c.filter);
    EXPECT_EQ(f.matches(J(c.payload)), c.expected) << c.filter << " on " << c.payload;
  }
}

TEST(FilterMatch, NumericVariantsBuiltDirectly) {
  EXPECT_TRUE(Filter::numeric(FilterKind::Gt, "n", 1.5).matches(J(R"({"n":2})")));
  EXPECT_FALSE(Filter::numeric(FilterKind::Gt, "n", 1.5).matches(J(R"({"n":"2"})")));
  EXPECT_TRUE(Filter::numeric(FilterKind::Lte, "n", 2.0).matches(J(R"({"n":2})")));
  // A NaN bound never matches, not even a plain number.
  EXPECT_FALSE(Filter::numeric(FilterKind::Gte, "n", std::nan("")).matches(J(R"({"n":2})")));
}

TEST(FilterMask, UsesTheSameBitsAsThePayloadTags) {
  // Builds a payload's tag mask the way stored payloads get theirs, so filter masks can be checked
  // against it.
  auto mask_of = [](const char* payload) {
    std::uint64_t m = 0;
    flatten_and_hash_json("", Json::parse(payload), m);
    return m;
  };
  // A null equality, an $or and a range each demand no bits.
  EXPECT_EQ(parse_ok(R"({"x":null})").extract_must_have_mask(), 0u);
  EXPECT_EQ(parse_ok(R"({"$or":[{"a":1}]})").extract_must_have_mask(), 0u);
  EXPECT_EQ(parse_ok(R"({"a":{"$gt":1}})").extract_must_have_mask(), 0u);
  EXPECT_EQ(parse_ok(R"({"a":1,"b":"s"})").extract_must_have_mask(),
            fast_tag_bit("a:1") | fast_tag_bit("b:s"));
  // Compares against a literal bit, so a change in how fast_tag_bit hashes this tag fails here.
  EXPECT_EQ(parse_ok(R"({"color":"red"})").extract_must_have_mask(), std::uint64_t{1} << 51);
  // Every payload that satisfies an equality carries its bits.
  const char* payloads[] = {R"({"a":1,"b":"s","c":[true,2.5]})", R"({"a":1,"b":"s"})"};
  const char* filters[] = {R"({"a":1,"b":"s"})", R"({"c":true})", R"({"c":2.5})"};
  // For each filter and payload that match, every bit the filter demands must be set in the
  // payload's mask.
  for (auto* p : payloads)
    for (auto* fs : filters) {
      Filter f = parse_ok(fs);
      if (f.matches(J(p))) {
        const auto m = f.extract_must_have_mask();
        EXPECT_EQ(m & ~mask_of(p), 0u) << fs << " on " << p;
      }
    }
}

TEST(FilterMask, FloatZeroRequiresNoBitSoNegativeZeroStillMatches) {
  // 0.0 equals -0.0, but their tag texts differ; the filter must not demand either bit.
  Filter f = parse_ok(R"({"x":0.0})");
  EXPECT_TRUE(f.matches(J(R"({"x":-0.0})")));
  EXPECT_EQ(f.extract_must_have_mask(), 0u);
  // The mask of the -0.0 payload must cover whatever the 0.0 filter demands, which here is
  // nothing.
  std::uint64_t m = 0;
  flatten_and_hash_json("", J(R"({"x":-0.0})"), m);
  EXPECT_EQ(f.extract_must_have_mask() & ~m, 0u);
}

TEST(FilterClone, IsDeep) {
  Filter f = parse_ok(R"({"$or":[{"a":1},{"b":{"$in":[1,2]}}]})");
  Filter g = f.clone();
  // Pushing into the clone's $in values must leave the original's two values alone.
  g.conditions[1].values.push_back(Json(3));
  EXPECT_EQ(f.conditions[1].values.size(), 2u);
}

// A long $in / $nin list is tested through a hash of its values: it must answer as comparing the value
// with each element would, for every kind on either side, also in a copy of the filter.
TEST(FilterMatch, LongInListsAnswerAsTheirScan) {
  // Twenty strings followed by edge values (empty and accented strings, signed and unsigned
  // extremes, -0.0, booleans, null, arrays and objects) make the list long.
  std::vector<Json> values;
  for (int i = 0; i < 20; ++i) values.push_back(Json("v" + std::to_string(i)));
  for (const char* v : {R"("")", R"("é")", "1", "-1", "0", "-0.0", "2.5", "18446744073709551615",
                        "9223372036854775807", "-9223372036854775808", "true", "null", "[1,\"x\"]",
                        R"({"m":1})", "[]"})
    values.push_back(J(v));
  // The probes include near-misses of listed values: a decomposed accent, 1.0 against 1, arrays
  // and objects holding 1.0, and an empty object.
  const Json probes = J(R"([
      "v0", "v19", "v20", "", "é", "e\u0301", "1", 1, 1.0, -1, -1.0, 0, 0.0, -0.0, 2.5, 2, -2.5,
      18446744073709551615, 9223372036854775807, 9223372036854775806, -9223372036854775808,
      true, false, null, [1, "x"], [1.0, "x"], {"m": 1}, {"m": 1.0}, [], {}
  ])");
  // Unsigned forms of non-negative integers held as signed, and the reverse, on both sides.
  std::vector<Json> both = {Json(std::uint64_t{1}), Json(std::int64_t{1}), Json(std::uint64_t{0}),
                            Json(std::int64_t{0}), Json(std::uint64_t{9223372036854775807ull})};
  // 7 is listed unsigned and 8 signed, while the probes carry the opposite forms.
  values.push_back(Json(std::uint64_t{7}));
  values.push_back(Json(std::int64_t{8}));
  both.push_back(Json(std::int64_t{7}));
  both.push_back(Json(std::uint64_t{8}));
  std::vector<Json> all_probes(probes.begin(), probes.end());
  all_probes.insert(all_probes.end(), both.begin(), both.end());

  const Filter in = Filter::in("n", values);
  const Filter nin = Filter::nin("n", values);
  // The copy must answer as the original does, so any hashed lookup must survive copying.
  const Filter in_copy = in;  // NOLINT(performance-unnecessary-copy-initialization)
  for (const Json& p : all_probes) {
    bool scan = false;
    // The reference answer is a plain scan with json_equal over every listed value.
    for (const Json& v : values) scan = scan || json_equal(v, p);
    const Json payload = {{"n", p}};
    EXPECT_EQ(in.matches(payload), scan) << p.dump();
    EXPECT_EQ(in_copy.matches(payload), scan) << p.dump();
    EXPECT_EQ(nin.matches(payload), !scan) << p.dump();
  }
  // With the field missing, $in fails and $nin holds.
  EXPECT_FALSE(in.matches(J(R"({"m": "v0"})")));
  EXPECT_TRUE(nin.matches(J(R"({"m": "v0"})")));
}
