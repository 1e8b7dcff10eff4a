// `ExactVectorSearch` ("exact_vector_search"): the source operator that scores every live node against a
// query vector with the element type's similarity (cosine for f32/f16, equal bits for u64) and returns
// the best `top_k` as rows whose similarity slot is (score, kind 1), best first: score descending in the
// IEEE total order, equal scores by ascending id. The input set is dropped unread; `top_k` 0 returns
// nothing; non-finite scores (finite vectors whose products overflow) stay among the candidates.
//
// Errors, in order: DimensionMismatch {store dimension, query length}; InvalidVector "查询向量包含 NaN 或
// Infinity (Query vector contains NaN or Infinity)" for a non-finite f32/f16 query; the charge of one
// vector per live node, made before any vector is read (also for `top_k` 0 or unreadable vectors):
// "管线向量读取字节溢出" or the vector-budget text of `charge_vectors`.
//
// Cost: one pass over the vector pool in slot order on the calling thread, one (slot, score) pair per
// live node, then a partial selection of min(top_k, candidates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class ExactVectorSearch final : public PipelineOperator<T> {
 public:
  ExactVectorSearch(std::vector<T> query_vector, std::size_t k) : query(std::move(query_vector)), top_k(k) {}

  const char* name() const override { return "exact_vector_search"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::vector<T> query;
  std::size_t top_k = 0;
};

// The operator's work on a given query (shared with the DuROro operator's fallback, which has no copy to
// make): check, charge, score, select.
template <class T>
Result<NodeSet> exact_vector_search(std::span<const T> query, std::size_t top_k, PipelineContext<T>& ctx);

}  // namespace vizodozav
