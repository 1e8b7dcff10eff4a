/*
 * Tests the predicate analysis helpers and the rule log used by the Cascades optimizer. The
 * analysis tests parse predicate text or build predicate trees by hand, then check whether a
 * predicate reads similarity or only properties, which fields it touches in walk order, which
 * single property=literal origin it carries, and whether anything from a stage index onward reads
 * similarity. The rule tests run evaluate_rules over stage sequences and compare the full log of
 * rule name, stage index, applied flag and reason, including pairs separated by runs of With
 * stages.
 */
#include "query/plan/cascades_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "cascades_test_support.hpp"

using namespace vizodozav;
using namespace vizodozav::cascades;
using test_support::expand_stage;
using test_support::predicate;
using test_support::rank_stage;
using test_support::where_stage;
using test_support::with_stage;

namespace {
// Builds a comparison of two integer literals directly, bypassing text parsing.
uql::Predicate literal_compare(std::int64_t a, uql::UqlCompOp op, std::int64_t b) {
  return uql::Predicate::Compare{uql::UqlExpr::literal(a), op, uql::UqlExpr::literal(b)};
}
}  // namespace

TEST(CascadesPredicateAnalysis, SimilarityAndPropertyOnly) {
  const struct {
    const char* text;
    bool similarity;
    bool property_only;
  } cases[] = {
      {"similarity(n) + 1 > 0.5", true, false},
      {"coalesce(n.score, similarity(n)) > 0.5", true, false},
      {"graph_score(n) > 0.5", false, false},
      {"NOT (n.age > 3 AND n.city == 'x')", false, true},
      {"n.age > depth(n)", false, false},
      {"n.a == 1 OR similarity(n) > 0", true, false},
      {"NOT similarity(n) > 0.1", true, false},
      {"n MATCHES {k: 1}", false, true},
      {"{k: 1}", false, true},
      {"n.a == 1 AND n MATCHES {k: 1}", false, true},
  };
  // Similarity counts anywhere in the tree, inside coalesce, under NOT or in one branch of an OR;
  // graph_score and depth make a predicate neither similarity-reading nor property-only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uql::Predicate p = predicate(c.text);
    EXPECT_EQ(predicate_has_similarity(p), c.similarity);
    EXPECT_EQ(predicate_is_property_only(p), c.property_only);
  }
  // A comparison of two literals is property-only (the parser reads none, the executor may build one).
  EXPECT_TRUE(predicate_is_property_only(literal_compare(1, uql::UqlCompOp::Eq, 1)));
}

TEST(CascadesPredicateAnalysis, FieldsInWalkOrder) {
  std::vector<std::string> fields;
  // Fields are listed in left-to-right walk order with duplicates kept, and m.a counts as well as
  // n.a.
  collect_predicate_fields(predicate("(n.a == 1 OR n.b == m.a) AND NOT n.c == 2"), fields);
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "a", "c"}));
  fields.clear();
  // A MATCHES pattern contributes no fields, and a property on the right of a literal is still
  // collected.
  collect_predicate_fields(uql::Predicate(uql::Predicate::And{
                               predicate("n MATCHES {k: 1}"),
                               uql::Predicate::Compare{uql::UqlExpr::literal(std::int64_t(3)), uql::UqlCompOp::Lt,
                                                       uql::UqlExpr::property("n", "z")}}),
                           fields);
  EXPECT_EQ(fields, (std::vector<std::string>{"z"}));
}

TEST(CascadesPredicateAnalysis, PropertyOrigin) {
  const auto x = std::make_pair(std::string("city"), Json("x"));
  // Only a single equality between a property and a literal yields an origin, whichever side the
  // literal is on.
  EXPECT_EQ(predicate_property_origin(predicate("n.city == 'x'")), x);
  EXPECT_EQ(predicate_property_origin(uql::Predicate::Compare{uql::UqlExpr::literal(std::string("x")),
                                                              uql::UqlCompOp::Eq, uql::UqlExpr::property("n", "city")}),
            x);
  // A non-negative integer becomes an unsigned JSON value, while -7 stays signed.
  EXPECT_EQ(predicate_property_origin(predicate("n.n == 7")), std::make_pair(std::string("n"), Json(7u)));
  EXPECT_EQ(predicate_property_origin(predicate("n.n == -7"))->second, Json(-7));
  EXPECT_EQ(predicate_property_origin(predicate("n.b == true"))->second, Json(true));
  EXPECT_EQ(predicate_property_origin(predicate("n.b == null"))->second, Json(nullptr));
  // Inequalities, ranges, two properties, two literals and conjunctions all yield no origin.
  EXPECT_FALSE(predicate_property_origin(predicate("n.city != 'x'")));
  EXPECT_FALSE(predicate_property_origin(predicate("n.age > 3")));
  EXPECT_FALSE(predicate_property_origin(predicate("a.x == b.y")));
  EXPECT_FALSE(predicate_property_origin(literal_compare(1, uql::UqlCompOp::Eq, 1)));
  EXPECT_FALSE(predicate_property_origin(predicate("n.a == 1 AND n.b == 2")));
  uql::Predicate::Compare inf{uql::UqlExpr::property("n", "f"), uql::UqlCompOp::Eq,
                              uql::UqlExpr::literal(std::numeric_limits<double>::infinity())};
  // An infinite literal yields an origin whose value is JSON null.
  EXPECT_EQ(predicate_property_origin(uql::Predicate(inf))->second, Json(nullptr));
}

TEST(CascadesPredicateAnalysis, DownstreamSimilarity) {
  using test_support::query;
  uql::UqlQuery q = query("FIND {k: 1} RETURN n");
  q.stages = {expand_stage(), with_stage("b", "c"), where_stage("c.x > 1")};
  // The scan starts at the given stage index: from 0 the only candidate is the WHERE on c.x, which
  // reads no similarity.
  EXPECT_FALSE(downstream_requires_similarity(q, 0));
  // An index equal to stages.size() leaves only the RETURN clause to check.
  EXPECT_FALSE(downstream_requires_similarity(q, 3));
  q.stages.push_back(rank_stage(3));  // any later RANK, whatever variable it names
  EXPECT_TRUE(downstream_requires_similarity(q, 1));
  // From index 4 the RANK at index 3 is behind, so nothing downstream needs similarity.
  EXPECT_FALSE(downstream_requires_similarity(q, 4));

  const struct {
    const char* text;
    bool needs;
  } tails[] = {
      {"FIND {k: 1} AS n RETURN n ORDER BY similarity(n)", true},
      {"FIND {k: 1} AS n RETURN count(similarity(n))", true},
      {"FIND {k: 1} AS n RETURN similarity(n) + 1 AS s", true},
      {"FIND {k: 1} AS n RETURN n", false},
      {"FIND {k: 1} AS n RETURN n.x", false},
      {"FIND {k: 1} AS n WHERE similarity(n) > 0.5 RETURN n", false},  // the query-level WHERE is not read
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t.text);
    const uql::UqlQuery tq = query(t.text);
    // Passing stages.size() restricts the check to RETURN: ORDER BY, aggregates and scalar
    // expressions count.
    EXPECT_EQ(downstream_requires_similarity(tq, tq.stages.size()), t.needs);
  }
  uql::UqlQuery w = query("FIND {k: 1} RETURN n");
  w.stages = {expand_stage(), where_stage("similarity(b) > 0.5")};
  // The WHERE at index 1 itself is included in the scan from index 1.
  EXPECT_TRUE(downstream_requires_similarity(w, 1));
  uql::PipelineStage::With item;
  item.items.push_back(uql::WithItem{"s", uql::UqlExpr(uql::UqlExpr::Similarity{"b"})});
  // A WITH that projects similarity(b) also counts as a reader.
  w.stages = {expand_stage(), item};
  EXPECT_TRUE(downstream_requires_similarity(w, 1));
}

TEST(CascadesPredicateAnalysis, OrderedFieldPair) {
  // The pair is ordered by plain string comparison, so the result does not depend on argument
  // order.
  EXPECT_EQ(ordered_field_pair("b", "a"), std::make_pair(std::string("a"), std::string("b")));
  EXPECT_EQ(ordered_field_pair("a", "ab"), std::make_pair(std::string("a"), std::string("ab")));
  EXPECT_EQ(ordered_field_pair("ab", "a"), std::make_pair(std::string("a"), std::string("ab")));
  EXPECT_EQ(ordered_field_pair("z", "z"), std::make_pair(std::string("z"), std::string("z")));
  // Comparison is bytewise: the two-byte non-ASCII string, whose lead byte is above every ASCII
  // byte, sorts after "z".
  EXPECT_EQ(ordered_field_pair("\xc3\xa9", "z"), std::make_pair(std::string("z"), std::string("\xc3\xa9")));
}

namespace {

// Flattened copy of an AppliedRule, with defaulted equality and a printer so that gtest shows
// readable mismatches.
struct Rec {
  std::string name;
  std::uint64_t stage;
  bool applied;
  std::string reason;
  friend bool operator==(const Rec&, const Rec&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Rec& r) {
    // Prints as name@stage, then + for applied or - for rejected, then the reason.
    return o << r.name << "@" << r.stage << (r.applied ? "+" : "-") << " " << r.reason;
  }
};

std::vector<Rec> recs(const std::vector<AppliedRule>& rules) {
  std::vector<Rec> out;
  for (const auto& r : rules) out.push_back({r.name, r.stage_index, r.applied, r.reason});
  return out;
}

}  // namespace

TEST(CascadesRules, RuleLogOfAStageSequence) {
  const std::vector<uql::PipelineStage> stages = {
      with_stage("n", "n"), where_stage("n.a > 1"), where_stage("n.b == 2"),
      expand_stage(),       with_stage("b", "c"),   where_stage("c.x == 1"),
  };
  // Log order is not sorted by stage: the filter-pair rule at 5 comes before the With rule at 4.
  // The WHERE on c at 5 pairs with the expansion at 3 across the rename of b to c.
  const std::vector<Rec> want = {
      {"eliminate_identity_with", 0, true, "恒等 WITH 不改变作用域或可用列"},
      {"merge_adjacent_filters", 1, true, "相邻过滤按 AND 合并且保持求值顺序"},
      {"retain_filter_before_expand", 2, true, "属性过滤已位于扩展前，可减少锚点"},
      {"push_filter_below_expand", 5, false, "过滤目标是 EXPAND 输出变量，跨越扩展会改变语义"},
      {"eliminate_identity_with", 4, false, "WITH 包含重命名或标量投影"},
  };
  // The records list the reason text as well as the verdict, so any change to either shows up
  // here.
  EXPECT_EQ(recs(evaluate_rules(stages)), want);
}

TEST(CascadesRules, PairsPastWithStages) {
  const struct {
    const char* name;
    std::vector<uql::PipelineStage> stages;
    std::vector<Rec> want;
  } cases[] = {
      {"expand, with, rank",
       {expand_stage(), with_stage("x", "y"), rank_stage(3)},
       {{"rank_expand_commute", 0, false, "RANK 与 EXPAND 不可交换：候选集合与 Recall 语义不同"},
        {"eliminate_identity_with", 1, false, "WITH 包含重命名或标量投影"}}},
      {"expand then a score filter",
       {expand_stage(), where_stage("similarity(b) > 0.5")},
       {{"push_filter_below_expand", 1, false, "分数过滤依赖 EXPAND 输出列"}}},
      {"scalar filter before expand",
       {where_stage("n.a > depth(n)"), with_stage("_", "_"), expand_stage()},
       {{"retain_filter_before_expand", 0, false, "标量过滤保持原序以保护列依赖"},
        {"eliminate_identity_with", 1, true, "恒等 WITH 不改变作用域或可用列"}}},
      {"rank before expand",
       {rank_stage(2), expand_stage()},
       {{"retain_rank_before_expand", 0, true, "原查询显式要求先精排锚点再扩展"}}},
      {"three filters", {where_stage("n.a > 1"), where_stage("n.a > 2"), where_stage("n.a > 3")},
       {{"merge_adjacent_filters", 0, true, "相邻过滤按 AND 合并且保持求值顺序"},
        {"merge_adjacent_filters", 1, true, "相邻过滤按 AND 合并且保持求值顺序"}}},
      {"filter then rank, last filter", {where_stage("n.a > 1"), rank_stage(1), where_stage("n.a > 1")}, {}},
      {"bare alias is not an identity unless it is _",
       {with_stage("_", "a"), with_stage("_", "_")},
       {{"eliminate_identity_with", 0, false, "WITH 包含重命名或标量投影"},
        {"eliminate_identity_with", 1, true, "恒等 WITH 不改变作用域或可用列"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recs(evaluate_rules(c.stages)), c.want);
  }
  uql::PipelineStage::With two;
  two.items = {uql::WithItem{"n", uql::UqlExpr::variable("n")}, uql::WithItem{"m", uql::UqlExpr::variable("m")}};
  // Two With items, each naming itself, are still logged as not applied.
  EXPECT_FALSE(evaluate_rules(std::vector<uql::PipelineStage>{two}).front().applied);
}

// The pair search skips runs of With stages through a table built in one backward pass.
TEST(CascadesRules, LongRunsOfWithStages) {
  // A quadratic pair scan over this run would take about 10^10 stage visits.
  const std::size_t n = 100000;
  std::vector<uql::PipelineStage> stages;
  stages.reserve(n + 2);
  stages.push_back(expand_stage());
  for (std::size_t i = 0; i < n; ++i) stages.push_back(with_stage("b", "b"));
  stages.push_back(where_stage("b.x == 1"));
  const auto rules = evaluate_rules(stages);
  // One record for the filter and expansion pair plus one per identity With stage.
  ASSERT_EQ(rules.size(), n + 1);
  EXPECT_EQ(std::string(rules[0].name), "push_filter_below_expand");
  // The first record pairs the final WHERE at index n + 1 with the expansion at 0.
  EXPECT_EQ(rules[0].stage_index, n + 1);
  // The last record is the final With stage, at index n.
  EXPECT_EQ(rules[n].stage_index, n);
}
