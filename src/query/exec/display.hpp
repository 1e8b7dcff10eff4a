// Display texts of expressions, RETURN items and patterns (the source of every column name), and the
// variable analyses of RETURN items. Pure functions of the syntax tree.
//
// - `format_uql_expr`: literals are "literal", binaries "(l Op r)" with the operator's name, parameters
//   "$name", functions "similarity(v)" etc.
// - `format_return_expr_kind`: Count(*), Avg(n.age), ...; `format_return_expr`: "DISTINCT " + kind text
//   + " AS alias".
// - `format_pattern_detail`: "(a {filter})-[:KNOWS|LIKES*1..3]->(b)"; every edge is written "->".
// - `expr_first_var`: the first variable depth first, left before right (a reference into the tree).
// - `expr_first_bare_var`: the same among the variables standing alone (not named by a property or a
//   graph function) other than `skip`.
// - `extract_vars_from_exprs`: each variable the items use (every one an expression names), once, in
//   order of first use.
// - `get_prunable_vars`: the variables the items use only through property items; a set (no defined
//   order). A variable an expression names is not among them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/uql/ast.hpp"

namespace vizodozav::exec {

std::string format_uql_expr(const uql::UqlExpr& expr);
std::string format_return_expr_kind(const uql::ReturnExprKind& kind);
std::string format_return_expr(const uql::ReturnExpr& item);
std::string format_pattern_detail(const uql::UqlPattern& pattern);

const std::string* expr_first_var(const uql::UqlExpr& expr);
const std::string* expr_first_bare_var(const uql::UqlExpr& expr, std::string_view skip);
std::vector<std::string> extract_vars_from_exprs(std::span<const uql::ReturnExpr> items);
std::vector<std::string> get_prunable_vars(std::span<const uql::ReturnExpr> items);

// The innermost kind of an item (aggregates stepped through).
const uql::ReturnExprKind& innermost_kind(const uql::ReturnExprKind& kind);

}  // namespace vizodozav::exec
