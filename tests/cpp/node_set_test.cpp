/*
 * Checks the row-set operations the query operators build on. normalize sorts rows and merges runs
 * of one id, merge_row folds one row of an id into another field by field, and combine_sets joins
 * two sets by a numeric code. from_ids, ids and rows_by_id build or index sets from bare ids.
 * Small helpers make rows with or without a similarity score and read back the id order, so most
 * tests compare whole id sequences. Each case pins one rule: score order, tie-breaks, saturation,
 * or which duplicate survives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/ops/node_set.hpp"

namespace vizodozav {
namespace {

// row gives a row with only an id. sim also fills the similarity slot with a kind (1 unless
// given), and that presence is what lets normalize choose score order.
NodeRow row(std::uint64_t id) { return NodeRow(id); }
NodeRow sim(std::uint64_t id, float s, std::uint8_t kind = 1) {
  NodeRow r(id);
  r.similarity = ScoreSlot::of(s, kind);
  return r;
}
// Flattens the row order so one EXPECT_EQ can compare the whole order a normalize or combine
// produced.
std::vector<std::uint64_t> ids_of(const NodeSet& s) {
  std::vector<std::uint64_t> v;
  for (const auto& r : s.rows) v.push_back(r.id);
  return v;
}

// The order is chosen from the rows as they arrive, before any merge. If every incoming row has a
// similarity, rows go by score descending with ties by ascending id: 0.8, then 0.5 for ids 2 and
// 7, gives 9, 2, 7. If any row lacks it, ids ascend. In the merge case, id 3 ends up with a
// similarity after merging, yet one input row had none, so the result is 3, 5 rather than 5, 3.
TEST(NodeSet, NormalizeChoosesOrderOnTheIncomingRows) {
  struct Case {
    const char* name;
    std::vector<NodeRow> rows;
    std::vector<std::uint64_t> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, {}});
  cases.push_back({"one row without similarity", {row(5), sim(3, 0.9f)}, {3, 5}});
  cases.push_back({"all similar: score desc, id asc", {sim(7, 0.5f), sim(2, 0.5f), sim(9, 0.8f)}, {9, 2, 7}});
  cases.push_back({"merge makes all similar, but input decides", {sim(3, 0.1f), row(3), sim(5, 0.9f)}, {3, 5}});
  // Scores 1.0, NaN and +inf come out as 2, 3, 1, so under descending score NaN ranks above
  // positive infinity.
  cases.push_back({"NaN sorts above +inf",
                   {sim(1, 1.0f), sim(2, std::numeric_limits<float>::quiet_NaN()),
                    sim(3, std::numeric_limits<float>::infinity())},
                   {2, 3, 1}});
  // Rows are moved into the set, and the case name goes into the failure message so a failing case
  // can be told apart.
  for (auto& c : cases) {
    NodeSet s{std::move(c.rows)};
    s.normalize();
    EXPECT_EQ(ids_of(s), c.expected) << c.name;
  }
}

// The two rows of id 4 are not adjacent in the input, yet they merge once sorting brings them
// together. depth keeps the smaller (3 and 1 give 1) and path_count adds (2 + 5 = 7). The merged
// row is at index 1 because id 1 sorts first.
TEST(NodeSet, NormalizeMergesRunsOfOneId) {
  NodeRow a(4), b(4);
  a.depth = 3;
  a.path_count = 2;
  b.depth = 1;
  b.path_count = 5;
  NodeSet s{{a, row(1), b}};
  s.normalize();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.rows[1].id, 4u);
  EXPECT_EQ(s.rows[1].depth, 1u);
  EXPECT_EQ(s.rows[1].path_count, 7u);
}

// merge_row(target, other) writes its result into the target; other is only read.
TEST(NodeSet, MergeRowFieldRules) {
  {  // path_count saturates; community keeps the target's; origins sorted and distinct
    NodeRow t(1), o(1);
    // max − 10 plus 20 would wrap to 9 in unsigned arithmetic; the expectation below holds the sum
    // at max instead.
    t.path_count = std::numeric_limits<std::uint64_t>::max() - 10;
    o.path_count = 20;
    t.community = 3;
    o.community = 9;
    // {5, 2} and {2, 1} become {1, 2, 5}: the union comes out sorted, and the shared 2 appears
    // once.
    t.origins = {5, 2};
    o.origins = {2, 1};
    merge_row(t, o);
    EXPECT_EQ(t.path_count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(t.community, 3u);
    EXPECT_EQ(t.origins, (std::vector<std::uint64_t>{1, 2, 5}));
    // A freshly built target takes the other's community 9 and path_count 20, so the target's own
    // community wins only when it has one.
    NodeRow e(1);
    merge_row(e, o);
    EXPECT_EQ(e.community, 9u);
    EXPECT_EQ(e.path_count, 20u);
  }
  {  // kind ranking, then larger value; NaN never replaces or is replaced
    // Read from the cases: kind 1 beats kind 2 whichever side holds it, and kind 2 beats kind 0.
    // Within one kind the larger value wins (0.2 against 0.9 gives 0.9). An empty slot takes
    // whatever the other holds, and a filled slot is kept over an empty one.
    struct Case {
      ScoreSlot target, other, expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {ScoreSlot::of(0.2f, 1), ScoreSlot::of(0.9f, 2), ScoreSlot::of(0.2f, 1)},
        {ScoreSlot::of(0.9f, 2), ScoreSlot::of(0.2f, 1), ScoreSlot::of(0.2f, 1)},
        {ScoreSlot::of(0.2f, 1), ScoreSlot::of(0.9f, 1), ScoreSlot::of(0.9f, 1)},
        {ScoreSlot::of(0.9f, 0), ScoreSlot::of(0.1f, 2), ScoreSlot::of(0.1f, 2)},
        {ScoreSlot{}, ScoreSlot::of(0.3f, 0), ScoreSlot::of(0.3f, 0)},
        {ScoreSlot::of(0.3f, 0), ScoreSlot{}, ScoreSlot::of(0.3f, 0)},
        {ScoreSlot::of(0.3f, 1), ScoreSlot::of(nan, 1), ScoreSlot::of(0.3f, 1)},
    };
    for (const auto& c : cases) {
      NodeRow t(1), o(1);
      t.graph_score = c.target;
      o.graph_score = c.other;
      merge_row(t, o);
      // Kind and value are compared field by field; the values are copied floats, so exact
      // equality holds.
      EXPECT_EQ(t.graph_score.kind, c.expected.kind);
      EXPECT_EQ(t.graph_score.value, c.expected.value);
    }
    // A NaN already in the target survives a larger value of the same kind. isnan is used because
    // NaN never compares equal to itself.
    NodeRow t(1), o(1);
    t.similarity = ScoreSlot::of(nan, 1);
    o.similarity = ScoreSlot::of(5.0f, 1);
    merge_row(t, o);
    EXPECT_TRUE(std::isnan(t.similarity.value));
  }
  {  // matched property kept only when both are equal
    // If the other row has no property, the target's is cleared. Two integer-versus-float JSON
    // values of the same key also clear it. Only identical pairs keep it.
    NodeRow t(1), o(1);
    t.matched_property = std::make_pair(std::string("k"), Json(1));
    merge_row(t, o);
    EXPECT_FALSE(t.matched_property);
    t.matched_property = std::make_pair(std::string("k"), Json(1));
    o.matched_property = std::make_pair(std::string("k"), Json(1.0));
    merge_row(t, o);
    EXPECT_FALSE(t.matched_property) << "1 and 1.0 are different JSON values";
    t.matched_property = std::make_pair(std::string("k"), Json("v"));
    o.matched_property = std::make_pair(std::string("k"), Json("v"));
    merge_row(t, o);
    EXPECT_TRUE(t.matched_property);
  }
  {  // path: shorter wins, then lexicographically smaller
    // Same length: the lexicographically smaller path wins ({1, 4, 9} over {1, 5, 9}). Different
    // lengths: the shorter wins regardless of which side it came from.
    struct Case {
      std::vector<std::uint64_t> t, o, expected;
    };
    const Case cases[] = {
        {{1, 5, 9}, {1, 4, 9, 12}, {1, 5, 9}},
        {{1, 5, 9}, {1, 4, 9}, {1, 4, 9}},
        {{1, 4, 9, 12}, {1, 5, 9}, {1, 5, 9}},
    };
    for (const auto& c : cases) {
      NodeRow t(1), o(1);
      t.path = c.t;
      o.path = c.o;
      merge_row(t, o);
      EXPECT_EQ(*t.path, c.expected);
    }
    // A target with no path adopts the other's path.
    NodeRow t(1), o(1);
    o.path = std::vector<std::uint64_t>{1, 2};
    merge_row(t, o);
    EXPECT_EQ(*t.path, (std::vector<std::uint64_t>{1, 2}));
  }
}

TEST(NodeSet, CombineSetsUnionIntersectionDifference) {
  // Each row gets origin id × 10, so a test can tell which input row an output row came from. Per
  // these cases, code 0 is union, 1 intersection, 2 difference, and any other code (7 here)
  // behaves as difference. Every result comes out in ascending id order.
  auto make = [](std::vector<std::uint64_t> v) {
    NodeSet s;
    for (auto id : v) {
      NodeRow r(id);
      r.origins = {id * 10};
      s.rows.push_back(r);
    }
    return s;
  };
  NodeSet u = combine_sets(make({3, 1}), make({2, 3}), 0);
  EXPECT_EQ(ids_of(u), (std::vector<std::uint64_t>{1, 2, 3}));
  // Id 3 is in both inputs, each carrying origin 30, and the result lists 30 once.
  EXPECT_EQ(u.rows[2].origins, (std::vector<std::uint64_t>{30}));
  NodeSet i = combine_sets(make({1, 3}), make({}), 1);
  EXPECT_TRUE(i.empty());
  NodeSet i2 = combine_sets(make({1, 3, 4}), make({4, 3}), 1);
  EXPECT_EQ(ids_of(i2), (std::vector<std::uint64_t>{3, 4}));
  NodeSet d = combine_sets(make({5, 1, 3}), make({}), 2);
  EXPECT_EQ(ids_of(d), (std::vector<std::uint64_t>{1, 3, 5}));
  NodeSet d2 = combine_sets(make({5, 1, 3}), make({3}), 7);  // unknown codes act as difference
  EXPECT_EQ(ids_of(d2), (std::vector<std::uint64_t>{1, 5}));
  // A repeated id keeps the last row of that id.
  NodeSet left;
  // Only the second row of id 2 carries depth 7, so seeing 7 in the single output row shows which
  // duplicate was kept.
  left.rows = {NodeRow(2), NodeRow(2)};
  left.rows[1].depth = 7;
  NodeSet l2 = combine_sets(std::move(left), NodeSet{}, 0);
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2.rows[0].depth, 7u);
}

// from_ids sorts and de-duplicates ({9, 2, 9} becomes {2, 9}), and its rows carry neither
// similarity nor depth. The span overload behaves the same. ids returns the distinct ids sorted.
// rows_by_id maps each id to a pointer into the vector, and for the repeated id 4 it points at the
// later row, rows[1].
TEST(NodeSet, FromIdsIdsAndRowsById) {
  NodeSet s = NodeSet::from_ids(std::vector<std::uint64_t>{9, 2, 9});
  EXPECT_EQ(ids_of(s), (std::vector<std::uint64_t>{2, 9}));
  EXPECT_FALSE(s.rows[0].similarity.present());
  EXPECT_FALSE(s.rows[0].depth);
  const std::uint64_t raw[] = {4, 4, 1};
  EXPECT_EQ(ids_of(NodeSet::from_ids(std::span<const std::uint64_t>(raw))), (std::vector<std::uint64_t>{1, 4}));
  std::vector<NodeRow> rows = {NodeRow(4), NodeRow(4), NodeRow(1)};
  rows[1].depth = 2;
  EXPECT_EQ(ids(rows), (std::vector<std::uint64_t>{1, 4}));
  auto m = rows_by_id(rows);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(4), &rows[1]);
}

}  // namespace
}  // namespace vizodozav
