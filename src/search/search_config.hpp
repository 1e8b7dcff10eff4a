// The options record of one hybrid search, its defaults as each Python search method sets them, and the
// two checks the pipeline runs before its stages: `sanitize_config` (complete and clamp the options,
// refuse the few values no stage can use) and `validate_hooked_query` (the query after the pre-search
// hook).
//
// Sanitising keeps `top_k`, `recall_k` and `rerank_k` as the user gave them, saturated but not bounded
// (hooks see them). No stage allocates or loops by them directly: every stage clamps its working sizes
// to the node counts of the store and the index first, which changes no result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "filter.hpp"

namespace vizodozav {

// Which edges the spreading-activation expansion follows from a node.
enum class EdgeDirection : std::uint8_t {
  Out = 0,   // out-edges; the neighbour is the target
  In = 1,    // incoming edges; the neighbour is the source
  Both = 2,  // out-edges, then incoming edges
};

// The options of one hybrid search. A default-constructed record holds the defaults of `search`.
// Absent optionals differ from empty ones: empty `expand_labels` admits no edge, absent admits every label.
// Copies are deep (filter, labels, bias).
struct SearchConfig {
  std::uint64_t top_k = 5;     // final hits; also the cut of the seed and graph hit lists
  std::uint64_t recall_k = 0;  // candidates of vector and text recall; 0 = derive from top_k
  std::uint64_t rerank_k = 0;  // seeds kept after aggregation, size of the residual shadow query; 0 = derive
  float min_score = 0.5f;      // smallest score kept by vector recall and seed aggregation
  std::optional<Filter> payload_filter;
  bool force_brute_force = false;  // vector recall always scans exactly
  bool enable_text_hybrid_search = false;
  float text_boost = 1.5f;  // weight of the text ranking in rank fusion
  float bm25_k1 = 1.2f;
  float bm25_b = 0.75f;
  bool enable_advanced_pipeline = false;  // gate of the residual stage and of diversity selection
  bool enable_sparse_residual = false;
  float fista_lambda = 0.1f;
  float fista_threshold = 0.3f;
  bool enable_dpp = false;
  float dpp_quality_weight = 1.0f;
  std::uint64_t expand_depth = 0;  // levels of spreading activation; 0 = none
  std::optional<std::vector<std::string>> expand_labels;
  std::uint64_t max_edges_per_node = 0;  // 0 = no cap
  std::uint64_t frontier_cap = 0;        // 0 = no cap
  float min_edge_weight = 0.0f;
  float teleport_alpha = 0.0f;
  EdgeDirection edge_direction = EdgeDirection::Out;
  bool degree_normalization = false;
  bool enable_refractory_fatigue = false;
  std::optional<std::vector<float>> diffusion_bias;

  // The record each Python search method starts from: every field the method does not take as an
  // argument holds the method's fixed value, every argument its default. The caller then writes the
  // arguments it was given.
  static SearchConfig for_search();
  static SearchConfig for_search_batch();
  // `hybrid_alpha` (default 0.7) sets text_boost = hybrid_text_boost(hybrid_alpha).
  static SearchConfig for_search_hybrid(float hybrid_alpha = 0.7f);
  static SearchConfig for_search_grouped();
  static SearchConfig for_search_with_context();
  static SearchConfig for_search_advanced();
};

// max(1 − hybrid_alpha, 0.1) × 3 in single precision; a NaN operand of the maximum yields the other one.
float hybrid_text_boost(float hybrid_alpha);

// Effective recall size R: max(recall_k, top_k) when recall_k is non-zero, else max(8 × top_k, 64),
// saturating. Sanitising stores exactly this in recall_k.
std::uint64_t effective_recall_k(const SearchConfig& config);
// Effective rerank size RR: min(R, max(rerank_k, top_k)) when rerank_k is non-zero, else
// min(R, max(4 × top_k, 32)), saturating. Sanitising stores exactly this in rerank_k.
std::uint64_t effective_rerank_k(const SearchConfig& config);

// Completes and clamps `config` for a store of vector dimension `dim`; the first failed check ends it
// (the record may already be partly changed then). Errors, in the order they are tested:
//   InvalidInput "检索配置 {name} 必须是有限数值 (Search config {name} must be finite)" for the first
//     non-finite of min_score, fista_lambda, teleport_alpha, dpp_quality_weight, fista_threshold,
//     text_boost, bm25_k1, bm25_b, min_edge_weight;
//   DimensionMismatch {dim, bias length} for a diffusion bias of another length;
//   InvalidVector "扩散偏置向量包含 NaN 或 Infinity (Diffusion bias contains NaN or Infinity)";
//   InvalidInput "min_edge_weight 不得为负数 (min_edge_weight must be non-negative)" (−0.0 passes).
// Then top_k ≥ 1, recall_k = R, rerank_k = RR, teleport_alpha in [0, 1], fista_lambda in [1e-5, 100],
// fista_threshold in [0, largest f32], dpp_quality_weight in [0, 10]. Applying it twice changes nothing.
Result<void> sanitize_config(SearchConfig& config, std::uint64_t dim);

// The working query after the pre-search hook: DimensionMismatch {dim, length}, then InvalidVector
// "Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or Infinity)".
Result<void> validate_hooked_query(std::span<const float> query, std::uint64_t dim);

}  // namespace vizodozav
