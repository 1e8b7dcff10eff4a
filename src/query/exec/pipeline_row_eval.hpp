// Expressions and WHERE predicates over one pipeline row (`NodeRow`). A row carries one node, so no
// variable name is ever resolved: a bare name is the row's node id, v.f and v MATCHES {...} read the
// row's node, and the graph scalar functions read the row's metrics and score slots (similarity slot 0,
// graph_score slot 2, path_strength slot 3; community, path_count and depth metrics; the path). Absent
// data is Null; nothing fails. Payloads are read through the store's graph view under the caller's read
// lock.
#pragma once

#include "graph_view.hpp"
#include "query/exec/values.hpp"
#include "query/ops/node_set.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::exec {

RuntimeValue eval_pipeline_row_expr(const uql::UqlExpr& expr, const NodeRow& row, const GraphView& store);
bool eval_pipeline_row_predicate(const uql::Predicate& pred, const NodeRow& row, const GraphView& store);

}  // namespace vizodozav::exec
