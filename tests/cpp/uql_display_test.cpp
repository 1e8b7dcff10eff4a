// Display texts of expressions, RETURN items and patterns, and the variable analyses of RETURN items.
#include <gtest/gtest.h>

#include <algorithm>

#include "query/exec/display.hpp"
#include "uql_fixtures.hpp"

namespace vizodozav::exec {
namespace {

using testing_uql::parsed;

// Returns the RETURN items of a parsed query. `std::get` throws `std::bad_variant_access` if the
// clause holds another alternative.
const std::vector<uql::ReturnExpr>& items_of(const uql::UqlQuery& q) {
  return std::get<uql::ReturnClause::Items>(q.return_clause.node).items;
}

// The kind text omits DISTINCT and the alias, while the full text adds them. Every literal prints
// as the word "literal", whatever its value. Binary operators print by enum name inside
// parentheses.
TEST(UqlDisplay, ReturnItemTexts) {
  struct Case {
    const char* ret;
    std::vector<std::string> kind_texts;
    std::vector<std::string> full_texts;
  };
  // With `DISTINCT a.x, b.y` only the first item carries DISTINCT in its full text, so the flag
  // belongs to that one item.
  const std::vector<Case> cases = {
      {"n.age * 2", {"(n.age Multiply literal)"}, {"(n.age Multiply literal)"}},
      {"n.age * 2 AS a", {"(n.age Multiply literal)"}, {"(n.age Multiply literal) AS a"}},
      {"n.a + 'x', n.b - 1.5", {"(n.a Add literal)", "(n.b Subtract literal)"}, {"(n.a Add literal)", "(n.b Subtract literal)"}},
      {"coalesce(n.a, $p, 0)", {"coalesce(n.a, $p, literal)"}, {"coalesce(n.a, $p, literal)"}},
      {"count(*) AS c", {"Count(*)"}, {"Count(*) AS c"}},
      {"avg(n.age), collect(n)", {"Avg(n.age)", "Collect(n)"}, {"Avg(n.age)", "Collect(n)"}},
      {"DISTINCT n.city AS c", {"n.city"}, {"DISTINCT n.city AS c"}},
      {"DISTINCT a.x, b.y", {"a.x", "b.y"}, {"DISTINCT a.x", "b.y"}},
      {"n.x IS NULL, n.x IS NOT NULL", {"n.x IS NULL", "n.x IS NOT NULL"}, {"n.x IS NULL", "n.x IS NOT NULL"}},
      {"n.a / (n.b + 1)", {"(n.a Divide (n.b Add literal))"}, {"(n.a Divide (n.b Add literal))"}},
  };
  for (const auto& c : cases) {
    // Every case shares the same MATCH, so only the RETURN list varies.
    auto q = parsed(std::string("MATCH (n)-[]->(m) RETURN ") + c.ret);
    const auto& items = items_of(q);
    // This is an ASSERT so that the index loop never reads past a shorter expected list.
    ASSERT_EQ(items.size(), c.kind_texts.size()) << c.ret;
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(format_return_expr_kind(items[i].kind), c.kind_texts[i]) << c.ret;
      EXPECT_EQ(format_return_expr(items[i]), c.full_texts[i]) << c.ret;
    }
  }
  // One-variable functions print as `name(var)` and parameters keep their `$` prefix.
  EXPECT_EQ(format_uql_expr(testing_uql::expr_of("similarity(v) + path_length(v)")),
            "(similarity(v) Add path_length(v))");
  EXPECT_EQ(format_uql_expr(testing_uql::expr_of("$x")), "$x");
  for (const char* fn : {"graph_score", "depth", "path_strength", "path_count", "community", "path"})
    EXPECT_EQ(format_uql_expr(testing_uql::expr_of(std::string(fn) + "(v)")), std::string(fn) + "(v)");
}

// Node filters collapse to `{filter}` and an anonymous node prints as `_`. Incoming and undirected
// edges are both expected to print as `->`, so direction does not appear in this text.
TEST(UqlDisplay, PatternDetail) {
  struct Case {
    const char* match;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"(a {x: 1})-[:KNOWS|LIKES*1..3]->(b)", "(a {filter})-[:KNOWS|LIKES*1..3]->(b)"},
      {"(a)-[]->(b)", "(a)-[]->(b)"},
      {"(a)<-[:R]-(b)-[*0..2]-(c {y: 2})", "(a)-[:R]->(b)-[*0..2]->(c {filter})"},
      {"()", "(_)"},
  };
  for (const auto& c : cases) {
    auto q = parsed(std::string("MATCH ") + c.match + " RETURN *");
    EXPECT_EQ(format_pattern_detail(std::get<uql::QueryEntry::Match>(q.entry.node).pattern), c.want);
  }
  // An empty pattern gives an empty string.
  EXPECT_EQ(format_pattern_detail(uql::UqlPattern{}), "");
}

// Variables are listed in order of first appearance with duplicates dropped: "b.x, a, b" gives b,
// a. `count(*)` contributes "*" and parameters contribute nothing.
TEST(UqlDisplay, VariableAnalysis) {
  auto vars = [](const char* ret) {
    auto q = parsed(std::string("MATCH (a)-[]->(b) RETURN ") + ret);
    return extract_vars_from_exprs(items_of(q));
  };
  EXPECT_EQ(vars("b.x, a, b"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(vars("count(*), a.x + 1"), (std::vector<std::string>{"*", "a"}));
  EXPECT_EQ(vars("$p + 1 AS k, b"), (std::vector<std::string>{"b"}));
  // Every variable of an expression, so that the rows an aggregate evaluates it over bind them all.
  EXPECT_EQ(vars("sum(a.x * b.y)"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(vars("b.name, count(coalesce(c.x, a.y) + 1)"), (std::vector<std::string>{"b", "c", "a"}));

  // The result is sorted so the comparisons do not depend on the order the function returns.
  auto prunable = [](const char* ret) {
    auto q = parsed(std::string("MATCH (n)-[]->(m) RETURN ") + ret);
    auto v = get_prunable_vars(items_of(q));
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  // `n` is prunable when it is reached only through property reads. Returning `n` whole, or using
  // it inside an arithmetic expression, keeps it. An aggregate over a single variable's property
  // still allows pruning, but `sum(n.age * m.age)` blocks both variables.
  EXPECT_EQ(prunable("n.name, m"), V{"n"});
  EXPECT_EQ(prunable("n.name, n"), V{});
  EXPECT_EQ(prunable("n.age + 1, n.name"), V{});
  EXPECT_EQ(prunable("count(n.age)"), V{"n"});
  EXPECT_EQ(prunable("m.name, sum(n.age * m.age)"), V{});  // not only the expression's first variable
  EXPECT_EQ(prunable("n.a, m.b"), (V{"m", "n"}));
  EXPECT_TRUE(get_prunable_vars({}).empty());

  // `expr_first_var` skips the parameter and the literal in the coalesce and lands on n.
  const auto e = testing_uql::expr_of("coalesce($p, 1, n.a, m.b)");
  ASSERT_NE(expr_first_var(e), nullptr);
  EXPECT_EQ(*expr_first_var(e), "n");
  // An expression with no variable at all gives a null pointer.
  EXPECT_EQ(expr_first_var(testing_uql::expr_of("$p + 1")), nullptr);
  EXPECT_EQ(*expr_first_var(testing_uql::expr_of("depth(z) + 1")), "z");
}

}  // namespace
}  // namespace vizodozav::exec
