/*
 * Checks the planner's cost model against hand-computed numbers. The helpers build a store
 * description (`CostInputs`) and a traversal clause, and each test feeds them to one cost
 * function. The functions under test are row and page rounding, predicate selectivity with
 * per-field and pair statistics, gathering those statistics from payloads or the index registry,
 * and the candidates for entry, WHERE, EXPAND, RANK, graph and fallback stages. Each expectation
 * follows from the row count N, the dimension D and the statistics set just before the call.
 */
#include "query/plan/cascades_cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "cascades_test_support.hpp"
#include "query/plan/cascades_optimizer.hpp"
#include "storage/memtable.hpp"

using namespace vizodozav;
using namespace vizodozav::cascades;
using test_support::predicate;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Used to show that rounding turns NaN into 0 rows while the clamp passes it through unchanged.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Empty index and pair maps mean no statistics, so comparisons fall back to the default
// selectivity of 0.25.
double sel(const char* text, std::uint64_t n, const IndexStatsMap& idx = {}, const PairStatsMap& pairs = {}) {
  return estimate_predicate_selectivity(predicate(text), n, idx, pairs);
}

// Inputs of a store of n nodes, dimension d, f32, no edges, no indexes.
CostInputs inputs(std::uint64_t n, std::uint64_t d = 4) {
  // An element size of 4 bytes matches f32, so vector bytes are N·D·4; every other field keeps its
  // default.
  CostInputs in;
  in.node_count = n;
  in.dimension = d;
  in.element_size = 4;
  return in;
}

// `min_hops` is fixed at 1, so only `max_hops`, the labels and the direction change the estimate.
uql::ExpandClause clause(std::vector<std::string> labels = {}, std::uint64_t max_hops = 1,
                         uql::TraversalDirection dir = uql::TraversalDirection::Outgoing) {
  uql::ExpandClause c;
  c.labels = std::move(labels);
  c.max_hops = max_hops;
  c.min_hops = 1;
  c.direction = dir;
  return c;
}

}  // namespace

// A positive fraction of a row rounds up to 1. Negative values and NaN give 0, and anything too
// large for u64, including infinity, saturates at the maximum.
TEST(CascadesCostArithmetic, RoundingSaturationAndNaN) {
  EXPECT_EQ(rows_from_float(0.2), 1u);
  EXPECT_EQ(rows_from_float(3.0), 3u);
  EXPECT_EQ(rows_from_float(0.0), 0u);
  EXPECT_EQ(rows_from_float(-3.5), 0u);
  EXPECT_EQ(rows_from_float(NaN), 0u);
  EXPECT_EQ(rows_from_float(1e30), U64_MAX);
  EXPECT_EQ(rows_from_float(std::numeric_limits<double>::infinity()), U64_MAX);
  // Pages are bytes rounded up to 4096. For U64_MAX the rounded result is exactly 2^52, because
  // 2^64 / 2^12 = 2^52.
  EXPECT_EQ(pages(0), 0u);
  EXPECT_EQ(pages(1), 1u);
  EXPECT_EQ(pages(4096), 1u);
  EXPECT_EQ(pages(4097), 2u);
  EXPECT_EQ(pages(U64_MAX), 1ULL << 52);
  // The value is clamped into [0, upper], but NaN stays NaN.
  EXPECT_TRUE(std::isnan(clamp_keep_nan(NaN, 1.0)));
  EXPECT_EQ(clamp_keep_nan(-0.5, 1.0), 0.0);
  EXPECT_EQ(clamp_keep_nan(7.0, 3.0), 3.0);
}

TEST(CascadesCostSelectivity, Table) {
  const IndexStatsMap age = {{"age", 10}};
  // With 10 distinct values indexed for age, a comparison selects 1/10. An unindexed field or a
  // missing index gives 0.25.
  EXPECT_DOUBLE_EQ(sel("n.age > 3", 1000, age), 0.1);
  EXPECT_DOUBLE_EQ(sel("n.age > 3", 1000), 0.25);
  EXPECT_DOUBLE_EQ(sel("n.other > 3", 1000, age), 0.25);
  // A property only on the right side never uses the statistics.
  EXPECT_DOUBLE_EQ(estimate_predicate_selectivity(
                       uql::Predicate::Compare{uql::UqlExpr::literal(std::int64_t(3)), uql::UqlCompOp::Lt,
                                               uql::UqlExpr::property("n", "age")},
                       1000, age, {}),
                   0.25);
  // The lower bound 1 / N: on an empty store an indexed comparison is 1.
  EXPECT_DOUBLE_EQ(sel("n.age > 3", 0, age), 1.0);
  // The 1/N floor wins over 1/1000: with 4 nodes the result is 0.25.
  EXPECT_DOUBLE_EQ(sel("n.age > 3", 4, IndexStatsMap{{"age", 1000}}), 0.25);
  // A distinct count of 0 gives selectivity 1.
  EXPECT_DOUBLE_EQ(sel("n.age > 3", 1000, IndexStatsMap{{"age", 0}}), 1.0);
  EXPECT_DOUBLE_EQ(sel("n MATCHES {k: 1}", 1000), 0.1);
  EXPECT_DOUBLE_EQ(sel("NOT n.x > 1", 1000), 0.75);
  // OR is inclusion–exclusion, 0.25 + 0.25 − 0.0625 = 0.4375, and AND multiplies, 0.25 · 0.25.
  EXPECT_DOUBLE_EQ(sel("n.x > 1 OR n.y > 1", 1000), 0.4375);
  EXPECT_DOUBLE_EQ(sel("n.x > 1 AND n.y > 1", 1000), 0.0625);
}

TEST(CascadesCostSelectivity, CorrelationOfEqualityPairs) {
  PairStatsMap pairs;
  // The stats fields are the two names, each field's distinct count, the distinct pair count and
  // the row count. The correlation c = 90/99 fits (10·10 − 10)/(10·10 − 1). The result blends the
  // dependent estimate, which is the smaller selectivity (0.25), with the independent product
  // (0.0625).
  pairs[{"a", "b"}] = ColumnPairStats{"b", "a", 10, 10, 10, 50};
  const double c = 90.0 / 99.0;
  const double want = 0.25 * c + 0.0625 * (1.0 - c);
  EXPECT_DOUBLE_EQ(sel("n.a == 1 AND n.b == 2", 1000, {}, pairs), want);
  EXPECT_DOUBLE_EQ(sel("n.b == 'x' AND n.a == 2", 1000, {}, pairs), want);
  // 100 pairs equal 10·10, so c = 0 and only the product remains.
  pairs[{"a", "b"}].pair_distinct = 100;  // every combination seen: independent
  EXPECT_DOUBLE_EQ(sel("n.a == 1 AND n.b == 2", 1000, {}, pairs), 0.0625);
  // More pairs than the product would make c negative; it is clamped to 0.
  pairs[{"a", "b"}].pair_distinct = 500;  // above n: raised to 0
  EXPECT_DOUBLE_EQ(sel("n.a == 1 AND n.b == 2", 1000, {}, pairs), 0.0625);
  // With one value per field the product is 1, the denominator is 0 and the pair statistics are
  // ignored. The next case ignores them because there are no rows.
  pairs[{"a", "b"}] = ColumnPairStats{"a", "b", 1, 1, 1, 9};  // n < 2
  EXPECT_DOUBLE_EQ(sel("n.a == 1 AND n.b == 2", 1000, {}, pairs), 0.0625);
  pairs[{"a", "b"}] = ColumnPairStats{"a", "b", 10, 10, 10, 0};  // no rows
  EXPECT_DOUBLE_EQ(sel("n.a == 1 AND n.b == 2", 1000, {}, pairs), 0.0625);
  pairs[{"a", "b"}] = ColumnPairStats{"a", "b", 10, 10, 10, 50};
  // Only equalities between a property and a literal take part.
  EXPECT_DOUBLE_EQ(sel("n.a > 1 AND n.b == 2", 1000, {}, pairs), 0.0625);
  EXPECT_DOUBLE_EQ(sel("n.a == m.b AND n.b == 2", 1000, {}, pairs), 0.0625);
  // Fully dependent fields give the smaller estimate.
  pairs[{"a", "b"}] = ColumnPairStats{"a", "b", 10, 10, 1, 50};
  // One pair over 10·10 combinations gives c = 1, so the estimate is min(1/10 from the index,
  // 0.25) = 0.1.
  EXPECT_DOUBLE_EQ(sel("n.a == 1 AND n.b == 2", 1000, IndexStatsMap{{"a", 10}}, pairs), 0.1);
}

TEST(CascadesCostStatistics, PairStatisticsFromPayloads) {
  const std::vector<Json> payloads = {
      Json::parse(R"({"city":"x","age":1,"k":1})"), Json::parse(R"({"city":"x","age":2})"),
      Json::parse(R"({"city":"y","age":1})"),       Json::parse(R"({"city":"y","age":1.0})"),
      Json::parse(R"({"city":"z"})"),               Json::parse(R"([1,2])"),
      Json::parse(R"({"city":"x","age":1})"),
  };
  // Every pair of the composite's fields is counted in one scan. The map key is the sorted name
  // pair, while the stats keep the names in composite order.
  const auto stats = compute_pair_stats({{"city", "age", "k"}}, [&](const auto& visit) {
    for (const auto& p : payloads) visit(p);
  });
  ASSERT_EQ(stats.size(), 3u);
  // Only rows holding both fields count: payloads 1, 2, 3, 4 and 7, so 5 rows. There are 2 cities,
  // and ages 1, 2 and 1.0 count as 3 distinct values. The pairs are (x,1), (x,2), (y,1) and
  // (y,1.0), so 4. The array payload and the row without an age are skipped.
  EXPECT_EQ(stats.at({"age", "city"}), (ColumnPairStats{"city", "age", 2, 3, 4, 5}));
  EXPECT_EQ(stats.at({"city", "k"}), (ColumnPairStats{"city", "k", 1, 1, 1, 1}));
  EXPECT_EQ(stats.at({"age", "k"}), (ColumnPairStats{"age", "k", 1, 1, 1, 1}));
  // Without a composite index the visitor is never called.
  EXPECT_TRUE(compute_pair_stats({}, [](const auto&) { FAIL() << "no composite, no scan"; }).empty());
}

TEST(CascadesCostStatistics, IndexStatisticsMatchTheRegistryList) {
  MemTable<float> t(2);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    Json p = {{"a", id % 3}, {"b", id % 2}, {"c", id}};
    json_normalize(p);
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1, 0}, std::move(p)).has_value());
  }
  auto& r = t.property_indexes;
  const auto src = t.payload_source();
  ASSERT_TRUE(r.register_hash("a", src).has_value());
  ASSERT_TRUE(r.register_ordered("a", src).has_value());
  ASSERT_TRUE(r.register_bitmap("b", src).has_value());
  ASSERT_TRUE(r.register_ordered("c", src).has_value());
  const std::vector<std::string> comp = {"a", "b"};
  ASSERT_TRUE(r.register_composite(comp, src).has_value());
  const IndexStatsMap fast = index_stats_map(r);
  EXPECT_EQ(fast, index_stats_map(r.stats()));
  // `a = id % 3` gives 3 values and `c = id` gives 6. The composite "a,b" over ids 1..6 sees all 6
  // combinations of id%3 and id%2.
  EXPECT_EQ(fast.at("a"), 3u);
  EXPECT_EQ(fast.at("c"), 6u);
  EXPECT_EQ(fast.at("a,b"), 6u);
}

TEST(CascadesCostEntry, CandidatesPerEntryKind) {
  CostInputs in = inputs(1000, 8);
  const auto entry = [&](const char* text) { return entry_candidate(test_support::query(text).entry, in); };

  PhysicalExpr e = entry("MATCH (a)-[]->(b) RETURN a");
  EXPECT_EQ(e.op, PhysicalOperator::NodeScan);
  // A full scan costs N·D = 1000·8 and returns every node. Temporary memory is 192 bytes per row.
  EXPECT_DOUBLE_EQ(e.estimated_cost, 8000.0);
  EXPECT_EQ(e.estimated_rows, 1000u);
  EXPECT_EQ(e.temp_bytes, 192000u);
  // 32000 bytes of vectors round up to 8 pages.
  EXPECT_EQ(e.vector_page_reads, 8u);  // 1000 x 8 x 4 bytes
  EXPECT_TRUE(e.exact && e.materialized);
  // A property pattern in MATCH, optional or not, makes the graph the first source. FIND needs a
  // registry with a matching index before it turns into a lookup.
  EXPECT_EQ(entry("MATCH (a {k: 1})-[]->(b) RETURN a").op, PhysicalOperator::GraphFirstSource);
  EXPECT_EQ(entry("OPTIONAL MATCH (a {k: 1}) RETURN a").op, PhysicalOperator::GraphFirstSource);
  EXPECT_EQ(entry("FIND {k: 1} RETURN n").op, PhysicalOperator::NodeScan);

  MemTable<float> t(2);
  ASSERT_TRUE(t.property_indexes.register_hash("k", t.payload_source()).has_value());
  in.registry = &t.property_indexes;
  EXPECT_EQ(entry("FIND {k: 1} RETURN n").op, PhysicalOperator::PropertyHashLookup);
  // The index covers only k, so a second field sends FIND back to a scan.
  EXPECT_EQ(entry("FIND {k: 1, m: 2} RETURN n").op, PhysicalOperator::NodeScan);

  e = entry("SEARCH VECTOR [1.0, 0.0] TOP 5 RETURN n");
  EXPECT_EQ(e.op, PhysicalOperator::ExactVectorSearch);
  EXPECT_EQ(e.estimated_rows, 5u);
  EXPECT_DOUBLE_EQ(e.estimated_cost, 8000.0);

  in.has_duroro = true;
  e = entry("SEARCH VECTOR [1.0, 0.0] TOP 200 RETURN n");
  EXPECT_EQ(e.op, PhysicalOperator::DuroroVectorSearch);
  // The approximate search costs about log2 of TOP, floored, times D, and its result is marked
  // inexact.
  EXPECT_DOUBLE_EQ(e.estimated_cost, 7.0 * 8.0);  // floor(log2(200)) x D
  EXPECT_FALSE(e.exact);
  // TOP 0: no rows, no cost, but the vector pages still count every vector.
  e = entry("SEARCH VECTOR [1.0, 0.0] TOP 0 RETURN n");
  EXPECT_EQ(e.estimated_rows, 0u);
  EXPECT_EQ(e.estimated_cost, 0.0);
  EXPECT_EQ(e.vector_page_reads, 8u);

  // Saturation: a huge dimension saturates the byte product before the page count.
  CostInputs big = inputs(U64_MAX, U64_MAX);
  // The byte count N·D·4 saturates at U64_MAX, so the page count is pages(U64_MAX) = 2^52 rather
  // than overflowing.
  EXPECT_EQ(entry_candidate(test_support::query("FIND {k: 1} RETURN n").entry, big).vector_page_reads, 1ULL << 52);
  EXPECT_EQ(entry_candidate(test_support::query("FIND {k: 1} RETURN n").entry, big).temp_bytes, U64_MAX);
}

TEST(CascadesCostStages, WhereCandidatesAndIndexAlternatives) {
  MemTable<float> t(2);
  const auto src = t.payload_source();
  ASSERT_TRUE(t.property_indexes.register_hash("a", src).has_value());
  ASSERT_TRUE(t.property_indexes.register_hash("b", src).has_value());
  ASSERT_TRUE(t.property_indexes.register_ordered("o", src).has_value());
  CostInputs in = inputs(1000);
  in.registry = &t.property_indexes;

  auto ops = [&](const char* text) {
    std::vector<PhysicalOperator> out;
    for (const auto& c : where_candidates(predicate(text), 100, in)) out.push_back(c.op);
    return out;
  };
  using O = PhysicalOperator;
  // A payload scan is always the first candidate; an index on the compared field adds its lookup.
  EXPECT_EQ(ops("n.a == 1"), (std::vector<O>{O::PayloadFilterScan, O::PropertyHashLookup}));
  EXPECT_EQ(ops("n.o > 1"), (std::vector<O>{O::PayloadFilterScan, O::PropertyOrderedLookup}));
  // With both fields hash-indexed, the composite, bitmap and intersection alternatives are also
  // offered.
  EXPECT_EQ(ops("n.a == 1 AND n.b == 2"),
            (std::vector<O>{O::PayloadFilterScan, O::PropertyHashLookup, O::PropertyCompositeLookup,
                            O::PropertyBitmapLookup, O::PropertyIndexIntersection}));
  EXPECT_EQ(ops("n.a == 1 AND n.o == 2"),
            (std::vector<O>{O::PayloadFilterScan, O::PropertyHashLookup, O::PropertyOrderedLookup}));
  // The same field twice yields a single lookup, not an intersection.
  EXPECT_EQ(ops("n.a == 1 AND n.a == 2"), (std::vector<O>{O::PayloadFilterScan, O::PropertyHashLookup}));
  EXPECT_EQ(ops("n.z == 1"), (std::vector<O>{O::PayloadFilterScan}));
  // A right side that is neither a literal nor a property allows only a scalar filter.
  EXPECT_EQ(ops("n.a > depth(n)"), (std::vector<O>{O::ScalarFilter}));
  // Two literals: property-only, no fields, no alternatives.
  EXPECT_EQ(where_candidates(uql::Predicate::Compare{uql::UqlExpr::literal(std::int64_t(1)), uql::UqlCompOp::Eq,
                                                     uql::UqlExpr::literal(std::int64_t(1))},
                             100, in)
                .size(),
            1u);

  const auto c = where_candidates(predicate("n.a == 1"), 100, in);
  // The scan reads one payload page per input row: 100 rows cost 100 and keep 100 · 0.25 = 25
  // rows.
  EXPECT_DOUBLE_EQ(c[0].estimated_cost, 100.0);
  EXPECT_EQ(c[0].estimated_rows, 25u);
  EXPECT_EQ(c[0].payload_page_reads, 100u);
  EXPECT_FALSE(c[0].materialized);
  // The hash lookup costs 8 + 0.2 per result row, which is 13 for 25 rows. It materializes 25 · 8
  // = 200 bytes and reads only the matching payloads.
  EXPECT_DOUBLE_EQ(c[1].estimated_cost, 8.0 + 0.2 * 25);
  EXPECT_EQ(c[1].temp_bytes, 200u);
  EXPECT_EQ(c[1].payload_page_reads, 25u);
  EXPECT_TRUE(c[1].materialized);
  const auto s = where_candidates(predicate("n.a > depth(n)"), 100, in);
  // The scalar filter costs 0.2 per row and reads no payload pages.
  EXPECT_DOUBLE_EQ(s[0].estimated_cost, 20.0);
  EXPECT_EQ(s[0].payload_page_reads, 0u);
}

TEST(CascadesCostStages, ExpansionFanout) {
  CostInputs in = inputs(100000);
  // No edges: F = 1, OUT = min(R, N).
  EXPECT_DOUBLE_EQ(expansion_fanout(clause(), in, std::nullopt), 1.0);
  auto c = expand_candidates(clause({}, 3), 50, false, std::nullopt, in);
  EXPECT_EQ(c[0].estimated_rows, 50u);

  // Degree histogram: T = 9; P90 = 4; S1 = 25, S2 = 133 (the last bucket bounded by the maximum 10).
  in.graph.node_count = 10;
  in.graph.edge_count = 20;
  in.graph.avg_out_degree = 2.0;
  in.graph.max_out_degree = 10;
  in.graph.out_degree_histogram = {{0, 0}, {1, 5}, {2, 3}, {4, 1}, {8, 0}, {16, 0}, {64, 0}, {U64_MAX, 1}};
  // Each bucket counts at its bound, and the last bucket counts at the maximum degree 10. This
  // gives S1 = 5·1+3·2+1·4+1·10 and S2 = 5·1+3·4+1·16+1·100, and the fanout is S2/S1.
  EXPECT_DOUBLE_EQ(expansion_fanout(clause(), in, std::nullopt), 133.0 / 25.0);

  // Labels: sum of edge_count / distinct sources over the labels that have statistics, at least 1.
  in.graph.label_stats["K"] = LabelStats{30, 10, 5};
  in.graph.label_stats["L"] = LabelStats{4, 0, 4};
  // K contributes 30/10 = 3. L still contributes 4 with a zero source count, and M has no
  // statistics and adds nothing.
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"K", "L", "M"}), in, std::nullopt), 3.0 + 4.0);
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"M"}), in, std::nullopt), 1.0);
  in.graph.label_stats.clear();
  // Once labels are named, missing label statistics give 1 even though the degree histogram is
  // set.
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"K"}), in, std::nullopt), 1.0);

  // The cross-modal correction: only current statistics with at least two samples; capped at max degree.
  in.graph.label_stats["K"] = LabelStats{30, 10, 5};
  in.change_counter = 9;
  CrossModalStats cm;
  cm.fanout_skew = 2.0;
  cm.sampled = 2;
  cm.generation = 9;
  std::vector<std::string> asked;
  in.cross_modal = [&](const std::string& f, const Json& v) -> std::optional<CrossModalStats> {
    asked.push_back(f + "=" + v.dump());
    return cm;
  };
  const auto origin = std::make_optional(std::make_pair(std::string("city"), Json("x")));
  // The statistics are current (generation 9 equals the change counter) with two samples, so the
  // skew scales 3 to 6. The callback is asked once with the origin field and value.
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"K"}), in, origin), 6.0);
  EXPECT_EQ(asked, std::vector<std::string>{R"(city="x")"});
  cm.fanout_skew = 50.0;
  // 3 · 50 = 150 is capped at the maximum out-degree 10.
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"K"}), in, origin), 10.0);
  cm.fanout_skew = 0.1;  // not raised back to 1
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"K"}), in, origin), 0.30000000000000004);
  cm.fanout_skew = -1.0;
  // A negative skew clamps the fanout to 0.
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"K"}), in, origin), 0.0);
  cm.fanout_skew = 2.0;
  cm.generation = 8;
  // Stale statistics (generation 8) and, below, a single sample leave the plain label fanout of 3.
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"K"}), in, origin), 3.0);
  cm.generation = 9;
  cm.sampled = 1;
  EXPECT_DOUBLE_EQ(expansion_fanout(clause({"K"}), in, origin), 3.0);
}

TEST(CascadesCostStages, ExpansionRowsHopsAndOperators) {
  CostInputs in = inputs(1000000, 8);
  in.graph.label_stats["K"] = LabelStats{20, 10, 10};  // F = 2 for [:K]
  using O = PhysicalOperator;
  // H = min(max(max_hops, 1), 8).
  EXPECT_EQ(expand_candidates(clause({"K"}, 0), 10, false, std::nullopt, in)[0].estimated_rows, 20u);
  // Hops are capped at 8: 10 · 2^8 = 2560. The next case clamps the result to N.
  EXPECT_EQ(expand_candidates(clause({"K"}, 20), 10, false, std::nullopt, in)[0].estimated_rows, 2560u);
  EXPECT_EQ(expand_candidates(clause({"K"}, 20), 1000000, false, std::nullopt, in)[0].estimated_rows, 1000000u);

  // 4095 rows are expanded serially, 4096 in parallel (F = 1 without edges).
  EXPECT_EQ(expand_candidates(clause(), 4095, false, std::nullopt, in)[0].op, O::GraphExpandSerial);
  // The serial/parallel switch lies between 4095 and 4096 input rows.
  EXPECT_EQ(expand_candidates(clause(), 4096, false, std::nullopt, in)[0].op, O::GraphExpandParallel);
  EXPECT_EQ(expand_candidates(clause({"K"}), 1, false, std::nullopt, in)[0].op, O::GraphExpandLabelDirectory);
  EXPECT_EQ(expand_candidates(clause({"K"}, 1, uql::TraversalDirection::Incoming), 1, false, std::nullopt, in)[0].op,
            O::GraphExpandIncoming);

  const auto c = expand_candidates(clause({"K"}, 1), 100, true, std::nullopt, in);
  ASSERT_EQ(c.size(), 2u);
  // One hop of F = 2 over 100 rows gives 200 rows. These take 200 · 192 temporary bytes and span
  // two 4096-byte pages of graph data.
  EXPECT_DOUBLE_EQ(c[0].estimated_cost, 2.0 * 200);
  EXPECT_EQ(c[0].temp_bytes, 200u * 192);
  EXPECT_EQ(c[0].graph_page_reads, 2u);  // 6400 bytes
  EXPECT_EQ(c[0].vector_page_reads, 0u);
  EXPECT_EQ(c[1].op, O::ExpandExactRerank);
  EXPECT_DOUBLE_EQ(c[1].estimated_cost, 0.8 * 400);
  // The rerank alternative reads the 200 rows' vectors, 200·8·4 = 6400 bytes, which is 2 pages.
  EXPECT_EQ(c[1].vector_page_reads, 2u);  // 200 x 8 x 4 bytes
  EXPECT_EQ(c[1].graph_page_reads, 2u);

  // A reach beyond every count gives N.
  in.graph.label_stats["K"] = LabelStats{U64_MAX, 1, 1};
  in.graph.label_stats["J"] = LabelStats{U64_MAX, 1, 1};
  in.graph.max_out_degree = 0;
  // Saturated label counts with no degree cap overflow every product, so the estimate clamps to N.
  EXPECT_EQ(expand_candidates(clause({"K", "J"}, 8), 1ULL << 60, false, std::nullopt, in)[0].estimated_rows,
            1000000u);
}

TEST(CascadesCostStages, RankGraphRerankAndFallback) {
  CostInputs in = inputs(5000, 8);
  in.graph.avg_out_degree = 3.0;
  uql::RankClause rank;
  rank.top_k = 10;
  PlannedStage unordered = planned(std::nullopt, PhysicalExpr{});
  auto r = rank_candidates(rank, 100, unordered, in);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].op, PhysicalOperator::ExactRerankHeap);
  // An unordered input is reranked exactly: 100 rows · D 8 = 800, keeping TOP 10 and reading 3200
  // vector bytes, which is 1 page.
  EXPECT_DOUBLE_EQ(r[0].estimated_cost, 800.0);
  EXPECT_EQ(r[0].estimated_rows, 10u);
  EXPECT_EQ(r[0].temp_bytes, 1600u);
  EXPECT_EQ(r[0].vector_page_reads, 1u);
  PhysicalExpr exact_order;
  exact_order.op = PhysicalOperator::ExactRerankHeap;
  // An input already in exact order also allows passing its 100 rows through without materializing
  // them.
  r = rank_candidates(rank, 100, planned(1, exact_order), in);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].op, PhysicalOperator::RankAlreadyOrdered);
  EXPECT_EQ(r[1].estimated_rows, 100u);
  EXPECT_FALSE(r[1].materialized);
  PhysicalExpr approximate;
  approximate.op = PhysicalOperator::DuroroVectorSearch;
  // An approximate order is not reused, so only the heap remains.
  EXPECT_EQ(rank_candidates(rank, 100, planned(1, approximate), in).size(), 1u);

  const auto g = graph_operator_candidates(100, in);
  // A graph operator costs rows · average degree: 100 · 3.
  EXPECT_DOUBLE_EQ(g[0].estimated_cost, 300.0);
  EXPECT_EQ(g[0].graph_page_reads, 1u);
  in.graph.avg_out_degree = 0.2;
  // A degree below 1 still costs one unit per row.
  EXPECT_DOUBLE_EQ(graph_operator_candidates(100, in)[0].estimated_cost, 100.0);

  const PhysicalExpr after = exact_rerank_after_expand(300, in);
  // 300 rows · D 8 = 2400, with 16 temporary bytes per row.
  EXPECT_DOUBLE_EQ(after.estimated_cost, 2400.0);
  EXPECT_EQ(after.estimated_rows, 300u);
  EXPECT_EQ(after.temp_bytes, 4800u);

  using test_support::expand_stage;
  const struct {
    uql::PipelineStage stage;
    PhysicalOperator op;
  } fallbacks[] = {
      {test_support::with_stage("a", "b"), PhysicalOperator::ScopeProjection},
      {expand_stage(), PhysicalOperator::GraphExpandParallel},
      {expand_stage({"K"}), PhysicalOperator::GraphExpandLabelDirectory},
      {expand_stage({"K"}, uql::TraversalDirection::Incoming), PhysicalOperator::GraphExpandIncoming},
      {test_support::where_stage("n.a == 1"), PhysicalOperator::PayloadFilterScan},
      {test_support::where_stage("similarity(n) > 1"), PhysicalOperator::ScalarFilter},
      {test_support::rank_stage(3), PhysicalOperator::ExactRerankHeap},
      {test_support::graph_stage(), PhysicalOperator::GraphAlgorithm},
  };
  for (const auto& f : fallbacks) {
    const PhysicalExpr e = fallback_candidate(f.stage, in);
    EXPECT_EQ(e.op, f.op);
    // Every fallback costs N and returns N rows at 192 bytes each, whatever the stage.
    EXPECT_DOUBLE_EQ(e.estimated_cost, 5000.0);
    EXPECT_EQ(e.estimated_rows, 5000u);
    EXPECT_EQ(e.temp_bytes, 5000u * 192);
  }
  // With N below 4096 the fallback expansion is serial.
  EXPECT_EQ(fallback_candidate(expand_stage(), inputs(4095)).op, PhysicalOperator::GraphExpandSerial);
}
