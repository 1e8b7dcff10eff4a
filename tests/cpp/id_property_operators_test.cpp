// The id and property operators: NodeIdsSource, PropertyLookup (index and scans) and PropertyIndexFilter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/ops/node_ids_source.hpp"
#include "query/ops/property_index_filter.hpp"
#include "query/ops/property_lookup.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {
namespace {

// Returns row ids in row order, so checks cover order as well as membership.
std::vector<std::uint64_t> ids_of(const NodeSet& s) {
  std::vector<std::uint64_t> out;
  for (const NodeRow& r : s.rows) out.push_back(r.id);
  return out;
}

// Builds a one-dimensional store with every vector {1}. It uses EXPECT, not ASSERT, because
// gtest's fatal assertions need a void function.
MemTable<float> payload_store(const std::vector<std::pair<std::uint64_t, Json>>& nodes) {
  MemTable<float> s(1);
  for (const auto& [id, p] : nodes) EXPECT_TRUE(s.insert_with_id(id, std::vector<float>{1.0f}, p));
  return s;
}

TEST(NodeIdsSource, LiveIdsAscendingOnce) {
  auto store = payload_store({{3, Json::object()}, {5, Json::object()}});
  PipelineContext<float> ctx(store);
  // The input set {7} is ignored. The listed ids are deduplicated, 99 is dropped as absent, and
  // the rest come back ascending.
  auto out = NodeIdsSource<float>({5, 3, 5, 99}).apply(NodeSet::from_ids(std::vector<std::uint64_t>{7}), ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(ids_of(*out), (std::vector<std::uint64_t>{3, 5}));
  // Rows from this source carry no similarity.
  EXPECT_FALSE(out->rows[0].similarity.present());
  EXPECT_TRUE(NodeIdsSource<float>({}).apply(NodeSet{}, ctx)->empty());
  MemTable<float> empty(1);
  PipelineContext<float> ectx(empty);
  // Ids absent from the store give an empty set.
  EXPECT_TRUE(NodeIdsSource<float>({1, 2}).apply(NodeSet{}, ectx)->empty());
}

TEST(PropertyLookup, HashIndexAnswersWithoutScanning) {
  auto store = payload_store({{1, Json{{"city", "Rome"}}}, {2, Json{{"city", "Oslo"}}}, {3, Json{{"city", "Rome"}}}});
  ASSERT_TRUE(store.property_indexes.register_hash("city", store.payload_source()));
  PipelineContext<float> ctx(store);
  auto rome = PropertyLookup<float>("city", "Rome").apply(NodeSet{}, ctx);
  ASSERT_TRUE(rome);
  EXPECT_EQ(ids_of(*rome), (std::vector<std::uint64_t>{1, 3}));
  // Index matches score 1.0 with kind 1 and record the field and value they matched.
  for (const NodeRow& r : rome->rows) {
    EXPECT_EQ(r.match_score.value, 1.0f);
    EXPECT_EQ(r.match_score.kind, 1);
    ASSERT_TRUE(r.matched_property);
    EXPECT_EQ(r.matched_property->first, "city");
    EXPECT_EQ(r.matched_property->second, Json("Rome"));
  }
  // The index answers "none": the payloads are not scanned. A payload changed behind the index's back
  // shows that no scan ran.
  ASSERT_TRUE(store.insert_with_id(4, std::vector<float>{1.0f}, Json{{"city", "Paris"}}));
  // Node 4's payload still says Paris, but the index no longer lists it.
  store.property_indexes.remove(4, Json{{"city", "Paris"}});
  auto paris = PropertyLookup<float>("city", "Paris").apply(NodeSet{}, ctx);
  ASSERT_TRUE(paris);
  EXPECT_TRUE(paris->empty());
}

TEST(PropertyLookup, ScansSeriallyAndInParallelAlike) {
  // Each size is scanned with 1 and with 4 threads, and every run must yield the same ascending
  // ids.
  for (std::uint64_t n : {4095u, 4096u}) {
    std::vector<std::pair<std::uint64_t, Json>> nodes;
    for (std::uint64_t id = 1; id <= n; ++id) {
      Json p = Json::object();
      if (id % 3 == 0) p["age"] = 30;
      // Multiples of 15 are set to 30 and then overwritten with 30.0, so the expected list leaves
      // out every multiple of 5.
      if (id % 5 == 0) p["age"] = 30.0;
      if (id % 7 == 0) p["tags"] = Json::array({"a", "b"});
      nodes.emplace_back(id, p);
    }
    auto store = payload_store(nodes);
    std::vector<std::uint64_t> thirty, tagged;
    for (std::uint64_t id = 1; id <= n; ++id) {
      if (id % 3 == 0 && id % 5 != 0) thirty.push_back(id);
      if (id % 7 == 0) tagged.push_back(id);
    }
    for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
      PipelineContext<float> ctx(store);
      ctx.threads = threads;
      // The integer 30 finds the nodes whose age is 30, never those whose age is 30.0.
      auto a = PropertyLookup<float>("age", 30).apply(NodeSet{}, ctx);
      ASSERT_TRUE(a);
      EXPECT_EQ(ids_of(*a), thirty) << n << " " << threads;
      // An array value has no index key: found by the scan.
      auto t = PropertyLookup<float>("tags", Json::array({"a", "b"})).apply(NodeSet{}, ctx);
      ASSERT_TRUE(t);
      EXPECT_EQ(ids_of(*t), tagged) << n << " " << threads;
    }
  }
}

NodeSet rows_in_order(std::vector<std::uint64_t> ids) {
  NodeSet s;
  float sim = 1.0f;
  for (std::uint64_t id : ids) {
    NodeRow r(id);
    // Scores of about 0.9, 0.8 and so on give each row a similarity. The filters keep input order,
    // as the expected lists show.
    r.similarity = ScoreSlot::of(sim -= 0.1f, 1);
    s.rows.push_back(std::move(r));
  }
  return s;
}

TEST(PropertyIndexFilter, NarrowsByKindAndPassesThroughWithoutAnIndex) {
  auto store = payload_store({{1, Json{{"a", "x"}, {"b", true}}},
                              {2, Json{{"a", "x"}, {"b", false}}},
                              {3, Json{{"a", "y"}, {"b", true}}},
                              {4, Json{{"a", "x"}, {"b", true}}},
                              {5, Json{{"o", "x"}}}});
  const auto src = store.payload_source();
  ASSERT_TRUE(store.property_indexes.register_hash("a", src));
  ASSERT_TRUE(store.property_indexes.register_hash("b", src));
  ASSERT_TRUE(store.property_indexes.register_bitmap("a", src));
  ASSERT_TRUE(store.property_indexes.register_bitmap("b", src));
  ASSERT_TRUE(store.property_indexes.register_ordered("o", src));
  const std::vector<std::string> ab{"a", "b"};
  ASSERT_TRUE(store.property_indexes.register_composite(ab, src));
  PipelineContext<float> ctx(store);
  using C = std::vector<std::pair<std::string, Json>>;
  const C x_true{{"a", "x"}, {"b", true}};
  struct Case {
    const char* name;
    C conditions;
    std::uint8_t kind;
    std::vector<std::uint64_t> kept;
  };
  // Nodes with a = x are 1, 2 and 4; with b = true as well, only 1 and 4.
  const std::vector<std::uint64_t> input{4, 2, 5, 1, 3};
  // Kinds 0 and 1 narrow by the first condition only, so node 2 stays; kinds 2 to 4 apply both
  // conditions. Kind 1 uses the hash index on "a" but passes through on "o", which has only an
  // ordered index. Kind 4 passes through when a field lacks an index.
  const Case cases[] = {
      {"hash", x_true, 0, {4, 2, 1}},
      {"ordered consults the hash index", x_true, 1, {4, 2, 1}},
      {"ordered-only field passes through", {{"o", "x"}}, 1, input},
      {"composite", x_true, 2, {4, 1}},
      {"bitmap", x_true, 3, {4, 1}},
      {"intersection", x_true, 4, {4, 1}},
      {"intersection without an index on one field", {{"a", "x"}, {"zz", 1}}, 4, input},
      {"intersection, second field unindexed", {{"a", "x"}, {"zz", "q"}}, 4, input},
  };
  for (const auto& c : cases) {
    PropertyIndexFilter<float> op(c.conditions, c.kind);
    auto out = op.apply(rows_in_order(input), ctx);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(ids_of(*out), c.kept) << c.name;
  }
  // Kinds 0 to 4 map to these operator names.
  EXPECT_STREQ(PropertyIndexFilter<float>(x_true, 0).name(), "property_hash_filter");
  EXPECT_STREQ(PropertyIndexFilter<float>(x_true, 1).name(), "property_ordered_filter");
  EXPECT_STREQ(PropertyIndexFilter<float>(x_true, 2).name(), "property_composite_filter");
  EXPECT_STREQ(PropertyIndexFilter<float>(x_true, 3).name(), "property_bitmap_filter");
  EXPECT_STREQ(PropertyIndexFilter<float>(x_true, 4).name(), "property_intersection_filter");
}

TEST(PropertyIndexFilter, NumericConditionsNeverNarrow) {
  // The WHERE predicate finds age 30 equal to 30.0; index keys keep them apart. Every kind therefore
  // passes its input through when the lookup rests on a number, and the predicate decides alone.
  auto store = payload_store({{1, Json{{"age", 30}, {"c", "k"}}}, {2, Json{{"age", 30.0}, {"c", "k"}}},
                              {3, Json{{"age", 31}, {"c", "k"}}}});
  const auto src = store.payload_source();
  ASSERT_TRUE(store.property_indexes.register_hash("age", src));
  ASSERT_TRUE(store.property_indexes.register_hash("c", src));
  ASSERT_TRUE(store.property_indexes.register_bitmap("age", src));
  ASSERT_TRUE(store.property_indexes.register_bitmap("c", src));
  const std::vector<std::string> fields{"c", "age"};
  ASSERT_TRUE(store.property_indexes.register_composite(fields, src));
  ASSERT_TRUE(store.property_indexes.lookup("age", 30));  // the index would answer {1} alone
  PipelineContext<float> ctx(store);
  using C = std::vector<std::pair<std::string, Json>>;
  for (std::uint8_t kind = 0; kind <= 4; ++kind) {
    // Kinds 0 and 1 get the numeric condition alone. Kinds 2 to 4 pair it with a string condition,
    // and the number still makes them pass every row.
    const C cond = kind <= 1 ? C{{"age", 30}} : C{{"c", "k"}, {"age", 30}};
    auto out = PropertyIndexFilter<float>(cond, kind).apply(rows_in_order({1, 2, 3}), ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(ids_of(*out), (std::vector<std::uint64_t>{1, 2, 3})) << int(kind);
  }
  // A string first condition still narrows kinds 0 and 1.
  auto s = PropertyIndexFilter<float>(C{{"c", "k"}, {"age", 30}}, 0).apply(rows_in_order({3, 1}), ctx);
  EXPECT_EQ(ids_of(*s), (std::vector<std::uint64_t>{3, 1}));
  // No node has c = zz, so the index answers none and every row is dropped.
  auto none = PropertyIndexFilter<float>(C{{"c", "zz"}}, 0).apply(rows_in_order({3, 1}), ctx);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vizodozav
