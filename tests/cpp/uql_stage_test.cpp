// Stage pipelines: lowering to operators, the executor's own operators, alias substitution, the stage
// road of the values entry and aggregation over pipeline rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "f16.hpp"
#include "memtable_test_access.hpp"
#include "query/exec/display.hpp"
#include "query/exec/pipeline_operators.hpp"
#include "query/exec/stage_pipeline.hpp"
#include "query/exec/stage_values.hpp"
#include "query/exec/uql_executor.hpp"
#include "query/exec/values_entry.hpp"
#include "query/ops/exact_rerank.hpp"
#include "query/ops/query_vector.hpp"
#include "uql_fixtures.hpp"

namespace vizodozav::exec {
namespace {

using testing_uql::E;
using testing_uql::expr_of;
using testing_uql::j;
using testing_uql::make_store;
using testing_uql::N;
using testing_uql::parsed;
using testing_uql::plain_nodes;
using testing_uql::pred_of;

template <class T>
std::vector<std::string> op_names(const uql::UqlQuery& q, const MemTable<T>& store) {
  auto lowered = lower_pipeline(with_trailing_stages(q), store);
  EXPECT_TRUE(lowered) << (lowered ? "" : lowered.error().message());
  std::vector<std::string> out;
  if (lowered)
    for (const auto& op : lowered->ops) out.push_back(op->name());
  return out;
}

std::string message_of(const UlvarenError& e) { return e.message(); }

template <class T>
Result<std::vector<ValueRow<T>>> values(const std::string& text, const MemTable<T>& store) {
  return execute_uql_values_with_limits(parsed(text), store, QueryLimits{});
}

// A small graph: 1 -> 2 -> 3, 1 -> 4; payloads with a city and an age.
MemTable<float> city_store() {
  return make_store({N{1, j(R"({"city": "a", "age": 30})")}, N{2, j(R"({"city": "b", "age": 20})")},
                     N{3, j(R"({"city": "a", "age": 41, "tags": [1, 2]})")}, N{4, j(R"({"city": "c"})")}},
                    {E{1, 2, "r"}, E{2, 3, "r"}, E{1, 4, "r"}});
}

// ---- alias substitution and cross-modal origins ----

TEST(StageAliases, SubstitutionTable) {
  ScalarAliases a;
  a.emplace("a", expr_of("n.age + 1"));
  struct Case {
    const char* in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a * 2", format_uql_expr(uql::UqlExpr::binary(expr_of("n.age + 1"), uql::UqlBinaryOp::Multiply,
                                                      uql::UqlExpr::literal(std::int64_t{2})))},
      {"a.x", format_uql_expr(expr_of("a.x"))},
      {"similarity(a)", format_uql_expr(expr_of("similarity(a)"))},
      {"$a", format_uql_expr(expr_of("$a"))},
      {"coalesce(a, 3)", format_uql_expr(expr_of("coalesce(n.age + 1, 3)"))},
      {"a IS NULL", format_uql_expr(expr_of("n.age + 1 IS NULL"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_uql_expr(substitute_scalar_aliases(expr_of(c.in), a)), c.out) << c.in;
  // Not substituted twice: a for b, b for n.x gives b.
  ScalarAliases chain;
  chain.emplace("a", expr_of("b"));
  chain.emplace("b", expr_of("n.x"));
  EXPECT_EQ(substitute_scalar_aliases(expr_of("a"), chain).debug(), expr_of("b").debug());
  // Predicates: comparisons rewritten, document filters untouched.
  auto p = substitute_predicate_aliases(pred_of("a > 3 AND NOT a == 1 AND n MATCHES {a: 1}"), a);
  EXPECT_EQ(p.debug(), pred_of("n.age + 1 > 3 AND NOT n.age + 1 == 1 AND n MATCHES {a: 1}").debug());
}

TEST(StageAliases, CrossModalOrigins) {
  struct Case {
    const char* pred;
    std::vector<std::pair<std::string, Json>> want;
  };
  // 4 == m.rank: a literal on the left, which the parser does not write.
  uql::Predicate reversed = uql::Predicate::Compare{uql::UqlExpr::literal(std::int64_t{4}), uql::UqlCompOp::Eq,
                                                    uql::UqlExpr::property("m", "rank")};
  std::vector<std::pair<std::string, Json>> got;
  collect_cross_modal_origins(
      uql::Predicate::And{pred_of("n.age == 3"), uql::Predicate::And{reversed, pred_of("n.name != 'x'")}}, got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "age");
  EXPECT_EQ(got[1].first, "rank");
  EXPECT_EQ(json_compact(got[1].second), "4");
  const std::vector<Case> cases = {
      {"n.age == 3 OR n.age == 4", {}},
      {"NOT n.age == 3", {}},
      {"n MATCHES {age: 3}", {}},
      {"n.score == 1.5", {{"score", Json(1.5)}}},
      {"n.s == 'x' AND (n.t == true AND n.u == -2)", {{"s", Json("x")}, {"t", Json(true)}, {"u", Json(-2)}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Json>> got;
    collect_cross_modal_origins(pred_of(c.pred), got);
    ASSERT_EQ(got.size(), c.want.size()) << c.pred;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << c.pred;
      EXPECT_EQ(json_compact(got[i].second), json_compact(c.want[i].second)) << c.pred;
    }
  }
}

// ---- the executor's operators ----

TEST(StageOperators, FilterNormalisesAndSetCombineChecksIds) {
  auto store = city_store();
  PipelineContext<float> ctx(store);
  NodeSet in;
  for (std::uint64_t id : {4, 1, 3, 1}) in.rows.emplace_back(id);
  PipelinePredicateFilter<float> keep_all(pred_of("n.id > 0"));
  auto out = keep_all.apply(in, ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(ids(out->rows), (std::vector<std::uint64_t>{1, 3, 4}));
  ASSERT_EQ(out->rows.size(), 3u);
  PipelinePredicateFilter<float> by_city(pred_of("n.city == 'a'"));
  out = by_city.apply(in, ctx);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->rows.size(), 2u);

  NodeSet one;
  one.rows.emplace_back(1);
  UqlSetCombineOperator<float> uni({2, 2, 4}, 0);
  auto u = uni.apply(one, ctx);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->rows.size(), 3u);  // 1 plus the two literal rows
  for (std::uint8_t code : {0, 1, 2}) {
    UqlSetCombineOperator<float> bad({2, 99}, code);
    auto r = bad.apply(one, ctx);
    ASSERT_FALSE(r) << int(code);
    EXPECT_NE(message_of(r.error()).find("集合运算节点 99 不存在 (Set operation node 99 does not exist)"),
              std::string::npos);
  }
  UqlSetCombineOperator<float> empty({}, 1);
  auto e = empty.apply(one, ctx);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->rows.empty());
}

// ---- lowering ----

TEST(StageLowering, WithRenamesAndRebuildsScalarAliases) {
  auto store = city_store();
  auto run = [&](const char* text) {
    auto l = lower_pipeline(with_trailing_stages(parsed(text)), store);
    EXPECT_TRUE(l) << text;
    return l;
  };
  auto l = run("MATCH (n) WITH _ AS a RETURN a");
  EXPECT_EQ(l->current, "a");
  l = run("MATCH (n) WITH _ AS p WITH p, p.age AS x WITH p, x + 1 AS y RETURN y");
  EXPECT_EQ(l->current, "p");
  ASSERT_EQ(l->aliases.size(), 1u);
  EXPECT_EQ(l->aliases.at("y").debug(), expr_of("p.age + 1").debug());
  // Within one WITH the items see only the previous stage's aliases (the parser's scope check refuses
  // this text, so the stage is built by hand).
  auto q = parsed("MATCH (n) WITH _ AS p WITH p, p.age AS x RETURN p");
  std::get<uql::PipelineStage::With>(q.stages[1].node).items.push_back(uql::WithItem{"y", expr_of("x + 1")});
  l = lower_pipeline(with_trailing_stages(q), store);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->aliases.at("y").debug(), expr_of("x + 1").debug());
  // Only the entry source: WITH stages add no operator.
  EXPECT_EQ(l->ops.size(), 1u);
  EXPECT_STREQ(l->ops[0]->name(), "node_ids");
}

TEST(StageLowering, OperatorChains) {
  auto store = city_store();
  // EXPAND then RANK: fused or an expand and a rerank, whichever the plan says, never both reranks.
  auto names = op_names(parsed("MATCH (n) WITH _ AS s EXPAND s OUTGOING [:r*1..1] AS f RANK f BY VECTOR [1, 0] TOP 2 "
                               "RETURN f"),
                        store);
  ASSERT_GE(names.size(), 2u);
  if (names[1] == "expand_exact_rerank")
    EXPECT_EQ(names.size(), 2u);
  else
    EXPECT_EQ(names, (std::vector<std::string>{"node_ids", "expand", "exact_rerank"}));
  // The query-level WHERE and RANK become final stages.
  names = op_names(parsed("MATCH (n) WITH _ AS s WHERE s.age > 1 RANK s BY VECTOR [1, 0] TOP 1 RETURN s"), store);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.back(), "exact_rerank");
  EXPECT_EQ(names[names.size() - 2], "uql_pipeline_filter");
  // Every stage kind lowers to its operator.
  names = op_names(parsed("MATCH (n) WITH _ AS a pagerank a AS b WITH b wcc b AS c WITH c degree c AS d "
                          "WITH d label_propagation d AS e WITH e leiden e AS f WITH f sa_ppr f AS g "
                          "WITH g union g IDS [1] AS h WITH h iterate h EXPAND OUTGOING [:r*1..1] TIMES 2 AS i "
                          "WITH i shortest_paths i TO [3] AS k RETURN k"),
                   store);
  EXPECT_EQ(names, (std::vector<std::string>{"node_ids", "subset_pagerank", "subset_wcc", "subset_degree_centrality",
                                             "deterministic_label_propagation", "leiden_modularity",
                                             "sa_ppr_depth_bounded", "uql_set_combine", "bounded_iterate",
                                             "batch_shortest_paths"}));
  names = op_names(parsed("MATCH (n) WITH _ AS a all_paths a TO [3] DEPTH 3 PATHS 4 AGGREGATE sum_product AS b "
                          "RETURN b"),
                   store);
  EXPECT_EQ(names.back(), "bounded_all_paths");
  // SEARCH entry: exact or DuROro source.
  names = op_names(parsed("SEARCH VECTOR [1, 0] TOP 2 WITH _ AS s RETURN s"), store);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0] == "exact_vector_search" || names[0] == "duroro_vector_search") << names[0];
}

TEST(StageLowering, MergedWhereStagesAndHashLookupFind) {
  auto store = city_store();
  auto q = with_trailing_stages(parsed("MATCH (n) WITH _ AS s WHERE s.age > 1 WITH s WHERE s.age < 40 RETURN s"));
  auto l = lower_pipeline(q, store);
  ASSERT_TRUE(l);
  std::size_t filters = 0;
  for (const auto& op : l->ops) filters += std::string(op->name()) == "uql_pipeline_filter";
  // Two filters, or one over the conjunction when the plan merges them.
  EXPECT_EQ(filters, l->plan.merged_filter_pairs.empty() ? 2u : 1u);
  // Adjacent WHEREs (a bare AS then two WHEREs) through the whole road: the conjunction holds either way.
  auto rows = values("MATCH (n) WITH _ AS s WHERE s.age > 1 WHERE s.age < 40 RETURN s.age AS a", store);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);

  // FIND of one equality planned as a hash lookup starts from a PropertyLookup.
  ASSERT_TRUE(MemTableTestAccess::property_indexes(store).register_hash("city", store.payload_source()));
  auto f = lower_pipeline(with_trailing_stages(parsed("FIND {city: 'a'} WITH _ AS s RETURN s")), store);
  ASSERT_TRUE(f);
  if (f->plan.stages.front().op == cascades::PhysicalOperator::PropertyHashLookup)
    EXPECT_STREQ(f->ops[0]->name(), "property_lookup");
  else
    EXPECT_STREQ(f->ops[0]->name(), "node_ids");
  auto fr = values("FIND {city: 'a'} WITH _ AS s RETURN s.age AS a", store);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->size(), 2u);
}

TEST(StageLowering, InputChecksRunBeforeAnyOperator) {
  auto store = city_store();
  // The parser's scope check refuses wrong input variables in text, so the last stage's input is renamed
  // to x by hand; the union of a missing id before it must never run.
  struct Case {
    const char* stage;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"EXPAND b OUTGOING [:r*1..1] AS r", "EXPAND 输入 x 不是当前 NodeSet b (EXPAND input x is not current NodeSet b)"},
      {"pagerank b AS r", "图算法输入 x 不是当前 NodeSet b (Graph algorithm input x is not current NodeSet b)"},
      {"all_paths b TO [1] DEPTH 2 PATHS 2 AGGREGATE max_product AS r",
       "ALL_PATHS 输入 x 不是当前 NodeSet b (ALL_PATHS input x is not current NodeSet b)"},
      {"shortest_paths b TO [1] AS r",
       "SHORTEST_PATHS 输入 x 不是当前 NodeSet b (SHORTEST_PATHS input x is not current NodeSet b)"},
      {"union b IDS [1] AS r", "集合运算输入 x 不是当前 NodeSet b (Set operation input x is not current NodeSet b)"},
      {"iterate b EXPAND OUTGOING [:r*1..1] TIMES 2 AS r",
       "ITERATE 输入 x 不是当前 NodeSet b (ITERATE input x is not current NodeSet b)"},
  };
  for (const auto& c : cases) {
    auto q = parsed(std::string("MATCH (n) WITH _ AS a union a IDS [99] AS b WITH b ") + c.stage + " RETURN r");
    ASSERT_EQ(q.stages.size(), 4u) << c.stage;
    std::visit(
        [](auto& st) {
          if constexpr (requires { st.var; }) st.var = "x";
        },
        q.stages[3].node);
    auto r = execute_pipeline_set(q, store);
    ASSERT_FALSE(r) << c.stage;
    EXPECT_EQ(message_of(r.error()), message_of(UlvarenError::query_execution(c.text))) << c.stage;
  }
  // A MATCH entry has no query vector for similarity after EXPAND.
  auto nv = execute_pipeline_set(
      parsed("MATCH (n) WITH _ AS s EXPAND s OUTGOING [:r*1..1] AS f WHERE similarity(f) > 0.1 RETURN f"), store);
  ASSERT_FALSE(nv);
  EXPECT_NE(message_of(nv.error()).find(PIPELINE_NO_QUERY_VECTOR), std::string::npos);
  // With a SEARCH entry the expanded rows are re-scored instead.
  auto ok = execute_pipeline_set(
      parsed("SEARCH VECTOR [1, 0] TOP 2 WITH _ AS s EXPAND s OUTGOING [:r*1..1] AS f WHERE similarity(f) > -2 RETURN f"),
      store);
  ASSERT_TRUE(ok) << message_of(ok.error());
}

TEST(StageLowering, IntersectAndExceptKeepTheInputNameOfTheRows) {
  auto store = city_store();
  // intersect and except keep or drop rows of their input and add none, so the input's name still reads
  // the row's node beside the new one, as after a per-node analytics stage; union adds rows of other
  // nodes, so there the input's name is an earlier set's and expressions over it are refused.
  const std::string earlier =
      "表达式变量 a 不是当前 NodeSet b；管线行只携带当前 NodeSet 的节点 (Expression variable a is not current "
      "NodeSet b; a pipeline row carries only the current NodeSet's node)";
  struct Case {
    const char* op;
    bool keeps;
  };
  for (const Case c : {Case{"intersect", true}, Case{"except", true}, Case{"union", false}}) {
    const std::string head = std::string("MATCH (n) WITH _ AS a ") + c.op + " a IDS [1, 2] AS b ";
    auto l = lower_pipeline(with_trailing_stages(parsed(head + "RETURN b")), store);
    ASSERT_TRUE(l) << c.op;
    EXPECT_EQ(l->current, "b") << c.op;
    if (c.keeps) {
      ASSERT_TRUE(l->aliases.contains("a")) << c.op;
      EXPECT_EQ(l->aliases.at("a").debug(), uql::UqlExpr::variable("b").debug()) << c.op;
    } else {
      EXPECT_FALSE(l->aliases.contains("a")) << c.op;
    }
    for (const char* tail : {"RETURN a.city AS x, b.city AS y", "WHERE a.age > 1 RETURN b", "RETURN b ORDER BY a.age",
                             "RETURN count(a.age) AS k"}) {
      auto r = lower_pipeline(with_trailing_stages(parsed(head + tail)), store);
      if (c.keeps) {
        EXPECT_TRUE(r) << c.op << " " << tail << ": " << (r ? "" : message_of(r.error()));
      } else {
        ASSERT_FALSE(r) << c.op << " " << tail;
        EXPECT_EQ(message_of(r.error()), message_of(UlvarenError::query_execution(earlier))) << tail;
      }
    }
  }
  // Chained after a per-node analytics stage every name of the chain names the rows.
  auto l = lower_pipeline(
      with_trailing_stages(parsed("MATCH (n) WITH _ AS a pagerank a AS p except p IDS [2] AS b RETURN a.city")),
      store);
  ASSERT_TRUE(l) << message_of(l.error());
  EXPECT_EQ(l->current, "b");
  EXPECT_EQ(l->aliases.at("a").debug(), uql::UqlExpr::variable("p").debug());
  EXPECT_EQ(l->aliases.at("p").debug(), uql::UqlExpr::variable("b").debug());
  // The rows of except are 3 and 4: a.city reads each row's own node.
  auto r = values("MATCH (n) WITH _ AS a except a IDS [1, 2] AS b RETURN a.id AS i, a.city AS x, b.city AS y "
                  "ORDER BY a.id DESC",
                  store);
  ASSERT_TRUE(r) << message_of(r.error());
  ASSERT_EQ(r->size(), 2u);
  const std::vector<std::pair<std::int64_t, std::string>> want = {{4, "c"}, {3, "a"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::get<std::int64_t>(*(*r)[i].find("i")), want[i].first);
    EXPECT_EQ(std::get<std::string>(*(*r)[i].find("x")), want[i].second);
    EXPECT_EQ(std::get<std::string>(*(*r)[i].find("y")), want[i].second);
  }
}

TEST(StageLowering, BudgetsAndVectorConversion) {
  // 1000 nodes, dimension 128, f32, 3 stages: every vector read once per stage and once more.
  MemTable<float> big(128);
  std::vector<float> v(128, 0.25f);
  for (std::uint64_t id = 1; id <= 1000; ++id) ASSERT_TRUE(big.insert_with_id(id, v, Json::object()));
  auto ctx = stage_context(big, 3);
  EXPECT_EQ(ctx.vector_byte_budget, 1000ull * 128 * 4 * 4);
  EXPECT_EQ(ctx.max_stages, 16u);
  EXPECT_EQ(ctx.max_rows, 100000u);
  EXPECT_EQ(ctx.max_bytes, 19200000u);
  EXPECT_EQ(ctx.max_depth, 64u);
  // u64 RANK vectors: 2.9 -> 2, -1.0 -> 0.
  MemTable<std::uint64_t> u(2);
  ASSERT_TRUE(u.insert_with_id(1, std::vector<std::uint64_t>{2, 0}, Json::object()));
  auto l = lower_pipeline(with_trailing_stages(parsed("MATCH (n) WITH _ AS s RANK s BY VECTOR [2.9, -1.0] TOP 1 RETURN s")), u);
  ASSERT_TRUE(l);
  const auto* rr = dynamic_cast<const ExactRerank<std::uint64_t>*>(l->ops.back().get());
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->query, (std::vector<std::uint64_t>{2, 0}));
  // The 17th operator fails the run: 16 union stages after the source.
  std::string text = "MATCH (n) WITH _ AS s0";
  for (int i = 0; i < 16; ++i) text += " WITH s" + std::to_string(i) + " union s" + std::to_string(i) + " IDS [1] AS s" + std::to_string(i + 1);
  text += " RETURN s16";
  auto small = city_store();
  auto r = execute_pipeline_set(parsed(text), small);
  ASSERT_FALSE(r);
  EXPECT_NE(message_of(r.error()).find("管线阶段数超过预算 16"), std::string::npos) << message_of(r.error());
}

TEST(StageLowering, MatchEntryWithAnEdgeIsCappedWhateverTheLimits) {
  std::vector<E> edges;
  for (std::uint64_t t = 2; t <= 5002; ++t) edges.push_back(E{1, t, "r"});
  auto store = make_store(plain_nodes(1, 5002), edges);
  auto q = parsed("MATCH (a)-[:r]->(b) WITH _ AS s RETURN s");
  auto r = execute_uql_values_with_limits(q, store, QueryLimits{0, 0, RowOverflowPolicy::Break});
  ASSERT_FALSE(r);
  EXPECT_NE(message_of(r.error()).find("UQL 结果超过 5000 行上限"), std::string::npos) << message_of(r.error());
  // 5000 rows pass (both ends of each row feed the entry set).
  auto ok = execute_uql_values_with_limits(parsed("MATCH (a)-[:r]->(b {id: 7}) WITH _ AS s RETURN s"), store,
                                           QueryLimits{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
}

// ---- the stage road ----

TEST(StageRoad, ColumnsOrderAndCuts) {
  auto store = city_store();
  auto r = values("MATCH (n) WITH _ AS s RETURN s.city, s.id, s.tags, s.age AS a ORDER BY s.age DESC", store);
  ASSERT_TRUE(r) << message_of(r.error());
  ASSERT_EQ(r->size(), 4u);
  // Null first under DESC; then 41, 30, 20.
  EXPECT_EQ(std::get<std::int64_t>(*(*r)[0].find("id")), 4);
  EXPECT_EQ(std::get<std::int64_t>(*(*r)[1].find("id")), 3);
  EXPECT_TRUE(std::holds_alternative<NullValue>(*(*r)[1].find("tags")));  // arrays are Null here
  EXPECT_EQ(std::get<std::string>(*(*r)[1].find("city")), "a");
  EXPECT_EQ((*r)[1].columns[0].first, "city");
  // Ties by ascending id also under DESC.
  r = values("MATCH (n) WITH _ AS s RETURN s.id AS i ORDER BY s.city DESC", store);
  ASSERT_TRUE(r);
  std::vector<std::int64_t> got;
  for (const auto& row : *r) got.push_back(std::get<std::int64_t>(*row.find("i")));
  EXPECT_EQ(got, (std::vector<std::int64_t>{4, 2, 1, 3}));
  r = values("MATCH (n) WITH _ AS s RETURN s.id AS i ORDER BY s.city LIMIT 2 OFFSET 1", store);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(*(*r)[0].find("i")), 3);
  r = values("MATCH (n) WITH _ AS s RETURN s LIMIT 0", store);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // RETURN * names the column after the current set.
  r = values("MATCH (n) WITH _ AS s RETURN *", store);
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)[0].columns.size(), 1u);
  EXPECT_EQ((*r)[0].columns[0].first, "s");
}

TEST(StageRoad, ScalarAliasesInExpressionsAndDistinct) {
  auto store = city_store();
  // An expression item over a scalar alias uses the alias, not the node id.
  auto r = values("MATCH (n) WITH _ AS p WITH p, p.age AS sc RETURN sc * 2 AS d, sc ORDER BY p.id", store);
  ASSERT_TRUE(r) << message_of(r.error());
  EXPECT_DOUBLE_EQ(std::get<double>(*(*r)[0].find("d")), 60.0);
  EXPECT_EQ(std::get<std::int64_t>(*(*r)[0].find("sc")), 30);
  // The column keeps the display text as written.
  r = values("MATCH (n) WITH _ AS p WITH p, p.age AS sc RETURN sc + 1 ORDER BY p.id", store);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].columns[0].first, format_uql_expr(expr_of("sc + 1")));
  EXPECT_DOUBLE_EQ(std::get<double>((*r)[0].columns[0].second), 31.0);
  // DISTINCT keeps the first row per key, then LIMIT.
  r = values("MATCH (n) WITH _ AS s RETURN DISTINCT s.city ORDER BY s.city", store);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  r = values("MATCH (n) WITH _ AS s RETURN DISTINCT s.city ORDER BY s.city LIMIT 2", store);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(std::get<std::string>(*(*r)[1].find("city")), "b");
  // A bare name that is neither the set nor an alias fails, in the list form too.
  // (An earlier stage's alias still in scope for the parser, no longer a scalar alias.)
  for (const char* q : {"MATCH (n) WITH _ AS x EXPAND x OUTGOING [:r*1..1] AS a RETURN a, x",
                        "MATCH (n) WITH _ AS x EXPAND x OUTGOING [:r*1..1] AS a RETURN a, x AS y"}) {
    auto pq = uql::parse_uql(q);
    if (!pq) {
      ADD_FAILURE() << q << pq.error().message();
      continue;
    }
    auto bad = execute_uql_values_with_limits(*pq, store, QueryLimits{});
    if (bad) {
      ADD_FAILURE() << q;
      continue;
    }
    EXPECT_NE(message_of(bad.error()).find("RETURN 节点变量 x 不是当前 NodeSet a"), std::string::npos)
        << message_of(bad.error());
  }
}

TEST(StageRoad, MissingNodeOnlyForRowsThatSurvive) {
  auto store = city_store();
  // Node 2 is gone after the union checked it: delete it between planning and... use a set built from a
  // payload-less id instead: union checks existence, so build the rows directly.
  StageResult res;
  res.current = "s";
  res.rows.rows.emplace_back(1);
  res.rows.rows.emplace_back(77);
  std::vector<uql::ReturnExpr> items;
  items.push_back(uql::ReturnExpr{uql::ReturnExprKind::Variable{"s"}, std::nullopt, false});
  auto agg = aggregate_pipeline_rows<float>(res.rows.rows, items, res.current, res.aliases, store);
  ASSERT_FALSE(agg);  // a group item naming the set builds the node
  EXPECT_NE(message_of(agg.error()).find("管线节点 77 不存在"), std::string::npos);
}

TEST(StageAggregation, GroupsAndEmptyInput) {
  auto store = city_store();
  // Empty pipeline: aggregates alone give one row, with a group item none.
  auto r = values("MATCH (n) WITH _ AS s WHERE s.age > 100 RETURN count(*) AS c, sum(s.age) AS su, avg(s.age) AS av, "
                  "min(s.age) AS mi, max(s.age) AS ma, collect(s.age) AS co",
                  store);
  ASSERT_TRUE(r) << message_of(r.error());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(*(*r)[0].find("c")), 0);
  for (const char* col : {"su", "av", "mi", "ma"})
    EXPECT_TRUE(std::holds_alternative<NullValue>(*(*r)[0].find(col))) << col;
  EXPECT_TRUE(std::get<std::vector<Json>>(*(*r)[0].find("co")).empty());
  r = values("MATCH (n) WITH _ AS s WHERE s.age > 100 RETURN s.city, count(*)", store);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Groups in key order; count(x) skips nulls; DISTINCT count; sum is a float.
  r = values("MATCH (n) WITH _ AS s RETURN s.city, count(s.age) AS n, sum(s.age) AS t, DISTINCT count(*)", store);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].columns[0].first, "s.city");
  EXPECT_EQ(std::get<std::string>(*(*r)[0].find("s.city")), "a");
  EXPECT_EQ(std::get<std::int64_t>(*(*r)[0].find("n")), 2);
  EXPECT_DOUBLE_EQ(std::get<double>(*(*r)[0].find("t")), 71.0);
  EXPECT_EQ(std::get<std::int64_t>(*(*r)[2].find("n")), 0);
  EXPECT_EQ((*r)[0].columns[3].first, "DISTINCT Count(*)");
  EXPECT_EQ(std::get<std::int64_t>((*r)[0].columns[3].second), 1);
  // ORDER BY over groups: by the key on each group's first row.
  r = values("MATCH (n) WITH _ AS s RETURN s.city AS c, count(*) AS k ORDER BY s.city DESC LIMIT 2", store);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(std::get<std::string>(*(*r)[0].find("c")), "c");
  EXPECT_EQ(std::get<std::string>(*(*r)[1].find("c")), "b");
  // Group keys and aggregate arguments see scalar aliases.
  r = values("MATCH (n) WITH _ AS s WITH s, s.age AS a RETURN a + 0 AS g, sum(a * 2) AS t", store);
  ASSERT_TRUE(r) << message_of(r.error());
  ASSERT_EQ(r->size(), 4u);
  // Unknown alias and nested aggregates.
  std::vector<uql::ReturnExpr> items;
  items.push_back(uql::ReturnExpr{uql::ReturnExprKind::Variable{"zz"}, std::nullopt, false});
  items.push_back(uql::ReturnExpr{uql::ReturnExprKind::Aggregate{uql::AggFunc::Count, uql::ReturnExprKind::Variable{"*"}},
                                  std::nullopt, false});
  NodeSet rows;
  rows.rows.emplace_back(1);
  auto bad = aggregate_pipeline_rows<float>(rows.rows, items, "s", {}, store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()).find("未知管线别名 zz") != std::string::npos, true);
  auto nested = pipeline_kind_value<float>(items[1].kind, "s", {}, rows.rows[0], store);
  ASSERT_FALSE(nested);
  EXPECT_NE(message_of(nested.error()).find(NESTED_AGGREGATE), std::string::npos);
}

TEST(StageAggregation, KindsOfEqualLookingValuesStayApart) {
  auto store = make_store({N{1, j(R"({"v": 1})")}, N{2, j(R"({"v": 1.0})")}, N{3, j(R"({"v": "1"})")}, N{4, j(R"({})")},
                           N{5, j(R"({"v": null})")}},
                          {});
  auto r = values("MATCH (n) WITH _ AS s RETURN s.v AS v, count(*) AS k", store);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 4u);  // 1, 1.0, "1" and one null group
}

}  // namespace
}  // namespace vizodozav::exec

namespace vizodozav::exec {
namespace {

// ORDER BY ... LIMIT keeps only the first rows: they must be the first rows of the whole stable sort,
// for keys of one kind (integers, floats with ties, texts, nulls), for mixed kinds (an Int equals a Str
// under the sort's comparison, so no selection may be assumed), and for every OFFSET + LIMIT.
TEST(StageRoad, BoundedOrderByKeepsTheLeadingRowsOfTheFullSort) {
  std::mt19937_64 rng(42);
  const std::vector<std::string> kinds = {"int", "float", "text", "mixed"};
  const std::vector<std::string> orders = {
      "ORDER BY s.w", "ORDER BY s.w DESC", "ORDER BY graph_score(s) DESC", "ORDER BY graph_score(s)",
      "ORDER BY s.w DESC, graph_score(s)", "ORDER BY community(s) DESC, s.w"};
  for (const auto& kind : kinds) {
    std::vector<N> nodes;
    std::vector<NodeRow> rows;
    for (std::uint64_t id = 1; id <= 300; id += 1 + rng() % 3) {  // ids with gaps
      Json p = Json::object();
      const std::uint64_t r = rng() % 12;
      const std::string k = kind == "mixed" ? kinds[rng() % 3] : kind;
      if (r != 0) {  // some nodes have no w: Null keys
        if (k == "int") p["w"] = static_cast<std::int64_t>(r % 5) - 2;
        if (k == "float") p["w"] = 0.5 * static_cast<double>(r % 4);
        if (k == "text") p["w"] = std::string(1, static_cast<char>('a' + r % 4));
      }
      nodes.push_back(N{id, p});
      NodeRow row(id);
      if (rng() % 5) row.graph_score = ScoreSlot::of(0.25f * static_cast<float>(rng() % 6));
      if (rng() % 4) row.community = rng() % 5;
      rows.push_back(row);
    }
    const auto store = make_store(nodes, {});
    const GraphView view = store.graph_view();
    for (const auto& text : orders) {
      const auto q = parsed("MATCH (n) WITH _ AS s RETURN s " + text);
      std::vector<NodeRow> full = rows;
      sort_pipeline_rows(full, q.order_by, {}, view);
      for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{50}, rows.size() - 1,
                               rows.size(), rows.size() + 3}) {
        std::vector<NodeRow> bounded = rows;
        sort_pipeline_rows(bounded, q.order_by, {}, view, keep);
        ASSERT_GE(bounded.size(), std::min(keep, rows.size())) << kind << " " << text << " " << keep;
        for (std::size_t i = 0; i < std::min(keep, rows.size()); ++i)
          ASSERT_EQ(bounded[i].id, full[i].id) << kind << " " << text << " keep " << keep << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vizodozav::exec
