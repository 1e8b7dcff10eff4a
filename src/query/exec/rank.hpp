// RANK v BY VECTOR [...] TOP k over bound-node rows: the anchors (the nodes rows bind to v) are scored
// exactly against the query vector and the rows of the k best anchors are kept, best first, one row
// per anchor (the row whose ids, taken in variable-name order, form the smallest key).
//
// Errors, in this order: DimensionMismatch when the converted vector's length is not the store's
// dimension; InvalidVector "查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)" when an
// f32 / f16 component is not finite after conversion (u64 saturates and is never refused);
// QueryExecution "RANK 变量 {} 未在 MATCH 中绑定" for a row without v; "GraphFirst anchor 数量超过预算
// 100000" for more than 100000 distinct anchors; "RANK anchor {} 缺少向量" for an anchor without a
// vector. A non-finite score drops its anchor. Ties rank by ascending anchor id.
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}

namespace vizodozav::exec {

inline constexpr std::uint64_t RANK_ANCHOR_BUDGET = 100000;

template <class T>
Result<std::vector<BindingRow<T>>> apply_graph_first_rank(std::vector<BindingRow<T>> rows, const uql::RankClause& rank,
                                                          const MemTable<T>& store);

}  // namespace vizodozav::exec
