/*
 * Tests the Cascades pipeline optimizer end to end and the helpers it exposes. Each test builds a
 * query, either with a parsed text form or by replacing its pipeline stages, and plans it against
 * a small in-memory table or bare cost inputs. It then checks the physical operator sequence, the
 * memo groups, the counts of explored and pruned expressions, the status, and the row, cost and
 * memory estimates. Shared fixtures build a ring graph and pull per-stage fields out of a plan for
 * compact vector comparisons. Later tests cover memory sharing, the total-order cheapest pick, and
 * the JSON form of plan records.
 */
#include "query/plan/cascades_optimizer.hpp"
#include "memtable_test_access.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "cascades_test_support.hpp"
#include "query/plan/cascades_rules.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;
using namespace vizodozav::cascades;
using test_support::expand_stage;
using test_support::query;
using test_support::rank_stage;
using test_support::where_stage;
using test_support::with_stage;
using O = PhysicalOperator;

namespace {

// Used as a limit large enough that no budget is reached, and as the extreme value in the
// memory-sharing overflow cases.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The first field caps the number of memo groups (128 groups in GroupBudgetFallsBackAtStage127),
// and the third is the byte budget split across planned stages (67108864 / 3 per stage in
// MemorySharesFollowWorkingMemory).
const OptimizerConfig EXECUTOR_BUDGET{128, 512, 67108864};

// n nodes (ids 1..n, dimension 2) in a ring 1->2->...->n->1 with label "r".
MemTable<float> ring(std::uint64_t n) {
  // Uses EXPECT rather than ASSERT below because gtest's ASSERT macros can only be used in
  // functions returning void.
  MemTable<float> t(2);
  for (std::uint64_t id = 1; id <= n; ++id) {
    // Every node shares k = 1, so FIND {k: 1} matches all n nodes, while i keeps payloads
    // distinct.
    Json p = {{"k", 1}, {"i", id}};
    json_normalize(p);
    EXPECT_TRUE(t.insert_with_id(id, std::vector<float>{float(id), 1.0f}, std::move(p)).has_value());
  }
  for (std::uint64_t id = 1; id <= n; ++id) {
    // id % n + 1 closes the ring; for n = 10, node 10 links to 10 % 10 + 1 = 1, so every node has
    // out-degree one.
    EXPECT_TRUE(t.upsert_edge(id, id % n + 1, "r", Json(), 1.0f).has_value());
  }
  return t;
}

// Projects a plan to its operator sequence so a whole plan shape can be compared in one EXPECT_EQ.
std::vector<O> operators(const CascadesPlan& p) {
  std::vector<O> out;
  for (const auto& s : p.stages) out.push_back(s.op);
  return out;
}

// The entry stage has no stage index (nullopt); an inserted rerank repeats the index of the
// expansion it follows.
std::vector<std::optional<std::uint64_t>> indexes(const CascadesPlan& p) {
  std::vector<std::optional<std::uint64_t>> out;
  for (const auto& s : p.stages) out.push_back(s.stage_index);
  return out;
}

// Only node_count and dimension are set; label statistics and the cross-modal callback stay at
// their defaults unless a test fills them.
CostInputs inputs(std::uint64_t n, std::uint64_t d = 4) {
  CostInputs in;
  in.node_count = n;
  in.dimension = d;
  return in;
}

}  // namespace

TEST(CascadesOptimizer, OneWithStage) {
  MemTable<float> t = ring(10);
  const CascadesPlan p = optimize_pipeline(query("FIND {k: 1} WITH _ AS a RETURN a"), t, EXECUTOR_BUDGET);
  // The entry (FIND) becomes a NodeScan with no stage index, followed by the projection for
  // pipeline stage 0.
  EXPECT_EQ(operators(p), (std::vector<O>{O::NodeScan, O::ScopeProjection}));
  EXPECT_EQ(indexes(p), (std::vector<std::optional<std::uint64_t>>{std::nullopt, 0}));
  ASSERT_EQ(p.groups.size(), 2u);
  EXPECT_EQ(p.groups[0].logical.at(0).kind, LogicalKind::Source);
  EXPECT_TRUE(p.groups[0].logical[0].inputs.empty());
  EXPECT_EQ(p.groups[1].id, 1u);
  EXPECT_EQ(p.groups[1].logical.at(0).kind, LogicalKind::Scope);
  EXPECT_EQ(p.groups[1].logical[0].inputs, std::vector<std::uint64_t>{0});
  EXPECT_EQ(p.groups[1].logical[0].stage_index, 0u);
  // One logical expression per group and no alternatives: the Source group and the Scope group.
  EXPECT_EQ(p.explored_expressions, 2u);
  EXPECT_EQ(p.pruned_expressions, 0u);
  EXPECT_EQ(p.status, OptimizationStatus::Complete);
  // The With stage costs 0.01 per row (the same figure GroupBudgetFallsBackAtStage127 asserts), so
  // 10 x 0.01 of the total is the projection and the remaining 20 belongs to the scan of ten
  // nodes.
  EXPECT_DOUBLE_EQ(p.total_estimated_cost, 10 * 2 + 0.01 * 10);
  // WITH _ AS a renames: not eliminated.
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_FALSE(p.rules[0].applied);
  EXPECT_TRUE(p.eliminated_with_stages.empty());
}

TEST(CascadesOptimizer, ZeroBudgetsPlanEveryStageAsFallback) {
  MemTable<float> t = ring(10);
  uql::UqlQuery q = query("FIND {k: 1} RETURN n");
  q.stages = {with_stage("_", "a"), expand_stage(), where_stage("b.i > 3")};
  // A zero in either of the first two limits stops the search before any group is built.
  for (const OptimizerConfig cfg : {OptimizerConfig{0, 512, 1 << 20}, OptimizerConfig{128, 0, 1 << 20}}) {
    const CascadesPlan p = optimize_pipeline(q, t, cfg);
    EXPECT_TRUE(p.groups.empty());
    // Four pruned expressions: the entry plus the three stages, all planned by the fallback.
    EXPECT_EQ(p.pruned_expressions, 4u);
    EXPECT_EQ(p.explored_expressions, 0u);
    EXPECT_EQ(p.status, OptimizationStatus::BudgetExceeded);
    EXPECT_EQ(operators(p),
              (std::vector<O>{O::NodeScan, O::ScopeProjection, O::GraphExpandSerial, O::PayloadFilterScan}));
    EXPECT_EQ(p.stages[1].estimated_rows, 10u);  // fallback: N rows
    // The fallback sizes the projection at 1920 bytes for its 10 rows.
    EXPECT_EQ(p.stages[1].temp_bytes, 1920u);
  }
  // A query without stages is complete even with no group at all.
  const CascadesPlan none = optimize_pipeline(query("FIND {k: 1} RETURN n"), t, OptimizerConfig{0, 0, 0});
  EXPECT_EQ(none.status, OptimizationStatus::Complete);
  EXPECT_EQ(none.pruned_expressions, 1u);
  EXPECT_EQ(none.stages.size(), 1u);
}

TEST(CascadesOptimizer, FallbackStillPlansTheExactRerankAfterAnExpansion) {
  // The rows of an expansion carry no similarity: a later reader needs the rerank whether the expansion
  // was planned by the search or by the fallback. Without it the fallback plan read null similarities.
  MemTable<float> t = ring(10);
  uql::UqlQuery q = query("FIND {k: 1} RETURN n");
  q.stages = {with_stage("_", "a"), expand_stage(), where_stage("similarity(b) > 0.5")};
  for (const OptimizerConfig cfg : {OptimizerConfig{0, 512, 1 << 20}, EXECUTOR_BUDGET}) {
    const CascadesPlan p = optimize_pipeline(q, t, cfg);
    // The set holds the stage index of the expansion, 1, whose output needs rescoring.
    EXPECT_EQ(p.exact_rerank_after, (std::set<std::uint64_t>{1}));
    EXPECT_EQ(operators(p), (std::vector<O>{O::NodeScan, O::ScopeProjection, O::GraphExpandSerial,
                                            O::ExactRerankHeap, O::ScalarFilter}));
    // The rerank shares index 1 with the expansion it follows; the filter keeps its own index 2.
    EXPECT_EQ(indexes(p), (std::vector<std::optional<std::uint64_t>>{std::nullopt, 0, 1, 1, 2}));
  }
  // Nothing reads similarity after the expansion: no rerank, planned or fallen back.
  q.stages.back() = where_stage("b.i > 3");
  EXPECT_TRUE(optimize_pipeline(q, t, OptimizerConfig{0, 512, 1 << 20}).exact_rerank_after.empty());
}

TEST(CascadesOptimizer, GroupBudgetFallsBackAtStage127) {
  MemTable<float> t = ring(10);
  uql::UqlQuery q = query("FIND {k: 1} RETURN n");
  // 200 identity With stages ("_ AS _") exceed the 128-group limit of EXECUTOR_BUDGET.
  for (int i = 0; i < 200; ++i) q.stages.push_back(with_stage("_", "_"));
  const CascadesPlan p = optimize_pipeline(q, t, EXECUTOR_BUDGET);
  // 128 groups are the entry plus stages 0..126, so the search stops before stage 127.
  EXPECT_EQ(p.groups.size(), 128u);
  EXPECT_EQ(p.groups.back().logical[0].stage_index, 126u);
  EXPECT_EQ(p.explored_expressions, 128u);
  // 201 planned stages minus 128 explored leaves 73 pruned to the fallback.
  EXPECT_EQ(p.pruned_expressions, 73u);
  // Fallback (search started, then ran out) is distinct from BudgetExceeded (no group at all, as
  // in ZeroBudgetsPlanEveryStageAsFallback).
  EXPECT_EQ(p.status, OptimizationStatus::Fallback);
  ASSERT_EQ(p.stages.size(), 201u);
  // Planned stage k + 1 holds pipeline stage k because the entry occupies slot 0.
  EXPECT_DOUBLE_EQ(p.stages[127].estimated_cost, 0.01 * 10);  // stage 126: the cost model
  EXPECT_DOUBLE_EQ(p.stages[128].estimated_cost, 10.0);       // stage 127: the fallback (N)
  // The rule log is evaluated over all stages, independently of where the memo search stopped.
  EXPECT_EQ(p.eliminated_with_stages.size(), 200u);           // the rules cover every stage
}

TEST(CascadesOptimizer, ExpansionFusedWithRankAndExactRerankAfterIt) {
  MemTable<float> t = ring(100);
  const CascadesPlan p = optimize_pipeline(
      query("SEARCH VECTOR [1.0, 0.0] TOP 5 WITH _ AS a EXPAND a OUTGOING [*1..2] AS b RANK b BY VECTOR [1.0, 0.0] "
            "TOP 3 RETURN b"),
      t, EXECUTOR_BUDGET);
  // The RANK after the expansion lets the optimizer choose the fused ExpandExactRerank, and the
  // rank then reads rows already ordered by the rerank.
  EXPECT_EQ(operators(p), (std::vector<O>{O::ExactVectorSearch, O::ScopeProjection, O::ExpandExactRerank,
                                          O::ExactRerankHeap, O::RankAlreadyOrdered}));
  EXPECT_EQ(indexes(p), (std::vector<std::optional<std::uint64_t>>{std::nullopt, 0, 1, 1, 2}));
  EXPECT_EQ(p.exact_rerank_after, std::set<std::uint64_t>{1});
  // F = 1 (one out-edge per node), H = 2: the expansion estimates 5 rows.
  EXPECT_EQ(p.stages[2].estimated_rows, 5u);
  EXPECT_DOUBLE_EQ(p.stages[2].estimated_cost, 0.8 * 5);
  // The exact rerank costs the 5 rows times the vector dimension 2.
  EXPECT_DOUBLE_EQ(p.stages[3].estimated_cost, 5.0 * 2);
  // RankAlreadyOrdered adds no cost because its input arrives sorted.
  EXPECT_EQ(p.stages[4].estimated_cost, 0.0);
  // The rerank stage has no memo group and does not count as explored: entry 1, With 1, Expand 2, Rank 2.
  EXPECT_EQ(p.groups.size(), 4u);
  EXPECT_EQ(p.explored_expressions, 6u);
  // best = 1 selects the second alternative in the Expand group, the fused expansion, over the
  // plain one.
  EXPECT_EQ(p.groups[2].best, 1u);
  EXPECT_EQ(p.groups[2].logical[0].kind, LogicalKind::Expand);
  // The Rank group takes the Expand group (id 2) as its input, skipping the ungrouped rerank
  // stage.
  EXPECT_EQ(p.groups[3].logical[0].inputs, std::vector<std::uint64_t>{2});

  // Without a RANK or a similarity after the expansion nothing is fused and no rerank is planned.
  const CascadesPlan q = optimize_pipeline(
      query("SEARCH VECTOR [1.0, 0.0] TOP 5 WITH _ AS a EXPAND a OUTGOING [*1..2] AS b RETURN b"), t,
      EXECUTOR_BUDGET);
  EXPECT_EQ(operators(q), (std::vector<O>{O::ExactVectorSearch, O::ScopeProjection, O::GraphExpandSerial}));
  EXPECT_TRUE(q.exact_rerank_after.empty());
}

TEST(CascadesOptimizer, ZeroRowExpansionKeepsThePlainExpansion) {
  MemTable<float> t = ring(100);
  // TOP 0 gives the expansion zero input rows, which changes the choice of alternatives.
  const CascadesPlan p = optimize_pipeline(
      query("SEARCH VECTOR [1.0, 0.0] TOP 0 WITH _ AS a EXPAND a OUTGOING [*1..2] AS b RANK b BY VECTOR [1.0, 0.0] "
            "TOP 3 RETURN b"),
      t, EXECUTOR_BUDGET);
  // The plain expansion is kept, and the rank becomes a second ExactRerankHeap instead of
  // RankAlreadyOrdered.
  EXPECT_EQ(operators(p), (std::vector<O>{O::ExactVectorSearch, O::ScopeProjection, O::GraphExpandSerial,
                                          O::ExactRerankHeap, O::ExactRerankHeap}));
  // Both groups pick alternative 0, the plain variants.
  EXPECT_EQ(p.groups[2].best, 0u);
  EXPECT_EQ(p.groups[3].best, 0u);
}

TEST(CascadesOptimizer, PropertyOriginCarriedThroughWithClearedByRank) {
  CostInputs in = inputs(1000);
  // Label r has 2000 edges over 1000 nodes, giving a base fanout of 2 before the skew from the
  // callback.
  in.graph.label_stats["r"] = LabelStats{2000, 1000, 1000};
  in.graph.max_out_degree = 50;
  std::vector<std::string> asked;
  // The callback records each field=value pair it is asked about, so the test can check when a
  // property origin reaches the expansion.
  in.cross_modal = [&](const std::string& f, const Json& v) -> std::optional<CrossModalStats> {
    asked.push_back(f + "=" + v.dump());
    CrossModalStats cm;
    cm.fanout_skew = 3.0;
    cm.sampled = 10;
    cm.generation = 0;
    return cm;
  };
  uql::UqlQuery q = query("FIND {k: 1} RETURN n");
  // The equality on city gives the scope an origin, and WITH n AS m carries it to the expansion.
  q.stages = {where_stage("n.city == 'x'"), with_stage("n", "m"), expand_stage({"r"})};
  CascadesPlan p = optimize_pipeline(q, in, EXECUTOR_BUDGET);
  // The value is passed as JSON, so the string literal arrives quoted.
  EXPECT_EQ(asked, std::vector<std::string>{R"(city="x")"});
  // R = ceil(0.25 x 1000) = 250 rows, F = 2 x 3.
  EXPECT_EQ(p.stages.back().estimated_rows, 1000u);
  EXPECT_DOUBLE_EQ(p.stages.back().estimated_cost, 6.0 * 1000);

  asked.clear();
  // A RANK between the filter and the expansion clears the origin, so the callback is never
  // consulted.
  q.stages = {where_stage("n.city == 'x'"), rank_stage(5), expand_stage({"r"})};
  p = optimize_pipeline(q, in, EXECUTOR_BUDGET);
  EXPECT_TRUE(asked.empty());
  // An inequality yields no property origin, so again nothing is asked.
  q.stages = {where_stage("n.city != 'x'"), expand_stage({"r"})};
  p = optimize_pipeline(q, in, EXECUTOR_BUDGET);
  EXPECT_TRUE(asked.empty());
}

TEST(CascadesOptimizer, PairStatisticsOfCompositeIndexesShapeTheEstimate) {
  MemTable<float> t(2);
  for (std::uint64_t id = 1; id <= 100; ++id) {
    // a and b are both id % 10, so the two fields are fully correlated: 10 of the 100 value pairs
    // ever occur.
    Json p = {{"a", id % 10}, {"b", id % 10}};
    json_normalize(p);
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1, 0}, std::move(p)).has_value());
  }
  uql::UqlQuery q = query("FIND {k: 1} RETURN n");
  q.stages = {with_stage("_", "n"), where_stage("n.a == 1 AND n.b == 1")};
  // Without pair statistics the two equalities are treated as independent: 0.25 x 0.25 = 0.0625,
  // and ceil(6.25) = 7 rows.
  EXPECT_EQ(optimize_pipeline(q, t, EXECUTOR_BUDGET).stages.back().estimated_rows, 7u);  // 0.0625 x 100
  const std::vector<std::string> comp = {"a", "b"};
  // Registering the composite index over (a, b) makes pair statistics available for the same
  // query.
  ASSERT_TRUE(MemTableTestAccess::property_indexes(t).register_composite(comp, t.payload_source()).has_value());
  // 10 x 10 combinations possible, 10 seen: C = 90 / 99.
  const double c = 90.0 / 99.0;
  // The estimate blends the single-field selectivity 0.25 (full correlation) and 0.0625
  // (independence) by C; with C = 90/99 this is ceil(23.29...) = 24 rows.
  const auto want = static_cast<std::uint64_t>(std::ceil((0.25 * c + 0.0625 * (1 - c)) * 100));
  EXPECT_EQ(optimize_pipeline(q, t, EXECUTOR_BUDGET).stages.back().estimated_rows, want);
}

TEST(CascadesOptimizer, MemorySharesFollowWorkingMemory) {
  // Every stage below 4096 bytes: equal shares of the budget, rounded down.
  MemTable<float> empty(2);
  uql::UqlQuery q = query("FIND {k: 1} RETURN n");
  q.stages = {with_stage("_", "a"), with_stage("a", "b")};
  const CascadesPlan p = optimize_pipeline(q, empty, EXECUTOR_BUDGET);
  ASSERT_EQ(p.stages.size(), 3u);
  // Three stages share the 64 MiB budget: 67108864 / 3 = 22369621 bytes each.
  for (const auto& s : p.stages) EXPECT_EQ(s.budget_bytes, 67108864u / 3);

  // Shares follow w even when the summed working memory passes 2^64: the two large stages get half
  // each (a saturated sum would leave them almost nothing), and the shares never exceed the budget.
  std::vector<PlannedStage> stages(3);
  stages[0].temp_bytes = 1ULL << 63;
  stages[1].temp_bytes = 1ULL << 63;
  stages[2].temp_bytes = 0;
  // The two 2^63 stages sum to exactly 2^64, which overflows a 64-bit sum.
  share_memory_budget(stages, 67108864);
  EXPECT_GE(stages[0].budget_bytes, 67108864u / 2 - 1);
  EXPECT_EQ(stages[0].budget_bytes, stages[1].budget_bytes);
  // Once any stage needs 4096 bytes or more, shares follow working memory, so the stage needing
  // nothing gets nothing.
  EXPECT_EQ(stages[2].budget_bytes, 0u);
  EXPECT_LE(stages[0].budget_bytes + stages[1].budget_bytes + stages[2].budget_bytes, 67108864u);

  std::vector<PlannedStage> max(2);
  max[0].temp_bytes = U64_MAX;
  max[1].temp_bytes = 4096;
  // Here both the summed working memory and the budget are at the 64-bit maximum.
  share_memory_budget(max, U64_MAX);
  EXPECT_GT(max[0].budget_bytes, U64_MAX - (1ULL << 13));
  // The small stage's proportional share, 4096 x U64_MAX / (U64_MAX + 4096), lies just below 4096
  // and rounds down to 4095.
  EXPECT_EQ(max[1].budget_bytes, 4095u);
  EXPECT_LE(max[0].budget_bytes, U64_MAX - max[1].budget_bytes);
}

TEST(CascadesOptimizer, ManyStagesStayLinear) {
  uql::UqlQuery q = query("FIND {k: 1} AS n RETURN n ORDER BY similarity(n)");
  const std::size_t n = 30000;  // quadratic similarity checks would take ~10^9 stage visits
  // Each expansion is followed by later readers of similarity (the ORDER BY in RETURN), so each
  // gets a rerank.
  q.stages.assign(n, expand_stage());
  const CascadesPlan p = optimize_pipeline(q, inputs(10), OptimizerConfig{U64_MAX, U64_MAX, 1 << 26});
  EXPECT_EQ(p.status, OptimizationStatus::Complete);
  // n expansion groups plus the entry; reranks get no groups.
  EXPECT_EQ(p.groups.size(), n + 1);
  // Entry, n expansions and n reranks give 2n + 1 planned stages.
  EXPECT_EQ(p.stages.size(), 2 * n + 1);
  EXPECT_EQ(p.exact_rerank_after.size(), n);
}

TEST(CascadesOptimizer, CheapestByTotalOrderKeepsTheEarlierOnTies) {
  std::vector<PhysicalExpr> c(4);
  c[0].estimated_cost = 5.0;
  // Costs are compared by IEEE total order rather than by operator<, so a NaN still has a defined
  // place.
  c[1].estimated_cost = std::numeric_limits<double>::quiet_NaN();  // positive NaN: above +inf
  c[2].estimated_cost = 2.0;
  c[3].estimated_cost = 2.0;
  // Stages 2 and 3 tie at 2.0, and the earlier index wins.
  EXPECT_EQ(cheapest(c), 2u);
  c[3].estimated_cost = -std::numeric_limits<double>::quiet_NaN();  // negative NaN: below -inf
  EXPECT_EQ(cheapest(c), 3u);
  c[0].estimated_cost = -0.0;
  c[2].estimated_cost = 0.0;
  c[3].estimated_cost = 1.0;
  // Under total order -0.0 sorts before 0.0, so index 0 is cheaper than index 2.
  EXPECT_EQ(cheapest(c), 0u);
}

TEST(CascadesPlanJson, StagesRulesAndStatus) {
  // Each status serializes as a lowercase snake_case string.
  EXPECT_EQ(optimization_status_to_json(OptimizationStatus::Complete), Json("complete"));
  EXPECT_EQ(optimization_status_to_json(OptimizationStatus::Fallback), Json("fallback"));
  EXPECT_EQ(optimization_status_to_json(OptimizationStatus::BudgetExceeded), Json("budget_exceeded"));
  EXPECT_EQ(applied_rules_to_json({}).dump(), "[]");
  // Keys come out in alphabetical order because nlohmann::json objects are sorted maps by default.
  EXPECT_EQ(applied_rules_to_json({AppliedRule{RULE_MERGE_ADJACENT_FILTERS, REASON_MERGE_FILTERS, 3, true}}).dump(),
            R"([{"applied":true,"name":"merge_adjacent_filters","reason":"相邻过滤按 AND 合并且保持求值顺序",)"
            R"("stage_index":3}])");

  PhysicalExpr lookup;
  lookup.op = O::PropertyHashLookup;
  lookup.estimated_cost = 9.5;
  lookup.estimated_rows = 7;
  lookup.temp_bytes = 56;
  lookup.payload_page_reads = 7;
  lookup.materialized = true;
  // A stage with no pipeline index is an entry stage; its index serializes as null.
  PlannedStage entry = planned(std::nullopt, lookup);
  PhysicalExpr inf;
  inf.op = O::GraphAlgorithm;
  inf.estimated_cost = std::numeric_limits<double>::infinity();
  const Json j = planned_stages_to_json({entry, planned(4, inf)});
  // The properties object follows from the operator alone; the planned stage only adds counters
  // and budget_bytes, which stays 0 because no memory budget was shared.
  EXPECT_EQ(j[0].dump(),
            R"({"budget_bytes":0,"estimated_cost":9.5,"estimated_rows":7,"exact":true,"graph_page_reads":0,)"
            R"("materialized":true,"operator":"property_hash_lookup","payload_page_reads":7,)"
            R"("properties":{"available_columns":["node_id","payload"],"exactness":"exact",)"
            R"("materialization":"streaming","ordering":"node_id","path":"unavailable","score":"none"},)"
            R"("stage_index":null,"temp_bytes":56,"vector_page_reads":0})");
  // An infinite cost cannot be written as a JSON number, so it serializes as null.
  EXPECT_TRUE(j[1]["estimated_cost"].is_null());
  EXPECT_EQ(j[1]["stage_index"], Json(4u));
  EXPECT_EQ(j[1]["properties"]["path"], Json("available"));
  EXPECT_EQ(j[1]["properties"]["score"], Json("graph"));

  PlannedStage ordered = entry;
  // A property ordering carries the field name, so it serializes as a one-key object rather than a
  // plain string.
  ordered.properties.ordering = OrderingProperty{OrderingProperty::Kind::PropertyDesc, "age"};
  EXPECT_EQ(planned_stages_to_json({ordered})[0]["properties"]["ordering"].dump(), R"({"property_desc":"age"})");
}

TEST(CascadesPlanRecords, PropertiesByOperator) {
  const struct {
    O op;
    const char* ordering;
    const char* exactness;
    const char* materialization;
    const char* score;
    const char* path;
  } table[] = {
      {O::ExactVectorSearch, "similarity_desc", "exact", "materialized", "exact_similarity", "unavailable"},
      {O::ExpandExactRerank, "similarity_desc", "exact", "materialized", "exact_similarity", "unavailable"},
      {O::ExactRerankHeap, "similarity_desc", "exact", "materialized", "exact_similarity", "unavailable"},
      {O::DuroroVectorSearch, "similarity_desc", "approximate", "materialized", "approximate_similarity",
       "unavailable"},
      {O::AnnExactRerank, "similarity_desc", "approximate", "materialized", "approximate_similarity", "unavailable"},
      {O::RankAlreadyOrdered, "similarity_desc", "exact", "streaming", "exact_similarity", "unavailable"},
      {O::GraphFirstSource, "node_id", "exact", "materialized", "graph", "unavailable"},
      {O::GraphExpandSerial, "node_id", "exact", "materialized", "graph", "unavailable"},
      {O::GraphExpandParallel, "node_id", "exact", "materialized", "graph", "unavailable"},
      {O::GraphExpandIncoming, "node_id", "exact", "materialized", "graph", "unavailable"},
      {O::GraphExpandLabelDirectory, "node_id", "exact", "materialized", "graph", "unavailable"},
      {O::GraphAlgorithm, "node_id", "exact", "materialized", "graph", "available"},
      {O::NodeScan, "node_id", "exact", "streaming", "none", "unavailable"},
      {O::PropertyIndexIntersection, "node_id", "exact", "streaming", "none", "unavailable"},
      {O::TextFirstSource, "node_id", "exact", "streaming", "none", "unavailable"},
      {O::ScopeProjection, "node_id", "exact", "streaming", "none", "unavailable"},
      {O::PayloadFilterScan, "node_id", "exact", "streaming", "none", "unavailable"},
      {O::ScalarFilter, "node_id", "exact", "streaming", "none", "unavailable"},
      {O::ReturnProjection, "node_id", "exact", "streaming", "none", "unavailable"},
  };
  // SCOPED_TRACE prefixes any failure with the operator's name, so a wrong row in the table can be
  // identified.
  for (const auto& row : table) {
    SCOPED_TRACE(physical_operator_name(row.op));
    PhysicalExpr e;
    e.op = row.op;
    // A default PhysicalExpr with only op set shows that every property is derived from the
    // operator.
    const Json p = planned_stages_to_json({planned(1, e)})[0]["properties"];
    EXPECT_EQ(p["ordering"], Json(row.ordering));
    EXPECT_EQ(p["exactness"], Json(row.exactness));
    EXPECT_EQ(p["materialization"], Json(row.materialization));
    EXPECT_EQ(p["score"], Json(row.score));
    EXPECT_EQ(p["path"], Json(row.path));
  }
  // Operator names are snake_case forms of the enum names.
  EXPECT_STREQ(physical_operator_name(O::ExactVectorSearch), "exact_vector_search");
  EXPECT_STREQ(physical_operator_name(O::ReturnProjection), "return_projection");
  EXPECT_STREQ(physical_operator_name(O::PropertyCompositeLookup), "property_composite_lookup");
}
