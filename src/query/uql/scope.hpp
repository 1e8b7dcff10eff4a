// Scope check of a query's pipeline stages: which row-set and scalar names each stage and the final
// WHERE / RANK / ORDER BY / RETURN may use. Run as the last step of every query parse.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "query/uql/ast.hpp"

namespace vizodozav::uql {

// Appends every variable the expression names (Variable, and the var of Property and of the
// one-variable functions), depth first, left before right, repeats included.
void collect_expr_vars(const UqlExpr& expr, std::vector<std::string>& out);

// Appends the variables of a predicate: Compare left then right, DocFilter its var when written,
// And / Or left then right, Not its inner predicate.
void predicate_vars(const Predicate& predicate, std::vector<std::string>& out);

// Nothing when the query has no stages or every name is in scope where it is used; otherwise the
// message naming the first violation. The entry's rows are the node set "_"; WITH replaces both
// scopes (items see only the scopes from before it); the other stages read a node set and add their
// alias. Every variable of a WITH item is checked, and so is the query-level RANK.
std::expected<void, std::string> validate_pipeline_scope(const UqlQuery& query);

}  // namespace vizodozav::uql
