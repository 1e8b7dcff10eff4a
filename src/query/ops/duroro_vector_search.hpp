// `DuroroVectorSearch` ("duroro_vector_search"): the source operator that searches the store's DuROro
// index (signature beam search, candidates rescored by the cosine of 32-bit floats; u64 words are
// widened first, so u64 scores are cosines, not the equal-bit counts of the exact search) and returns up
// to `top_k` rows with similarity (score, kind 1), best first, ties by ascending id.
//
// - Without an index it is exactly `ExactVectorSearch` {query, top_k} (rows, order, charge, errors).
// - ef = max(`ef_search`, `top_k`); k and ef reach the index clamped to its position count, which gives
//   the same hits as the unclamped values (the index never returns or rescores more than it holds).
// - An index without positions, or `top_k` 0, returns nothing and charges nothing; otherwise only the
//   returned hits are charged, after the search.
//
// Errors, in order: DimensionMismatch {store dimension, query length} (also without an index);
// InvalidVector "查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)" for a non-finite
// f32/f16 query; the charge's errors (`charge_vectors`).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class DuroroVectorSearch final : public PipelineOperator<T> {
 public:
  DuroroVectorSearch(std::vector<T> query_vector, std::size_t k, std::size_t ef)
      : query(std::move(query_vector)), top_k(k), ef_search(ef) {}

  const char* name() const override { return "duroro_vector_search"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::vector<T> query;
  std::size_t top_k = 0;
  std::size_t ef_search = 0;
};

}  // namespace vizodozav
