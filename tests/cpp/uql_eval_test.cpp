// Runtime values, arithmetic, both comparison orders, and expression / predicate evaluation over a
// pattern search's bindings, one node, a finished row and a pipeline row.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "query/exec/eval.hpp"
#include "query/exec/pipeline_row_eval.hpp"
#include "query/exec/values.hpp"
#include "uql_fixtures.hpp"

namespace vizodozav::exec {
namespace {

using testing_uql::expr_of;
using testing_uql::j;
using testing_uql::make_store;
using testing_uql::N;
using testing_uql::pred_of;
using uql::UqlBinaryOp;
using uql::UqlCompOp;

RuntimeValue I(std::int64_t v) { return v; }
RuntimeValue F(double v) { return v; }
RuntimeValue S(const char* v) { return std::string(v); }
RuntimeValue B(bool v) { return v; }
RuntimeValue U(std::uint64_t v) { return v; }  // only above 2^63-1
// Nul is the shared expected result for every case where evaluation yields no value.
const RuntimeValue Nul = NullValue{};

// The table shows that arithmetic always produces a Float, even for two Ints, and gives Null for a
// non-numeric operand, for a divisor whose magnitude is 2^-52 or less, and for a result that
// overflows to infinity.
TEST(UqlEval, BinaryArithmetic) {
  struct Case {
    RuntimeValue l;
    UqlBinaryOp op;
    RuntimeValue r;
    RuntimeValue want;
  };
  const std::vector<Case> cases = {
      {I(1), UqlBinaryOp::Add, I(2), F(3.0)},  // never Int
      {I(7), UqlBinaryOp::Subtract, F(0.5), F(6.5)},
      {I(6), UqlBinaryOp::Divide, I(4), F(1.5)},
      {I(7), UqlBinaryOp::Divide, I(0), Nul},
      {I(1), UqlBinaryOp::Divide, F(1e-17), Nul},              // divisor below 2^-52
      {I(1), UqlBinaryOp::Divide, F(-2.220446049250313e-16), Nul},  // exactly 2^-52
      {F(1e308), UqlBinaryOp::Multiply, I(10), Nul},           // overflow to infinity
      {S("a"), UqlBinaryOp::Add, I(1), Nul},
      {Nul, UqlBinaryOp::Add, I(1), Nul},
      {B(true), UqlBinaryOp::Add, I(1), Nul},
  };
  // The failure message names the case by the operator's numeric value.
  for (const auto& c : cases) {
    RuntimeValue got = eval_binary(c.l, c.op, c.r);
    EXPECT_EQ(got, c.want) << static_cast<int>(c.op);
  }
}

TEST(UqlEval, CompareRuntimeTable) {
  // The sum goes through eval_binary, so it holds the double 0.30000000000000004 rather than 0.3;
  // Eq and Ne treat it as equal to 0.3, while Gt, which has no tolerance, sees it as greater.
  const RuntimeValue sum = eval_binary(F(0.1), UqlBinaryOp::Add, F(0.2));
  struct Case {
    RuntimeValue l;
    UqlCompOp op;
    RuntimeValue r;
    bool want;
  };
  // Null never compares true, not even with Ne, and neither do mismatched kinds such as Int
  // against text. Bools support equality only, and two IdLists are never Eq.
  const std::vector<Case> cases = {
      {I(1), UqlCompOp::Eq, F(1.0), true},
      {sum, UqlCompOp::Eq, F(0.3), true},   // within 2^-52
      {sum, UqlCompOp::Gt, F(0.3), true},   // no tolerance on order
      {sum, UqlCompOp::Ne, F(0.3), false},
      {Nul, UqlCompOp::Eq, Nul, false},
      {Nul, UqlCompOp::Ne, Nul, false},
      {Nul, UqlCompOp::Ne, I(1), false},
      {I(1), UqlCompOp::Ne, S("1"), false},
      {B(true), UqlCompOp::Lt, B(false), false},
      {B(true), UqlCompOp::Ne, B(false), true},
      {S("ab"), UqlCompOp::Gt, S("a"), true},
      {S("a"), UqlCompOp::Lt, S("ab"), true},
      {I(9007199254740993), UqlCompOp::Gt, I(9007199254740992), true},  // exact for two Ints
      {RuntimeValue(IdList{1}), UqlCompOp::Eq, RuntimeValue(IdList{1}), false},
      // Integers above 2^63-1 compare exactly with each other and with Int, as numbers with a Float.
      {U(18446744073709551615ull), UqlCompOp::Gt, U(18446744073709551614ull), true},
      {U(18446744073709551615ull), UqlCompOp::Eq, U(18446744073709551615ull), true},
      {U(9223372036854775808ull), UqlCompOp::Gt, I(9223372036854775807), true},
      {I(-1), UqlCompOp::Lt, U(9223372036854775808ull), true},
      {U(9223372036854775808ull), UqlCompOp::Eq, F(9223372036854775808.0), true},
      {U(9223372036854775808ull), UqlCompOp::Ne, S("9223372036854775808"), false},
  };
  // Cases are identified by index, because RuntimeValue has no printable form in the message.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(compare_runtime(cases[i].l, cases[i].op, cases[i].r), cases[i].want) << "case " << i;
}

// compare_for_sort returns -1, 0 or 1. Null sorts after every value, kinds that cannot be ordered
// tie at 0, and NaN ties with a number.
TEST(UqlEval, SortOrderTable) {
  struct Case {
    RuntimeValue a, b;
    int want;
  };
  // I(9) before I(10) shows integers order numerically. Text "9" tying with I(10) shows no
  // conversion happens across kinds.
  const std::vector<Case> cases = {
      {I(2), F(2.0), 0},        {I(9), I(10), -1},       {I(10), S("9"), 0},  // mixed kinds compare equal
      {B(true), B(false), 0},   {S("a"), S("ab"), -1},   {Nul, Nul, 0},
      {Nul, I(1), 1},           {S("z"), Nul, -1},       {F(NAN), F(1.0), 0},
      {U(18446744073709551615ull), U(18446744073709551614ull), 1},
      {I(9223372036854775807), U(9223372036854775808ull), -1},
      {U(9223372036854775808ull), F(1e30), -1},
      {Nul, U(9223372036854775808ull), 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(compare_for_sort(cases[i].a, cases[i].b), cases[i].want) << "case " << i;
}

TEST(UqlEval, JsonConversions) {
  // Integers above 2^63-1 stay exact (UInt); arithmetic takes them as doubles.
  EXPECT_EQ(json_to_runtime(j("18446744073709551615")), U(18446744073709551615ull));
  EXPECT_EQ(json_to_runtime(j("9223372036854775808")), U(9223372036854775808ull));
  EXPECT_EQ(eval_binary(U(18446744073709551615ull), UqlBinaryOp::Add, I(0)), F(18446744073709551615.0));
  // id_value applies the same split to node ids: Int up to 2^63-1, and U above it.
  EXPECT_EQ(id_value(9223372036854775807ull), I(9223372036854775807));
  EXPECT_EQ(id_value(9223372036854775813ull), U(9223372036854775813ull));
  EXPECT_EQ(json_to_runtime(j("9223372036854775807")), I(9223372036854775807));
  EXPECT_EQ(json_to_runtime(j("-3")), I(-3));
  // Arrays and objects have no runtime value, so both give Null, while json_to_uql_value below
  // keeps them.
  EXPECT_EQ(json_to_runtime(j("[1]")), Nul);
  EXPECT_EQ(json_to_runtime(j("{\"a\":1}")), Nul);
  auto obj = json_to_uql_value<float>(j("{\"b\": [1, 2], \"a\": null}"));
  ASSERT_TRUE(std::holds_alternative<std::string>(obj));
  // The object becomes compact JSON text with its keys in sorted order, so "a" comes before "b"
  // even though the input lists "b" first.
  EXPECT_EQ(std::get<std::string>(obj), "{\"a\":null,\"b\":[1,2]}");
  auto arr = json_to_uql_value<float>(j("[1, \"x\"]"));
  ASSERT_TRUE(std::holds_alternative<std::vector<Json>>(arr));
  EXPECT_EQ(std::get<std::vector<Json>>(arr).size(), 2u);
  auto big = json_to_uql_value<float>(j("18446744073709551615"));
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(big));
  EXPECT_EQ(std::get<std::uint64_t>(big), 18446744073709551615ull);
}

// Node 1's payload carries its own "id": 99, an array, an object, an integer above 2^63-1 and a
// kind. These let the tests tell the node id apart from the payload, and unusable values apart
// from missing ones.
class UqlEvalStore : public ::testing::Test {
 protected:
  MemTable<float> store = make_store(
      {N{1, j(R"({"id": 99, "age": 5, "tags": [1], "meta": {"a": 1}, "big": 18446744073709551615, "kind": "x"})")},
       N{2, j(R"({"age": 7, "kind": "y"})")}},
      {});
  // store is declared before view, so it is already built when view is taken from it; swapping the
  // two declarations would read an unconstructed member.
  GraphView view = store.graph_view();
  // The index maps v to slot 0 and w to slot 1 of a BindingEnv.
  VariableIndex index{{"v", 0}, {"w", 1}};
};

TEST_F(UqlEvalStore, FieldLookupInEveryEnvironment) {
  // v is bound to node 1. w holds 0, which the later tests treat as unbound.
  BindingEnv env{{1, 0}, &index};
  // The finished row binds node 1 under "_", which extract_order_key reads whatever variable the
  // expression names.
  auto row_view = std::make_shared<const NodeView<float>>(NodeView<float>{1, {}, {}, *store.get_payload(1)});
  BindingRow<float> row{{"_", row_view}};
  NodeRow prow(1);
  struct Case {
    const char* expr;
    RuntimeValue want;
  };
  const std::vector<Case> cases = {
      {"v.id", I(1)},  // the node id, never the payload's own id
      {"v.age", I(5)},
      {"v.tags", Nul},
      {"v.meta", Nul},
      {"v.big", U(18446744073709551615ull)},
      {"v.missing", Nul},
      {"coalesce(v.missing, 5)", I(5)},
      {"v.missing IS NULL", B(true)},
      {"v.missing IS NOT NULL", B(false)},
      {"v.age + 1", F(6.0)},
      {"$p", Nul},
      {"v", Nul},
  };
  // Each expression must give the same value in all four environments: bindings, a single node, a
  // finished row and a pipeline row.
  for (const auto& c : cases) {
    const uql::UqlExpr e = expr_of(c.expr);
    EXPECT_EQ(eval_uql_expr(e, env, view), c.want) << "env " << c.expr;
    EXPECT_EQ(eval_uql_expr_single(e, 1, view), c.want) << "single " << c.expr;
    EXPECT_EQ(extract_order_key(e, row), c.want) << "row " << c.expr;  // "_" stands in for v
    // The bare "v" case is skipped for the pipeline row, because a bare name there evaluates to
    // the node id (see "anything + 1" below) rather than Null.
    if (std::string(c.expr) != "v") {
      EXPECT_EQ(eval_pipeline_row_expr(e, prow, view), c.want) << "pipeline " << c.expr;
    }
  }
  // Any variable name reads the one node in single-node evaluation; an unbound slot is Null.
  EXPECT_EQ(eval_uql_expr_single(expr_of("zz.age"), 2, view), I(7));
  // w sits in slot 1, which holds 0, so it is unbound. q has no slot at all. Both read as Null.
  EXPECT_EQ(eval_uql_expr(expr_of("w.age"), env, view), Nul);
  EXPECT_EQ(eval_uql_expr(expr_of("q.age"), env, view), Nul);
  BindingRow<float> empty;
  EXPECT_EQ(extract_order_key(expr_of("v.age"), empty), Nul);
  // A coalesce with no arguments has nothing to pick and yields Null.
  EXPECT_EQ(eval_uql_expr(uql::UqlExpr(uql::UqlExpr::Coalesce{}), env, view), Nul);
}

TEST_F(UqlEvalStore, Predicates) {
  BindingEnv env{{1, 2}, &index};
  // v is node 1 (age 5) and w is node 2 (age 7, kind y), so both sides hold.
  EXPECT_TRUE(eval_predicate_env(pred_of("v.age < w.age AND w.kind == 'y'"), env, view));
  // The unbound parameter is Null, and Eq against Null is false.
  EXPECT_FALSE(eval_predicate_env(pred_of("v.x == $p"), env, view));
  EXPECT_TRUE(eval_predicate_env(pred_of("w MATCHES {kind: 'y'}"), env, view));
  // A bare {filter} tests the first bound slot in slot order.
  EXPECT_TRUE(eval_predicate_env(pred_of("{kind: 'x'}"), env, view));
  BindingEnv second_only{{0, 2}, &index};
  // Slot 0 holds 0, so the bare filter falls through to slot 1, node 2, whose kind is y.
  EXPECT_TRUE(eval_predicate_env(pred_of("{kind: 'y'}"), second_only, view));
  BindingEnv none{{0, 0}, &index};
  // With no bound slot, the filter has nothing to match and fails, so its NOT succeeds.
  EXPECT_FALSE(eval_predicate_env(pred_of("{kind: 'y'}"), none, view));
  EXPECT_TRUE(eval_predicate_env(pred_of("NOT {kind: 'y'}"), none, view));
  // A node without a payload entry fails MATCHES; its negation holds.
  EXPECT_FALSE(eval_predicate_single(pred_of("v MATCHES {kind: 'x'}"), 42, view));
  EXPECT_TRUE(eval_predicate_single(pred_of("NOT v MATCHES {kind: 'x'}"), 42, view));
  // x.nope is missing and its comparison is false, but OR still holds through node 1's age of 5.
  EXPECT_TRUE(eval_predicate_single(pred_of("x.age > 3 OR x.nope == 1"), 1, view));
}

TEST_F(UqlEvalStore, PipelineRowSlotsAndMetrics) {
  // The row is for node 2. While its score and path slots are empty, each metric function yields
  // Null.
  NodeRow row(2);
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("similarity(q)"), row, view), Nul);
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("path_length(q)"), row, view), Nul);
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("depth(q)"), row, view), Nul);
  row.similarity = ScoreSlot::of(0.5f, 1);
  row.match_score = ScoreSlot::of(0.9f, 1);  // slot 1 is never read
  row.graph_score = ScoreSlot::of(-0.25f, 1);
  row.path_strength = ScoreSlot::of(2.0f, 1);
  row.community = 3;
  row.path_count = 4;
  row.depth = 18446744073709551615ull;  // reinterpreted as signed
  row.path = std::vector<std::uint64_t>{2};
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("similarity(q)"), row, view), F(0.5));
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("graph_score(q)"), row, view), F(-0.25));
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("path_strength(q)"), row, view), F(2.0));
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("community(q)"), row, view), I(3));
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("path_count(q)"), row, view), I(4));
  // The all-ones depth reads back as -1.
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("depth(q)"), row, view), I(-1));
  // Path length counts hops, that is the node count minus one, floored at 0: one node gives 0, an
  // empty path 0, and three nodes 2.
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("path_length(q)"), row, view), I(0));
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("path(q)"), row, view), RuntimeValue(IdList{2}));
  row.path = std::vector<std::uint64_t>{};
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("path_length(q)"), row, view), I(0));
  row.path = std::vector<std::uint64_t>{1, 5, 2};
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("path_length(q)"), row, view), I(2));
  // A bare name is the node id; plus one is a Float.
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("anything + 1"), row, view), F(3.0));
  // Node 2 has neither a nor b, so the literal 0 is the first value present.
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("coalesce(q.a, q.b, 0)"), row, view), I(0));
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("coalesce(q.kind, q.b)"), row, view), S("y"));
  // Any variable name reads the row's node, so v.kind sees node 2's kind next to the q-named
  // similarity.
  EXPECT_TRUE(eval_pipeline_row_predicate(pred_of("similarity(q) > 0.4 AND v.kind == 'y'"), row, view));
  EXPECT_TRUE(eval_pipeline_row_predicate(pred_of("q MATCHES {age: 7}"), row, view));
  NodeRow ghost(42);
  // Node 42 has no payload entry, so MATCHES fails and its negation holds, as for single-node
  // predicates.
  EXPECT_FALSE(eval_pipeline_row_predicate(pred_of("q MATCHES {age: 7}"), ghost, view));
  EXPECT_TRUE(eval_pipeline_row_predicate(pred_of("NOT q MATCHES {age: 7}"), ghost, view));
  // q.id yields the row's node id even when the row has no score or path slots set.
  EXPECT_EQ(eval_pipeline_row_expr(expr_of("q.id"), NodeRow(1), view), I(1));
}

}  // namespace
}  // namespace vizodozav::exec
