/*
 * Tests the sparse-residual stage of vector search: fista_solve on its own, and recall_residual,
 * which the run helper calls on a copy of a fused score map after sanitize_config has accepted the
 * configuration. The solver tests check coefficients, residual and norm against hand-worked
 * numbers and against a step-by-step reference that must match to the bit. The stage tests check
 * when the map is left as it was. When the residual norm exceeds fista_threshold, a shadow query
 * adds 30 / (r + 61) to the node at rank r, counted from 0, on top of any score the map already
 * holds. LogWatch counts the stage's log lines to show whether the shadow query ran.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <limits>

#include "search/search_config.hpp"
#include "search/sparse_residual.hpp"
#include "search/vector_recall.hpp"
#include "search_fixtures.hpp"

using namespace vizodozav;
using namespace vizodozav::testing;

namespace {

// Turns on both switches the stage needs, sets the residual threshold, and forces the exact scan
// so that shadow rankings on these tiny stores are fully determined.
SearchConfig residual_config(float threshold = 0.3f) {
  SearchConfig c;
  c.enable_advanced_pipeline = true;
  c.enable_sparse_residual = true;
  c.fista_threshold = threshold;
  c.force_brute_force = true;
  return c;
}

// fused is taken by value, so each call starts from the caller's map, and the returned copy is
// whatever recall_residual left; tests compare it with the input through EXPECT_EQ.
template <class T>
FusedScores run(const MemTable<T>& s, SearchConfig c, const std::vector<T>& q, FusedScores fused) {
  EXPECT_TRUE(sanitize_config(c, s.dim()).has_value());
  recall_residual(s, c, std::span<const T>(q), fused);
  return fused;
}

// Log text counted to tell whether a shadow query ran.
const char* const SHADOW_EVENT = "触发影子查询 (shadow query triggered)";

}  // namespace

TEST(SparseResidual, OneCandidateEqualToAUnitQuery) {
  const std::vector<float> q{0.6f, 0.8f};
  // With one candidate equal to a unit query, the Gram matrix is [1] and b is 1, so with step 1
  // soft thresholding gives 1 − 0.1 = 0.9 and leaves a residual of 0.1 · q.
  const auto r = fista_solve(q, q, 1, 0.1f);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->coefficients.size(), 1u);
  EXPECT_NEAR(r->coefficients[0], 0.9f, 1e-6f);
  ASSERT_EQ(r->residual.size(), 2u);
  EXPECT_NEAR(r->residual[0], 0.06f, 1e-6f);
  EXPECT_NEAR(r->residual[1], 0.08f, 1e-6f);
  EXPECT_NEAR(r->residual_norm, 0.1f, 1e-6f);

  // In the stage: a residual of about 0.1 is below 0.3, so the map stays as it was and no shadow runs.
  MemTable<float> s(2);
  add_node<float>(s, 1, {0.6f, 0.8f});
  add_node<float>(s, 2, {1.0f, 0.0f});
  LogWatch log;
  const FusedScores before{{1, 0.7f}};
  EXPECT_EQ(run(s, residual_config(), q, before), before);
  EXPECT_EQ(log.count(SHADOW_EVENT), 0u);
}

TEST(SparseResidual, ZeroCandidatesLeaveTheQueryAsResidual) {
  const std::vector<float> q{0.6f, 0.8f};
  const std::vector<float> zeros(6, 0.0f);
  // Three all-zero candidates of dimension 2, stored row after row: every gradient is zero,
  // nothing clears the threshold, and the query comes back untouched.
  const auto r = fista_solve(q, zeros, 3, 0.1f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->coefficients, std::vector<float>(3, 0.0f));
  EXPECT_EQ(r->residual, q);
  // The expected norm starts its sum from −0.0, as the solver's sums do, so the two compare
  // exactly; it equals 1 here.
  EXPECT_EQ(r->residual_norm, std::sqrt(-0.0f + 0.6f * 0.6f + 0.8f * 0.8f));

  // The shadow query runs with the unchanged query: rank r gains 30 / (r + 61).
  MemTable<float> s(2);
  add_node<float>(s, 1, {0.0f, 0.0f});
  add_node<float>(s, 2, {0.6f, 0.8f});
  add_node<float>(s, 3, {1.0f, 0.0f});
  LogWatch log;
  // Node 1, the only fused entry, is the zero vector, so the residual norm of 1 exceeds the 0.5
  // threshold. Against q the shadow ranking is 2, 3, 1, and node 1 keeps its 0.5 plus the rank-2
  // share 30/63.
  const FusedScores out = run(s, residual_config(0.5f), q, {{1, 0.5f}});
  EXPECT_EQ(out.at(2), 30.0f / 61.0f);
  EXPECT_EQ(out.at(3), 30.0f / 62.0f);
  EXPECT_EQ(out.at(1), 0.5f + 30.0f / 63.0f);
  // The full message carries the measured norm and the threshold as formatted numbers.
  EXPECT_EQ(log.count("FISTA 残差较高 (FISTA residual high) (1 > 0.5)，触发影子查询 (shadow query triggered)"), 1u);
}

TEST(SparseResidual, StageRunsOnlyWhenAskedAndWithUsableCandidates) {
  MemTable<float> s(2);
  Json p = Json::object();
  p["ok"] = false;
  add_node<float>(s, 1, {0.0f, 0.0f}, p);
  add_node<float>(s, 2, {0.6f, 0.8f});
  const std::vector<float> q{0.6f, 0.8f};
  const FusedScores fused{{1, 0.5f}, {77, 0.25f}};
  // A threshold of 0 makes any stage that is reached run its shadow query, so an unchanged map
  // here shows that the stage was skipped.
  SearchConfig off = residual_config(0.0f);
  off.enable_advanced_pipeline = false;
  EXPECT_EQ(run(s, off, q, fused), fused);
  off = residual_config(0.0f);
  off.enable_sparse_residual = false;
  EXPECT_EQ(run(s, off, q, fused), fused);
  // An empty fused map gives the stage no candidates and stays empty.
  EXPECT_TRUE(run(s, residual_config(0.0f), q, {}).empty());
  // No candidate passes the filter (77 is no node): unchanged, no shadow query.
  SearchConfig filtered = residual_config(0.0f);
  // Node 1 carries ok = false and 77 names no node, so the filter leaves nothing to solve with.
  filtered.payload_filter = Filter::eq("ok", Json(true));
  LogWatch log;
  EXPECT_EQ(run(s, filtered, q, fused), fused);
  EXPECT_EQ(log.count(SHADOW_EVENT), 0u);
}

TEST(SparseResidual, U64ResidualClampsNegativeComponentsToZeroWords) {
  // Query words (10, 0), one candidate (1, 1): coefficient about 4.95, residual about (5.05, −4.95), which
  // becomes the words (5, 0). Node 4 holds exactly those words and tops the equal-bit shadow ranking.
  MemTable<std::uint64_t> s(2);
  add_node<std::uint64_t>(s, 1, {1, 1});
  // Its second word lies near the top of the range, where a negative component would land if it
  // wrapped instead of being clamped to 0; node 4 outranking this node shows the clamp.
  add_node<std::uint64_t>(s, 2, {5, std::numeric_limits<std::uint64_t>::max() - 4});
  add_node<std::uint64_t>(s, 3, {4, 0});
  add_node<std::uint64_t>(s, 4, {5, 0});
  const std::vector<std::uint64_t> q{10, 0};
  // Words are compared by how many of their 128 bits agree, and node 4 matches all 128.
  const FusedScores out = run(s, residual_config(), q, {{1, 0.9f}});
  EXPECT_EQ(out.at(4), 30.0f / 61.0f);
  EXPECT_EQ(out.at(3), 30.0f / 62.0f);         // (4, 0): 127 equal bits
  EXPECT_EQ(out.at(1), 0.9f + 30.0f / 63.0f);  // (1, 1): 126
}

TEST(SparseResidual, ShadowQueryKeepsTheFilter) {
  MemTable<float> s = random_store(300, 8, 5);
  s.build_duroro_impl();
  ASSERT_TRUE(s.duroro().has_value());
  SearchConfig c = residual_config(0.0f);
  // With the exact scan no longer forced, the shadow query picks its own path, and the log below
  // records that choice.
  c.force_brute_force = false;
  c.top_k = 4;
  c.payload_filter = Filter::in("i", {Json(3u), Json(4u), Json(5u)});
  FusedScores fused{{3, 0.5f}};
  std::vector<float> q(8, 0.0f);
  q[0] = 1.0f;
  LogWatch log;
  const FusedScores out = run(s, c, q, fused);
  EXPECT_EQ(log.count(SHADOW_EVENT), 1u);
  // Only three nodes pass: fewer than rerank_k (32), so the shadow query fell back to the exact scan.
  EXPECT_EQ(log.count("falling back to exact scan"), 1u);
  // Three distinct ids, all inside the filter, so the shadow query added both 4 and 5 and let
  // nothing else through.
  for (const auto& [id, _] : out) EXPECT_TRUE(id == 3 || id == 4 || id == 5) << id;
  EXPECT_EQ(out.size(), 3u);
}

TEST(SparseResidual, SolverIsDeterministicAndMatchesTheDefinition) {
  // A direct transcription of the solver, one sum at a time, on a random problem: the blocked kernels
  // must give the same bits.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  // More candidates than dimensions, stored as n rows of m floats each.
  const std::size_t n = 37, m = 13;
  std::vector<float> c(n * m), q(m);
  for (float& x : c) x = normal(rng);
  for (float& x : q) x = normal(rng);
  const float lambda = 0.05f;
  // Starts at −0.0, as the solver's sums do, so an all-zero row gives the same signed zero.
  auto dot = [](const float* a, const float* b, std::size_t len) {
    float s = -0.0f;
    for (std::size_t i = 0; i < len; ++i) s += a[i] * b[i];
    return s;
  };
  std::vector<float> g(n * n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = dot(c.data() + i * m, q.data(), m);
    for (std::size_t j = 0; j < n; ++j) g[i * n + j] = dot(c.data() + i * m, c.data() + j * m, m);
  }
  // The step bound is the largest absolute row sum of the Gram matrix, which bounds its largest
  // eigenvalue. The step and the shrink threshold tau both follow from it.
  float big_l = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) s += std::fabs(g[i * n + j]);
    big_l = std::max(big_l, s);
  }
  const float step = 1.0f / big_l, tau = lambda * step;
  std::vector<float> x(n, 0.0f), y(n, 0.0f), xn(n);
  float t = 1.0f;
  // Eighty passes with no early stop; the bit comparison below holds only if the solver runs the
  // same fixed count.
  for (int it = 0; it < 80; ++it) {
    for (std::size_t i = 0; i < n; ++i) {
      const float gi = dot(g.data() + i * n, y.data(), n) - b[i];
      const float z = y[i] - step * gi;
      // Soft thresholding: shrink z towards zero by tau, or set it to zero when |z| ≤ tau.
      xn[i] = std::fabs(z) > tau ? (z > 0 ? 1.0f : -1.0f) * (std::fabs(z) - tau) : 0.0f;
    }
    // Momentum update (1 + √(1 + 4t²)) / 2, written in one fixed operation order because float
    // results depend on that order.
    const float tn = (std::sqrt(t * (t * 4.0f) + 1.0f) + 1.0f) * 0.5f;
    for (std::size_t i = 0; i < n; ++i) y[i] = xn[i] + ((t - 1.0f) / tn) * (xn[i] - x[i]);
    x = xn;
    t = tn;
  }
  const auto r = fista_solve(q, c, n, lambda);
  ASSERT_TRUE(r.has_value());
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r->coefficients[i]), std::bit_cast<std::uint32_t>(x[i])) << i;
  std::vector<float> rec(m, 0.0f);
  // Only coefficients above 1e-10 in magnitude enter the reconstruction; the solver's residual
  // must apply the same cut to match exactly.
  for (std::size_t i = 0; i < n; ++i)
    if (std::fabs(x[i]) > 1e-10f)
      for (std::size_t d = 0; d < m; ++d) rec[d] += x[i] * c[i * m + d];
  for (std::size_t d = 0; d < m; ++d) EXPECT_EQ(r->residual[d], q[d] - rec[d]);
}

TEST(SparseResidual, OversizedGramMatrixIsRefusedNotAllocated) {
  const std::vector<float> q{1.0f};
  // n × n overflows: nothing, and no allocation is tried.
  EXPECT_FALSE(fista_solve(q, {}, std::size_t{1} << 33, 0.1f).has_value());
  // A candidate list that does not hold n rows is refused too.
  EXPECT_FALSE(fista_solve(q, q, 2, 0.1f).has_value());
}
