// The stage road: rows of a stage pipeline sorted, cut, projected or aggregated into value rows, and the
// node-row form of stage queries.
//
// - `sort_pipeline_rows`: ORDER BY keys rewritten with the scalar aliases and evaluated over each row,
//   compared with `compare_for_sort` (DESC reversing), ties by ascending node id also under DESC.
// - Projection: RETURN * gives the current set's node under its name; a bare name is the node when it is
//   the current set's name, else a scalar alias's value, else QueryExecution "RETURN 节点变量 {} 不是当前
//   NodeSet {} (...)" (in both the list and the item form); v.f reads the row's node (v.id is the node id,
//   column the field alone); an expression item is evaluated with the scalar aliases substituted (column:
//   its display text as written). A row whose node is gone fails with "管线节点 {} 不存在 (Pipeline node {}
//   does not exist)", for rows that survive OFFSET / LIMIT only.
// - DISTINCT (any flagged item): after sorting, every row is projected and the first row per key of the
//   flagged items ("column=compact JSON" joined by "|", a node by its id) kept, then OFFSET and LIMIT.
// - Aggregation (`aggregate_pipeline_rows`): groups keyed by the compact JSON of the non-aggregate items
//   joined by 0x1F, in ascending key order; nulls dropped before an aggregate, DISTINCT aggregates over
//   distinct values. With ORDER BY the groups are sorted stably by the keys evaluated on each group's first
//   row (Null for the empty group), then OFFSET and LIMIT.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "graph_view.hpp"
#include "query/exec/pipeline_operators.hpp"
#include "query/exec/stage_pipeline.hpp"
#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}

namespace vizodozav::exec {

inline constexpr const char* NESTED_AGGREGATE = "不允许嵌套聚合 (Nested aggregation is not supported)";
inline constexpr const char* EMPTY_GROUP_COLUMN = "空输入不能产生分组列 (Empty input cannot produce grouping columns)";
inline constexpr const char* NODE_ONLY_SCALAR =
    "节点结果 API 无法承载标量列，请使用 uql_values (Node-only result API cannot carry scalar columns; use uql_values)";

// `keep`: how many leading rows the caller keeps (OFFSET + LIMIT); the rest may be dropped. Those rows
// are the same, in the same order, as the first `keep` of the whole sort.
void sort_pipeline_rows(std::vector<NodeRow>& rows, std::span<const uql::OrderExpr> order,
                        const ScalarAliases& aliases, const GraphView& store,
                        std::size_t keep = std::numeric_limits<std::size_t>::max());

template <class T>
Result<UqlValue<T>> pipeline_kind_value(const uql::ReturnExprKind& kind, const std::string& current,
                                        const ScalarAliases& aliases, const NodeRow& row, const MemTable<T>& store);

template <class T>
Result<Json> pipeline_kind_json(const uql::ReturnExprKind& kind, const std::string& current,
                                const ScalarAliases& aliases, const NodeRow& row, const MemTable<T>& store);

template <class T>
Result<std::vector<ValueRow<T>>> aggregate_pipeline_rows(std::span<const NodeRow> rows,
                                                         std::span<const uql::ReturnExpr> items,
                                                         const std::string& current, const ScalarAliases& aliases,
                                                         const MemTable<T>& store);

// The stage road of the values entry (a query with stages, not EXPLAIN).
template <class T>
Result<std::vector<ValueRow<T>>> execute_stage_values(const uql::UqlQuery& query, const MemTable<T>& store);

// The node-row form of a stage query: one binding per row, the current set's name to the node.
template <class T>
Result<std::vector<BindingRow<T>>> execute_pipeline_node_query(const uql::UqlQuery& query, const MemTable<T>& store);

// JSON form of a value (a node is its id, a non-finite float null).
template <class T>
Json uql_value_json(const UqlValue<T>& v);

}  // namespace vizodozav::exec
