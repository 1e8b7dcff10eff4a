// Query vectors of the vector operators (the vector searches, the rerank, and RANK stages):
//
// - `convert_query_vector<T>(values)`: a query written as 64-bit float numbers, converted to the element
//   type in two roundings: first to the nearest 32-bit float, then `f32` keeps it, `f16` rounds to the
//   nearest half-precision value (above 65504 that is an infinity, which the check below refuses), and
//   `u64` truncates toward zero through `saturating_cast_u64` (NaN and negatives 0, 2^64 and above the
//   maximum). A whole number skips the 32-bit rounding for `u64`: it is taken as the word it names
//   (saturating the same way), so an integer literal up to 2^53 scores as exactly that word. Larger
//   integer literals, whose doubles have lost low bits, come in `exact_ints` as (position, value
//   written): `u64` takes those values (negatives 0); `f32` and `f16` keep rounding the doubles.
// - `check_query_vector<T>(query, dim)`: what every vector operator tests before it charges anything,
//   in this order: DimensionMismatch {dim, query length}; then, for `f32`/`f16`, InvalidVector
//   kQueryVectorNotFinite when a component is NaN or infinite (such a query makes every cosine NaN).
//   `u64` words are always usable.
// - `duroro_ef_search(top_k)`: the beam width the executor gives the DuROro search, max(8 x top_k, 64),
//   saturating. A width is never used to size anything: the search clamps it to the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vizodozav {

inline constexpr const char* kQueryVectorNotFinite = "查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";

// (position in the vector, integer written) of the literals a double cannot hold.
using ExactIntsView = std::span<const std::pair<std::size_t, std::int64_t>>;

template <class T>
std::vector<T> convert_query_vector(std::span<const double> values, ExactIntsView exact_ints = {});

template <class T>
Result<void> check_query_vector(std::span<const T> query, std::size_t dim);

std::size_t duroro_ef_search(std::size_t top_k);

}  // namespace vizodozav
