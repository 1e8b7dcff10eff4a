// Prepared UQL: a query parsed once, with the set of `$name` parameters it uses; binding replaces
// each parameter by a literal in a copy of the query.
#pragma once

#include <map>
#include <set>
#include <string>

#include "error.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::uql {

// A value bound to one parameter: Int, Float, Str, Bool, Null (the literal kinds, in that order).
using UqlParamValue = UqlLiteral;
// Parameter name (without "$") -> value.
using UqlParams = std::map<std::string, UqlParamValue, std::less<>>;

// Adds the names of the parameters of an expression / of the comparisons of a predicate.
void collect_expr_parameters(const UqlExpr& expr, std::set<std::string>& names);
void collect_predicate_parameters(const Predicate& predicate, std::set<std::string>& names);

// Replace every parameter in place by the literal of its value. A non-finite Float fails with
// "Prepared UQL 参数 ${} 必须是有限浮点数 (Prepared UQL parameter ${0} must be finite)"; a name
// absent from the map is left as it is (bind checks the names first).
std::expected<void, std::string> bind_expr(UqlExpr& expr, const UqlParams& values);
std::expected<void, std::string> bind_predicate(Predicate& predicate, const UqlParams& values);

class PreparedUql {
 public:
  // Takes the parsed query over and records its parameter names. Parameters are looked for in the
  // WITH items and WHERE stages, the query-level WHERE, the ORDER BY expressions and the RETURN
  // items; nothing else of a query can hold an expression.
  static PreparedUql from_query(UqlQuery query);

  const UqlQuery& query() const { return query_; }
  // Ascending byte order.
  const std::set<std::string>& parameters() const { return parameters_; }

  // A copy of the query with every parameter replaced by its value's literal, or a QueryExecution
  // error: "Prepared UQL 缺少参数 ${} (...)" for the first missing name in ascending order (tested
  // first), "Prepared UQL 收到额外参数 ${} (...)" for the first unused name in ascending order,
  // "Prepared UQL 参数 ${} 必须是有限浮点数 (...)" for a NaN or infinite Float. The prepared
  // statement itself never changes.
  Result<UqlQuery> bind(const UqlParams& values) const;

 private:
  UqlQuery query_;
  std::set<std::string> parameters_;
};

}  // namespace vizodozav::uql
