// The SA-PPR operator (seeds, rows, shared origins, the row check) and the bounded iterate operator
// (its stop rules, budgets and the fixed-point stop).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "graph_fixtures.hpp"
#include "query/ops/bounded_iterate.hpp"
#include "query/ops/expand.hpp"
#include "query/ops/sa_ppr_operator.hpp"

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

NodeRow row(std::uint64_t id, std::optional<float> sim, std::optional<float> graph) {
  NodeRow r(id);
  if (sim) r.similarity = ScoreSlot::of(*sim, 1);
  if (graph) r.graph_score = ScoreSlot::of(*graph, 1);
  return r;
}

TEST(SaPprOperator, DepthZeroReturnsTheSeeds) {
  auto g = make_graph({1, 2, 3}, {{1, 2}, {2, 3}});
  PipelineContext<float> ctx(g);
  ctx.max_depth = 0;
  NodeSet in;
  in.rows.push_back(row(3, -0.5f, 0.9f));       // negative similarity: 0, similarity before graph score
  in.rows.push_back(row(99, 0.7f, std::nullopt));  // not stored: no seed, but an origin
  in.rows.push_back(row(1, std::nullopt, 0.4f));
  in.rows.push_back(row(2, std::nullopt, std::nullopt));  // neither: 1.0
  auto out = SaPprOperator<float>().apply(std::move(in), ctx);
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(*out), (Ids{1, 2, 3}));
  const float expect[] = {0.4f, 1.0f, 0.0f};
  for (std::size_t i = 0; i < 3; ++i) {
    const NodeRow& r = out->rows[i];
    EXPECT_EQ(r.graph_score.value, expect[i]) << r.id;
    EXPECT_EQ(r.graph_score.kind, 2);
    EXPECT_EQ(r.depth, 4u);
    EXPECT_EQ(r.origins, (Ids{3, 99, 1, 2}));
    EXPECT_FALSE(r.similarity.present());
  }
  EXPECT_TRUE(SaPprOperator<float>().apply(NodeSet{}, ctx)->empty());
  EXPECT_TRUE(SaPprOperator<float>().apply(NodeSet::from_ids(Ids{50, 51}), ctx)->empty());
}

TEST(SaPprOperator, SpreadsAndSharesOneOriginList) {
  auto g = make_graph({1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}});
  PipelineContext<float> ctx(g);
  auto out = SaPprOperator<float>().apply(NodeSet::from_ids(Ids{1}), ctx);
  ASSERT_TRUE(out);
  ASSERT_EQ(ids_of(*out), (Ids{1, 2, 3, 4}));
  for (const NodeRow& r : out->rows) {
    EXPECT_EQ(r.depth, 4u);
    EXPECT_GT(r.graph_score.value, 0.0f);
    EXPECT_TRUE(r.origins.shares_with(out->rows[0].origins));
  }
  // A merge that changes one row's origins gives that row its own list; the others keep the shared one.
  NodeRow other(2);
  other.origins = {7};
  merge_row(out->rows[1], other);
  EXPECT_EQ(out->rows[1].origins, (Ids{1, 7}));
  EXPECT_FALSE(out->rows[1].origins.shares_with(out->rows[0].origins));
  EXPECT_EQ(out->rows[0].origins, (Ids{1}));
  EXPECT_EQ(out->rows[3].origins, (Ids{1}));
  // A merge that changes nothing keeps sharing.
  NodeRow same(3);
  same.origins = {1};
  merge_row(out->rows[2], same);
  EXPECT_TRUE(out->rows[2].origins.shares_with(out->rows[0].origins));
}

TEST(SaPprOperator, TooManyHitsFailBeforeRowsAreBuilt) {
  std::vector<E> star;
  for (std::uint64_t t = 2; t <= 11; ++t) star.push_back({1, t});
  auto g = make_graph(testing_graph::range_ids(1, 11), star);
  PipelineContext<float> ctx(g);
  ctx.max_rows = 10;  // also the frontier cap: the seed and ten leaves are eleven distinct hits
  auto over = SaPprOperator<float>().apply(NodeSet::from_ids(Ids{1}), ctx);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "管线 NodeSet 超过预算：11 个节点，2112 字节 (Pipeline NodeSet exceeds budget: 11 nodes, 2112 bytes)");
  ctx.max_rows = 11;
  EXPECT_EQ(SaPprOperator<float>().apply(NodeSet::from_ids(Ids{1}), ctx)->size(), 11u);
  ctx.max_bytes = 11 * 192 - 1;
  EXPECT_FALSE(SaPprOperator<float>().apply(NodeSet::from_ids(Ids{1}), ctx));
}

// A body operator that counts its calls, optionally charges one vector, and returns its input.
class Probe final : public PipelineOperator<float> {
 public:
  Probe(int& calls, bool charge) : calls_(calls), charge_(charge) {}
  const char* name() const override { return "probe"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<float>& ctx) override {
    ++calls_;
    if (charge_) VZ_TRY_VOID(charge_vectors(ctx, 1));
    return input;
  }

 private:
  int& calls_;
  bool charge_;
};

OperatorList<float> body_of(std::unique_ptr<PipelineOperator<float>> op) {
  OperatorList<float> ops;
  ops.push_back(std::move(op));
  return ops;
}

std::unique_ptr<PipelineOperator<float>> expand_out() {
  return std::make_unique<Expand<float>>(std::nullopt, 1, 1, false, 0);
}

TEST(BoundedIterate, StopRules) {
  auto g = make_graph({1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 1}});
  PipelineContext<float> ctx(g);
  int calls = 0;
  auto zero = BoundedIterate<float>(body_of(std::make_unique<Probe>(calls, false)), 0, false)
                  .apply(NodeSet::from_ids(Ids{1}), ctx);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(zero.error().text(), kIterateZeroRounds);
  EXPECT_EQ(calls, 0);

  // FIXED: 1 → {1,2} → {1,2,3} → nothing new: three iterations.
  auto fixed = BoundedIterate<float>(body_of(expand_out()), 100, true).apply(NodeSet::from_ids(Ids{1}), ctx);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(ids_of(*fixed), (Ids{1, 2, 3}));
  EXPECT_EQ((*fixed).rows[1].depth, 1u);

  // TIMES 10^12 on the cycle equals TIMES 3 and returns at once.
  auto three = BoundedIterate<float>(body_of(expand_out()), 3, false).apply(NodeSet::from_ids(Ids{1}), ctx);
  const auto t0 = std::chrono::steady_clock::now();
  auto huge =
      BoundedIterate<float>(body_of(expand_out()), 1000000000000ull, false).apply(NodeSet::from_ids(Ids{1}), ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(three);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(same_rows(*three, *huge));

  // A body that charges vector reads runs every round; one that changes nothing and charges nothing
  // stops after its first round.
  ctx.vector_byte_budget = 1000000;
  calls = 0;
  auto charged = BoundedIterate<float>(body_of(std::make_unique<Probe>(calls, true)), 5, false)
                     .apply(NodeSet::from_ids(Ids{1}), ctx);
  ASSERT_TRUE(charged);
  EXPECT_EQ(calls, 5);
  calls = 0;
  auto idle = BoundedIterate<float>(body_of(std::make_unique<Probe>(calls, false)), 5, false)
                  .apply(NodeSet::from_ids(Ids{1}), ctx);
  ASSERT_TRUE(idle);
  EXPECT_EQ(calls, 1);
  // An empty input: one round with FIXED.
  calls = 0;
  EXPECT_TRUE(BoundedIterate<float>(body_of(std::make_unique<Probe>(calls, true)), 5, true)
                  .apply(NodeSet{}, ctx)
                  ->empty());
  EXPECT_EQ(calls, 1);
}

// A body operator that returns a fixed id set.
class Emit final : public PipelineOperator<float> {
 public:
  explicit Emit(Ids ids) : ids_(std::move(ids)) {}
  const char* name() const override { return "emit"; }
  Result<NodeSet> apply(NodeSet, PipelineContext<float>&) override { return NodeSet::from_ids(ids_); }

 private:
  Ids ids_;
};

TEST(BoundedIterate, RowBudget) {
  auto g = make_graph(testing_graph::range_ids(1, 5), {});
  PipelineContext<float> ctx(g);
  ctx.max_bytes = 1000000;
  auto run = [&](std::size_t max_rows) {
    ctx.max_rows = max_rows;
    return BoundedIterate<float>(body_of(std::make_unique<Emit>(Ids{2, 3, 4, 5})), 1, false)
        .apply(NodeSet::from_ids(Ids{1}), ctx);
  };
  // The body's 4 rows pass a budget of 4; the union of 5 rows is one more.
  auto over = run(4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "管线 NodeSet 超过预算：5 个节点，960 字节 (Pipeline NodeSet exceeds budget: 5 nodes, 960 bytes)");
  auto fits = run(5);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 5u);
  auto body_over = run(3);
  ASSERT_FALSE(body_over);
  EXPECT_EQ(body_over.error().text(),
            "管线 NodeSet 超过预算：4 个节点，768 字节 (Pipeline NodeSet exceeds budget: 4 nodes, 768 bytes)");
}

}  // namespace
}  // namespace vizodozav
