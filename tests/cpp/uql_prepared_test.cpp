// Prepared statements: collecting and binding $ parameters.
#include "query/uql/prepared.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "query/uql/parser.hpp"

using namespace vizodozav;
using namespace vizodozav::uql;

namespace {

// Parses the text and turns the query into a prepared statement. On a parse failure the message is
// reported and an empty UqlQuery is prepared instead, so the test can continue.
PreparedUql prepare(const std::string& text) {
  auto q = parse_uql(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().text());
  return PreparedUql::from_query(q ? std::move(*q) : UqlQuery{});
}

// Joins the collected names with spaces. The list comes back in ascending order with each name
// once, as "city min" and the single "p" show.
std::string names(const PreparedUql& p) {
  std::string out;
  for (const auto& n : p.parameters()) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Returns "" when binding succeeds. Every failure must carry the QueryExecution kind, never a
// parse error kind.
std::string bind_error(const PreparedUql& p, const UqlParams& values) {
  auto r = p.bind(values);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::QueryExecution);
  return r.error().text();
}

}  // namespace

TEST(UqlPrepared, CollectsParametersFromEveryPlace) {
  EXPECT_EQ(names(prepare("MATCH (n) RETURN n")), "");
  // Parameters are found in WHERE stages, coalesce arguments, ORDER BY, aggregate arguments and
  // WITH items, not only in a query-level WHERE.
  EXPECT_EQ(names(prepare("FIND {k: 1} WITH _ AS h WHERE h.age > $min AND h.city == $city RETURN h")),
            "city min");
  EXPECT_EQ(names(prepare("MATCH (n) RETURN coalesce(n.x, $d) AS v")), "d");
  EXPECT_EQ(names(prepare("MATCH (n) RETURN n ORDER BY n.score * $w")), "w");
  EXPECT_EQ(names(prepare("MATCH (n) RETURN SUM(n.a + $k)")), "k");
  EXPECT_EQ(names(prepare("MATCH (n) WHERE $x == n.a OR NOT n.b IS NULL == $y RETURN n")), "x y");
  EXPECT_EQ(names(prepare("FIND {k: 1} WITH _ AS a, _.x * $s AS sc RETURN a")), "s");
  EXPECT_EQ(names(prepare("MATCH (n) WHERE n.a == $p AND n.b == $p RETURN n")), "p");
}

TEST(UqlPrepared, BindingReplacesParametersWithLiterals) {
  const auto p =
      prepare("FIND {k: 1} WITH _ AS h WHERE h.age > $min AND h.city == $city RETURN h ORDER BY h.s * $min");
  // stages[0] is the WITH stage and stages[1] the WHERE stage. The int64 value becomes an Int
  // literal and the string a Str literal.
  auto bound = p.bind({{"min", std::int64_t{18}}, {"city", std::string("Oslo")}});
  ASSERT_TRUE(bound);
  EXPECT_EQ(
      std::get<PipelineStage::Where>(bound->stages[1].node).predicate.debug(),
      "And(Compare { left: Property { var: \"h\", field: \"age\" }, op: Gt, right: Literal(Int(18)) }, "
      "Compare { left: Property { var: \"h\", field: \"city\" }, op: Eq, right: Literal(Str(\"Oslo\")) })");
  // A parameter used twice gets the same literal in both places.
  EXPECT_EQ(bound->order_by[0].expr.debug(),
            "Binary { left: Property { var: \"h\", field: \"s\" }, op: Multiply, right: Literal(Int(18)) }");
  // The bound query is what the same text with literals parses to.
  auto literal =
      parse_uql("FIND {k: 1} WITH _ AS h WHERE h.age > 18 AND h.city == 'Oslo' RETURN h ORDER BY h.s * 18");
  ASSERT_TRUE(literal);
  // Matching the whole query's text shows that binding leaves no Parameter node and changes
  // nothing else.
  EXPECT_EQ(bound->debug(), literal->debug());

  auto kinds = prepare("MATCH (n) RETURN coalesce($a, $b, $c, $d, $e) AS v");
  // Each value kind maps to one literal kind: int64 to Int, double to Float, string to Str, bool
  // to Bool and UqlNull to Null.
  auto all = kinds.bind(
      {{"a", std::int64_t{-1}}, {"b", 1.5}, {"c", std::string("s")}, {"d", true}, {"e", UqlNull{}}});
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<ReturnClause::Items>(all->return_clause.node).items[0].kind.debug(),
            "Expr(Coalesce([Literal(Int(-1)), Literal(Float(1.5)), Literal(Str(\"s\")), Literal(Bool(true)), "
            "Literal(Null)]))");

  auto agg = prepare("MATCH (n) RETURN SUM(n.a + $k)").bind({{"k", std::int64_t{2}}});
  ASSERT_TRUE(agg);
  EXPECT_EQ(std::get<ReturnClause::Items>(agg->return_clause.node).items[0].kind.debug(),
            "Aggregate { func: Sum, arg: Expr(Binary { left: Property { var: \"n\", field: \"a\" }, op: Add, "
            "right: "
            "Literal(Int(2)) }) }");
}

TEST(UqlPrepared, BindingErrors) {
  const auto none = prepare("MATCH (n) RETURN n");
  // A statement without parameters binds an empty map to a copy that prints the same as the
  // prepared query.
  auto copy = none.bind({});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->debug(), none.query().debug());
  // A name the statement never uses is refused, even when no parameter is missing.
  EXPECT_EQ(bind_error(none, {{"x", std::int64_t{1}}}),
            "Prepared UQL 收到额外参数 $x (Prepared UQL received unexpected parameter $x)");

  const auto p = prepare("FIND {k: 1} WITH _ AS h WHERE h.age > $min AND h.city == $city RETURN h");
  // A parameter the statement uses but the map lacks is refused.
  EXPECT_EQ(bind_error(p, {{"min", std::int64_t{1}}}),
            "Prepared UQL 缺少参数 $city (Prepared UQL is missing parameter $city)");
  // Missing names are reported in ascending order, and before any extra name.
  const auto ab = prepare("MATCH (n) WHERE n.x == $b AND n.y == $a RETURN n");
  EXPECT_EQ(bind_error(ab, {{"zzz", std::int64_t{1}}}),
            "Prepared UQL 缺少参数 $a (Prepared UQL is missing parameter $a)");
  EXPECT_EQ(bind_error(ab, {{"a", std::int64_t{1}}, {"b", std::int64_t{1}}, {"c", std::int64_t{1}}}),
            "Prepared UQL 收到额外参数 $c (Prepared UQL received unexpected parameter $c)");

  const auto x = prepare("MATCH (n) WHERE n.v == $x RETURN n");
  // Infinities and NaN are refused as values for any parameter, while null is accepted below.
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(bind_error(x, {{"x", bad}}),
              "Prepared UQL 参数 $x 必须是有限浮点数 (Prepared UQL parameter $x must be finite)");
  }
  auto null_bound = x.bind({{"x", UqlNull{}}});
  ASSERT_TRUE(null_bound);
  EXPECT_NE(null_bound->where_clause->debug().find("Literal(Null)"), std::string::npos);

  // The prepared statement is unchanged by any binding, successful or not.
  const std::string before = x.query().debug();
  (void)x.bind({{"x", std::int64_t{5}}});
  (void)x.bind({{"x", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(x.query().debug(), before);
  EXPECT_NE(before.find("Parameter(\"x\")"), std::string::npos);
  // After a failed binding the statement still binds a new value normally.
  auto again = x.bind({{"x", std::string("v")}});
  ASSERT_TRUE(again);
  EXPECT_NE(again->where_clause->debug().find("Literal(Str(\"v\"))"), std::string::npos);
}
