/*
 * Turns a parsed query into a reusable prepared form and binds values into it. from_query records
 * the name of every $parameter reachable through for_each_place. bind checks the supplied values
 * against that set, clones the stored query and replaces each Parameter expression with a literal
 * of its value. Collection and substitution both go through for_each_place, so they visit the same
 * places; parameters anywhere else, such as inside brace documents, are neither collected nor
 * bound. bind is const and works on a clone, so one PreparedUql can be bound any number of times.
 */
#include "query/uql/prepared.hpp"

#include <cmath>

namespace vizodozav::uql {

namespace {

// Visits every expression of the query that can hold a parameter, in the fixed order: stages (WITH
// items, WHERE predicates), the query-level WHERE, ORDER BY, then RETURN items (through aggregates).
template <class Q, class OnExpr, class OnPredicate>
std::expected<void, std::string> for_each_place(Q& query, OnExpr on_expr, OnPredicate on_predicate) {
  for (auto& stage : query.stages) {
    // The template is instantiated with a const query for collection and a mutable one for
    // binding. `template` is needed because get_if is a member template of a dependent type.
    if (auto* with = stage.template get_if<PipelineStage::With>()) {
      for (auto& item : with->items) {
        // Each callback returns std::expected. The first failure stops the walk and is returned
        // unchanged.
        if (auto r = on_expr(item.expr); !r) return r;
      }
    } else if (auto* where = stage.template get_if<PipelineStage::Where>()) {
      if (auto r = on_predicate(where->predicate); !r) return r;
    }
  }
  if (query.where_clause) {
    if (auto r = on_predicate(*query.where_clause); !r) return r;
  }
  for (auto& order : query.order_by) {
    if (auto r = on_expr(order.expr); !r) return r;
  }
  if (auto* items = query.return_clause.template get_if<ReturnClause::Items>()) {
    for (auto& item : items->items) {
      auto* kind = &item.kind;
      while (auto* agg = kind->template get_if<ReturnExprKind::Aggregate>()) kind = agg->arg.get();
      if (auto* e = kind->template get_if<ReturnExprKind::Expr>()) {
        if (auto r = on_expr(e->expr); !r) return r;
      }
    }
  }
  return {};
}

std::string finite_message(const std::string& name) {
  return "Prepared UQL 参数 $" + name + " 必须是有限浮点数 (Prepared UQL parameter $" + name +
         " must be finite)";
}

}  // namespace

void collect_expr_parameters(const UqlExpr& expr, std::set<std::string>& names) {
  using E = UqlExpr;
  switch (expr.kind()) {
    case E::Kind::Parameter:
      // Names go into a set, so a parameter used several times is recorded once.
      names.insert(std::get<E::Parameter>(expr.node).name);
      return;
    case E::Kind::Binary: {
      const auto& b = std::get<E::Binary>(expr.node);
      collect_expr_parameters(*b.left, names);
      collect_expr_parameters(*b.right, names);
      return;
    }
    case E::Kind::IsNull:
      collect_expr_parameters(*std::get<E::IsNull>(expr.node).expr, names);
      return;
    case E::Kind::Coalesce:
      for (const auto& arg : std::get<E::Coalesce>(expr.node).args) collect_expr_parameters(arg, names);
      return;
    // Other expression kinds are not searched, so nothing is collected from them.
    default:
      return;
  }
}

void collect_predicate_parameters(const Predicate& predicate, std::set<std::string>& names) {
  using P = Predicate;
  switch (predicate.kind()) {
    case P::Kind::Compare: {
      const auto& c = std::get<P::Compare>(predicate.node);
      collect_expr_parameters(c.left, names);
      collect_expr_parameters(c.right, names);
      return;
    }
    case P::Kind::And: {
      const auto& a = std::get<P::And>(predicate.node);
      collect_predicate_parameters(*a.left, names);
      collect_predicate_parameters(*a.right, names);
      return;
    }
    case P::Kind::Or: {
      const auto& o = std::get<P::Or>(predicate.node);
      collect_predicate_parameters(*o.left, names);
      collect_predicate_parameters(*o.right, names);
      return;
    }
    case P::Kind::Not:
      collect_predicate_parameters(*std::get<P::Not>(predicate.node).inner, names);
      return;
    // Brace-document filters are not searched, so parameters are never collected from them.
    case P::Kind::DocFilter:
      return;
  }
}

std::expected<void, std::string> bind_expr(UqlExpr& expr, const UqlParams& values) {
  using E = UqlExpr;
  switch (expr.kind()) {
    case E::Kind::Parameter: {
      const auto& name = std::get<E::Parameter>(expr.node).name;
      const auto it = values.find(name);
      // An unknown name is left as a Parameter. This does not happen through bind, which has
      // already checked that every collected name has a value.
      if (it == values.end()) return {};
      // Only double values are checked: NaN or an infinity fails with finite_message. For example,
      // $x bound to NaN gives "... parameter $x must be finite".
      if (const auto* f = std::get_if<double>(&it->second); f && !std::isfinite(*f)) {
        return std::unexpected(finite_message(name));
      }
      // The whole node is replaced, so `n.age > $x` with x = 30 becomes `n.age > 30`.
      expr = UqlExpr::literal(it->second);
      return {};
    }
    case E::Kind::Binary: {
      auto& b = std::get<E::Binary>(expr.node);
      if (auto r = bind_expr(*b.left, values); !r) return r;
      return bind_expr(*b.right, values);
    }
    case E::Kind::IsNull:
      return bind_expr(*std::get<E::IsNull>(expr.node).expr, values);
    case E::Kind::Coalesce:
      for (auto& arg : std::get<E::Coalesce>(expr.node).args) {
        if (auto r = bind_expr(arg, values); !r) return r;
      }
      return {};
    default:
      return {};
  }
}

std::expected<void, std::string> bind_predicate(Predicate& predicate, const UqlParams& values) {
  using P = Predicate;
  switch (predicate.kind()) {
    case P::Kind::Compare: {
      auto& c = std::get<P::Compare>(predicate.node);
      if (auto r = bind_expr(c.left, values); !r) return r;
      return bind_expr(c.right, values);
    }
    case P::Kind::And: {
      auto& a = std::get<P::And>(predicate.node);
      if (auto r = bind_predicate(*a.left, values); !r) return r;
      return bind_predicate(*a.right, values);
    }
    case P::Kind::Or: {
      auto& o = std::get<P::Or>(predicate.node);
      if (auto r = bind_predicate(*o.left, values); !r) return r;
      return bind_predicate(*o.right, values);
    }
    case P::Kind::Not:
      return bind_predicate(*std::get<P::Not>(predicate.node).inner, values);
    // This matches collection: a filter's contents are never bound.
    case P::Kind::DocFilter:
      return {};
  }
  return {};
}

PreparedUql PreparedUql::from_query(UqlQuery query) {
  PreparedUql prepared;
  prepared.query_ = std::move(query);
  auto& names = prepared.parameters_;
  (void)for_each_place(
      std::as_const(prepared.query_),
      [&](const UqlExpr& e) -> std::expected<void, std::string> {
        collect_expr_parameters(e, names);
        return {};
      },
      [&](const Predicate& p) -> std::expected<void, std::string> {
        collect_predicate_parameters(p, names);
        return {};
      });
  return prepared;
}

Result<UqlQuery> PreparedUql::bind(const UqlParams& values) const {
  // parameters_ is a std::set, so when several values are missing the alphabetically first name is
  // reported.
  for (const auto& name : parameters_) {
    if (!values.contains(name)) {
      return fail(UlvarenError::query_execution("Prepared UQL 缺少参数 $" + name +
                                                " (Prepared UQL is missing parameter $" + name + ")"));
    }
  }
  // The values must match the collected names exactly. Example: parameters {a} with values {a: 1,
  // b: 2} fails on $b.
  for (const auto& [name, value] : values) {
    if (!parameters_.contains(name)) {
      return fail(UlvarenError::query_execution("Prepared UQL 收到额外参数 $" + name +
                                                " (Prepared UQL received unexpected parameter $" + name +
                                                ")"));
    }
  }
  // Substitution works on a clone, which leaves query_ intact for later binds.
  UqlQuery bound = query_.clone();
  auto r = for_each_place(
      bound, [&](UqlExpr& e) { return bind_expr(e, values); },
      [&](Predicate& p) { return bind_predicate(p, values); });
  // A non-finite value reaches the caller here as a query_execution error carrying finite_message.
  if (!r) return fail(UlvarenError::query_execution(std::move(r.error())));
  return bound;
}

}  // namespace vizodozav::uql
