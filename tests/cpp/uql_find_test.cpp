// FIND document queries: the row name, candidate sources with and without indexes, the ordered plan,
// bounded range lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "query/exec/find.hpp"
#include "uql_fixtures.hpp"

namespace vizodozav::exec {
namespace {

using testing_uql::j;
using testing_uql::make_store;
using testing_uql::N;
using testing_uql::parsed;

// Passed as max_rows, it means no row cap.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// A fresh NodeViewCache is built for each call. std::get throws if the text is not a FIND query.
FindResult<float> find(const MemTable<float>& store, const std::string& text, std::uint64_t max_rows = kAll) {
  auto q = parsed(text);
  NodeViewCache<float> cache(store);
  return execute_find(std::get<uql::QueryEntry::Find>(q.entry.node).filter, q, store, max_rows, cache);
}

// Takes the id of the first binding in each row, which for FIND is the single row-name binding.
std::vector<std::uint64_t> ids(const FindResult<float>& r) {
  std::vector<std::uint64_t> out;
  for (const auto& row : r.rows) out.push_back(row.begin()->second->id);
  return out;
}

// The row name is the first variable the RETURN list refers to, either bare or through a property.
// Parameters such as $p are skipped, and lists with no variable at all, such as count(*) or *,
// fall back to "_".
TEST(UqlFind, RowNameTable) {
  struct Case {
    const char* ret;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"n", "n"},          {"n.name, m.age", "n"}, {"count(*), sum(_.price)", "_"}, {"count(*)", "_"},
      {"*", "_"},          {"$p + 1 AS k, x", "x"}, {"count(*), avg(q.a)", "q"},    {"w.a + 1", "w"},
      {"DISTINCT title", "title"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_row_name(parsed(std::string("FIND {a: 1} RETURN ") + c.ret)), c.name) << c.ret;
  // The row is bound only under the chosen name "n", even though m is also referenced.
  auto store = make_store({N{1, j(R"({"a": 1})")}}, {});
  auto r = find(store, "FIND {a: 1} RETURN n.name, m.age");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_TRUE(r.rows[0].contains("n"));
}

// Both stores hold the same nodes, and only indexed has the ordered age index, so tests can
// compare results with and without it.
class UqlFindAges : public ::testing::Test {
 protected:
  // Ages out of id order; node 6 has no age, node 7 a text age.
  std::vector<N> nodes = {N{1, j(R"({"age": 40, "kind": "x", "id": 5})")}, N{2, j(R"({"age": 20, "kind": "x"})")},
                          N{3, j(R"({"age": 35, "kind": "y"})")},          N{4, j(R"({"age": 31, "kind": "x"})")},
                          N{5, j(R"({"age": 50, "kind": "y"})")},          N{6, j(R"({"kind": "x"})")},
                          N{7, j(R"({"age": "old", "kind": "x"})")}};
  MemTable<float> plain = make_store(nodes, {});
  // The immediately invoked lambda lets the index registration run during member initialisation.
  // EXPECT is used because ASSERT macros cannot return from a function that returns a store.
  MemTable<float> indexed = [this] {
    auto s = make_store(nodes, {});
    EXPECT_TRUE(s.property_indexes.register_ordered("age", s.payload_source()));
    return s;
  }();
};

// The payload field "id": 5 belongs to node 1. The filter matches that field, not the node whose
// id is 5.
TEST_F(UqlFindAges, IdIsAPayloadField) {
  EXPECT_EQ(ids(find(plain, "FIND {id: 5} RETURN _")), (std::vector<std::uint64_t>{1}));
}

// $gt 30 drops node 6 (no age) and node 7 (a text age). The index yields key order 31, 35, 40, 50,
// which is nodes 4, 3, 1, 5, yet that order alone does not set ordered.
TEST_F(UqlFindAges, IndexesChangeOrderNotRows) {
  auto a = find(plain, "FIND {age: {$gt: 30}} RETURN _");
  auto b = find(indexed, "FIND {age: {$gt: 30}} RETURN _");
  EXPECT_EQ(ids(a), (std::vector<std::uint64_t>{1, 3, 4, 5}));  // id order from a scan
  EXPECT_EQ(ids(b), (std::vector<std::uint64_t>{4, 3, 1, 5}));  // key order from the index
  EXPECT_FALSE(a.ordered);
  EXPECT_FALSE(b.ordered);
}

// With an index and a range on the single ORDER BY field, the index is read descending: 50, 40,
// 35, 31, which is nodes 5, 1, 3, 4. Here all four matches come back despite LIMIT 3.
TEST_F(UqlFindAges, OrderedPlanOnlyForARangeOnTheOrderField) {
  auto r = find(indexed, "FIND {age: {$gt: 30}} RETURN _ ORDER BY _.age DESC LIMIT 3");
  EXPECT_TRUE(r.ordered);
  EXPECT_EQ(ids(r), (std::vector<std::uint64_t>{5, 1, 3, 4}));
  // No range on the ORDER BY field: the normal candidates, so nodes without an age stay rows.
  for (auto* store : {&plain, &indexed}) {
    auto k = find(*store, "FIND {kind: 'x'} RETURN _ ORDER BY _.age DESC LIMIT 3");
    EXPECT_FALSE(k.ordered);
    auto got = ids(k);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 4, 6, 7}));
  }
  // Without a range on age no ordered plan is produced, even though the index exists.
  EXPECT_FALSE(find_ordered_find_plan(parsed("FIND {kind: 'x'} RETURN _ ORDER BY _.age"),
                                      std::get<uql::QueryEntry::Find>(parsed("FIND {kind: 'x'} RETURN _").entry.node).filter,
                                      indexed));
  // Ordered plans also need the index on the field and exactly one ORDER BY key.
  EXPECT_FALSE(find(plain, "FIND {age: {$gt: 30}} RETURN _ ORDER BY _.age DESC").ordered);
  EXPECT_FALSE(find(indexed, "FIND {age: {$gt: 30}} RETURN _ ORDER BY _.age, _.kind").ordered);
}

TEST_F(UqlFindAges, MaxRowsAndWhere) {
  // max_rows 2 keeps the first two index keys, 31 and 35, which are nodes 4 and 3. WHERE then
  // filters in the same key order.
  EXPECT_EQ(ids(find(indexed, "FIND {age: {$gt: 30}} RETURN _", 2)), (std::vector<std::uint64_t>{4, 3}));
  EXPECT_EQ(ids(find(indexed, "FIND {age: {$gt: 30}} WHERE x.kind == 'y' RETURN _")),
            (std::vector<std::uint64_t>{3, 5}));
  EXPECT_TRUE(find(indexed, "FIND {age: {$gt: 99}} RETURN _").rows.empty());
}

// Names 1 to 6 are numbers, and alice, bob and zed are texts. With max_rows 3, the text bound $lt
// 'm' must look past the six number keys to reach nodes 7 and 8.
TEST(UqlFind, BoundedRangeLookupRefillsPastOtherKinds) {
  // Ordered keys put numbers before texts; the filter compares texts with texts only.
  std::vector<N> nodes;
  for (std::uint64_t i = 1; i <= 6; ++i) nodes.push_back(N{i, Json{{"name", static_cast<int>(i)}}});
  nodes.push_back(N{7, j(R"({"name": "alice"})")});
  nodes.push_back(N{8, j(R"({"name": "bob"})")});
  nodes.push_back(N{9, j(R"({"name": "zed"})")});
  auto store = make_store(nodes, {});
  ASSERT_TRUE(store.property_indexes.register_ordered("name", store.payload_source()));
  auto r = find(store, "FIND {name: {$lt: 'm'}} RETURN _ LIMIT 2", 3);
  EXPECT_EQ(ids(r), (std::vector<std::uint64_t>{7, 8}));
  r = find(store, "FIND {name: {$lt: 'm'}} RETURN _ LIMIT 1 OFFSET 1", 3);
  // OFFSET is not applied here, so the same two nodes come back as with LIMIT 2.
  EXPECT_EQ(ids(r), (std::vector<std::uint64_t>{7, 8}));
  r = find(store, "FIND {name: {$gte: 2}} RETURN _ LIMIT 2", 3);
  EXPECT_EQ(ids(r), (std::vector<std::uint64_t>{2, 3}));  // a bound that rows fill is kept
}

}  // namespace
}  // namespace vizodozav::exec
