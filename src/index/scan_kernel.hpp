// Scoring of many stored vectors against one query for the exact scans, bit-identical to
// VectorType<T>::similarity. The cosine's query norm is computed once per query instead of once per
// vector, and four vectors are scored together so that their independent accumulator chains overlap;
// on processors with FMA the four lanes of each accumulator live in one SIMD register. Every lane still
// takes exactly the fused multiply-adds, in exactly the order, of the single-vector kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "f16.hpp"

namespace vizodozav {

template <class T>
class QueryScorer {
 public:
  // `dim`: the length of every vector that will be scored (the query may be longer or shorter; scores
  // are over the common length, as similarity is).
  QueryScorer(std::span<const T> query, std::size_t dim);

  // Similarities of four stored vectors of `dim` elements each (pointers may repeat: a caller with fewer
  // than four pads with one of them and ignores the extra results).
  void score4(const T* const v[4], float out[4]) const;

 private:
  std::size_t n_;               // common length
  std::vector<float> query_;    // f32/f16: the query widened to f32; u64 unused
  std::vector<T> query_raw_;    // u64: the query words
  float query_norm_sq_ = 0.0f;  // f32/f16: the query's lane-ordered squared norm
};

}  // namespace vizodozav
