// The values entry: a parsed query answered with value rows (column name -> value), columns in RETURN
// order. Queries without stages run through the node-row entry and each bound row is projected:
//
// - RETURN * or a list of names: one Node column per binding of the row (pattern / listed order first);
// - items: the column is the alias, else the item's display text; a variable item is its node (in FIND,
//   the payload member named like the variable when the node's payload holds one), a property item the
//   payload member (no special case for "id"), an aggregate item the member of its carrier (also over an
//   expression: sum(a.x * b.y)). An expression item outside an aggregate is refused before the query
//   runs: QueryExecution "非管线查询暂不支持标量 RETURN (Legacy query scalar RETURN is not supported)".
#pragma once

#include <vector>

#include "database/config.hpp"
#include "error.hpp"
#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}

namespace vizodozav::exec {

inline constexpr const char* LEGACY_SCALAR_RETURN =
    "非管线查询暂不支持标量 RETURN (Legacy query scalar RETURN is not supported)";

template <class T>
Result<std::vector<ValueRow<T>>> execute_uql_values_with_limits(const uql::UqlQuery& query, const MemTable<T>& store,
                                                                const QueryLimits& limits);

template <class T>
ValueRow<T> project_legacy_value_row(BindingRow<T> row, const uql::UqlQuery& query);

}  // namespace vizodozav::exec
