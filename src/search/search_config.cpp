/*
 * Builds the starting option records of the search methods, derives the effective recall and
 * rerank sizes from top_k, and prepares a record for the pipeline stages. Each preset starts from
 * the default record and overwrites a few fields; the advanced and with-context presets reuse the
 * grouped one. sanitize_config first rejects non-finite values, then raises top_k, stores the
 * derived sizes and clamps, so later stages can read recall_k and rerank_k directly.
 */
#include "search/search_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "checked.hpp"

namespace vizodozav {

namespace {

// NaN compares false both ways and would pass through unchanged; sanitize_config calls this only
// after rejecting non-finite fields.
float clamp_to(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

// The methods differ from `search` (the default record) only in these fields.
SearchConfig SearchConfig::for_search() { return SearchConfig{}; }

SearchConfig SearchConfig::for_search_batch() { return SearchConfig{}; }

// With the default alpha 0.7 the boost is about (1 − 0.7) × 3 = 0.9; alpha 0.95 falls below the
// floor and gives 0.1 × 3 ≈ 0.3.
SearchConfig SearchConfig::for_search_hybrid(float hybrid_alpha) {
  SearchConfig c;
  c.expand_depth = 2;
  c.min_score = 0.1f;
  c.text_boost = hybrid_text_boost(hybrid_alpha);
  c.enable_text_hybrid_search = true;
  return c;
}

SearchConfig SearchConfig::for_search_grouped() {
  SearchConfig c;
  c.expand_depth = 2;
  c.min_score = 0.1f;
  return c;
}

SearchConfig SearchConfig::for_search_with_context() { return for_search_grouped(); }

SearchConfig SearchConfig::for_search_advanced() {
  SearchConfig c = for_search_grouped();
  c.enable_advanced_pipeline = true;
  return c;
}

float hybrid_text_boost(float hybrid_alpha) {
  // fmaxf returns the other operand when one is NaN.
  return std::fmax(1.0f - hybrid_alpha, 0.1f) * 3.0f;
}

// Default top_k 5 with recall_k 0 gives max(40, 64) = 64; top_k 20 gives 160; recall_k 3 with
// top_k 5 gives 5.
std::uint64_t effective_recall_k(const SearchConfig& c) {
  if (c.recall_k != 0) return std::max(c.recall_k, c.top_k);
  return std::max(saturating_mul(c.top_k, 8), std::uint64_t{64});
}

// The defaults give min(64, max(20, 32)) = 32; rerank_k 100 with R 64 is cut to 64, so RR never
// exceeds R.
std::uint64_t effective_rerank_k(const SearchConfig& c) {
  const std::uint64_t s =
      c.rerank_k != 0 ? std::max(c.rerank_k, c.top_k) : std::max(saturating_mul(c.top_k, 4), std::uint64_t{32});
  return std::min(effective_recall_k(c), s);
}

Result<void> sanitize_config(SearchConfig& c, std::uint64_t dim) {
  const std::pair<const char*, float> finite_fields[] = {
      {"min_score", c.min_score},       {"fista_lambda", c.fista_lambda},
      {"teleport_alpha", c.teleport_alpha}, {"dpp_quality_weight", c.dpp_quality_weight},
      {"fista_threshold", c.fista_threshold}, {"text_boost", c.text_boost},
      {"bm25_k1", c.bm25_k1},           {"bm25_b", c.bm25_b},
      {"min_edge_weight", c.min_edge_weight},
  };
  for (const auto& [name, value] : finite_fields)
    if (!std::isfinite(value))
      return fail(UlvarenError::invalid_input(
          fmt::format("检索配置 {} 必须是有限数值 (Search config {} must be finite)", name, name)));

  if (c.diffusion_bias) {
    const std::vector<float>& bias = *c.diffusion_bias;
    if (bias.size() != dim) return fail(UlvarenError::dimension_mismatch(dim, bias.size()));
    for (float x : bias)
      if (!std::isfinite(x))
        return fail(
            UlvarenError::invalid_vector("扩散偏置向量包含 NaN 或 Infinity (Diffusion bias contains NaN or Infinity)"));
  }

  // Raising top_k first makes R and RR at least 1. Once stored, both are non-zero and at least
  // top_k, so a second pass recomputes the same values.
  c.top_k = std::max(c.top_k, std::uint64_t{1});
  // Both from the record as it stands, before recall_k is overwritten (rerank_k reads R, not recall_k).
  const std::uint64_t r = effective_recall_k(c);
  const std::uint64_t rr = effective_rerank_k(c);
  c.recall_k = r;
  c.rerank_k = rr;

  c.teleport_alpha = clamp_to(c.teleport_alpha, 0.0f, 1.0f);
  c.fista_lambda = clamp_to(c.fista_lambda, 0.00001f, 100.0f);
  c.fista_threshold = clamp_to(c.fista_threshold, 0.0f, std::numeric_limits<float>::max());
  c.dpp_quality_weight = clamp_to(c.dpp_quality_weight, 0.0f, 10.0f);

  if (c.min_edge_weight < 0.0f)
    return fail(UlvarenError::invalid_input("min_edge_weight 不得为负数 (min_edge_weight must be non-negative)"));
  return {};
}

// The length is tested before the values, so a short query containing NaN reports the mismatch; an
// empty query passes when dim is 0.
Result<void> validate_hooked_query(std::span<const float> query, std::uint64_t dim) {
  if (query.size() != dim) return fail(UlvarenError::dimension_mismatch(dim, query.size()));
  for (float x : query)
    if (!std::isfinite(x))
      return fail(UlvarenError::invalid_vector(
          "Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)"));
  return {};
}

}  // namespace vizodozav
