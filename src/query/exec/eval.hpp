// Expression and predicate evaluation over bound nodes, in three environments:
//
// - a pattern search in progress (`BindingEnv`): v.f reads the payload of the node in v's slot;
// - one node (FIND and SEARCH rows): every v.f reads that node, whatever v is;
// - a finished `BindingRow` (ORDER BY keys): v.f reads the payload carried by the row's view of v, or of
//   "_" when v is not bound.
//
// In every environment v.id is the node id (never a payload member), a bare variable, a parameter left
// unbound and the graph scalar functions are Null, and a bare {filter} over a `BindingEnv` tests the first
// bound slot in slot order. Evaluation never fails: whatever cannot be computed is Null and a predicate
// that cannot be decided is false. Recursion follows the tree depth, which the parser bounds.
//
// Payloads are read through the store's graph view under the caller's read lock (parsed on first use).
#pragma once

#include <cstdint>

#include "graph_view.hpp"
#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::exec {

RuntimeValue eval_uql_expr(const uql::UqlExpr& expr, const BindingEnv& env, const GraphView& store);
bool eval_predicate_env(const uql::Predicate& pred, const BindingEnv& env, const GraphView& store);

RuntimeValue eval_uql_expr_single(const uql::UqlExpr& expr, std::uint64_t node, const GraphView& store);
bool eval_predicate_single(const uql::Predicate& pred, std::uint64_t node, const GraphView& store);

template <class T>
RuntimeValue extract_order_key(const uql::UqlExpr& expr, const BindingRow<T>& row);

// The literal's value.
RuntimeValue literal_value(const uql::UqlLiteral& lit);

}  // namespace vizodozav::exec
