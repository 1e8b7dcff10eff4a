// The path operators: batch shortest paths and bounded all paths over pairs of input rows and targets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph/pathfinding.hpp"
#include "graph_fixtures.hpp"
#include "query/ops/batch_shortest_paths.hpp"
#include "query/ops/bounded_all_paths.hpp"

namespace vizodozav {
namespace {

using testing_graph::E;
using testing_graph::make_graph;
using Ids = std::vector<std::uint64_t>;

Ids ids_of(const NodeSet& s) {
  Ids out;
  for (const NodeRow& r : s.rows) out.push_back(r.id);
  return out;
}

Result<NodeSet> shortest(const MemTable<float>& store, Ids sources, Ids targets,
                         std::optional<std::string> label = std::nullopt, std::size_t depth = 64) {
  PipelineContext<float> ctx(store);
  ctx.max_depth = depth;
  return BatchShortestPaths<float>(std::move(targets), std::move(label)).apply(NodeSet::from_ids(sources), ctx);
}

TEST(BatchShortestPaths, RowsOfThePairs) {
  // s=1 → t=4 through a=2 or b=3: the smaller middle id wins.
  auto g = make_graph({1, 2, 3, 4, 5}, {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {5, 4}});
  auto out = shortest(g, {1}, {4, 1});
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(*out), (Ids{1, 4}));
  const NodeRow& self = out->rows[0];  // source equal to target
  EXPECT_EQ(self.path, (Ids{1}));
  EXPECT_EQ(self.depth, 0u);
  EXPECT_EQ(self.path_count, 1u);
  EXPECT_EQ(self.graph_score.value, 1.0f);
  const NodeRow& t = out->rows[1];
  EXPECT_EQ(t.path, (Ids{1, 2, 4}));
  EXPECT_EQ(t.depth, 2u);
  EXPECT_EQ(t.origins, (Ids{1}));
  EXPECT_EQ(t.graph_score.value, 0.5f);
  EXPECT_EQ(t.graph_score.kind, 1);

  // Two sources onto one target: path_count 2, both origins, the shorter path.
  auto two = shortest(g, {1, 5}, {4});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ(two->rows[0].path_count, 2u);
  EXPECT_EQ(two->rows[0].origins, (Ids{1, 5}));
  EXPECT_EQ(two->rows[0].path, (Ids{5, 4}));
  EXPECT_EQ(two->rows[0].depth, 1u);

  // A direct edge; a dead end gives no row and no error.
  auto direct = shortest(g, {2}, {4, 5});
  ASSERT_TRUE(direct);
  EXPECT_EQ(ids_of(*direct), (Ids{4}));
  EXPECT_EQ(direct->rows[0].path, (Ids{2, 4}));
  EXPECT_EQ(direct->rows[0].graph_score.value, 1.0f);
}

TEST(BatchShortestPaths, LabelsAndMatchedProperty) {
  auto g = make_graph({1, 2, 3, 4}, {{1, 2, "a"}, {2, 4, "a"}, {1, 3, "b"}, {3, 4, "b"}, {1, 4, "c"}});
  auto a = shortest(g, {1}, {4}, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rows[0].path, (Ids{1, 2, 4}));
  auto b = shortest(g, {1}, {4}, "b");
  EXPECT_EQ(b->rows[0].path, (Ids{1, 3, 4}));
  auto none = shortest(g, {1}, {4}, "z");
  EXPECT_TRUE(none->empty());

  PipelineContext<float> ctx(g);
  NodeSet in;
  NodeRow src(1);
  src.matched_property.emplace("k", Json("v"));
  in.rows.push_back(src);
  auto out = BatchShortestPaths<float>({4}, std::nullopt).apply(std::move(in), ctx);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->rows[0].matched_property);
  EXPECT_EQ(out->rows[0].matched_property->first, "k");
}

TEST(BatchShortestPaths, ErrorsInTheirOrder) {
  // A 70-node chain from 1 toward 70; the target 100 has no incoming edges.
  std::vector<E> chain;
  for (std::uint64_t i = 1; i < 70; ++i) chain.push_back({i, i + 1});
  auto ids = testing_graph::range_ids(1, 70);
  ids.push_back(100);
  auto g = make_graph(ids, chain);
  auto depth = shortest(g, {1}, {100});
  ASSERT_FALSE(depth);
  EXPECT_EQ(depth.error().kind(), ErrorKind::TraversalBudgetExceeded);
  EXPECT_EQ(depth.error().budget_dimension(), BudgetDimension::Depth);

  // An unstored target fails though another is reachable; the source is tested first.
  auto missing = shortest(g, {1}, {2, 999});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(missing.error().number(0), 999u);
  auto both = shortest(g, {888}, {999});
  EXPECT_EQ(both.error().number(0), 888u);

  // Zero budgets only with rows and targets.
  PipelineContext<float> ctx(g);
  ctx.max_frontier = 0;
  EXPECT_TRUE(BatchShortestPaths<float>({}, std::nullopt).apply(NodeSet::from_ids(Ids{1}), ctx));
  EXPECT_TRUE(BatchShortestPaths<float>({2}, std::nullopt).apply(NodeSet{}, ctx));
  auto zero = BatchShortestPaths<float>({2}, std::nullopt).apply(NodeSet::from_ids(Ids{1}), ctx);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), kZeroTraversalBudget);

  // The global sum: the target listed three times is three pairs of 3 visited nodes each (source, target
  // and the target recorded once more by the forward side); 9 passes only as a sum.
  auto pairs = make_graph({1, 2}, {{1, 2}});
  PipelineContext<float> small(pairs);
  small.max_visited = 8;
  auto over = BatchShortestPaths<float>({2, 2, 2}, std::nullopt).apply(NodeSet::from_ids(Ids{1}), small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kShortestPathsGlobalBudget);
  small.max_visited = 9;
  auto fits = BatchShortestPaths<float>({2, 2, 2}, std::nullopt).apply(NodeSet::from_ids(Ids{1}), small);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->rows[0].path_count, 3u);
}

Result<NodeSet> all_paths(const MemTable<float>& store, Ids sources, Ids targets, uql::PathAggregation agg,
                          std::size_t max_paths = 100, std::optional<std::vector<std::string>> labels = std::nullopt,
                          std::set<std::uint64_t> avoid = {}, std::size_t depth = 5, std::size_t ctx_depth = 64) {
  PipelineContext<float> ctx(store);
  ctx.max_depth = ctx_depth;
  return BoundedAllPaths<float>(std::move(targets), std::move(labels), depth, max_paths, std::move(avoid), agg)
      .apply(NodeSet::from_ids(sources), ctx);
}

TEST(BoundedAllPaths, AggregationsOfThePartsExample) {
  // s=1, a=2, t=3: s→a→t (0.5, 0.5) and s→t (0.2).
  auto g = make_graph({1, 2, 3}, {{1, 2, "related", 0.5f}, {2, 3, "related", 0.5f}, {1, 3, "related", 0.2f}});
  struct Case {
    uql::PathAggregation agg;
    float strength;
  };
  const float sum = -0.0f + 0.25f + 0.2f;
  const float avg = (-0.0f + 0.5f + 0.2f) / 2.0f;
  for (const Case& c : {Case{uql::PathAggregation::MaxProduct, 0.25f}, Case{uql::PathAggregation::SumProduct, sum},
                        Case{uql::PathAggregation::AverageWeight, avg}}) {
    auto out = all_paths(g, {1}, {3}, c.agg);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    const NodeRow& r = out->rows[0];
    EXPECT_EQ(r.path_strength.value, c.strength);
    EXPECT_EQ(r.path_strength.kind, 1);
    EXPECT_EQ(r.path, (Ids{1, 2, 3}));
    EXPECT_EQ(r.depth, 2u);
    EXPECT_EQ(r.path_count, 2u);
    EXPECT_EQ(r.origins, (Ids{1}));
  }
  EXPECT_NEAR(sum, 0.45f, 1e-6);
  EXPECT_NEAR(avg, 0.35f, 1e-6);

  // max_paths 1 keeps the first path found ([1, 2, 3]: edges by target id).
  auto one = all_paths(g, {1}, {3}, uql::PathAggregation::MaxProduct, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->rows[0].path_count, 1u);
  EXPECT_EQ(one->rows[0].path, (Ids{1, 2, 3}));
  // A source that is its own target: [s], strength 1 under every aggregation.
  for (auto agg : {uql::PathAggregation::MaxProduct, uql::PathAggregation::SumProduct,
                   uql::PathAggregation::AverageWeight}) {
    auto self = all_paths(g, {1}, {1}, agg, 100, std::nullopt, {1});
    ASSERT_TRUE(self);
    EXPECT_EQ(self->rows[0].path, (Ids{1}));
    EXPECT_EQ(self->rows[0].path_strength.value, 1.0f);
    EXPECT_EQ(self->rows[0].depth, 0u);
  }
}

TEST(BoundedAllPaths, EqualProductsPatternsAvoidAndDepth) {
  // Two paths of product 1: [1, 2, 4] and [1, 3, 4]; the smaller sequence represents them.
  auto g = make_graph({1, 2, 3, 4}, {{1, 3, "b"}, {3, 4, "b"}, {1, 2, "a"}, {2, 4, "b"}});
  auto out = all_paths(g, {1}, {4}, uql::PathAggregation::MaxProduct);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rows[0].path, (Ids{1, 2, 4}));
  // Pattern [a, b] admits only 1 -a-> 2 -b-> 4.
  auto ab = all_paths(g, {1}, {4}, uql::PathAggregation::SumProduct, 100, std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->rows[0].path_count, 1u);
  EXPECT_EQ(ab->rows[0].path, (Ids{1, 2, 4}));
  // Avoiding 2 leaves [1, 3, 4]; avoiding the target reaches nothing.
  auto avoid = all_paths(g, {1}, {4}, uql::PathAggregation::MaxProduct, 100, std::nullopt, {2});
  EXPECT_EQ(avoid->rows[0].path, (Ids{1, 3, 4}));
  EXPECT_TRUE(all_paths(g, {1}, {4}, uql::PathAggregation::MaxProduct, 100, std::nullopt, {4})->empty());
  // The context's depth lowers the operator's: one hop reaches nothing.
  EXPECT_TRUE(all_paths(g, {1}, {4}, uql::PathAggregation::MaxProduct, 100, std::nullopt, {}, 5, 1)->empty());

  // Two sources onto one target: path counts add, the larger strength stays.
  auto two = make_graph({1, 2, 3}, {{1, 3, "r", 0.5f}, {2, 3, "r", 0.9f}, {1, 2, "r", 1.0f}});
  auto merged = all_paths(two, {1, 2}, {3}, uql::PathAggregation::MaxProduct);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->rows[0].path_count, 3u);  // 1→2→3, 1→3, 2→3
  EXPECT_EQ(merged->rows[0].path_strength.value, 0.9f);
  EXPECT_EQ(merged->rows[0].origins, (Ids{1, 2}));
  EXPECT_EQ(merged->rows[0].path, (Ids{2, 3}));  // the shorter of [1, 2, 3] and [2, 3]
}

TEST(BoundedAllPaths, Errors) {
  auto g = make_graph({1, 2, 3, 4}, {{1, 2}, {1, 3}, {1, 4}, {2, 4}});
  auto zero = all_paths(g, {1}, {4}, uql::PathAggregation::MaxProduct, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), kZeroMaxPaths);
  auto missing = all_paths(g, {1}, {9}, uql::PathAggregation::MaxProduct);
  EXPECT_EQ(missing.error().number(0), 9u);

  PipelineContext<float> ctx(g);
  ctx.max_frontier = 2;  // node 1 has three out-edges
  auto fan = BoundedAllPaths<float>({4}, std::nullopt, 5, 10, {}, uql::PathAggregation::MaxProduct)
                 .apply(NodeSet::from_ids(Ids{1}), ctx);
  ASSERT_FALSE(fan);
  EXPECT_EQ(fan.error().budget_dimension(), BudgetDimension::FrontierSize);
  // An empty target list is no error even with zero budgets.
  ctx.max_visited = 0;
  EXPECT_TRUE(BoundedAllPaths<float>({}, std::nullopt, 5, 10, {}, uql::PathAggregation::MaxProduct)
                  .apply(NodeSet::from_ids(Ids{1}), ctx)
                  ->empty());
  auto zb = BoundedAllPaths<float>({4}, std::nullopt, 5, 10, {}, uql::PathAggregation::MaxProduct)
                .apply(NodeSet::from_ids(Ids{1}), ctx);
  EXPECT_EQ(zb.error().text(), kZeroTraversalBudget);

  // The global sum over pairs: three pairs (1, 2) of 2 visits each pass a budget of 5 only as a sum.
  auto chain = make_graph({1, 2}, {{1, 2}});
  PipelineContext<float> small(chain);
  small.max_visited = 5;
  auto over = BoundedAllPaths<float>({2, 2, 2}, std::nullopt, 3, 10, {}, uql::PathAggregation::MaxProduct)
                  .apply(NodeSet::from_ids(Ids{1}), small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kAllPathsGlobalBudget);
  small.max_visited = 6;
  EXPECT_TRUE(BoundedAllPaths<float>({2, 2, 2}, std::nullopt, 3, 10, {}, uql::PathAggregation::MaxProduct)
                  .apply(NodeSet::from_ids(Ids{1}), small));
}

}  // namespace
}  // namespace vizodozav
