// Exact ranking restricted to a caller-given candidate set: the anchors of a graph-first search are
// scored by the element type's similarity and the best come back, without any index, hook or expansion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "node.hpp"

namespace vizodozav {

template <class T>
class MemTable;

namespace constrained {

inline constexpr const char* ANCHOR_BUDGET_EXCEEDED = "GraphFirst anchor 数量 {} 超过预算 {}";

// The anchors are a set: duplicates count once and their order does not matter. QueryExecution
// ANCHOR_BUDGET_EXCEEDED {distinct count, budget} when more distinct anchors than `max_anchors` remain
// (checked before any vector is read). Then every distinct anchor that is a live node with a readable
// vector and a finite score becomes a hit with a copy of its payload; the hits are ordered by score
// descending under the IEEE total order, equal scores by ascending id, and cut to `top_k`. Others are left
// out silently. The caller holds the store lock (shared) and has checked the query's length, its
// finiteness and that top_k and max_anchors are not 0. Memory: one hit per distinct anchor.
template <class T>
Result<std::vector<SearchHit>> rank_within(const MemTable<T>& store, std::span<const T> query,
                                           std::span<const std::uint64_t> anchors, std::uint64_t top_k,
                                           std::uint64_t max_anchors);

}  // namespace constrained
}  // namespace vizodozav
