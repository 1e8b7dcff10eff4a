// The graph analytics operators: PageRank, degree centrality, weakly connected components, Leiden and
// label propagation, with their subset modes, rows, budgets and serial/parallel forms.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "analytics_fixtures.hpp"
#include "graph/subset.hpp"
#include "query/ops/analytics_frame.hpp"
#include "query/ops/degree_centrality_operator.hpp"
#include "query/ops/label_propagation_operator.hpp"
#include "query/ops/leiden_operator.hpp"
#include "query/ops/pagerank_operator.hpp"
#include "query/ops/wcc_operator.hpp"

namespace vizodozav {
namespace {

using testing::AnalyticsGraph;
using Ids = std::vector<std::uint64_t>;

Ids ids_of(const NodeSet& s) {
  Ids out;
  for (const NodeRow& r : s.rows) out.push_back(r.id);
  return out;
}

NodeSet rows(Ids ids) { return NodeSet::from_ids(std::move(ids)); }

TEST(PageRankOperator, RanksIntoGraphScore) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3});
  g.edge(1, 2);
  PipelineContext<float> ctx(g.store());
  {  // one node: 1.0 after one iteration
    auto out = PageRankOperator<float>(std::nullopt, {}, 0.85, 1, 1e-6).apply(rows({3}), ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->rows[0].graph_score.value, 1.0f);
    EXPECT_EQ(out->rows[0].graph_score.kind, 1);
  }
  {  // a→b after the first iteration: 0.2875 and 0.7125; the similarity stays
    NodeSet in = rows({1, 2});
    in.rows[0].similarity = ScoreSlot::of(0.4f, 1);
    auto out = PageRankOperator<float>(std::nullopt, {}, 0.85, 1, 1e-6).apply(std::move(in), ctx);
    ASSERT_TRUE(out);
    ASSERT_EQ(ids_of(*out), (Ids{1, 2}));
    EXPECT_FLOAT_EQ(out->rows[0].graph_score.value, 0.2875f);
    EXPECT_FLOAT_EQ(out->rows[1].graph_score.value, 0.7125f);
    EXPECT_EQ(out->rows[0].similarity.value, 0.4f);
  }
  {  // unnormalised input: of two rows of one id the later counts
    NodeSet in = rows({2, 1});
    in.rows[1].similarity = ScoreSlot::of(0.1f, 1);
    NodeRow again(1);
    again.similarity = ScoreSlot::of(0.6f, 1);
    in.rows.push_back(again);
    auto out = PageRankOperator<float>().apply(std::move(in), ctx);
    ASSERT_TRUE(out);
    ASSERT_EQ(ids_of(*out), (Ids{1, 2}));
    EXPECT_EQ(out->rows[0].similarity.value, 0.6f);
  }
  // The executor's settings.
  const PageRankOperator<float> def;
  EXPECT_EQ(def.damping, 0.85);
  EXPECT_EQ(def.max_iterations, 100u);
  EXPECT_EQ(def.tolerance, 1e-6);
  EXPECT_FALSE(def.edge_label);
  EXPECT_EQ(def.mode.kind, 0);
  EXPECT_TRUE(PageRankOperator<float>().apply(NodeSet{}, ctx)->empty());
}

TEST(PageRankOperator, SettingsAndBudget) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3, 4});
  for (auto [s, t] : std::vector<std::pair<int, int>>{{1, 2}, {1, 3}, {2, 3}, {3, 1}, {4, 1}, {4, 9}}) {
    if (t == 9) g.nodes({9});
    g.edge(s, t);
  }
  PipelineContext<float> ctx(g.store());
  for (auto [d, iters, tol] : std::vector<std::tuple<double, std::size_t, double>>{
           {1.0, 10, 1e-6}, {-0.1, 10, 1e-6}, {0.85, 0, 1e-6}, {0.85, 10, 0.0}, {0.85, 10, std::nan("")}}) {
    auto out = PageRankOperator<float>(std::nullopt, {}, d, iters, tol).apply(NodeSet{}, ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), subset::PAGERANK_CONFIG_INVALID);
  }
  // Two labelled edges 1→2 count twice against the budget but give 2 one share of 1's rank.
  {
    AnalyticsGraph p;
    p.nodes({1, 2});
    p.edge(1, 2, 1.0f, "x");
    p.edge(1, 2, 1.0f, "y");
    PipelineContext<float> pctx(p.store());
    auto once = PageRankOperator<float>(std::nullopt, {}, 0.85, 1, 1e-6).apply(rows({1, 2}), pctx);
    ASSERT_TRUE(once);
    EXPECT_FLOAT_EQ(once->rows[1].graph_score.value, 0.7125f);
    pctx.max_edges = 1;
    EXPECT_FALSE(PageRankOperator<float>().apply(rows({1, 2}), pctx));
  }
  // Nodes 1..4 have 6 out-edges (one leaves the subset): 6 passes, 5 fails.
  ctx.max_edges = 6;
  EXPECT_TRUE(PageRankOperator<float>().apply(rows({1, 2, 3, 4}), ctx));
  ctx.max_edges = 5;
  auto over = PageRankOperator<float>().apply(rows({1, 2, 3, 4}), ctx);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), subset::PAGERANK_BUDGET_EXCEEDED);
}

TEST(PageRankOperator, ExpandedModes) {
  AnalyticsGraph g;
  g.nodes({1, 7, 8});
  g.edge(1, 7);
  g.edge(7, 8);
  PipelineContext<float> ctx(g.store());
  GraphSubsetMode expanded{1, 0, 1, std::nullopt};
  auto all = PageRankOperator<float>(std::nullopt, expanded, 0.85, 100, 1e-6).apply(rows({1}), ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(*all), (Ids{1, 7}));
  EXPECT_TRUE(all->rows[1].graph_score.present());
  GraphSubsetMode input_targets{2, 0, 2, std::nullopt};
  auto inputs = PageRankOperator<float>(std::nullopt, input_targets, 0.85, 100, 1e-6).apply(rows({1}), ctx);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(ids_of(*inputs), (Ids{1}));
  // Over {1, 7, 8} node 1 has no in-edge: its rank is below 1/3.
  EXPECT_LT(inputs->rows[0].graph_score.value, 1.0f / 3.0f);
  GraphSubsetMode zero_hops{1, 0, 0, std::nullopt};
  auto bad = PageRankOperator<float>(std::nullopt, zero_hops, 2.0, 100, 1e-6).apply(rows({1}), ctx);
  ASSERT_FALSE(bad);  // the subset's error comes before the settings check
  EXPECT_EQ(bad.error().text(), "Reachability min_depth 不能大于 max_depth");
}

TEST(DegreeCentralityOperator, RowsByDegree) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3, 5});
  g.edge(1, 2);
  g.edge(1, 3);
  g.edge(1, 2, 1.0f, "other");  // a second label: counts once
  g.edge(3, 5);                 // leaves the subset
  PipelineContext<float> ctx(g.store());
  auto out = DegreeCentralityOperator<float>().apply(rows({3, 2, 1}), ctx);
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(*out), (Ids{1, 2, 3}));
  EXPECT_EQ(out->rows[0].graph_score.value, 0.5f);
  EXPECT_EQ(out->rows[1].graph_score.value, 0.25f);
  EXPECT_EQ(out->rows[2].graph_score.value, 0.25f);
  ctx.max_edges = 3;
  auto over = DegreeCentralityOperator<float>().apply(rows({1, 2, 3}), ctx);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), subset::DEGREE_BUDGET_EXCEEDED);
  // A lone self-loop: degree 2, centrality 2.0.
  AnalyticsGraph loop;
  loop.nodes({4});
  loop.edge(4, 4);
  PipelineContext<float> lctx(loop.store());
  EXPECT_EQ(DegreeCentralityOperator<float>().apply(rows({4}), lctx)->rows[0].graph_score.value, 2.0f);
}

TEST(WccOperator, ComponentsBySizeThenSmallestId) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3, 4, 5});
  g.edge(1, 2);
  g.edge(4, 3);
  PipelineContext<float> ctx(g.store());
  NodeSet in = rows({1, 2, 3, 4, 5});
  in.rows[4].community = 77;
  auto out = WccOperator<float>().apply(std::move(in), ctx);
  ASSERT_TRUE(out);
  std::vector<std::optional<std::uint64_t>> c;
  for (const NodeRow& r : out->rows) c.push_back(r.community);
  EXPECT_EQ(c, (std::vector<std::optional<std::uint64_t>>{1, 1, 2, 2, 3}));

  // Inputs 1 and 3 joined only through a reached node 2 (1→2←3): one component over the expanded
  // subset, only the inputs come back.
  AnalyticsGraph h;
  h.nodes({1, 2, 3});
  h.edge(1, 2);
  h.edge(3, 2);
  PipelineContext<float> hctx(h.store());
  GraphSubsetMode mode{2, 0, 1, std::nullopt};
  auto joined = WccOperator<float>(std::nullopt, mode).apply(rows({1, 3}), hctx);
  ASSERT_TRUE(joined);
  ASSERT_EQ(ids_of(*joined), (Ids{1, 3}));
  EXPECT_EQ(joined->rows[0].community, 1u);
  EXPECT_EQ(joined->rows[1].community, 1u);
  auto apart = WccOperator<float>().apply(rows({1, 3}), hctx);
  EXPECT_EQ(apart->rows[1].community, 2u);
}

TEST(LeidenOperator, IsolatedNodesAndBudget) {
  AnalyticsGraph g;
  g.nodes({4, 2, 9});
  PipelineContext<float> ctx(g.store());
  NodeSet in = rows({9, 4, 2});
  in.rows[0].community = 5;
  auto out = LeidenOperator<float>().apply(std::move(in), ctx);
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(*out), (Ids{2, 4, 9}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out->rows[i].community, i + 1);
  EXPECT_TRUE(LeidenOperator<float>().apply(NodeSet{}, ctx)->empty());

  AnalyticsGraph e;
  e.nodes({1, 2, 3});
  for (int i = 0; i < 3; ++i) e.edge(1, 2, 1.0f, "l" + std::to_string(i));
  e.edge(2, 3);
  e.edge(3, 1);
  e.edge(3, 2);
  PipelineContext<float> ectx(e.store());
  ectx.max_edges = 6;
  EXPECT_TRUE(LeidenOperator<float>().apply(rows({1, 2, 3}), ectx));
  ectx.max_edges = 5;
  auto over = LeidenOperator<float>().apply(rows({1, 2, 3}), ectx);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kLeidenEdgeBudget);
}

TEST(LabelPropagationOperator, ThePartsCases) {
  {  // two nodes oscillate: after 32 sweeps each holds its own label again
    AnalyticsGraph g;
    g.nodes({1, 2});
    g.edge(1, 2);
    PipelineContext<float> ctx(g.store());
    auto out = LabelPropagationOperator<float>().apply(rows({1, 2}), ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->rows[0].community, 1u);
    EXPECT_EQ(out->rows[1].community, 2u);
  }
  {  // a triangle converges into one community; weights 2 and 3 add up; unusable weights never vote
    AnalyticsGraph g;
    g.nodes({1, 2, 3, 4, 5});
    g.edge(1, 2);
    g.edge(2, 3);
    g.edge(1, 3);
    g.raw_edge(4, 1, std::nanf(""));
    g.raw_edge(4, 2, -1.0f);
    PipelineContext<float> ctx(g.store());
    auto out = LabelPropagationOperator<float>().apply(rows({1, 2, 3, 4, 5}), ctx);
    ASSERT_TRUE(out);
    std::vector<std::optional<std::uint64_t>> c;
    for (const NodeRow& r : out->rows) c.push_back(r.community);
    EXPECT_EQ(c, (std::vector<std::optional<std::uint64_t>>{1, 1, 1, 2, 3}));
    ctx.max_edges = 4;
    auto over = LabelPropagationOperator<float>().apply(rows({1, 2, 3, 4, 5}), ctx);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), subset::LABEL_PROPAGATION_BUDGET_EXCEEDED);
    // Small communities disappear and the numbers close up.
    ctx.max_edges = 100;
    auto big = LabelPropagationOperator<float>(std::nullopt, {}, 32, 2).apply(rows({1, 2, 3, 4, 5}), ctx);
    ASSERT_TRUE(big);
    EXPECT_EQ(ids_of(*big), (Ids{1, 2, 3}));
    EXPECT_EQ(big->rows[2].community, 1u);
  }
  {  // a→b of weight 2 and b→a of weight 3 vote 5 together: against c's single 4.5, b joins a
    AnalyticsGraph g;
    g.nodes({1, 2, 3});
    g.edge(1, 2, 2.0f);
    g.edge(2, 1, 3.0f);
    g.edge(3, 2, 4.5f);
    PipelineContext<float> ctx(g.store());
    auto out = LabelPropagationOperator<float>(std::nullopt, {}, 1, 1).apply(rows({1, 2, 3}), ctx);
    ASSERT_TRUE(out);
    // One sweep: 1 and 3 take label 2; 2 takes label 1 (5 beats 4.5; either weight alone would lose).
    // Label 1 is community 1, label 2 community 2.
    std::vector<std::optional<std::uint64_t>> c;
    for (const NodeRow& r : out->rows) c.push_back(r.community);
    EXPECT_EQ(c, (std::vector<std::optional<std::uint64_t>>{2, 1, 2}));
  }
  AnalyticsGraph empty;
  PipelineContext<float> ctx(empty.store());
  auto limits = LabelPropagationOperator<float>(std::nullopt, {}, 0, 1).apply(NodeSet{}, ctx);
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error().text(), subset::LABEL_PROPAGATION_LIMITS);
}

// Serial against parallel on a random 5,000-node graph: the threshold lowered, several threads.
TEST(AnalyticsOperators, SerialAndParallelAgree) {
  AnalyticsGraph g;
  const Ids ids = testing::random_graph(g, 5000, 20000, 3, 1, 1, true);
  auto run = [&](auto op, std::size_t threads) {
    PipelineContext<float> ctx(g.store());
    ctx.max_edges = 1000000;
    ctx.threads = threads;
    ctx.parallel_threshold = 16;
    auto out = op.apply(NodeSet::from_ids(ids), ctx);
    EXPECT_TRUE(out);
    std::vector<std::tuple<std::uint64_t, std::optional<std::uint64_t>, float>> v;
    for (const NodeRow& r : out->rows) v.emplace_back(r.id, r.community, r.graph_score.value);
    return v;
  };
  // PageRank: a fixed iteration count, so both forms stop together and the ranks are equal bit for bit.
  EXPECT_EQ(run(PageRankOperator<float>(std::nullopt, {}, 0.85, 20, 1e-300), 1),
            run(PageRankOperator<float>(std::nullopt, {}, 0.85, 20, 1e-300), 4));
  EXPECT_EQ(run(DegreeCentralityOperator<float>(), 1), run(DegreeCentralityOperator<float>(), 4));
  EXPECT_EQ(run(WccOperator<float>(), 1), run(WccOperator<float>(), 4));
  EXPECT_EQ(run(LabelPropagationOperator<float>(), 1), run(LabelPropagationOperator<float>(), 4));
}

}  // namespace
}  // namespace vizodozav

namespace vizodozav {
namespace {

// The operators' input rows by id: the last row of an id wins, a row is taken once, and lookups in any
// order (ascending runs with gaps and long jumps, going back, ids never given) find the same rows as a
// plain search.
TEST(InputRows, TakesInAnyOrderFindTheSameRows) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    NodeSet input;
    std::map<std::uint64_t, std::uint64_t> last;  // id -> community of its last row
    const std::size_t n = 1 + rng() % 200;
    for (std::size_t i = 0; i < n; ++i) {
      NodeRow r(1 + rng() % 400);
      r.community = i;
      last[r.id] = i;
      input.rows.push_back(std::move(r));
    }
    if (round % 2 == 0) input.normalize();  // ascending and distinct, as the driver hands them over
    std::map<std::uint64_t, std::uint64_t> want;
    for (const NodeRow& r : input.rows)
      if (round % 2 == 0) want[r.id] = *r.community;
    if (round % 2 != 0) want = last;
    InputRows rows(std::move(input));
    std::vector<std::uint64_t> asks;
    for (std::uint64_t id = 0; id <= 420; id += 1 + rng() % (round < 10 ? 3 : 60)) asks.push_back(id);
    for (int k = 0; k < 30; ++k) asks.push_back(rng() % 420);  // then anywhere, repeats included
    std::set<std::uint64_t> taken;
    for (std::uint64_t id : asks) {
      auto row = rows.take(id);
      const bool expect = want.contains(id) && !taken.contains(id);
      ASSERT_EQ(row.has_value(), expect) << "round " << round << " id " << id;
      if (row) {
        EXPECT_EQ(row->id, id);
        EXPECT_EQ(*row->community, want[id]);
        taken.insert(id);
      }
    }
  }
}

}  // namespace
}  // namespace vizodozav
