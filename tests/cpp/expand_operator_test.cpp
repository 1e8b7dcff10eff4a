// The Expand operator: rows from the expansion's hits, input kept or dropped, errors passed on, and the
// same rows from the serial, multi-source parallel and level-parallel forms.
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "graph_fixtures.hpp"
#include "query/ops/expand.hpp"
#include "query/ops/expansion.hpp"

namespace vizodozav {
namespace {

using testing_graph::E;
using testing_graph::make_graph;

using RowKey = std::tuple<std::uint64_t, std::optional<std::uint64_t>, std::vector<std::uint64_t>, float, int,
                          float, int>;
std::vector<RowKey> keys(const NodeSet& s) {
  std::vector<RowKey> out;
  for (const NodeRow& r : s.rows)
    out.emplace_back(r.id, r.depth, r.origins.ids(), r.graph_score.value, r.graph_score.kind, r.similarity.value,
                     r.similarity.kind);
  return out;
}

std::vector<std::uint64_t> ids_of(const NodeSet& s) {
  std::vector<std::uint64_t> out;
  for (const NodeRow& r : s.rows) out.push_back(r.id);
  return out;
}

Result<NodeSet> expand(const MemTable<float>& store, std::vector<std::uint64_t> sources, Expand<float> op,
                       std::size_t ctx_depth = 64) {
  PipelineContext<float> ctx(store);
  ctx.max_depth = ctx_depth;
  NodeSet in;
  for (std::uint64_t s : sources) in.rows.emplace_back(s);
  return op.apply(std::move(in), ctx);
}

TEST(Expand, RowsOfThePartsFixtures) {
  // Triangle a→b→c→a from a, depths 1..2: b at 1 (score 1.0), c at 2 (score 0.5); a itself is not reported.
  auto tri = make_graph({1, 2, 3}, {{1, 2}, {2, 3}, {3, 1}});
  auto t = expand(tri, {1}, Expand<float>(std::nullopt, 1, 2, false, 0));
  ASSERT_TRUE(t);
  EXPECT_EQ(keys(*t), (std::vector<RowKey>{{2, 1, {1}, 1.0f, 1, 0.0f, 255}, {3, 2, {1}, 0.5f, 1, 0.0f, 255}}));

  // min 0, max 0: the source alone at depth 0.
  auto self = expand(tri, {2}, Expand<float>(std::nullopt, 0, 0, false, 0));
  ASSERT_TRUE(self);
  EXPECT_EQ(keys(*self), (std::vector<RowKey>{{2, 0, {2}, 1.0f, 1, 0.0f, 255}}));

  // Two sources reaching node 9 at 2 and 3 hops: depth 2, both origins, score 0.5.
  auto two = make_graph({1, 2, 3, 4, 5, 9}, {{1, 3}, {3, 9}, {2, 4}, {4, 5}, {5, 9}});
  auto t2 = expand(two, {1, 2}, Expand<float>(std::nullopt, 2, 3, false, 0));
  ASSERT_TRUE(t2);
  const auto rows = keys(*t2);
  ASSERT_EQ(ids_of(*t2), (std::vector<std::uint64_t>{5, 9}));
  EXPECT_EQ(rows[1], (RowKey{9, 2, {1, 2}, 0.5f, 1, 0.0f, 255}));

  // A source reached by another is reported, with the other as its only origin.
  auto chain = make_graph({1, 2, 3}, {{1, 2}, {2, 3}});
  auto t3 = expand(chain, {1, 2}, Expand<float>(std::nullopt, 1, 1, false, 0));
  ASSERT_TRUE(t3);
  EXPECT_EQ(keys(*t3), (std::vector<RowKey>{{2, 1, {1}, 1.0f, 1, 0.0f, 255}, {3, 1, {2}, 1.0f, 1, 0.0f, 255}}));
}

TEST(Expand, LabelsAndDirection) {
  auto g = make_graph({1, 2, 3, 4}, {{1, 2, "a"}, {1, 3, "b"}, {4, 1, "a"}});
  auto only_a = expand(g, {1}, Expand<float>(std::vector<std::string>{"a"}, 1, 1, false, 0));
  ASSERT_TRUE(only_a);
  EXPECT_EQ(ids_of(*only_a), (std::vector<std::uint64_t>{2}));
  auto any = expand(g, {1}, Expand<float>(std::nullopt, 1, 1, false, 0));
  EXPECT_EQ(ids_of(*any), (std::vector<std::uint64_t>{2, 3}));
  auto incoming = expand(g, {1}, Expand<float>(std::nullopt, 1, 1, false, 1));
  EXPECT_EQ(ids_of(*incoming), (std::vector<std::uint64_t>{4}));
  auto both = expand(g, {1}, Expand<float>(std::vector<std::string>{"a"}, 1, 1, false, 2));
  EXPECT_EQ(ids_of(*both), (std::vector<std::uint64_t>{2, 4}));
}

TEST(Expand, IncludeInputMergesAndKeepsOrderRules) {
  auto g = make_graph({1, 2, 3, 4}, {{3, 1}});
  auto with_sim = [](std::vector<std::pair<std::uint64_t, float>> v) {
    NodeSet s;
    for (auto [id, sim] : v) {
      NodeRow r(id);
      r.similarity = ScoreSlot::of(sim, 1);
      s.rows.push_back(std::move(r));
    }
    return s;
  };
  PipelineContext<float> ctx(g);
  // No hit: the input comes back in similarity order.
  auto none = Expand<float>(std::nullopt, 1, 1, true, 0).apply(with_sim({{2, 0.9f}, {4, 0.5f}}), ctx);
  ASSERT_TRUE(none);
  EXPECT_EQ(ids_of(*none), (std::vector<std::uint64_t>{2, 4}));
  // A hit that is also an input row: merged, and the set comes back in id order (a new row had no
  // similarity when normalisation decided).
  auto hit = Expand<float>(std::nullopt, 1, 1, true, 0).apply(with_sim({{3, 0.9f}, {1, 0.5f}}), ctx);
  ASSERT_TRUE(hit);
  ASSERT_EQ(ids_of(*hit), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(hit->rows[0].depth, 1u);
  EXPECT_EQ(hit->rows[0].origins, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(hit->rows[0].similarity.value, 0.5f);
  // include_input false drops the input rows.
  auto dropped = Expand<float>(std::nullopt, 1, 1, false, 0).apply(with_sim({{3, 0.9f}}), ctx);
  EXPECT_EQ(ids_of(*dropped), (std::vector<std::uint64_t>{1}));
}

TEST(Expand, ErrorsComeBackUnchanged) {
  auto g = make_graph({1, 2, 3}, {{1, 2}, {1, 3}});
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sources;
    std::size_t min, max, ctx_depth;
    std::string text;
  };
  const Case cases[] = {
      {"min_hops 70 under depth 64", {1}, 70, 80, 64, "Reachability min_depth 不能大于 max_depth"},
      {"min 1 max 0", {1}, 1, 0, 64, "Reachability min_depth 不能大于 max_depth"},
  };
  for (const auto& c : cases) {
    auto out = expand(g, c.sources, Expand<float>(std::nullopt, c.min, c.max, false, 0), c.ctx_depth);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(out.error().text(), c.text) << c.name;
  }
  auto missing = expand(g, {1, 42}, Expand<float>(std::nullopt, 1, 1, false, 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(missing.error().number(0), 42u);

  PipelineContext<float> ctx(g);
  ctx.max_visited = 0;
  auto zero = Expand<float>(std::nullopt, 1, 1, false, 0).apply(NodeSet::from_ids(std::vector<std::uint64_t>{1}), ctx);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "Reachability 查询预算必须大于 0");

  // An empty input is an empty set whatever the fields and budgets.
  auto empty = Expand<float>(std::nullopt, 5, 1, true, 0).apply(NodeSet{}, ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One source with more hits than max_rows.
  PipelineContext<float> small(g);
  small.max_rows = 1;
  auto over = Expand<float>(std::nullopt, 1, 1, false, 0).apply(NodeSet::from_ids(std::vector<std::uint64_t>{1}), small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kExpandResultBudget);
  small.max_rows = 2;
  EXPECT_TRUE(Expand<float>(std::nullopt, 1, 1, false, 0).apply(NodeSet::from_ids(std::vector<std::uint64_t>{1}), small));
}

// 4096 sources 1..4096 on a ring with chords: each traversal stays within its own budget.
MemTable<float> ring(std::uint64_t n) {
  std::vector<E> edges;
  for (std::uint64_t i = 1; i <= n; ++i) {
    edges.push_back({i, i % n + 1});
    edges.push_back({i, (i * 7) % n + 1});
  }
  return make_graph(testing_graph::range_ids(1, n), edges);
}

TEST(Expand, GlobalBudgetOverManySources) {
  auto g = ring(4096);
  NodeSet in = NodeSet::from_ids(testing_graph::range_ids(1, 4096));
  PipelineContext<float> ctx(g);
  ctx.threads = 1;
  ctx.max_visited = 20000;
  // Each source visits at most 7 nodes at two hops; 4096 × 7 passes 20000 only as a sum.
  auto over = Expand<float>(std::nullopt, 1, 2, false, 0).apply(in, ctx);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kExpandGlobalBudget);
  ctx.threads = 4;
  auto over_parallel = Expand<float>(std::nullopt, 1, 2, false, 0).apply(in, ctx);
  ASSERT_FALSE(over_parallel);
  EXPECT_EQ(over_parallel.error().text(), kExpandGlobalBudget);
}

TEST(Expand, SerialAndParallelFormsGiveTheSameRows) {
  {  // 4096 sources: serial (threads 1) against the sources in parallel.
    auto g = ring(4096);
    NodeSet in = NodeSet::from_ids(testing_graph::range_ids(1, 4096));
    PipelineContext<float> serial(g), parallel(g);
    serial.threads = 1;
    parallel.threads = 4;
    serial.max_visited = parallel.max_visited = 1000000;
    serial.max_edges = parallel.max_edges = 1000000;
    auto a = Expand<float>(std::nullopt, 0, 2, true, 0).apply(in, serial);
    auto b = Expand<float>(std::nullopt, 0, 2, true, 0).apply(in, parallel);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(keys(*a), keys(*b));
    EXPECT_EQ(a->size(), 4096u);
  }
  {  // One source whose estimated reach passes 100000: level-parallel against serial.
    const std::uint64_t n = 100000;
    auto g = make_graph(testing_graph::range_ids(1, n), testing_graph::random_edges(n, 2.0, 5));
    PipelineContext<float> serial(g), parallel(g);
    for (auto* c : {&serial, &parallel}) {
      c->max_visited = c->max_edges = c->max_frontier = c->max_rows = 10 * n;
    }
    serial.threads = 1;
    parallel.threads = 4;
    const auto src = NodeSet::from_ids(std::vector<std::uint64_t>{1});
    auto a = Expand<float>(std::nullopt, 1, 40, false, 0).apply(src, serial);
    auto b = Expand<float>(std::nullopt, 1, 40, false, 0).apply(src, parallel);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_GT(a->size(), 50000u);
    EXPECT_EQ(keys(*a), keys(*b));
  }
}

}  // namespace
}  // namespace vizodozav
