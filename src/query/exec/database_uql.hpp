// UQL against an open database: the read path of `uql` / `execute_prepared_uql` (operation count, read
// lock, values entry under the database's row limits) and the mutation path `uql_mut` (MATCH part
// through the node-row entry, mutation operations lowered to one committed transaction).
//
// uql_mut, in order: ReadOnly "uql_mut" on a read-only or immutable handle (before anything else); the
// operation count (DatabaseClosed); QueryParse for text that does not parse; ApiRemoved
// ("uql_mut(read query)", "uql() 或 uql_values()") for a query; QueryParse "SET requires a preceding
// MATCH clause" / "DELETE requires a preceding MATCH clause"; the MATCH part's errors; QueryExecution
// "CREATE 边引用了未定义变量 {}" for an edge endpoint neither matched nor created; InvalidInput for a
// payload or edge metadata nested deeper than JSON_MAX_DEPTH; the commit's errors. Every failure
// leaves store and log untouched.
//
// - SET keeps one working payload per node for the statement: each assignment starts from the node's
//   payload as earlier assignments of the statement left it, so assignments reaching one node combine.
//   Each node reached is written once, with its final payload; `affected` counts every assignment.
// - DETACH DELETE lowers to the deletes alone: a delete removes every edge of its node.
// - CREATE passes each edge's properties other than weight as the edge's metadata.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"
#include "query/uql/prepared.hpp"

namespace vizodozav {
template <class T>
class Database;
}

namespace vizodozav::exec {

// Counts the operation in, parses, and runs the query under the store's read lock.
template <class T>
Result<std::vector<ValueRow<T>>> database_uql(const Database<T>& db, std::string_view text);

// Counts the operation in and parses (no store lock).
template <class T>
Result<uql::PreparedUql> database_prepare_uql(const Database<T>& db, std::string_view text);

// Counts the operation in, binds the parameters, and runs the bound query under the read lock.
template <class T>
Result<std::vector<ValueRow<T>>> database_execute_prepared(const Database<T>& db, const uql::PreparedUql& prepared,
                                                           const uql::UqlParams& params);

// Runs an already parsed query (operation count, read lock, values entry).
template <class T>
Result<std::vector<ValueRow<T>>> database_uql_query(const Database<T>& db, const uql::UqlQuery& query);

struct UqlMutation {
  std::vector<std::uint64_t> created_ids;
  std::uint64_t affected = 0;
};

template <class T>
Result<UqlMutation> database_uql_mut(Database<T>& db, std::string_view text);

}  // namespace vizodozav::exec
