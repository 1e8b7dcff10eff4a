// Diversity selection: the last ranking stage of the hybrid search when diversity is asked for. Instead
// of the plain cut to `top_k`, it picks `top_k` hits that are both good and unlike each other, by greedy
// maximum-a-posteriori selection for a determinantal point process whose kernel combines each hit's
// score (quality) with the cosine similarity of the hits' vectors (diversity).
//
// The stage never fails a search: missing vectors shrink the candidates, and when too few remain (or the
// factor rows cannot be allocated) it declines and the caller cuts the hits itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "node.hpp"

namespace vizodozav {

template <class T>
class MemTable;

// Candidate window factor, quality floor, initial gain offset and the gain below which selection stops.
inline constexpr std::uint64_t DPP_WINDOW_FACTOR = 3;
inline constexpr float DPP_QUALITY_FLOOR = 1e-10f;
inline constexpr float DPP_GAIN_OFFSET = 1e-8f;
inline constexpr float DPP_STOP_GAIN = 1e-10f;

// The candidates are the hits among the first min(3 × top_k, hits) whose node still has a readable
// vector. More than `top_k` of them: the selected hits (copies), ordered by descending score (equal scores
// keep selection order, NaN last); otherwise nothing. Never a hit past the window.
template <class T>
std::optional<std::vector<SearchHit>> apply_dpp(const MemTable<T>& store, std::uint64_t top_k,
                                                std::span<const SearchHit> hits, float quality_weight);

// Greedy DPP selection over n candidates (`vectors`: n × dim floats back to back; `scores`: n values):
// the selected indices in selection order, at most k, never one twice. n ≤ k selects all in order.
// Quality max(score, 1e-10)^w (NaN scores count as 1e-10), taken relative to the best score when a
// squared quality overflows; kernel qᵢ·cos(vᵢ, vⱼ)·qⱼ computed row by row, incremental Cholesky factor rows. Stops after k picks, after a pick whose gain is below 1e-10, or when
// no unselected gain compares above −∞. Memory: k × n floats of factor rows and a transposed copy of the
// unit vectors; nothing when these cannot be sized or allocated.
std::optional<std::vector<std::size_t>> dpp_greedy(std::span<const float> vectors, std::size_t dim,
                                                   std::span<const float> scores, std::size_t k,
                                                   float quality_weight);

}  // namespace vizodozav
