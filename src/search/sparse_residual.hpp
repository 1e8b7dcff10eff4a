// Sparse-residual recall: an optional second recall between rank fusion and seed aggregation.
//
// The query is explained as a sparse combination of the candidates recalled so far (L1-regularised least
// squares, solved by FISTA). When the unexplained part (the residual) is longer than a threshold it is
// sent through vector recall as a shadow query, and the nodes found gain a rank bonus in the fused
// scores. The stage never fails a search: no usable candidate, a degenerate or too large Gram matrix, or
// a small residual leave the fused scores as they were.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "search/ranking.hpp"
#include "search/search_config.hpp"

namespace vizodozav {

template <class T>
class MemTable;

// Iterations of the solver (no early stop), and the thresholds of a degenerate Gram matrix and of a
// coefficient that takes part in the reconstruction.
inline constexpr int FISTA_ITERATIONS = 80;
inline constexpr float FISTA_DEGENERATE = 1e-10f;
inline constexpr float FISTA_COEFFICIENT_CUTOFF = 1e-10f;

struct FistaResult {
  std::vector<float> coefficients;  // one per candidate
  std::vector<float> residual;      // query − reconstruction, query length
  float residual_norm = 0.0f;       // Euclidean length of the residual
};

// Solves min over x of ½‖Σ xᵢcᵢ − q‖² + λ‖x‖₁ for the n candidates held back to back in `candidates`
// (n × query length floats): Gram matrix and right-hand side, step 1/L with L the largest absolute row sum,
// 80 accelerated proximal-gradient steps, then the reconstruction from coefficients above 1e-10. With
// L < 1e-10 the coefficients are 0 and the residual is the query. Every sum has a fixed order, so the
// result is reproducible bit for bit. Memory: the n × n Gram matrix and a transposed copy of the
// candidates; none when n × n overflows or cannot be allocated (the caller skips the stage).
std::optional<FistaResult> fista_solve(std::span<const float> query, std::span<const float> candidates,
                                       std::size_t n, float lambda);

// Acts only with `enable_advanced_pipeline` and `enable_sparse_residual` set and a non-empty map. The
// candidates are the live fused nodes passing the filter whose vector is readable, in ascending id order.
// When the residual norm exceeds `fista_threshold`, the residual (in the element type: f16 rounded to
// nearest even, u64 truncated with NaN and negatives 0) is recalled with top_k = recall_k = rerank_k,
// min_score −1 and everything else as configured, and the node at shadow rank r gains 30 / (r + 61).
template <class T>
void recall_residual(const MemTable<T>& store, const SearchConfig& config, std::span<const T> query,
                     FusedScores& fused);

}  // namespace vizodozav
