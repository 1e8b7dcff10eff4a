/*
 * Tests how an expansion chooses between the serial, multi-source parallel and single-source
 * level-parallel forms, and checks that each form gives the same results. choose_expand_form maps
 * source count, depth, average degree, node count, a threshold, the requested threads and the CPU
 * count to a form and pool size, with estimate_reach giving the projected reach. run_expansion and
 * run_expansion_as are checked on small graphs for hits, an empty input, the depth check and a
 * visited-node and edge budget summed over all sources. graph_subset is checked for how its mode
 * picks nodes and targets from input rows.
 */
#include <gtest/gtest.h>

#include "graph_fixtures.hpp"
#include "query/ops/expansion.hpp"
#include "query/ops/graph_subset.hpp"

namespace vizodozav {
namespace {

using testing_graph::E;
using testing_graph::make_graph;

// Each row gives choose_expand_form's inputs and the form and pool size it should pick; the pool
// size is only checked for parallel forms.
TEST(Expansion, FormChoice) {
  struct Case {
    const char* name;
    std::size_t sources, op_max_depth;
    double avg;
    std::uint64_t nodes;
    std::size_t threshold, threads, cpus;
    ExpandForm form;
    std::size_t pool;
  };
  // Worked cases: average degree 300 over 2 hops gives 90,000 and stays serial, while 317 gives
  // 100,489 and goes level-parallel; 50^64 is capped by a node count of 99,999; 100^3 = 1,000,000
  // stays serial under a threshold of 2,000,000; 4096 sources switch to multi-source unless
  // threads is 1 or there is a single CPU; the pool is 8 for 8 CPUs, 4 when 16 threads meet 4
  // CPUs, and 64 when 200 CPUs are available.
  const Case cases[] = {
      {"one source, depth 0", 1, 0, 100.0, 10000000, 4096, 0, 8, ExpandForm::Serial, 1},
      {"one source under the estimate", 1, 2, 300.0, 10000000, 4096, 0, 8, ExpandForm::Serial, 1},
      {"one source at the estimate", 1, 2, 317.0, 10000000, 4096, 0, 8, ExpandForm::SingleSourceParallel, 8},
      {"estimate capped by node count", 1, 64, 50.0, 99999, 4096, 0, 8, ExpandForm::Serial, 1},
      {"NaN degree counts as 1", 1, 64, std::nan(""), 10000000, 4096, 0, 8, ExpandForm::Serial, 1},
      {"huge depth stops growing", 1, std::numeric_limits<std::size_t>::max(), 2.0, 10000000, 4096, 0, 8,
       ExpandForm::SingleSourceParallel, 8},
      {"estimate under a larger threshold", 1, 3, 100.0, 10000000, 2000000, 0, 8, ExpandForm::Serial, 1},
      {"4095 sources", 4095, 2, 1.0, 100, 4096, 0, 8, ExpandForm::Serial, 1},
      {"4096 sources", 4096, 2, 1.0, 100, 4096, 0, 8, ExpandForm::MultiSourceParallel, 8},
      {"4096 sources, threads 1", 4096, 2, 1.0, 100, 4096, 1, 8, ExpandForm::Serial, 1},
      {"4096 sources, one cpu", 4096, 2, 1.0, 100, 4096, 0, 1, ExpandForm::Serial, 1},
      {"threads above cpus", 4096, 2, 1.0, 100, 4096, 16, 4, ExpandForm::MultiSourceParallel, 4},
      {"capped at 64", 4096, 2, 1.0, 100, 4096, 0, 200, ExpandForm::MultiSourceParallel, 64},
  };
  for (const auto& c : cases) {
    ExpandPlan p = choose_expand_form(c.sources, c.op_max_depth, c.avg, c.nodes, c.threshold, c.threads, c.cpus);
    EXPECT_EQ(p.form, c.form) << c.name;
    if (p.form != ExpandForm::Serial) {
      EXPECT_EQ(p.pool_threads, c.pool) << c.name;
    }
  }
  // Degree 10 over 3 hops is 10³ = 1000; degree 0.5 gives 0.125, which is reported as 1.
  EXPECT_EQ(estimate_reach(10.0, 1000000, 3), 1000u);
  EXPECT_EQ(estimate_reach(0.5, 1000000, 3), 1u);
  // A degree a hair above 1 with a huge hop count ends at the cap without stepping through every hop.
  EXPECT_EQ(estimate_reach(1.000000001, 1000000, std::numeric_limits<std::size_t>::max()), 1000000u);
  // 1.000000001^5000 is about 1.000005, so a hop count of 5000 still gives 1.
  EXPECT_EQ(estimate_reach(1.000000001, 1000000, 5000), 1u);
}

TEST(Expansion, TriangleAndEmptyInput) {
  auto store = make_graph({1, 2, 3}, {{1, 2}, {2, 3}, {3, 1}});
  PipelineContext<float> ctx(store);
  const std::uint64_t src[] = {1};
  auto out = run_expansion(std::span<const std::uint64_t>(src), ExpandSettings{std::nullopt, 1, 2, 0}, ctx);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  // Node 2 is found at one hop and node 3 at two hops, both from source 1; the visited count of 3
  // includes the source itself.
  EXPECT_EQ((*out)[0].hits, (std::vector<ExpandHit>{{2, 1, 1}, {3, 1, 2}}));
  EXPECT_EQ((*out)[0].visited_nodes, 3u);

  // An empty input runs nothing, whatever the budgets.
  ctx.max_visited = 0;
  ctx.max_depth = 0;
  auto empty = run_expansion(std::span<const std::uint64_t>(), ExpandSettings{std::nullopt, 5, 2, 0}, ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A context depth below min_depth fails through the traversal's own check.
  PipelineContext<float> ctx2(store);
  ctx2.max_depth = 64;
  auto deep = run_expansion(std::span<const std::uint64_t>(src), ExpandSettings{std::nullopt, 70, 80, 0}, ctx2);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "Reachability min_depth 不能大于 max_depth");
}

// Serial and two-thread runs must both fail on the summed budget, while an exact-fit budget passes
// and the edge total is enforced in the same way.
TEST(Expansion, GlobalBudgetStopsBeforeLaterSources) {
  // 1 -> 2..6 and 11 -> 12..16: each traversal visits 6 nodes, 60% of a budget of 10.
  std::vector<E> edges;
  for (std::uint64_t t = 2; t <= 6; ++t) edges.push_back({1, t});
  for (std::uint64_t t = 12; t <= 16; ++t) edges.push_back({11, t});
  std::vector<std::uint64_t> nodes = testing_graph::range_ids(1, 6);
  for (std::uint64_t i = 11; i <= 16; ++i) nodes.push_back(i);
  auto store = make_graph(nodes, edges);
  PipelineContext<float> ctx(store);
  ctx.max_visited = 10;
  // Sources 1 and 11 visit 6 nodes each, 12 in all against a budget of 10, so the run fails before
  // source 999 is looked up.
  const std::uint64_t src[] = {1, 11, 999};
  const ExpandSettings settings{std::nullopt, 1, 3, 0};
  // A default-constructed plan is passed as the serial run; run_expansion_as uses the plan it is
  // given instead of choosing one.
  auto serial = run_expansion_as(std::span<const std::uint64_t>(src), settings, ctx, ExpandPlan{});
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().kind(), ErrorKind::QueryExecution);
  EXPECT_EQ(serial.error().text(), kExpandGlobalBudget);  // not NodeNotFound(999): it never starts

  const std::uint64_t two[] = {1, 11};
  auto par = run_expansion_as(std::span<const std::uint64_t>(two), settings, ctx,
                              ExpandPlan{ExpandForm::MultiSourceParallel, 2});
  ASSERT_FALSE(par);
  EXPECT_EQ(par.error().text(), kExpandGlobalBudget);
  ctx.max_visited = 12;  // exactly the sum passes
  EXPECT_TRUE(run_expansion_as(std::span<const std::uint64_t>(two), settings, ctx, ExpandPlan{}));
  // Each star's centre has 5 outgoing edges and its leaves none, so the two traversals examine 10
  // edges, over a limit of 9.
  ctx.max_edges = 9;  // the examined-edge total counts too
  auto edges_over = run_expansion_as(std::span<const std::uint64_t>(two), settings, ctx, ExpandPlan{});
  ASSERT_FALSE(edges_over);
  EXPECT_EQ(edges_over.error().text(), kExpandGlobalBudget);
  // A missing source alone still reports itself.
  const std::uint64_t missing[] = {999};
  EXPECT_EQ(run_expansion(std::span<const std::uint64_t>(missing), settings, ctx).error().kind(),
            ErrorKind::NodeNotFound);
}

// 4096 sources on a random 5000-node graph: a forced multi-source run and the automatically chosen
// form must both equal the serial output.
TEST(Expansion, ManySourcesSameOutputsSerialAndParallel) {
  auto store = make_graph(testing_graph::range_ids(1, 5000), testing_graph::random_edges(5000, 2.0, 11));
  PipelineContext<float> ctx(store);
  ctx.max_visited = ctx.max_edges = 100000000;
  std::vector<std::uint64_t> sources = testing_graph::range_ids(1, 4096);
  const ExpandSettings settings{std::nullopt, 1, 2, 2};
  auto serial = run_expansion_as(std::span<const std::uint64_t>(sources), settings, ctx, ExpandPlan{});
  auto par = run_expansion_as(std::span<const std::uint64_t>(sources), settings, ctx,
                              ExpandPlan{ExpandForm::MultiSourceParallel, 4});
  ASSERT_TRUE(serial && par);
  EXPECT_EQ(*serial, *par);
  // run_expansion picks its own form; whichever it picks, the output must match the serial run.
  auto automatic = run_expansion(std::span<const std::uint64_t>(sources), settings, ctx);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(*automatic, *serial);
  // One source, level-parallel, equals its serial traversal.
  const std::uint64_t one[] = {1};
  // Depth up to 64 from a single source compares the level-parallel form with the serial
  // traversal.
  const ExpandSettings deep{std::nullopt, 0, 64, 0};
  auto s1 = run_expansion_as(std::span<const std::uint64_t>(one), deep, ctx, ExpandPlan{});
  auto p1 = run_expansion_as(std::span<const std::uint64_t>(one), deep, ctx,
                             ExpandPlan{ExpandForm::SingleSourceParallel, 4});
  ASSERT_TRUE(s1 && p1);
  EXPECT_EQ(*s1, *p1);
}

// graph_subset returns nodes and targets as sorted, distinct ids built from the input rows and the
// traversal its mode asks for.
TEST(GraphSubset, ModesSelectNodesAndTargets) {
  auto store = make_graph({1, 2, 5, 7}, {{1, 7, "x"}});
  PipelineContext<float> ctx(store);
  auto rows = [](std::vector<std::uint64_t> ids) {
    std::vector<NodeRow> r;
    for (auto id : ids) r.emplace_back(id);
    return r;
  };
  using V = std::vector<std::uint64_t>;
  {
    auto s = graph_subset(std::span<const NodeRow>(), GraphSubsetMode{}, ctx);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->nodes.empty() && s->targets.empty());
    auto r = rows({5, 2, 5});
    // Duplicate and unordered input ids {5, 2, 5} come back as {2, 5} in both lists.
    auto s2 = graph_subset(std::span<const NodeRow>(r), GraphSubsetMode{}, ctx);
    EXPECT_EQ(s2->nodes, (V{2, 5}));
    EXPECT_EQ(s2->targets, (V{2, 5}));
  }
  auto one = rows({1});
  {
    // With a first mode field of 2, node 7 reached over the edge 1→7 joins nodes while targets
    // stay the input id; with 1 (next call) it also joins targets.
    auto s = graph_subset(std::span<const NodeRow>(one), GraphSubsetMode{2, 0, 1, std::nullopt}, ctx);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nodes, (V{1, 7}));
    EXPECT_EQ(s->targets, (V{1}));
    auto e = graph_subset(std::span<const NodeRow>(one), GraphSubsetMode{1, 0, 1, std::nullopt}, ctx);
    EXPECT_EQ(e->targets, (V{1, 7}));
    // A label list without "x" blocks the only edge, so only the input row remains.
    auto none = graph_subset(std::span<const NodeRow>(one),
                             GraphSubsetMode{1, 0, 3, std::vector<std::string>{"other"}}, ctx);
    EXPECT_EQ(none->nodes, (V{1}));
    EXPECT_EQ(none->targets, (V{1}));
    // Starting at 7 with the second mode field set to 1 reaches 1, against the direction of the
    // edge 1→7.
    auto in = graph_subset(std::span<const NodeRow>(rows({7})), GraphSubsetMode{1, 1, 1, std::nullopt}, ctx);
    EXPECT_EQ(in->nodes, (V{1, 7}));
  }
  // A third mode field of 0 fails with the min_depth check for both kinds.
  for (std::uint8_t kind : {1, 2}) {
    auto s = graph_subset(std::span<const NodeRow>(one), GraphSubsetMode{kind, 0, 0, std::nullopt}, ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Reachability min_depth 不能大于 max_depth");
  }
}

}  // namespace
}  // namespace vizodozav
