/*
 * Tests the node filter planner, where plan_filter picks an access path for a filter over a
 * MemTable with registered property indexes and returns candidate ids and an estimated row count.
 * Most tests build the same ten-node fixture, run filters through plan_filter, and compare the
 * chosen path (by its JSON form) and the candidate list in the order returned. The other tests
 * call the planner's pieces directly: ordered_range, filter_equalities, indexed_equalities, bitmap
 * evaluation over a caller's universe, sorted id set operations, extract_id, and the JSON form and
 * sort key of an access path.
 */
#include "query/plan/filter_planner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "storage/memtable.hpp"

using namespace vizodozav;
using planner::AccessPath;
using planner::NodeAccessPlan;

namespace {

using Ids = std::vector<std::uint64_t>;
using Table = MemTable<float>;

Json j(const char* text) { return Json::parse(text); }

// Ten nodes with every index kind:
//   hash city, a, c, status; ordered age, c; composite (city, age); bitmap status, city, b.
// Node 9's payload is not an object; node 10's is empty. Node 7 has no city, nodes 4, 7, 9, 10 no status.
Table indexed_fixture() {
  // Each vector inserted below has two components, matching the 2 given here.
  Table t(2);
  const char* payloads[] = {
      R"({"city":"x","age":10,"status":"open","a":1,"b":2,"c":1})",
      R"({"city":"x","age":20,"status":"closed","a":1,"b":1,"c":2})",
      R"({"city":"y","age":30,"status":"open","a":2,"b":2,"c":3})",
      R"({"city":"y","age":40,"a":1,"b":2})",
      R"({"city":"z","age":50,"status":"open","a":3})",
      R"({"city":"x","age":18,"status":"open","a":1})",
      R"({"age":25})",
      R"({"city":"x","age":60,"status":"closed","a":1,"b":1})",
      R"("str")",
      R"({})",
  };
  // Ids start at 1 and follow array order, so payload i gets id i+1; every expected id list in
  // this file relies on that numbering.
  std::uint64_t id = 1;
  for (const char* p : payloads) {
    std::vector<float> v = {float(id), 1.0f};
    Json payload = j(p);
    // Payloads go through json_normalize, as filter documents do in parse_filter, so both sides of
    // a lookup pass the same step.
    json_normalize(payload);
    EXPECT_TRUE(t.insert_with_id(id++, v, std::move(payload)).has_value());
  }
  // Indexes are registered only after every insert and read payloads through payload_source; each
  // EXPECT_TRUE checks that a registration succeeded.
  auto& r = t.property_indexes;
  const auto src = t.payload_source();
  for (const char* f : {"city", "a", "c", "status"}) EXPECT_TRUE(r.register_hash(f, src).has_value());
  for (const char* f : {"age", "c"}) EXPECT_TRUE(r.register_ordered(f, src).has_value());
  const std::vector<std::string> comp = {"city", "age"};
  // The composite key is city first, then age, so a city equality with an age condition can use it
  // (see the "composite range before ordered" case).
  EXPECT_TRUE(r.register_composite(comp, src).has_value());
  // status and city also have hash indexes, so the cases below show which of the two kinds the
  // planner prefers.
  for (const char* f : {"status", "city", "b"}) EXPECT_TRUE(r.register_bitmap(f, src).has_value());
  return t;
}

// Fails the test with the filter text if parsing fails, and returns a default Filter so the case
// table can still be built.
Filter parse_filter(const char* text) {
  Json doc = j(text);
  json_normalize(doc);
  auto f = Filter::from_json(doc);
  EXPECT_TRUE(f.has_value()) << text;
  return f ? *f : Filter{};
}

// Builds a numeric range without parsing, so exact uint64 or int64 bounds reach the planner with
// their type intact.
Filter range(const char* field, RangeOp op, Json bound) {
  return Filter::range(field, op, ComparableValue{ComparableValue::Kind::Number, {}, std::move(bound)});
}

AccessPath bitmap(std::vector<std::string> f) { return AccessPath::BitmapPropertyIndex{std::move(f)}; }

// The expected candidates are in the order plan_filter returns them, not sorted.
struct Case {
  const char* name;
  Filter filter;
  AccessPath path;
  Ids candidates;
};

}  // namespace

TEST(PlanFilter, ChoosesTheFirstApplicableAccessPath) {
  Table t = indexed_fixture();
  // A full scan returns every id, so scan cases expect this list.
  const Ids all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Nodes whose a equals 1 in the fixture: ids 1, 2, 4, 6 and 8.
  const Ids a1 = {1, 2, 4, 6, 8};
  // Worked examples: age >= 18 keeps ages 18(6), 20(2), 25(7), 30(3), 40(4), 50(5), 60(8) in key
  // order; the city x nodes are 1(10), 2(20), 6(18), 8(60), so the composite range yields 6, 2, 8;
  // b=2 is {1,3,4} and status closed is {2,8}, so their $or is {1,2,3,4,8}, with the fields listed
  // b before status even though status is written first.
  const Case cases[] = {
      // Ranges come in key order, not id order.
      {"ordered range", parse_filter(R"({"age":{"$gte":18}})"), AccessPath::OrderedPropertyIndex{"age", false},
       {6, 2, 7, 3, 4, 5, 8}},
      {"composite range before ordered", parse_filter(R"({"city":"x","age":{"$gte":18}})"),
       AccessPath::CompositePropertyIndex{{"city", "age"}}, {6, 2, 8}},
      {"integer bound of 2^53 gives no range", range("age", RangeOp::Gt, Json(9007199254740992ULL)),
       AccessPath::FullNodeScan{}, all},
      {"integer bound below 2^53 gives one", range("age", RangeOp::Gt, Json(9007199254740991ULL)),
       AccessPath::OrderedPropertyIndex{"age", false}, {}},
      {"negative integer bound of -2^53", range("age", RangeOp::Gt, Json(std::int64_t(-9007199254740992LL))),
       AccessPath::FullNodeScan{}, all},
      {"large float bound is taken", range("age", RangeOp::Lt, Json(1e300)),
       AccessPath::OrderedPropertyIndex{"age", false}, {1, 6, 2, 7, 3, 4, 5, 8}},
      // b has no ordered index: c's is not tried, the hash index of a answers.
      {"only the first range is tried", parse_filter(R"({"a":1,"b":{"$gt":5},"c":{"$lt":3}})"),
       AccessPath::PropertyIndex{"a"}, a1},
      {"composite equality", parse_filter(R"({"city":"x","age":20})"),
       AccessPath::CompositePropertyIndex{{"city", "age"}}, {2}},
      {"bitmap over hash", parse_filter(R"({"status":"open"})"), bitmap({"status"}), {1, 3, 5, 6}},
      {"bitmap over hash for city", parse_filter(R"({"city":"y"})"), bitmap({"city"}), {3, 4}},
      {"hash equality", parse_filter(R"({"a":3})"), AccessPath::PropertyIndex{"a"}, {5}},
      {"hash equality without match", parse_filter(R"({"a":99})"), AccessPath::PropertyIndex{"a"}, {}},
      {"no index", parse_filter(R"({"zz":1})"), AccessPath::FullNodeScan{}, all},
      {"ne complement keeps nodes lacking the field", parse_filter(R"({"status":{"$ne":"open"}})"),
       bitmap({"status"}), {2, 4, 7, 8, 9, 10}},
      {"ne without bitmap scans", parse_filter(R"({"a":{"$ne":1}})"), AccessPath::FullNodeScan{}, all},
      {"or fields sorted", parse_filter(R"({"$or":[{"status":"closed"},{"b":2}]})"), bitmap({"b", "status"}),
       {1, 2, 3, 4, 8}},
      {"or with a hash-only member scans", parse_filter(R"({"$or":[{"status":"open"},{"a":1}]})"),
       AccessPath::FullNodeScan{}, all},
      // a (5 ids) has only a hash index, b (3 ids) only a bitmap: smallest list first.
      {"intersection by list length", parse_filter(R"({"a":1,"b":2})"),
       AccessPath::PropertyIndexIntersection{{"b", "a"}}, {1, 4}},
      {"unindexed member left out", parse_filter(R"({"a":1,"zz":2})"), AccessPath::PropertyIndex{"a"}, a1},
      {"bitmap intersection keeps member order",
       Filter::and_of({Filter::eq("status", Json("open")), Filter::eq("b", Json(2u)),
                       Filter::numeric(FilterKind::Gt, "d", 1.0)}),
       bitmap({"status", "b"}), {1, 3}},
      {"id equality scans", parse_filter(R"({"id":7})"), AccessPath::FullNodeScan{}, all},
      {"empty or", Filter::or_of({}), bitmap({}), {}},
      {"empty in makes no lookup", Filter::in("nothing", {}), bitmap({"nothing"}), {}},
      {"empty nin is every node", Filter::nin("nothing", {}), bitmap({"nothing"}), all},
      {"in", parse_filter(R"({"status":{"$in":["open","closed"]}})"), bitmap({"status"}), {1, 2, 3, 5, 6, 8}},
      {"nin", parse_filter(R"({"status":{"$nin":["open"]}})"), bitmap({"status"}), {2, 4, 7, 8, 9, 10}},
      {"and over bitmaps", parse_filter(R"({"$and":[{"status":"open"},{"city":"x"}]})"),
       bitmap({"city", "status"}), {1, 6}},
      {"empty and scans", Filter::and_of({}), AccessPath::FullNodeScan{}, all},
      {"array value scans", Filter::eq("a", j("[1]")), AccessPath::FullNodeScan{}, all},
      {"object value scans", Filter::eq("status", j(R"({"x":1})")), AccessPath::FullNodeScan{}, all},
      {"other condition kinds scan", Filter::exists("a", true), AccessPath::FullNodeScan{}, all},
  };
  for (const Case& c : cases) {
    // Labels each failure with the case name, since every case runs through the same assertions.
    SCOPED_TRACE(c.name);
    const NodeAccessPlan p = planner::plan_filter(c.filter, t);
    // Comparing JSON forms checks the kind and every field of the path together.
    EXPECT_EQ(access_path_to_json(p.access_path), access_path_to_json(c.path));
    EXPECT_EQ(p.candidates, c.candidates);
    // A full scan estimates the whole table (10 nodes); any other path estimates exactly its
    // candidate count.
    if (c.path.is<AccessPath::FullNodeScan>()) {
      EXPECT_EQ(p.estimated_rows, t.node_count());
    } else {
      EXPECT_EQ(p.estimated_rows, c.candidates.size());
    }
  }
}

// A non-finite bound has no ordered key: were it planned as a range, the ordered index would answer
// with no candidates and the FIND would lose every node that matches (every number is below +inf).
TEST(PlanFilter, NonFiniteBoundsGiveNoRangeCondition) {
  // Only nodes 1 to 8 carry an age, so scanning and matching age < +inf must find 8 nodes.
  Table t = indexed_fixture();
  const double inf = std::numeric_limits<double>::infinity();
  const Filter below_inf = Filter::numeric(FilterKind::Lt, "age", inf);
  EXPECT_FALSE(planner::ordered_range(below_inf).has_value());
  const NodeAccessPlan p = planner::plan_filter(below_inf, t);
  EXPECT_TRUE(p.access_path.is<AccessPath::FullNodeScan>());
  std::size_t matched = 0;
  // Applies the filter to each scan candidate's payload; nodes 9 and 10 have no age and do not
  // count.
  for (std::uint64_t id : p.candidates) matched += below_inf.matches(*t.get_payload(id));
  EXPECT_EQ(matched, 8u);

  // An AND goes on with its next member.
  const Filter both = Filter::and_of({Filter::numeric(FilterKind::Gte, "age", std::nan("")),
                                      Filter::numeric(FilterKind::Gte, "age", 40.0)});
  // The NaN member yields no range, so the range comes from the second member with bound 40.
  auto r = planner::ordered_range(both);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bound, Json(40.0));
  // Ages of at least 40 are 40(4), 50(5) and 60(8), returned in key order.
  EXPECT_EQ(planner::plan_filter(both, t).candidates, (Ids{4, 5, 8}));
  // A bound of -inf is refused just as +inf is.
  EXPECT_FALSE(planner::ordered_range(Filter::numeric(FilterKind::Gt, "age", -inf)).has_value());
}

// ordered_range and filter_equalities walk nested ANDs in member order: the range on n inside the
// inner AND is found before the later range on m.
TEST(PlanFilter, OrderedRangeAndEqualitiesOfNestedFilters) {
  const Filter f = Filter::and_of({
      Filter::eq("id", Json(3u)),
      Filter::and_of({Filter::eq("a", Json(1u)), Filter::numeric(FilterKind::Lte, "n", 5.0)}),
      Filter::numeric(FilterKind::Gt, "m", 1.0),
      Filter::eq("b", Json("x")),
      Filter::or_of({Filter::eq("c", Json(1u))}),
  });
  auto r = planner::ordered_range(f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->field, "n");
  EXPECT_TRUE(r->inclusive);
  EXPECT_EQ(r->direction, RangeOrdering::Less);
  // The id equality is left out, the nested a equality is kept, and c is left out because it sits
  // inside an OR, leaving a and b in member order.
  const auto eqs = planner::filter_equalities(f);
  ASSERT_EQ(eqs.size(), 2u);
  EXPECT_EQ(eqs[0].first, "a");
  EXPECT_EQ(eqs[1].first, "b");
  EXPECT_EQ(eqs[1].second, Json("x"));
  // An id equality on its own yields no equalities at all.
  EXPECT_TRUE(planner::filter_equalities(Filter::eq("id", Json(3u))).empty());

  const struct {
    RangeOp op;
    bool inclusive;
    RangeOrdering dir;
  } ops[] = {{RangeOp::Gt, false, RangeOrdering::Greater},
             {RangeOp::Gte, true, RangeOrdering::Greater},
             {RangeOp::Lt, false, RangeOrdering::Less},
             {RangeOp::Lte, true, RangeOrdering::Less}};
  // String bounds map as numbers do: Gt and Gte read as Greater, Lt and Lte as Less, and only Gte
  // and Lte are inclusive.
  for (const auto& o : ops) {
    auto s = planner::ordered_range(Filter::range("s", o.op, ComparableValue{ComparableValue::Kind::String, "k", {}}));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->inclusive, o.inclusive);
    EXPECT_EQ(s->direction, o.dir);
    EXPECT_EQ(s->bound, Json("k"));
  }
}

TEST(PlanFilter, IndexedEqualitiesSkipWhatNoIndexAnswers) {
  Table t = indexed_fixture();
  const std::vector<Filter> members = {Filter::eq("zz", Json(1u)), Filter::eq("b", Json(2u)),
                                       Filter::eq("id", Json(1u)), Filter::and_of({Filter::eq("a", Json(1u))}),
                                       Filter::eq("a", Json(3u))};
  // zz has no index, id and the nested AND are not plain field equalities, so only b=2 (bitmap,
  // ids 1, 3, 4) and a=3 (hash, id 5) remain, in member order.
  const auto e = planner::indexed_equalities(members, t.property_indexes);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].field, "b");
  EXPECT_EQ(e[0].ids, (Ids{1, 3, 4}));
  EXPECT_EQ(e[1].field, "a");
  EXPECT_EQ(e[1].ids, (Ids{5}));
}

TEST(PlanFilter, BitmapEvaluationOverAGivenUniverse) {
  Table t = indexed_fixture();
  const Ids universe = {2, 4, 100};
  // The universe holds id 100, which is not in the table; the $ne complement is taken over the
  // universe, so open nodes are dropped and 2 (closed), 4 (no status) and 100 stay.
  auto r = planner::bitmap_filter_candidates::evaluate(parse_filter(R"({"status":{"$ne":"open"}})"), t, universe);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ids, (Ids{2, 4, 100}));
  EXPECT_EQ(r->fields.size(), 1u);
  // a has only a hash index, so a $ne on it gets no bitmap answer.
  EXPECT_FALSE(
      planner::bitmap_filter_candidates::evaluate(parse_filter(R"({"a":{"$ne":1}})"), t, universe).has_value());
  EXPECT_FALSE(planner::bitmap_filter_candidates::evaluate(Filter::eq("id", Json(1u)), t, universe).has_value());
}

TEST(SortedIdLists, IntersectAndDifference) {
  using Lists = std::vector<Ids>;
  // Intersecting no lists gives an empty list, one list comes back as is, and any empty member
  // empties the result.
  EXPECT_EQ(planner::intersect_sorted(Lists{}), Ids{});
  EXPECT_EQ(planner::intersect_sorted(Lists{{1, 5, 9}}), (Ids{1, 5, 9}));
  EXPECT_EQ(planner::intersect_sorted(Lists{{1, 2, 3}, {}, {2}}), Ids{});
  EXPECT_EQ(planner::intersect_sorted(Lists{{1, 2, 3, 7}, {2, 3, 4, 7}, {0, 3, 7, 8}}), (Ids{3, 7}));
  // The difference drops ids found in the second list and ignores ids such as 9 that are absent
  // from the first.
  EXPECT_EQ(planner::difference_sorted(Ids{1, 2, 3, 4}, Ids{2, 4, 9}), (Ids{1, 3}));
  EXPECT_EQ(planner::difference_sorted(Ids{}, Ids{1}), Ids{});
  EXPECT_EQ(planner::difference_sorted(Ids{5, 6}, Ids{}), (Ids{5, 6}));
}

// extract_id accepts only a non-negative integer on the exact field id, found at top level or
// through nested ANDs; a float 5.0, a string, a negative number, an id inside an OR, and a similar
// field name all give no id.
TEST(ExtractId, OnlyNonNegativeIntegerIds) {
  const struct {
    const char* filter;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"id":5})", 5},           {R"({"id":5.0})", std::nullopt},    {R"({"id":"5"})", std::nullopt},
      {R"({"id":-5})", std::nullopt}, {R"({"name":"x","id":3})", 3},    {R"({"$or":[{"id":3}]})", std::nullopt},
      {R"({"$and":[{"k":1},{"$and":[{"id":8}]}]})", 8}, {R"({"ident":3})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(planner::extract_id(parse_filter(c.filter)), c.id);
  }
  // A signed 64-bit integer is accepted when it is non-negative.
  EXPECT_EQ(planner::extract_id(Filter::eq("id", Json(std::int64_t(4)))), 4u);
}

// Keys appear in alphabetical order, so kind comes after id, fields and descending but before
// labels; field lists keep their given order, such as b before a.
TEST(AccessPathJson, KindAndFieldsInKeyOrder) {
  EXPECT_EQ(access_path_to_json(AccessPath::PrimaryKey{42}).dump(), R"({"id":42,"kind":"primary_key"})");
  EXPECT_EQ(access_path_to_json(AccessPath::OrderedPropertyIndex{"age", false}).dump(),
            R"({"descending":false,"field":"age","kind":"ordered_property_index"})");
  EXPECT_EQ(access_path_to_json(AccessPath::FullNodeScan{}).dump(), R"({"kind":"full_node_scan"})");
  EXPECT_EQ(access_path_to_json(AccessPath::PropertyIndex{"city"}).dump(),
            R"({"field":"city","kind":"property_index"})");
  EXPECT_EQ(access_path_to_json(AccessPath::CompositePropertyIndex{{"b", "a"}}).dump(),
            R"({"fields":["b","a"],"kind":"composite_property_index"})");
  EXPECT_EQ(access_path_to_json(bitmap({})).dump(), R"({"fields":[],"kind":"bitmap_property_index"})");
  EXPECT_EQ(access_path_to_json(AccessPath::PropertyIndexIntersection{{"x", "y"}}).dump(),
            R"({"fields":["x","y"],"kind":"property_index_intersection"})");
  EXPECT_EQ(access_path_to_json(AccessPath::EdgeLabelIndex{{"KNOWS", "LIKES"}}).dump(),
            R"({"kind":"edge_label_index","labels":["KNOWS","LIKES"]})");
}

TEST(AccessPathKey, RankThenText) {
  using planner::access_path_key;
  // Keys pair a rank with a text; here primary key ranks 0, edge label index 6 and full scan 7
  // with empty text.
  EXPECT_EQ(access_path_key(AccessPath::PrimaryKey{7}), std::make_pair(std::uint8_t(0), std::string("7")));
  // Ordered index text is the field, a colon and the descending flag.
  EXPECT_EQ(access_path_key(AccessPath::OrderedPropertyIndex{"age", false}).second, "age:false");
  EXPECT_EQ(access_path_key(AccessPath::OrderedPropertyIndex{"age", true}).second, "age:true");
  // Composite fields are joined with a NUL byte, so the expected string is built with an explicit
  // length of 3.
  EXPECT_EQ(access_path_key(AccessPath::CompositePropertyIndex{{"a", "b"}}).second, std::string("a\0b", 3));
  EXPECT_EQ(access_path_key(AccessPath::EdgeLabelIndex{{"K"}}).first, 6);
  EXPECT_EQ(access_path_key(AccessPath::FullNodeScan{}), std::make_pair(std::uint8_t(7), std::string()));
  // A proper prefix is smaller; the NUL separator keeps ["a", "b"] below ["ab"].
  EXPECT_LT(access_path_key(AccessPath::PropertyIndex{"a"}), access_path_key(AccessPath::PropertyIndex{"ab"}));
  // Bitmap field lists are keyed the same way, so ["a","b"] sorts below ["ab"] too.
  EXPECT_LT(access_path_key(AccessPath::BitmapPropertyIndex{{"a", "b"}}),
            access_path_key(AccessPath::BitmapPropertyIndex{{"ab"}}));
}

TEST(PlanFilter, DeepFiltersFallThroughToAScan) {
  Table t = indexed_fixture();
  Filter deep = Filter::eq("zz", Json(1u));
  Filter deep_or = Filter::eq("status", Json("open"));
  // Wraps each filter in a single-member AND or OR 200 times.
  for (int i = 0; i < 200; ++i) {
    deep = Filter::and_of({std::move(deep)});
    deep_or = Filter::or_of({std::move(deep_or)});
  }
  const NodeAccessPlan p = planner::plan_filter(deep, t);
  EXPECT_TRUE(p.access_path.is<AccessPath::FullNodeScan>());
  // The unindexed zz under 200 ANDs leaves every node as a candidate.
  EXPECT_EQ(p.candidates.size(), 10u);
  // Nested ORs over one bitmap field are still answered by it.
  const NodeAccessPlan o = planner::plan_filter(deep_or, t);
  EXPECT_EQ(access_path_to_json(o.access_path), access_path_to_json(bitmap({"status"})));
  EXPECT_EQ(o.candidates, (Ids{1, 3, 5, 6}));
}
