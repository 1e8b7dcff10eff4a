// The executor's own pipeline operators and the syntax-tree rewrites the stage pipeline needs.
//
// - `PipelinePredicateFilter` ("uql_pipeline_filter"): keeps the rows for which a WHERE predicate holds
//   (evaluated over the row's node, see pipeline_row_eval.hpp), then normalises; never fails.
// - `UqlSetCombineOperator` ("uql_set_combine"): combines the current rows with a literal id list
//   (0 union, 1 intersect, 2 except) after checking that every listed id is a node of the store, for every
//   operation: QueryExecution "集合运算节点 {} 不存在 (Set operation node {0} does not exist)" for the
//   first missing one. An empty list checks nothing.
// - `substitute_scalar_aliases` / `substitute_predicate_aliases`: a bare name that is a scalar alias
//   becomes a copy of the alias's expression (not substituted again); v.f, the graph functions, parameters
//   and document filters are left as written.
// - `collect_cross_modal_origins`: the property = literal equalities reachable through ANDs only, left
//   first, as (field, JSON value) pairs (a non-finite float is null); OR, NOT and document filters are
//   not looked into.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json.hpp"
#include "query/ops/pipeline.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::exec {

using ScalarAliases = std::unordered_map<std::string, uql::UqlExpr>;

template <class T>
class PipelinePredicateFilter final : public PipelineOperator<T> {
 public:
  explicit PipelinePredicateFilter(uql::Predicate p) : predicate(std::move(p)) {}
  const char* name() const override { return "uql_pipeline_filter"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;
  uql::Predicate predicate;
};

template <class T>
class UqlSetCombineOperator final : public PipelineOperator<T> {
 public:
  UqlSetCombineOperator(std::vector<std::uint64_t> literal_ids, std::uint8_t code)
      : ids(std::move(literal_ids)), op(code) {}
  const char* name() const override { return "uql_set_combine"; }
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;
  std::vector<std::uint64_t> ids;
  std::uint8_t op = 0;
};

uql::UqlExpr substitute_scalar_aliases(const uql::UqlExpr& expr, const ScalarAliases& aliases);
uql::Predicate substitute_predicate_aliases(const uql::Predicate& pred, const ScalarAliases& aliases);
void collect_cross_modal_origins(const uql::Predicate& pred, std::vector<std::pair<std::string, Json>>& out);

}  // namespace vizodozav::exec
