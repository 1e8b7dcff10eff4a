// Aggregation over bound-node rows (queries without stages): one output row per group of rows that
// agree on the non-aggregate RETURN items, groups in ascending byte order of their key text
// ("n:42", "n.age=30", parts joined by "|"). A group row carries the first row's view of each group
// variable, and each aggregate as a carrier view (id 0, no vector, no edges, payload {column: value})
// under `aggregate_key` of its column name (alias, else the item's display text), so that a column
// named like a group variable (RETURN n.city, count(*) AS n) leaves that variable's node in the row.
// Without rows: one row of empty-group aggregates when every item is an aggregate, none otherwise.
//
// count: rows (count(*)) or rows binding v, as an unsigned integer; sum from -0.0 and avg over the numeric
// values (a float, null when not finite or, for avg, without values); min / max by minNum / maxNum (null
// when infinite or without values); collect: the v.f members present (null kept) or the ids bound to v.
//
// An expression item (sum(a.x * b.y)) is evaluated over each row as ORDER BY evaluates its keys
// (`extract_order_key`: v.id is the node id), so a node bound in two rows gives two values. Its numbers
// (Int, Float, UInt) are what sum, avg, min and max take; count counts the rows whose value is not null,
// and collect appends those values as JSON (`uql_value_json`).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::exec {

template <class T>
std::vector<BindingRow<T>> apply_aggregation(std::vector<BindingRow<T>> rows, std::span<const uql::ReturnExpr> items);

template <class T>
Json compute_aggregate(uql::AggFunc func, const uql::ReturnExprKind& inner, std::span<const BindingRow<T>* const> rows);

template <class T>
std::optional<double> resolve_inner_numeric(const uql::ReturnExprKind& inner, const BindingRow<T>& row);

// The row key of the aggregate carrier of a column: the column name behind a byte no variable name
// holds.
inline std::string aggregate_key(std::string_view column) {
  std::string key(1, '\x1f');
  key += column;
  return key;
}

// An aggregate carrier holding {column: value}.
template <class T>
NodeRef<T> aggregate_carrier(const std::string& column, Json value);

}  // namespace vizodozav::exec
