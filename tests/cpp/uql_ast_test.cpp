// The syntax tree: deep copies, text forms and variant numbering.
#include "query/uql/ast.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace vizodozav;
using namespace vizodozav::uql;

namespace {

// Builds the leaf predicate `n.age > n`, so the expected strings below can spell out a known
// Compare text for each use.
Predicate age_over(std::int64_t n) {
  return Predicate::Compare{UqlExpr::property("n", "age"), UqlCompOp::Gt, UqlExpr::literal(n)};
}

}  // namespace

// The debug text nests the way the tree does: Or and And print their two operands in order, Not
// wraps its one operand, and a DocFilter prints its optional variable as Some("n") or None.
TEST(UqlAst, PredicateTextForm) {
  EXPECT_EQ(age_over(30).debug(),
            "Compare { left: Property { var: \"n\", field: \"age\" }, op: Gt, right: Literal(Int(30)) }");
  // `Filter::eq` with `Json(1u)` is expected to print as `Number(1)`, not as a signed or unsigned
  // integer form.
  Predicate p = Predicate::Or{Predicate::And{age_over(1), Predicate::Not{age_over(2)}},
                              Predicate::DocFilter{std::string("n"), Filter::eq("k", Json(1u))}};
  EXPECT_EQ(
      p.debug(),
      "Or(And(Compare { left: Property { var: \"n\", field: \"age\" }, op: Gt, right: Literal(Int(1)) }, "
      "Not(Compare { left: Property { var: \"n\", field: \"age\" }, op: Gt, right: Literal(Int(2)) })), "
      "DocFilter { var: Some(\"n\"), filter: Eq(\"k\", Number(1)) })");
  // A DocFilter built with `std::nullopt` has no variable, so its text shows `var: None`.
  Predicate bare = Predicate::DocFilter{std::nullopt, Filter::exists("x", true)};
  EXPECT_EQ(bare.debug(), "DocFilter { var: None, filter: Exists(\"x\", true) }");
}

// Each expression kind and literal alternative, paired with its exact text form.
TEST(UqlAst, ExpressionAndLiteralTextForms) {
  struct Case {
    UqlExpr e;
    const char* text;
  };
  // String literals escape the quote and the newline. `1.0` keeps its fraction. `1e20` prints in
  // exponent form. The largest uint64 value stays exact under its own UInt arm, since it does not
  // fit in Int.
  const Case cases[] = {
      {UqlExpr::variable("a"), "Variable(\"a\")"},
      {UqlExpr::parameter("p"), "Parameter(\"p\")"},
      {UqlExpr::binary(UqlExpr::variable("a"), UqlBinaryOp::Subtract, UqlExpr::literal(1.5)),
       "Binary { left: Variable(\"a\"), op: Subtract, right: Literal(Float(1.5)) }"},
      {UqlExpr::Coalesce{{UqlExpr::variable("a"), UqlExpr::literal(UqlNull{})}},
       "Coalesce([Variable(\"a\"), Literal(Null)])"},
      {UqlExpr::IsNull{UqlExpr::variable("x"), true}, "IsNull { expr: Variable(\"x\"), negated: true }"},
      {UqlExpr::Similarity{"v"}, "Similarity { var: \"v\" }"},
      {UqlExpr::PathLength{"p"}, "PathLength { var: \"p\" }"},
      {UqlExpr::literal(std::string("a\"b\n")), "Literal(Str(\"a\\\"b\\n\"))"},
      {UqlExpr::literal(true), "Literal(Bool(true))"},
      {UqlExpr::literal(std::int64_t{-7}), "Literal(Int(-7))"},
      {UqlExpr::literal(1.0), "Literal(Float(1.0))"},
      {UqlExpr::literal(1e20), "Literal(Float(1e20))"},
      {UqlExpr::literal(std::uint64_t{18446744073709551615u}), "Literal(UInt(18446744073709551615))"},
  };
  // Each case is checked against its own expected text.
  for (const auto& c : cases) EXPECT_EQ(c.e.debug(), c.text);
  // `debug_string` on a bare literal gives only the alternative's name, without the `Literal(...)`
  // wrapper that an expression adds.
  EXPECT_EQ(debug_string(UqlLiteral{UqlNull{}}), "Null");
}

// These checks pin the numeric positions of the variant alternatives, so they fail if an
// alternative is inserted, removed or reordered.
TEST(UqlAst, VariantNumberingAndNames) {
  EXPECT_EQ(static_cast<int>(UqlExpr(UqlExpr::Literal{}).kind()), 14);
  EXPECT_EQ(static_cast<int>(UqlExpr(UqlExpr::Similarity{"v"}).kind()), 6);
  EXPECT_EQ(static_cast<int>(UqlExpr(UqlExpr::PathLength{"v"}).kind()), 13);
  // UqlLiteral is compared by its variant index directly: Int is 0, Null is 4 and UInt is 5. The
  // value `1 << 63` exceeds the int64 maximum, so it is stored as UInt.
  EXPECT_EQ(UqlLiteral{std::int64_t{1}}.index(), 0u);
  EXPECT_EQ(UqlLiteral{UqlNull{}}.index(), 4u);
  EXPECT_EQ(UqlLiteral{std::uint64_t{1} << 63}.index(), 5u);
  EXPECT_EQ(static_cast<int>(Predicate(Predicate::Not{}).kind()), 4);
  EXPECT_EQ(static_cast<int>(PipelineStage(PipelineStage::Iterate{}).kind()), 8);
  EXPECT_EQ(static_cast<int>(QueryEntry(QueryEntry::Search{}).kind()), 3);
  EXPECT_STREQ(binary_op_name(UqlBinaryOp::Divide), "Divide");
  EXPECT_STREQ(agg_func_name(AggFunc::Collect), "Collect");
  EXPECT_STREQ(comp_op_name(UqlCompOp::Lte), "Lte");
  EXPECT_STREQ(direction_name(TraversalDirection::Both), "Both");
  EXPECT_EQ(static_cast<int>(TraversalDirection::Incoming), 1);
  EXPECT_STREQ(graph_algorithm_name(GraphAlgorithmKind::SaPpr), "SaPpr");
  EXPECT_STREQ(path_aggregation_name(PathAggregation::AverageWeight), "AverageWeight");
  EXPECT_STREQ(set_operation_name(SetOperation::Except), "Except");
  // named_var covers Property and the one-variable functions only.
  EXPECT_EQ(*UqlExpr(UqlExpr::Community{"c"}).named_var(), "c");
  // A Property yields the variable it reads.
  EXPECT_EQ(*UqlExpr::property("n", "f").named_var(), "n");
  // A plain Variable is expected to give a null pointer, even though it names a variable.
  EXPECT_EQ(UqlExpr::variable("n").named_var(), nullptr);
}

TEST(UqlAst, DeepCopiesAreIndependentOfTheirSource) {
  // The source lives on the heap so that `reset()` can destroy it later. If the copy still pointed
  // into the source's nodes, its debug text would change or fail.
  auto source = std::make_unique<UqlQuery>();
  source->entry = QueryEntry::Find{Filter::and_of({Filter::eq("a", Json(1u)), Filter::exists("b", true)})};
  source->where_clause = Predicate::And{
      Predicate::DocFilter{std::string("n"), Filter::in("tags", {Json("x"), Json("y")})}, age_over(3)};
  source->stages.push_back(PipelineStage::With{{WithItem{"a", UqlExpr::variable("_")}}});
  source->return_clause = ReturnClause::Items{{ReturnExpr{
      ReturnExprKind::Aggregate{
          AggFunc::Sum, ReturnExprKind::Expr{UqlExpr::binary(UqlExpr::property("a", "x"), UqlBinaryOp::Add,
                                                             UqlExpr::literal(std::int64_t{1}))}},
      std::string("s"), false}}};
  source->order_by.push_back(OrderExpr{UqlExpr::variable("s"), true});
  source->limit = 5;

  // The debug text serves as a full structural snapshot to compare the copy against.
  const std::string before = source->debug();
  UqlQuery copy = source->clone();
  EXPECT_EQ(copy.debug(), before);

  // Changing the source leaves the copy alone...
  std::get<Predicate::And>(source->where_clause->node).right = age_over(99);
  // This mutates a second, separate branch (the RETURN items), so that sharing in either sub-tree
  // would show up.
  std::get<ReturnClause::Items>(source->return_clause.node).items.clear();
  EXPECT_EQ(copy.debug(), before);
  // ...and so does dropping it.
  source.reset();
  EXPECT_EQ(copy.debug(), before);
  // This checks that the In filter's list survived the source's destruction. `Json("x")` prints as
  // `String("x")`.
  EXPECT_TRUE(copy.where_clause->debug().find("In(\"tags\", [String(\"x\"), String(\"y\")])") != std::string::npos);

  // Copies of sub-trees are deep too.
  Predicate p = Predicate::Not{age_over(1)};
  // Cloning a lone sub-tree must be just as deep as cloning a whole query.
  Predicate q = p.clone();
  std::get<Predicate::Not>(p.node).inner = age_over(2);
  // The expected text comes from a freshly built tree, not from `p`, which now holds
  // `age_over(2)`.
  EXPECT_EQ(q.debug(), Predicate(Predicate::Not{age_over(1)}).debug());
}

// Only some parts are set by hand. The expected text shows the defaults of the rest: analyze
// false, empty stages and order_by, and None for where_clause, limit and offset.
TEST(UqlAst, QueryTextFormCoversEveryPart) {
  UqlQuery q;
  q.explain = true;
  UqlPattern pat;
  pat.nodes.push_back(UqlNodePattern{std::string("a"), Filter::eq("k", Json(1u))});
  pat.nodes.push_back(UqlNodePattern{std::string("b"), std::nullopt});
  // The hop range pair (1, 3) prints as `Some((1, 3))`.
  pat.edges.push_back(
      UqlEdgePattern{{"KNOWS", "LIKES"}, std::make_pair(1ull, 3ull), TraversalDirection::Both});
  q.entry = QueryEntry::Match{pat};
  // The fourth member of RankClause is left empty and does not appear in the text form.
  q.rank = RankClause{"b", {0.5, 2.0}, 3, {}};
  q.return_clause = ReturnClause::Variables{{"a", "b"}};
  EXPECT_EQ(
      q.debug(),
      "UqlQuery { explain: true, analyze: false, entry: Match(UqlPattern { nodes: [UqlNodePattern { "
      "variable: "
      "Some(\"a\"), filter: Some(Eq(\"k\", Number(1))) }, UqlNodePattern { variable: Some(\"b\"), filter: None }], "
      "edges: [UqlEdgePattern { labels: [\"KNOWS\", \"LIKES\"], hops: Some((1, 3)), direction: Both }] }), "
      "stages: [], where_clause: None, rank: Some(RankClause { var: \"b\", vector: [0.5, 2.0], top_k: 3 }), "
      "return_clause: Variables([\"a\", \"b\"]), order_by: [], limit: None, offset: None }");
}
