/*
 * Exercises sanitize_config, validate_hooked_query, the per-method presets, hybrid_text_boost and
 * SearchConfig copying. Most tests start from a default SearchConfig, change a few fields, call
 * sanitize_config with an expected diffusion bias length, and check either the clamped fields it
 * wrote back in place or the first error it returned. The refusal test fixes the order of checks:
 * finiteness, then the bias, then the sign of min_edge_weight. The preset test pins every default
 * that the for_* factories share, plus the few where they differ.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "error.hpp"
#include "search/search_config.hpp"

using namespace vizodozav;

namespace {
// Used to check that the derived sizes saturate at the 64-bit limit instead of wrapping.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

// Builds the expected text() of a finiteness refusal. message() adds a kind prefix in front of
// this text, as the last check of RefusalsComeInTheirOrder shows.
std::string finite_message(const char* name) {
  return std::string("检索配置 ") + name + " 必须是有限数值 (Search config " + name + " must be finite)";
}
}  // namespace

// The cases fit these rules. top_k 0 becomes 1. recall_k 0 becomes 8 × top_k but at least 64, and
// rerank_k 0 becomes 4 × top_k but at least 32. recall_k is then raised to top_k, and rerank_k is
// kept between top_k and recall_k. For example, {1,5,0} gives a default rerank of 32, which is cut
// to the explicit recall of 5. For {10,5,3}, recall rises to 10 and rerank rises to 10.
TEST(SearchConfig, SizesAreDerivedAndClamped) {
  struct Case {
    std::uint64_t top_k, recall_k, rerank_k;
    std::uint64_t want_top, want_recall, want_rerank;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 64, 32},
      {10, 0, 0, 10, 80, 40},
      {100, 50, 0, 100, 100, 100},
      {5, 200, 500, 5, 200, 200},
      {1, 5, 0, 1, 5, 5},
      {10, 5, 3, 10, 10, 10},
      // Saturating: 8 × top_k and 4 × top_k stop at the largest value instead of wrapping.
      {U64_MAX, 0, 0, U64_MAX, U64_MAX, U64_MAX},
      {std::uint64_t{1} << 62, 0, 0, std::uint64_t{1} << 62, U64_MAX, U64_MAX},
      {std::uint64_t{1} << 63, 0, 7, std::uint64_t{1} << 63, U64_MAX, std::uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    SearchConfig cfg;
    cfg.top_k = c.top_k;
    cfg.recall_k = c.recall_k;
    cfg.rerank_k = c.rerank_k;
    // The 4 is the expected diffusion bias length. The default config carries no bias, so it plays
    // no part here.
    ASSERT_TRUE(sanitize_config(cfg, 4).has_value());
    EXPECT_EQ(cfg.top_k, c.want_top) << c.top_k;
    EXPECT_EQ(cfg.recall_k, c.want_recall) << c.top_k << "/" << c.recall_k;
    EXPECT_EQ(cfg.rerank_k, c.want_rerank) << c.top_k << "/" << c.rerank_k;
    // The derivations read back the stored values unchanged.
    EXPECT_EQ(effective_recall_k(cfg), cfg.recall_k);
    EXPECT_EQ(effective_rerank_k(cfg), cfg.rerank_k);
  }
}

// The ranges shown are teleport_alpha in [0,1], fista_lambda in [0.00001,100], dpp_quality_weight
// in [0,10], and fista_threshold with only a lower bound of 0. The largest float therefore passes
// through unchanged.
TEST(SearchConfig, FloatOptionsAreClampedIntoTheirRanges) {
  struct Case {
    // A pointer to member lets one table drive several different float fields through the same
    // loop.
    float SearchConfig::*field;
    float given, want;
  };
  const Case cases[] = {
      {&SearchConfig::teleport_alpha, 1.5f, 1.0f},       {&SearchConfig::teleport_alpha, -0.2f, 0.0f},
      {&SearchConfig::fista_lambda, 0.0f, 0.00001f},     {&SearchConfig::fista_lambda, 1000.0f, 100.0f},
      {&SearchConfig::fista_threshold, -3.0f, 0.0f},     {&SearchConfig::dpp_quality_weight, 12.0f, 10.0f},
      {&SearchConfig::dpp_quality_weight, -1.0f, 0.0f},  {&SearchConfig::fista_threshold, 7.5f, 7.5f},
      {&SearchConfig::fista_threshold, std::numeric_limits<float>::max(), std::numeric_limits<float>::max()},
  };
  for (const Case& c : cases) {
    SearchConfig cfg;
    cfg.*c.field = c.given;
    ASSERT_TRUE(sanitize_config(cfg, 4).has_value());
    EXPECT_EQ(cfg.*c.field, c.want) << c.given;
  }
}

// Each case breaks two rules at once where that matters, so the error that comes back shows which
// check runs first.
TEST(SearchConfig, RefusalsComeInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(SearchConfig&)> set;
    ErrorKind kind;
    std::string text;
  };
  // The fista_lambda case also sets teleport_alpha to NaN, yet fista_lambda is reported, so
  // fista_lambda is checked before teleport_alpha.
  const Case cases[] = {
      // Finiteness is tested first, in field order: min_score is named although min_edge_weight is negative.
      {"nan min_score", [](SearchConfig& c) { c.min_score = NaN; c.min_edge_weight = -1.0f; },
       ErrorKind::InvalidInput, finite_message("min_score")},
      {"inf fista_lambda", [](SearchConfig& c) { c.fista_lambda = Inf; c.teleport_alpha = NaN; },
       ErrorKind::InvalidInput, finite_message("fista_lambda")},
      {"nan teleport_alpha", [](SearchConfig& c) { c.teleport_alpha = NaN; }, ErrorKind::InvalidInput,
       finite_message("teleport_alpha")},
      {"-inf dpp_quality_weight", [](SearchConfig& c) { c.dpp_quality_weight = -Inf; }, ErrorKind::InvalidInput,
       finite_message("dpp_quality_weight")},
      {"nan fista_threshold", [](SearchConfig& c) { c.fista_threshold = NaN; }, ErrorKind::InvalidInput,
       finite_message("fista_threshold")},
      {"inf text_boost", [](SearchConfig& c) { c.text_boost = Inf; }, ErrorKind::InvalidInput,
       finite_message("text_boost")},
      {"nan bm25_k1", [](SearchConfig& c) { c.bm25_k1 = NaN; }, ErrorKind::InvalidInput, finite_message("bm25_k1")},
      {"nan bm25_b", [](SearchConfig& c) { c.bm25_b = NaN; }, ErrorKind::InvalidInput, finite_message("bm25_b")},
      {"nan min_edge_weight", [](SearchConfig& c) { c.min_edge_weight = NaN; }, ErrorKind::InvalidInput,
       finite_message("min_edge_weight")},
      // Finite options come before the bias, the bias before the sign of min_edge_weight.
      {"short bias", [](SearchConfig& c) { c.diffusion_bias = std::vector<float>{1, 2, 3}; c.min_edge_weight = -1; },
       ErrorKind::DimensionMismatch, ""},
      {"infinite bias", [](SearchConfig& c) { c.diffusion_bias = std::vector<float>{1, Inf, 0, 0}; },
       ErrorKind::InvalidVector, "扩散偏置向量包含 NaN 或 Infinity (Diffusion bias contains NaN or Infinity)"},
      {"negative min_edge_weight", [](SearchConfig& c) { c.min_edge_weight = -0.001f; }, ErrorKind::InvalidInput,
       "min_edge_weight 不得为负数 (min_edge_weight must be non-negative)"},
  };
  for (const Case& c : cases) {
    SearchConfig cfg;
    c.set(cfg);
    const Result<void> r = sanitize_config(cfg, 4);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    // A length refusal carries numbers rather than text: the expected length (the 4 passed in)
    // first, then the actual length of 3.
    if (c.kind == ErrorKind::DimensionMismatch) {
      EXPECT_EQ(r.error().number(0), 4u);
      EXPECT_EQ(r.error().number(1), 3u);
    } else {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
  }
  // The message names the field in both places.
  SearchConfig cfg;
  cfg.bm25_b = NaN;
  // The kind label plus the field-specific text form the full message.
  EXPECT_EQ(sanitize_config(cfg, 4).error().message(),
            "无效输入 (Invalid input): 检索配置 bm25_b 必须是有限数值 (Search config bm25_b must be finite)");
}

// These values sit on the edge of the checks but must be accepted. Negative bias entries are
// allowed as long as they are finite.
TEST(SearchConfig, AcceptedEdgeValuesPass) {
  SearchConfig cfg;
  cfg.min_edge_weight = -0.0f;  // negative zero is not negative
  cfg.diffusion_bias = std::vector<float>{0.5f, -1.0f, 0.0f, 2.0f};
  cfg.min_score = -5.0f;  // no range check on min_score
  cfg.text_boost = -2.0f;
  ASSERT_TRUE(sanitize_config(cfg, 4).has_value());
  // Negative zero passes the sign check and is stored as given, not turned into +0.
  EXPECT_TRUE(std::signbit(cfg.min_edge_weight));
}

// Runs 4 × 3 × 3 = 36 size combinations, including the saturating U64_MAX, with out-of-range
// floats. A second sanitize pass on an already sanitized copy must leave every field as it is.
TEST(SearchConfig, ApplyingTwiceChangesNothing) {
  for (std::uint64_t top_k : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{100}, U64_MAX})
    for (std::uint64_t recall_k : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{500}})
      for (std::uint64_t rerank_k : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{900}}) {
        SearchConfig cfg;
        cfg.top_k = top_k;
        cfg.recall_k = recall_k;
        cfg.rerank_k = rerank_k;
        cfg.teleport_alpha = 3.0f;
        cfg.fista_lambda = 0.0f;
        cfg.dpp_quality_weight = 50.0f;
        ASSERT_TRUE(sanitize_config(cfg, 2).has_value());
        SearchConfig again = cfg;
        ASSERT_TRUE(sanitize_config(again, 2).has_value());
        EXPECT_EQ(again.top_k, cfg.top_k);
        EXPECT_EQ(again.recall_k, cfg.recall_k);
        EXPECT_EQ(again.rerank_k, cfg.rerank_k);
        EXPECT_EQ(again.teleport_alpha, cfg.teleport_alpha);
        EXPECT_EQ(again.fista_lambda, cfg.fista_lambda);
        EXPECT_EQ(again.dpp_quality_weight, cfg.dpp_quality_weight);
      }
}

// The short vector holds a NaN but is refused for its length, so length is checked before values.
// The numbers are expected 3 and actual 2.
TEST(SearchConfig, HookedQueryIsCheckedForLengthThenValues) {
  const std::vector<float> good{1, 2, 3};
  EXPECT_TRUE(validate_hooked_query(good, 3).has_value());
  const std::vector<float> short_nan{NaN, 1};
  auto r = validate_hooked_query(short_nan, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_EQ(r.error().number(0), 3u);
  EXPECT_EQ(r.error().number(1), 2u);
  const std::vector<float> inf{1, Inf, 0};
  r = validate_hooked_query(inf, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidVector);
  EXPECT_EQ(r.error().text(),
            "Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)");
}

// All presets share top_k 5, zero recall and rerank sizes, and the same BM25, FISTA, DPP and
// teleport values. They differ only in expand_depth, min_score, text_boost and the two pipeline
// flags.
TEST(SearchConfig, MethodDefaults) {
  struct Case {
    const char* method;
    SearchConfig c;
    std::uint64_t expand_depth;
    float min_score, text_boost;
    bool advanced, text;
  };
  // Only the hybrid preset turns on text search. Its text_boost is derived from a weight of 0.7
  // rather than being the 1.5 the others use.
  const Case cases[] = {
      {"search", SearchConfig::for_search(), 0, 0.5f, 1.5f, false, false},
      {"search_batch", SearchConfig::for_search_batch(), 0, 0.5f, 1.5f, false, false},
      {"search_hybrid", SearchConfig::for_search_hybrid(), 2, 0.1f, hybrid_text_boost(0.7f), false, true},
      {"search_grouped", SearchConfig::for_search_grouped(), 2, 0.1f, 1.5f, false, false},
      {"search_with_context", SearchConfig::for_search_with_context(), 2, 0.1f, 1.5f, false, false},
      {"search_advanced", SearchConfig::for_search_advanced(), 2, 0.1f, 1.5f, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c.top_k, 5u) << c.method;
    EXPECT_EQ(c.c.recall_k, 0u) << c.method;
    EXPECT_EQ(c.c.rerank_k, 0u) << c.method;
    EXPECT_EQ(c.c.expand_depth, c.expand_depth) << c.method;
    EXPECT_EQ(c.c.min_score, c.min_score) << c.method;
    EXPECT_EQ(c.c.text_boost, c.text_boost) << c.method;
    EXPECT_EQ(c.c.enable_advanced_pipeline, c.advanced) << c.method;
    EXPECT_EQ(c.c.enable_text_hybrid_search, c.text) << c.method;
    EXPECT_EQ(c.c.bm25_k1, 1.2f);
    EXPECT_EQ(c.c.bm25_b, 0.75f);
    EXPECT_EQ(c.c.fista_lambda, 0.1f);
    EXPECT_EQ(c.c.fista_threshold, 0.3f);
    EXPECT_EQ(c.c.dpp_quality_weight, 1.0f);
    EXPECT_EQ(c.c.teleport_alpha, 0.0f);
    EXPECT_EQ(c.c.frontier_cap, 0u);
    EXPECT_EQ(c.c.edge_direction, EdgeDirection::Out);
    // Every optional stage flag is off by default.
    EXPECT_FALSE(c.c.enable_sparse_residual || c.c.enable_dpp || c.c.enable_refractory_fatigue ||
                 c.c.force_brute_force || c.c.degree_normalization);
    // The optional lists and the filter are empty (disengaged) by default.
    EXPECT_FALSE(c.c.payload_filter || c.c.expand_labels || c.c.diffusion_bias);
  }
}

// The cases fit max(1 − w, 0.1) × 3. For w = 1, 1 − w = 0, which rises to 0.1 and gives 0.3. For w
// = 0 the result is 3. For w = 5, 1 − w = −4, which rises to 0.1 and gives 0.3 again.
TEST(SearchConfig, HybridTextBoost) {
  EXPECT_EQ(hybrid_text_boost(1.0f), 0.3f);
  EXPECT_EQ(hybrid_text_boost(0.0f), 3.0f);
  EXPECT_EQ(hybrid_text_boost(0.7f), std::max(1.0f - 0.7f, 0.1f) * 3.0f);
  EXPECT_EQ(hybrid_text_boost(5.0f), 0.3f);
  // A NaN operand of the maximum yields the other one.
  EXPECT_EQ(hybrid_text_boost(NaN), 0.3f);
}

// Changing b's label list, bias and filter must leave a's untouched, so a copied SearchConfig
// shares none of that data with the original.
TEST(SearchConfig, CopiesAreDeep) {
  SearchConfig a;
  a.expand_labels = std::vector<std::string>{"x"};
  a.diffusion_bias = std::vector<float>{1.0f};
  a.payload_filter = Filter::eq("k", Json(1));
  SearchConfig b = a;
  b.expand_labels->push_back("y");
  b.diffusion_bias->at(0) = 2.0f;
  b.payload_filter->field = "other";
  EXPECT_EQ(a.expand_labels->size(), 1u);
  EXPECT_EQ(a.diffusion_bias->at(0), 1.0f);
  EXPECT_EQ(a.payload_filter->field, "k");
}
