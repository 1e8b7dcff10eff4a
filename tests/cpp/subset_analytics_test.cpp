/*
 * Tests four subset analytics: PageRank, degree centrality, weakly connected components and
 * deterministic label propagation, each in a serial and a parallel form. Analytics sends each call
 * to one form, running the parallel one inside in_arena with four threads, and the TEST_P suites
 * run every case through both forms. Hand-sized graphs pin exact numbers, orderings and error
 * texts. Random graphs check that the parallel form matches the serial one with four threads and
 * with one, bit for bit for PageRank ranks. The last suite, driven by FrameCase, checks the edge
 * budget and the byte-wise label filter that all four analytics share.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "analytics_fixtures.hpp"
#include "graph/subset.hpp"

namespace vizodozav {
namespace {

using testing::AnalyticsGraph;
using testing::in_arena;
using Ids = std::vector<std::uint64_t>;
// Largest value of the type, passed where a test must never hit the edge limit; one test also
// passes it as an iteration or size limit.
constexpr std::uint64_t NO_BUDGET = std::numeric_limits<std::uint64_t>::max();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

enum class Form { Serial, Parallel };
// Gives each parameterised test a readable suffix instead of an index.
std::string form_name(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::Serial ? "Serial" : "Parallel";
}

// Each analytic in the chosen form; the parallel form runs in an arena of four threads.
struct Analytics {
  // Fixed once per test from its parameter and checked on every call.
  Form form;

  // The defaults are the settings the other tests treat as normal: damping 0.85, up to 100
  // iterations, tolerance 1e-6, no budget and no label filter. This wrapper takes the label last,
  // while the library call takes it right after the ids.
  Result<subset::SubsetPageRankResult> pagerank(const GraphView& g, const Ids& ids, double damping = 0.85,
                                                std::uint64_t iterations = 100, double tolerance = 1e-6,
                                                std::uint64_t budget = NO_BUDGET,
                                                std::optional<std::string_view> label = std::nullopt) const {
    if (form == Form::Serial) return subset::subset_pagerank(g, ids, label, damping, iterations, tolerance, budget);
    return in_arena(4, [&] {
      return subset::subset_pagerank_parallel(g, ids, label, damping, iterations, tolerance, budget);
    });
  }
  Result<subset::DegreeCentralityResult> degree(const GraphView& g, const Ids& ids,
                                                std::optional<std::string_view> label = std::nullopt,
                                                std::uint64_t budget = NO_BUDGET) const {
    if (form == Form::Serial) return subset::subset_degree_centrality(g, ids, label, budget);
    return in_arena(4, [&] { return subset::subset_degree_centrality_parallel(g, ids, label, budget); });
  }
  Result<subset::WccResult> wcc(const GraphView& g, const Ids& ids,
                                std::optional<std::string_view> label = std::nullopt,
                                std::uint64_t budget = NO_BUDGET) const {
    if (form == Form::Serial) return subset::subset_wcc(g, ids, label, budget);
    return in_arena(4, [&] { return subset::subset_wcc_parallel(g, ids, label, budget); });
  }
  // By default, up to 32 steps, keeping communities of any size.
  Result<subset::LabelPropagationResult> propagate(const GraphView& g, const Ids& ids, std::uint64_t iterations = 32,
                                                   std::uint64_t min_size = 1,
                                                   std::optional<std::string_view> label = std::nullopt,
                                                   std::uint64_t budget = NO_BUDGET) const {
    if (form == Form::Serial)
      return subset::deterministic_label_propagation(g, ids, label, iterations, min_size, budget);
    return in_arena(4, [&] {
      return subset::deterministic_label_propagation_parallel(g, ids, label, iterations, min_size, budget);
    });
  }
};

class AnalyticsTest : public ::testing::TestWithParam<Form> {
 protected:
  // Built from GetParam() as each test is constructed, so every TEST_P body uses the form it was
  // instantiated with.
  Analytics run{GetParam()};
};

// ---------------------------------------------------------------- PageRank

class PageRank : public AnalyticsTest {};

// Starting from 1/n = 1, the node's rank is all dangling mass and comes back as 1, so the first
// change is 0 and the run stops, converged, after one iteration.
TEST_P(PageRank, OneNodeWithoutEdgesScoresOneAfterOneIteration) {
  AnalyticsGraph g;
  g.nodes({7});
  const auto r = run.pagerank(g.view(), {7});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->scores.size(), 1u);
  EXPECT_EQ(r->scores[0].first, 7u);
  EXPECT_EQ(r->scores[0].second, 1.0);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->delta, 0.0);
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->edges_examined, 0u);
}

TEST_P(PageRank, OneEdgeOneIteration) {
  AnalyticsGraph g;
  g.nodes({1, 2}).edge(1, 2);
  // Ranks start at 0.5. Node 2 has no out-edge, so its 0.5 is spread evenly: node 2 gets 0.075 +
  // 0.85 · (0.5 + 0.25) = 0.7125 and node 1 gets 0.075 + 0.85 · 0.25 = 0.2875. The delta is the
  // summed absolute change, 0.2125 + 0.2125 = 0.425, which is above the tolerance.
  const auto r = run.pagerank(g.view(), {1, 2}, 0.85, 1);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->scores.size(), 2u);
  EXPECT_EQ(r->scores[0].first, 2u);
  EXPECT_NEAR(r->scores[0].second, 0.7125, 1e-15);
  EXPECT_EQ(r->scores[1].first, 1u);
  EXPECT_NEAR(r->scores[1].second, 0.2875, 1e-15);
  EXPECT_NEAR(r->delta, 0.425, 1e-15);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->edges_examined, 1u);

  // Run to convergence: the ranks still sum to 1, b stays first.
  const auto full = run.pagerank(g.view(), {1, 2});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->converged);
  EXPECT_GT(full->iterations, 1u);
  EXPECT_LT(full->delta, 1e-6);
  EXPECT_NEAR(full->scores[0].second + full->scores[1].second, 1.0, 1e-12);
  EXPECT_EQ(full->scores[0].first, 2u);
}

TEST_P(PageRank, DampingZeroStopsAfterOneIteration) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3}).edge(1, 2).edge(2, 3);
  // With damping 0, every rank is 1/3 whatever the edges, which equals the starting ranks, so the
  // delta is 0.
  const auto r = run.pagerank(g.view(), {1, 2, 3}, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->delta, 0.0);
  EXPECT_TRUE(r->converged);
  for (const auto& [id, rank] : r->scores) EXPECT_EQ(rank, 1.0 / 3.0) << id;
  EXPECT_EQ(r->scores[0].first, 1u);  // equal ranks by ascending id
}

TEST_P(PageRank, RefusesInvalidConfigurationEvenOnAnEmptySubset) {
  struct Case {
    double damping;
    std::uint64_t iterations;
    double tolerance;
  };
  // Damping must lie in [0, 1), the tolerance must be positive and finite, and at least one
  // iteration is required; NaN is refused for both damping and tolerance.
  const Case bad[] = {{1.0, 100, 1e-6}, {-0.1, 100, 1e-6}, {NaN, 100, 1e-6}, {0.85, 100, 0.0},
                      {0.85, 100, -1.0}, {0.85, 100, Inf},  {0.85, 100, NaN}, {0.85, 0, 1e-6}};
  AnalyticsGraph g;
  g.nodes({1, 2}).edge(1, 2);
  // Also run on an empty subset, so validation happens before the subset's size is considered.
  for (const Ids& ids : {Ids{}, Ids{1, 2}})
    for (const Case& c : bad) {
      const auto r = run.pagerank(g.view(), ids, c.damping, c.iterations, c.tolerance);
      ASSERT_FALSE(r) << c.damping << " " << c.iterations << " " << c.tolerance;
      EXPECT_EQ(r.error().kind(), ErrorKind::QueryExecution);
      EXPECT_EQ(r.error().text(), subset::PAGERANK_CONFIG_INVALID);
    }
  // The configuration is checked before the budget.
  const auto both = run.pagerank(g.view(), {1, 2}, 1.0, 100, 1e-6, 0);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), subset::PAGERANK_CONFIG_INVALID);

  // The smallest positive double is still a valid tolerance.
  const auto subnormal = run.pagerank(g.view(), {1, 2}, 0.85, 100, std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(subnormal);
  // An empty subset runs no iteration yet reports convergence.
  const auto empty = run.pagerank(g.view(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->scores.empty());
  EXPECT_EQ(empty->iterations, 0u);
  EXPECT_EQ(empty->delta, 0.0);
  EXPECT_TRUE(empty->converged);
}

TEST_P(PageRank, ParallelEdgesCountOnceAndOutsideTargetsLeaveTheSourceDangling) {
  AnalyticsGraph twice, once;
  // Two 1 → 2 edges with different labels, and 3 → 9 to a node outside the subset.
  twice.nodes({1, 2, 3, 9}).edge(1, 2, 1.0f, "x").edge(1, 2, 1.0f, "y").edge(1, 3).edge(3, 9);
  once.nodes({1, 2, 3}).edge(1, 2).edge(1, 3);
  const auto a = run.pagerank(twice.view(), {1, 2, 3});
  const auto b = run.pagerank(once.view(), {1, 2, 3});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->scores, b->scores);  // 3 → 9 leaves the subset: 3 is dangling in both
  // Every out-edge of a subset node is counted, including repeats and the one leaving the subset.
  EXPECT_EQ(a->edges_examined, 4u);
  EXPECT_EQ(b->edges_examined, 2u);
}

TEST_P(PageRank, EqualRanksAreListedByAscendingId) {
  AnalyticsGraph g;
  g.nodes({10, 4, 2, 8}).edge(10, 8).edge(10, 2).edge(10, 4);
  // Node 10 sends an equal share of its damped rank to each of 2, 4 and 8, which have no
  // out-edges. The three tie and are listed by id, whatever their insertion order 10, 4, 2, 8.
  const auto r = run.pagerank(g.view(), {2, 4, 8, 10});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->scores.size(), 4u);
  EXPECT_EQ(r->scores[0].first, 2u);
  EXPECT_EQ(r->scores[1].first, 4u);
  EXPECT_EQ(r->scores[2].first, 8u);
  EXPECT_EQ(r->scores[3].first, 10u);
  EXPECT_EQ(r->scores[0].second, r->scores[2].second);
  EXPECT_GT(r->scores[2].second, r->scores[3].second);
}

INSTANTIATE_TEST_SUITE_P(Forms, PageRank, ::testing::Values(Form::Serial, Form::Parallel), form_name);

// Compares ids and the exact bit patterns of the ranks, so a last-bit difference or a zero of the
// other sign fails.
bool same_bits(const subset::SubsetPageRankResult& a, const subset::SubsetPageRankResult& b) {
  if (a.scores.size() != b.scores.size()) return false;
  for (std::size_t i = 0; i < a.scores.size(); ++i)
    if (a.scores[i].first != b.scores[i].first ||
        std::bit_cast<std::uint64_t>(a.scores[i].second) != std::bit_cast<std::uint64_t>(b.scores[i].second))
      return false;
  return true;
}

TEST(PageRank, SerialAndParallelRanksAreBitIdentical) {
  struct Case {
    std::size_t nodes, edges;
    std::uint32_t seed;
    std::uint64_t stride;
  };
  for (const Case& c : {Case{5000, 20000, 1, 1}, Case{9000, 30000, 2, 3}, Case{4097, 4000, 3, 7}}) {
    AnalyticsGraph g;
    const Ids ids = testing::random_graph(g, c.nodes, c.edges, c.seed, 5, c.stride);
    // A fixed number of iterations (the tolerance is never reached), then a run to convergence.
    for (const auto& [iterations, tolerance] : {std::pair{1ull, 1e-300}, std::pair{25ull, 1e-300}, std::pair{100ull, 1e-6}}) {
      for (const std::optional<std::string_view> label : {std::optional<std::string_view>(), std::optional<std::string_view>("a")}) {
        const auto serial = subset::subset_pagerank(g.view(), ids, label, 0.85, iterations, tolerance, NO_BUDGET);
        ASSERT_TRUE(serial);
        const auto parallel = in_arena(4, [&] {
          return subset::subset_pagerank_parallel(g.view(), ids, label, 0.85, iterations, tolerance, NO_BUDGET);
        });
        ASSERT_TRUE(parallel);
        EXPECT_EQ(serial->iterations, parallel->iterations) << c.seed;
        EXPECT_TRUE(same_bits(*serial, *parallel)) << c.seed << " " << iterations;
        // The delta across serial and parallel is compared only to within 1e-12, while the ranks
        // must match to the bit.
        EXPECT_NEAR(serial->delta, parallel->delta, 1e-12);
        EXPECT_EQ(serial->edges_examined, parallel->edges_examined);
        // The parallel delta repeats from run to run and from pool to pool.
        const auto single = in_arena(1, [&] {
          return subset::subset_pagerank_parallel(g.view(), ids, label, 0.85, iterations, tolerance, NO_BUDGET);
        });
        ASSERT_TRUE(single);
        EXPECT_TRUE(same_bits(*serial, *single));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(single->delta), std::bit_cast<std::uint64_t>(parallel->delta));
      }
    }
  }
}

// ---------------------------------------------------------------- Degree centrality

class DegreeCentrality : public AnalyticsTest {};

// Degree is divided by 2(n − 1), or by 1 when the subset has one node. So 0 stays 0, and a
// self-loop, counted once out and once in, gives 2.0.
TEST_P(DegreeCentrality, OneNodeNormalisesByOne) {
  AnalyticsGraph g;
  g.nodes({1, 2}).edge(2, 2);
  const auto alone = run.degree(g.view(), {1});
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->rows.size(), 1u);
  EXPECT_EQ(alone->rows[0].degree, 0u);
  EXPECT_EQ(alone->rows[0].normalized, 0.0);
  const auto loop = run.degree(g.view(), {2});
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->rows[0].out_degree, 1u);
  EXPECT_EQ(loop->rows[0].in_degree, 1u);
  EXPECT_EQ(loop->rows[0].degree, 2u);
  EXPECT_EQ(loop->rows[0].normalized, 2.0);
  const auto empty = run.degree(g.view(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->edges_examined, 0u);
}

TEST_P(DegreeCentrality, MutualPairAndRepeatedLabelsCountOnce) {
  AnalyticsGraph g;
  // Two labels on 5 → 3 still make one out-neighbour; with n = 2, a degree of 2 normalises to 2 /
  // (2 · 1) = 1.
  g.nodes({3, 5}).edge(5, 3, 1.0f, "x").edge(5, 3, 2.0f, "y").edge(3, 5);
  const auto r = run.degree(g.view(), {3, 5});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0].id, 3u);
  EXPECT_EQ(r->rows[1].id, 5u);
  for (const auto& row : r->rows) {
    EXPECT_EQ(row.out_degree, 1u);
    EXPECT_EQ(row.in_degree, 1u);
    EXPECT_EQ(row.degree, 2u);
    EXPECT_EQ(row.normalized, 1.0);
  }
  // Three edges examined, both copies of 5 → 3 included.
  EXPECT_EQ(r->edges_examined, 3u);
}

TEST_P(DegreeCentrality, OrdersByDegreeThenIdAndFilteredEdgesAreStillExamined) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3, 4}).edge(3, 1).edge(3, 2).edge(1, 2, 1.0f, "other").edge(2, 4);
  // Unlabelled edges pass the "related" filter here. Node 3 has degree 2 and normalises to 2 / (2
  // · 2) = 0.5, while nodes 1 and 2 tie at degree 1 and are ordered by id.
  const auto r = run.degree(g.view(), {1, 2, 3}, "related");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0].id, 3u);
  EXPECT_EQ(r->rows[0].normalized, 0.5);
  EXPECT_EQ(r->rows[1].id, 1u);
  EXPECT_EQ(r->rows[1].normalized, 0.25);
  EXPECT_EQ(r->rows[2].id, 2u);
  EXPECT_EQ(r->rows[2].in_degree, 1u);  // 1 → 2 has another label; 2 → 4 leaves the subset
  EXPECT_EQ(r->rows[2].out_degree, 0u);
  // Four examined: the "other" edge and 2 → 4 are counted, though neither adds degree.
  EXPECT_EQ(r->edges_examined, 4u);
}

INSTANTIATE_TEST_SUITE_P(Forms, DegreeCentrality, ::testing::Values(Form::Serial, Form::Parallel), form_name);

TEST(DegreeCentrality, SerialAndParallelRowsAreEqual) {
  AnalyticsGraph g;
  const Ids ids = testing::random_graph(g, 6000, 30000, 11, 2, 5);
  const auto serial = subset::subset_degree_centrality(g.view(), ids, std::nullopt, NO_BUDGET);
  const auto parallel =
      in_arena(4, [&] { return subset::subset_degree_centrality_parallel(g.view(), ids, std::nullopt, NO_BUDGET); });
  ASSERT_TRUE(serial && parallel);
  ASSERT_EQ(serial->rows.size(), parallel->rows.size());
  for (std::size_t i = 0; i < serial->rows.size(); ++i) {
    const auto &a = serial->rows[i], &b = parallel->rows[i];
    ASSERT_EQ(a.id, b.id) << i;
    ASSERT_EQ(a.out_degree, b.out_degree);
    ASSERT_EQ(a.in_degree, b.in_degree);
    ASSERT_EQ(a.normalized, b.normalized);
  }
  EXPECT_EQ(serial->edges_examined, parallel->edges_examined);
  EXPECT_GT(serial->edges_examined, 29000u);
  const auto single =
      in_arena(1, [&] { return subset::subset_degree_centrality_parallel(g.view(), ids, std::nullopt, NO_BUDGET); });
  ASSERT_TRUE(single);
  EXPECT_EQ(single->rows.size(), serial->rows.size());
  // The one-thread parallel run must also match the serial rows.
  EXPECT_TRUE(std::equal(single->rows.begin(), single->rows.end(), serial->rows.begin(), [](const auto& a, const auto& b) {
    return a.id == b.id && a.degree == b.degree && a.normalized == b.normalized;
  }));
}

// ---------------------------------------------------------------- Weakly connected components

class Wcc : public AnalyticsTest {};

TEST_P(Wcc, DirectionDoesNotMatter) {
  AnalyticsGraph g;
  // Both edges point into 2, yet all three nodes join one component.
  g.nodes({1, 2, 3}).edge(1, 2).edge(3, 2);
  const auto r = run.wcc(g.view(), {1, 2, 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->components, (std::vector<Ids>{{1, 2, 3}}));
}

TEST_P(Wcc, IsolatedNodesSelfLoopsAndOrder) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3, 4, 5, 6, 7, 9, 11}).edge(9, 5).edge(2, 7).edge(3, 4).edge(4, 6).edge(11, 11).edge(1, 1);
  const auto r = run.wcc(g.view(), {1, 2, 3, 4, 5, 6, 7, 9, 11});
  ASSERT_TRUE(r);
  // Components are listed largest first, equal sizes by smallest member, each one sorted
  // ascending. The self-loops on 1 and 11 join nothing but are among the 6 examined edges.
  EXPECT_EQ(r->components, (std::vector<Ids>{{3, 4, 6}, {2, 7}, {5, 9}, {1}, {11}}));
  EXPECT_EQ(r->edges_examined, 6u);

  const auto isolated = run.wcc(g.view(), {11, 1, 6});  // the subset need not arrive sorted
  ASSERT_TRUE(isolated);
  EXPECT_EQ(isolated->components, (std::vector<Ids>{{1}, {6}, {11}}));
}

TEST_P(Wcc, EdgeLeavingTheSubsetIsCountedAndJoinsNothing) {
  AnalyticsGraph g;
  // Both out-edges go to node 3, which lies outside the subset {1, 2}.
  g.nodes({1, 2, 3}).edge(1, 3).edge(2, 3);
  const auto r = run.wcc(g.view(), {1, 2});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->components, (std::vector<Ids>{{1}, {2}}));
  EXPECT_EQ(r->edges_examined, 2u);
  const auto empty = run.wcc(g.view(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->components.empty());
  EXPECT_EQ(empty->edges_examined, 0u);
}

TEST_P(Wcc, LongChainIsOneComponent) {
  // Edges run from the far end towards the start, the worst join order for finds without shortening.
  constexpr std::uint64_t n = 100000;
  AnalyticsGraph g;
  Ids ids;
  for (std::uint64_t i = 1; i <= n; ++i) {
    g.add_node(i);
    ids.push_back(i);
  }
  for (std::uint64_t i = n; i > 1; --i) g.edge(i, i - 1);
  const auto r = run.wcc(g.view(), ids);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->components.size(), 1u);
  // The single component comes back sorted, equal to ids 1 … n.
  EXPECT_EQ(r->components[0], ids);
  EXPECT_EQ(r->edges_examined, n - 1);
}

INSTANTIATE_TEST_SUITE_P(Forms, Wcc, ::testing::Values(Form::Serial, Form::Parallel), form_name);

TEST(Wcc, SerialAndParallelComponentsAreEqual) {
  for (std::uint32_t seed : {21u, 22u}) {
    AnalyticsGraph g;
    // Sparse enough to leave many components of several sizes.
    const Ids ids = testing::random_graph(g, 8000, 5000, seed, 3, 2);
    for (const std::optional<std::string_view> label : {std::optional<std::string_view>(), std::optional<std::string_view>("b")}) {
      const auto serial = subset::subset_wcc(g.view(), ids, label, NO_BUDGET);
      const auto parallel = in_arena(4, [&] { return subset::subset_wcc_parallel(g.view(), ids, label, NO_BUDGET); });
      ASSERT_TRUE(serial && parallel);
      // More than 100 components, with and without the label filter, so the ordering across many
      // components is compared.
      EXPECT_GT(serial->components.size(), 100u);
      EXPECT_EQ(serial->components, parallel->components);
      const auto single = in_arena(1, [&] { return subset::subset_wcc_parallel(g.view(), ids, label, NO_BUDGET); });
      ASSERT_TRUE(single);
      EXPECT_EQ(serial->components, single->components);
    }
  }
}

// ---------------------------------------------------------------- Label propagation

class LabelPropagation : public AnalyticsTest {};

TEST_P(LabelPropagation, LimitsAreCheckedFirstAndEmptySubsetTakesOneStep) {
  AnalyticsGraph g;
  g.nodes({1});
  // Zero iterations and a zero minimum size are both refused, for an empty subset and a one-node
  // subset alike.
  for (const auto& [iterations, min_size] : {std::pair{0ull, 1ull}, std::pair{1ull, 0ull}})
    for (const Ids& ids : {Ids{}, Ids{1}}) {
      const auto r = run.propagate(g.view(), ids, iterations, min_size, std::nullopt, 0);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::QueryExecution);
      EXPECT_EQ(r.error().text(), subset::LABEL_PROPAGATION_LIMITS);
    }
  // An empty subset still counts one step, which changes nothing and so converges.
  const auto empty = run.propagate(g.view(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->communities.empty());
  EXPECT_EQ(empty->iterations, 1u);
  EXPECT_TRUE(empty->converged);
  // A node without neighbours keeps its own label; community numbers start at 1.
  const auto single = run.propagate(g.view(), {1});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->communities, (std::map<std::uint64_t, std::uint64_t>{{1, 1}}));
  EXPECT_EQ(single->iterations, 1u);
  EXPECT_TRUE(single->converged);
}

TEST_P(LabelPropagation, TwoNodesSwapLabelsEveryStep) {
  AnalyticsGraph g;
  g.nodes({4, 9}).edge(4, 9);
  // Each step, every node takes its one neighbour's label from the previous step, so the pair swap
  // forever and 10 steps never converge. After an even count, 4 holds label 4 and 9 holds 9, and
  // numbering by ascending label gives them 1 and 2.
  const auto r = run.propagate(g.view(), {4, 9}, 10, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->iterations, 10u);
  EXPECT_EQ(r->communities, (std::map<std::uint64_t, std::uint64_t>{{4, 1}, {9, 2}}));
  const auto odd = run.propagate(g.view(), {4, 9}, 9, 1);  // swapped: 4 carries 9's label
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->communities, (std::map<std::uint64_t, std::uint64_t>{{4, 2}, {9, 1}}));
  // A minimum size of 2 drops both one-node communities.
  const auto pairs = run.propagate(g.view(), {4, 9}, 10, 2);
  ASSERT_TRUE(pairs);
  EXPECT_TRUE(pairs->communities.empty());
}

TEST_P(LabelPropagation, TriangleSettlesOnTheSmallestLabelInThreeSteps) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3}).edge(1, 2).edge(2, 3).edge(3, 1);
  // Step 1 gives the labels (2, 1, 1): numbered by label value, 1 carries 2 → number 2.
  const auto one = run.propagate(g.view(), {1, 2, 3}, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->communities, (std::map<std::uint64_t, std::uint64_t>{{1, 2}, {2, 1}, {3, 1}}));
  EXPECT_FALSE(one->converged);
  // Step 2: node 1 sees labels 1 and 1, while nodes 2 and 3 each see 2 and 1 and break the tie
  // towards the smaller, so all three hold 1.
  const auto two = run.propagate(g.view(), {1, 2, 3}, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->communities, (std::map<std::uint64_t, std::uint64_t>{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_FALSE(two->converged);
  // Step 3 changes nothing, so convergence is reached and counted as 3 iterations.
  const auto full = run.propagate(g.view(), {1, 2, 3}, 10);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->converged);
  EXPECT_EQ(full->iterations, 3u);
  EXPECT_EQ(full->communities, two->communities);
}

TEST_P(LabelPropagation, NumbersFollowLabelsAndSmallCommunitiesDrop) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3, 4, 5}).edge(1, 2).edge(2, 3).edge(3, 1).edge(4, 5);
  // The triangle settles on label 1 while the 4–5 pair keeps swapping, so the run never converges.
  // After 10 steps the labels are 1, 1, 1, 4, 5, numbered 1, 2, 3 by value.
  const auto all = run.propagate(g.view(), {1, 2, 3, 4, 5}, 10, 1);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->converged);
  EXPECT_EQ(all->communities, (std::map<std::uint64_t, std::uint64_t>{{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}}));
  // Minimum size 3 keeps only the triangle, and 4 keeps nothing.
  const auto big = run.propagate(g.view(), {1, 2, 3, 4, 5}, 10, 3);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->communities, (std::map<std::uint64_t, std::uint64_t>{{1, 1}, {2, 1}, {3, 1}}));
  const auto none = run.propagate(g.view(), {1, 2, 3, 4, 5}, 10, 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->communities.empty());
}

TEST_P(LabelPropagation, UnusableWeightsAreExaminedButDoNotVote) {
  AnalyticsGraph g;
  g.nodes({1, 2});
  // Zero, negative, infinite, NaN and negative-zero weights cast no vote, so both nodes keep their
  // own labels and the first step already converges.
  g.raw_edge(1, 2, 0.0f).raw_edge(1, 2, -1.0f).raw_edge(2, 1, std::numeric_limits<float>::infinity());
  g.raw_edge(2, 1, std::nanf("")).raw_edge(1, 1, -0.0f);
  const auto r = run.propagate(g.view(), {1, 2}, 5, 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->communities, (std::map<std::uint64_t, std::uint64_t>{{1, 1}, {2, 2}}));
  // All five edges count as examined, though none voted.
  EXPECT_EQ(r->edges_examined, 5u);
  // A positive subnormal weight votes.
  g.raw_edge(1, 2, std::numeric_limits<float>::denorm_min());
  const auto tiny = run.propagate(g.view(), {1, 2}, 1, 1);
  ASSERT_TRUE(tiny);
  // With that one vote, the pair swap labels in a single step, so node 1 carries label 2.
  EXPECT_EQ(tiny->communities, (std::map<std::uint64_t, std::uint64_t>{{1, 2}, {2, 1}}));
}

TEST_P(LabelPropagation, BothDirectionsAddUp) {
  // 1 weighs its neighbours 2 (edges 2 and 3 between them: 5) and 3 (one edge of 4.5). 4 keeps 2 company,
  // so after one step 1 carries label 2 exactly when the two directions were added.
  AnalyticsGraph g;
  g.nodes({1, 2, 3, 4}).edge(1, 2, 2.0f).edge(2, 1, 3.0f).edge(1, 3, 4.5f).edge(4, 2, 1.0f);
  const auto r = run.propagate(g.view(), {1, 2, 3, 4}, 1, 1);
  ASSERT_TRUE(r);
  // Node 2 weighs node 1 at 5 against node 4 at 1 and takes label 1; node 3 takes 1 and node 4
  // takes 2. Labels 1 and 2 are numbered 1 and 2.
  EXPECT_EQ(r->communities, (std::map<std::uint64_t, std::uint64_t>{{1, 2}, {2, 1}, {3, 1}, {4, 2}}));
  // With the filter only the "related" edges vote.
  g.edge(3, 1, 9.0f, "other");
  const auto filtered = run.propagate(g.view(), {1, 2, 3, 4}, 1, 1, "related");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->communities, r->communities);
  // The filtered edge is still examined: five in all.
  EXPECT_EQ(filtered->edges_examined, 5u);
}

INSTANTIATE_TEST_SUITE_P(Forms, LabelPropagation, ::testing::Values(Form::Serial, Form::Parallel), form_name);

TEST(LabelPropagation, SerialAndParallelResultsAreEqual) {
  for (std::uint32_t seed : {31u, 32u}) {
    AnalyticsGraph g;
    const Ids ids = testing::random_graph(g, 6000, 24000, seed, 1, 4, true);
    for (const std::uint64_t min_size : {1ull, 3ull}) {
      const auto serial = subset::deterministic_label_propagation(g.view(), ids, std::nullopt, 32, min_size, NO_BUDGET);
      const auto parallel = in_arena(4, [&] {
        return subset::deterministic_label_propagation_parallel(g.view(), ids, std::nullopt, 32, min_size, NO_BUDGET);
      });
      ASSERT_TRUE(serial && parallel);
      EXPECT_EQ(serial->communities, parallel->communities);
      EXPECT_EQ(serial->iterations, parallel->iterations);
      EXPECT_EQ(serial->converged, parallel->converged);
      EXPECT_EQ(serial->edges_examined, parallel->edges_examined);
      const auto single = in_arena(1, [&] {
        return subset::deterministic_label_propagation_parallel(g.view(), ids, std::nullopt, 32, min_size, NO_BUDGET);
      });
      ASSERT_TRUE(single);
      EXPECT_EQ(serial->communities, single->communities);
    }
  }
}

// Callers may pass any iteration limit: it bounds the loop and sizes nothing.
TEST(LabelPropagation, HugeIterationLimitStopsAtConvergence) {
  AnalyticsGraph g;
  g.nodes({1, 2, 3}).edge(1, 2).edge(2, 3).edge(3, 1);
  // Every limit is 2^64 − 1. The iteration limit only bounds the loop, which stops at convergence
  // after the triangle's three steps.
  const auto r = subset::deterministic_label_propagation(g.view(), Ids{1, 2, 3}, std::nullopt, NO_BUDGET, NO_BUDGET, NO_BUDGET);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iterations, 3u);
  EXPECT_TRUE(r->communities.empty());  // no community has 2^64 − 1 members
  // The parallel PageRank likewise stops once the delta falls below 1e-6.
  const auto pr = in_arena(4, [&] {
    return subset::subset_pagerank_parallel(g.view(), Ids{1, 2, 3}, std::nullopt, 0.85, NO_BUDGET, 1e-6, NO_BUDGET);
  });
  ASSERT_TRUE(pr);
  EXPECT_TRUE(pr->converged);
}

// ---------------------------------------------------------------- The shared frame

enum class Kind { PageRank, Degree, Wcc, LabelPropagation };

// One analytic in one form, together with the budget error text that analytic must give.
struct FrameCase {
  Kind kind;
  Form form;
  const char* budget_message;
};

// Names look like PageRankSerial; kinds[] follows the order of Kind.
std::string frame_name(const ::testing::TestParamInfo<FrameCase>& info) {
  const char* kinds[] = {"PageRank", "Degree", "Wcc", "LabelPropagation"};
  return std::string(kinds[static_cast<int>(info.param.kind)]) + (info.param.form == Form::Serial ? "Serial" : "Parallel");
}

// The examined-edge count of one run, and whether the analytic saw an edge from 1 to 2.
struct FrameOutcome {
  std::uint64_t examined;
  bool joined;
};

Result<FrameOutcome> run_frame(const FrameCase& c, const GraphView& g, const Ids& ids, std::uint64_t budget,
                               std::optional<std::string_view> label = std::nullopt) {
  const Analytics a{c.form};
  switch (c.kind) {
    case Kind::PageRank: {
      auto r = a.pagerank(g, ids, 0.85, 100, 1e-6, budget, label);
      if (!r) return fail(r.error());
      // With no usable edge every rank stays 1/n, so unequal first and last ranks show that the
      // edge was counted.
      return FrameOutcome{r->edges_examined, r->scores.size() >= 2 && r->scores[0].second != r->scores.back().second};
    }
    case Kind::Degree: {
      auto r = a.degree(g, ids, label, budget);
      if (!r) return fail(r.error());
      // The top row has a degree above 0 only if some subset edge was counted.
      return FrameOutcome{r->edges_examined, !r->rows.empty() && r->rows[0].degree > 0};
    }
    case Kind::Wcc: {
      auto r = a.wcc(g, ids, label, budget);
      if (!r) return fail(r.error());
      // The first component is the largest, so it has more than one member only if an edge joined
      // two nodes.
      return FrameOutcome{r->edges_examined, !r->components.empty() && r->components[0].size() > 1};
    }
    case Kind::LabelPropagation: {
      auto r = a.propagate(g, ids, 1, 1, label, budget);
      if (!r) return fail(r.error());
      // After one step, node 1 carries community number 2 only if it took node 2's label through
      // the edge; otherwise it keeps label 1 and number 1.
      return FrameOutcome{r->edges_examined, r->communities.contains(1) && r->communities.at(1) == 2};
    }
  }
  // Reached only for a value outside the four Kind cases, each of which returns above.
  return fail(UlvarenError::query_execution("unreachable"));
}

class AnalyticsFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(AnalyticsFrame, BudgetCoversEveryOutEdgeOfTheSubset) {
  const FrameCase& c = GetParam();
  AnalyticsGraph g;
  // Five out-edges in all: inside, leaving the subset, another label, a self-loop, a repeat.
  g.nodes({1, 2, 3, 4}).edge(1, 2).edge(1, 4).edge(2, 1, 1.0f, "other").edge(2, 2).edge(1, 2, 2.0f, "again");
  // Node 3 is in the subset but has no out-edge, and node 4 lies outside it.
  const Ids ids{1, 2, 3};
  // A budget equal to the five out-edges passes and a budget of 4 fails, so the limit is inclusive
  // and every out-edge uses it up, whatever its label or target.
  const auto exact = run_frame(c, g.view(), ids, 5);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->examined, 5u);
  const auto over = run_frame(c, g.view(), ids, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::QueryExecution);
  EXPECT_EQ(over.error().text(), c.budget_message);

  // A budget of 0 passes as long as no subset node has an out-edge.
  const auto quiet = run_frame(c, g.view(), {3, 4}, 0);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->examined, 0u);
  const auto empty = run_frame(c, g.view(), {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->examined, 0u);
  // Node 1's three out-edges all leave the subset {1}, yet a zero budget fails, because edges that
  // leave are charged too.
  const auto loud = run_frame(c, g.view(), {1}, 0);
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().text(), c.budget_message);
}

TEST_P(AnalyticsFrame, LabelFilterComparesBytes) {
  const FrameCase& c = GetParam();
  AnalyticsGraph g;
  // The label differs from "related" only in the case of its first letter.
  g.nodes({1, 2}).edge(1, 2, 1.0f, "Related");
  const auto exact = run_frame(c, g.view(), {1, 2}, 10, "Related");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->joined);
  // The filter differs only in case, so the edge is examined but not used.
  const auto other_case = run_frame(c, g.view(), {1, 2}, 10, "related");
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(other_case->joined);
  EXPECT_EQ(other_case->examined, 1u);
  const auto unfiltered = run_frame(c, g.view(), {1, 2}, 10);
  ASSERT_TRUE(unfiltered);
  EXPECT_TRUE(unfiltered->joined);
}

// Eight cases: every analytic in both forms, each with its own budget message.
INSTANTIATE_TEST_SUITE_P(
    AllAnalytics, AnalyticsFrame,
    ::testing::Values(FrameCase{Kind::PageRank, Form::Serial, subset::PAGERANK_BUDGET_EXCEEDED},
                      FrameCase{Kind::PageRank, Form::Parallel, subset::PAGERANK_BUDGET_EXCEEDED},
                      FrameCase{Kind::Degree, Form::Serial, subset::DEGREE_BUDGET_EXCEEDED},
                      FrameCase{Kind::Degree, Form::Parallel, subset::DEGREE_BUDGET_EXCEEDED},
                      FrameCase{Kind::Wcc, Form::Serial, subset::WCC_BUDGET_EXCEEDED},
                      FrameCase{Kind::Wcc, Form::Parallel, subset::WCC_BUDGET_EXCEEDED},
                      FrameCase{Kind::LabelPropagation, Form::Serial, subset::LABEL_PROPAGATION_BUDGET_EXCEEDED},
                      FrameCase{Kind::LabelPropagation, Form::Parallel, subset::LABEL_PROPAGATION_BUDGET_EXCEEDED}),
    frame_name);

}  // namespace
}  // namespace vizodozav
