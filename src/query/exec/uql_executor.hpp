// The node-row entry of the executor: one parsed query without stages against the store (the caller
// holds its read lock), answered with bound-node rows under the database's row limits.
//
// Order of work: row cap (before anything is fetched), entry (MATCH / OPTIONAL MATCH, FIND, SEARCH),
// overflow check, RANK, aggregation or DISTINCT, ORDER BY, OFFSET, LIMIT, projection pruning.
//
// Row cap: a query needs all rows with RANK, ORDER BY (unless a FIND's ordered index serves it), an
// aggregate or a DISTINCT item. The row limit is `max_query_rows` (0 = none; absent = 5000 for MATCH /
// OPTIONAL MATCH with an edge, none otherwise); the byte cap is memory_limit / (dim x element size + 256)
// (saturating; 0 = none). With LIMIT and no need for all rows the cap is LIMIT + OFFSET, refused with
// QueryRowBudgetExceeded (carrying the byte cap) when the sum overflows or exceeds the byte cap. Entries
// fetch cap + 1 rows; more than cap rows fail with QueryExecution "UQL 结果超过 {} 行上限 (UQL result
// exceeds row limit {0})" unless the policy is Break and the query does not need all rows (then the
// first cap rows go on, with a warning). A query with an aggregate is the exception: its entry fetches
// every row, and the cap applies to the aggregated rows after ORDER BY, OFFSET and LIMIT (more fail
// under Throw; under Break the first cap rows are returned with the warning).
//
// ORDER BY: keys by `extract_order_key`, compared by `compare_for_sort`, DESC reversing the comparison,
// a stable sort. A bare ORDER BY name equal to a RETURN alias sorts by that item's value. Pattern
// variables that ORDER BY or RANK read but RETURN does not name are bound in the rows until they are
// sorted, then dropped; a FIND row's ORDER BY reads the row's node whatever variable it names.
//
// Stage queries run through the stage pipeline (stage_values.hpp: the node-row form); EXPLAIN answers
// with the plan row (explain.hpp), EXPLAIN ANALYZE after running the flag-cleared query here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

inline constexpr std::uint64_t DEFAULT_EDGE_ROW_CAP = 5000;

struct RowCap {
  std::optional<std::uint64_t> cap;  // none: no cap
  bool limit_cap = false;            // the cap is LIMIT + OFFSET
  bool needs_all_rows = false;
  // With an aggregate the cap bounds the aggregated result rows, not the rows fed to the aggregation:
  // every match is fetched (the pattern search's step budget bounds that work) and the cap is checked
  // after ORDER BY, OFFSET and LIMIT.
  bool on_result_rows = false;
};

// The cap of a query, before anything is fetched. `ordered_find` says a FIND's ordered index serves
// its ORDER BY.
Result<RowCap> compute_row_cap(const uql::UqlQuery& query, const QueryLimits& limits, std::uint64_t dim,
                               std::uint64_t element_size, bool ordered_find);

template <class T>
Result<std::vector<BindingRow<T>>> execute_uql_with_limits(const uql::UqlQuery& query, const MemTable<T>& store,
                                                           const QueryLimits& limits);

// The node ids the query's rows would bind, row by row (within a row in no fixed order), duplicates
// kept: what a caller that needs only the ids gathers from `execute_uql_with_limits`, with the same
// errors. A MATCH / OPTIONAL MATCH entry without stages, RANK, ORDER BY, OFFSET or LIMIT, answered with
// RETURN * under the Throw policy, is searched without building its rows.
template <class T>
Result<std::vector<std::uint64_t>> execute_uql_entry_ids(const uql::UqlQuery& query, const MemTable<T>& store,
                                                         const QueryLimits& limits);

// Stable ORDER BY of node rows; `items` are the RETURN items whose aliases (and, for FIND rows, whose
// variable items) ORDER BY may name.
template <class T>
void sort_results(std::vector<BindingRow<T>>& rows, std::span<const uql::OrderExpr> order,
                  std::span<const uql::ReturnExpr> items = {}, bool find_entry = false);

}  // namespace vizodozav::exec
