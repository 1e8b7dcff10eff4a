// Exact rerank operators.
//
// `ExactRerank` ("exact_rerank") rescores its input rows by the element type's similarity between
// `query` and each row's stored vector: the similarity slot becomes (score, kind 1), every other field
// stays; a row whose vector cannot be read is dropped. Then `top_k` present 0 keeps nothing, present and
// below the kept count keeps the best `top_k` (partial selection), otherwise all rows stay; the rows come
// out in `compare_similarity` order (similarity descending in total order, then id ascending).
// From `parallel_threshold` input rows, with more than one thread by the query thread-count rule, the
// rows are scored in place on the query pool; both forms give the same rows.
//
// `ExpandExactRerank` ("expand_exact_rerank") runs `expand` on its input, then an `ExactRerank` with
// `top_k` present.
//
// Errors, in order: DimensionMismatch {store dimension, query length}; InvalidVector "查询向量包含 NaN 或
// Infinity (Query vector contains NaN or Infinity)" for a non-finite f32/f16 query; the charge of one
// vector per input row, before any is read (`charge_vectors`); the pool's error; CapacityAllocationFailed
// when a worker runs out of memory. `ExpandExactRerank` returns the expansion's errors unchanged first.
// In every case the input rows are dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "query/ops/expand.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class ExactRerank final : public PipelineOperator<T> {
 public:
  ExactRerank(std::optional<std::size_t> k, std::vector<T> query_vector) : top_k(k), query(std::move(query_vector)) {}

  const char* name() const override { return "exact_rerank"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::optional<std::size_t> top_k;
  std::vector<T> query;
};

template <class T>
class ExpandExactRerank final : public PipelineOperator<T> {
 public:
  ExpandExactRerank(std::vector<T> query_vector, Expand<T> expansion, std::size_t k)
      : query(std::move(query_vector)), expand(std::move(expansion)), top_k(k) {}

  const char* name() const override { return "expand_exact_rerank"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::vector<T> query;
  Expand<T> expand;
  std::size_t top_k = 0;
};

// The rerank on a given query (both operators use it; the fused one without copying its query).
template <class T>
Result<NodeSet> exact_rerank(NodeSet input, std::span<const T> query, std::optional<std::size_t> top_k,
                             PipelineContext<T>& ctx);

}  // namespace vizodozav
