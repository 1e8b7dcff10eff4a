/*
 * Implements the two executor pipeline operators for float, f16 and u64 stores, plus the alias and
 * equality rewrites that stage lowering applies to WHERE and WITH trees. The filter takes its
 * input by value and moves out the rows whose predicate holds against the store's graph view. The
 * set operator checks every literal id against the store before passing both sets to combine_sets.
 * The substitution functions build fresh copies of a tree, while collect_cross_modal_origins only
 * reads one and appends to a caller-owned vector without clearing it.
 */
#include "query/exec/pipeline_operators.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "query/exec/pipeline_row_eval.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

using uql::Predicate;
using uql::UqlExpr;

template <class T>
Result<NodeSet> PipelinePredicateFilter<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  const GraphView view = ctx.store.graph_view();
  NodeSet out;
  out.rows.reserve(input.rows.size());
  // Rows are moved, not copied, out of the by-value input, and a rejected row is left behind and
  // discarded with it.
  for (NodeRow& row : input.rows)
    if (eval_pipeline_row_predicate(predicate, row, view)) out.rows.push_back(std::move(row));
  out.normalize();
  return out;
}

template <class T>
Result<NodeSet> UqlSetCombineOperator<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  // Every id is checked before any combining, so one missing id fails the stage whatever the
  // operation, and no partial result is built.
  for (std::uint64_t id : ids) {
    if (!ctx.store.contains(id))
      return std::unexpected(UlvarenError::query_execution(
          fmt::format("集合运算节点 {0} 不存在 (Set operation node {0} does not exist)", id)));
  }
  return combine_sets(std::move(input), NodeSet::from_ids(std::span<const std::uint64_t>(ids)), op);
}

UqlExpr substitute_scalar_aliases(const UqlExpr& expr, const ScalarAliases& aliases) {
  switch (expr.kind()) {
    case UqlExpr::Kind::Variable: {
      auto it = aliases.find(expr.get_if<UqlExpr::Variable>()->name);
      // The alias's expression is cloned as stored and not walked again, so an alias naming
      // another alias is not expanded further here.
      return it == aliases.end() ? expr.clone() : it->second.clone();
    }
    case UqlExpr::Kind::Binary: {
      const auto& b = *expr.get_if<UqlExpr::Binary>();
      return UqlExpr::binary(substitute_scalar_aliases(*b.left, aliases), b.op,
                             substitute_scalar_aliases(*b.right, aliases));
    }
    case UqlExpr::Kind::Coalesce: {
      UqlExpr::Coalesce c;
      for (const auto& a : expr.get_if<UqlExpr::Coalesce>()->args) c.args.push_back(substitute_scalar_aliases(a, aliases));
      return UqlExpr(std::move(c));
    }
    case UqlExpr::Kind::IsNull: {
      const auto& n = *expr.get_if<UqlExpr::IsNull>();
      return UqlExpr(UqlExpr::IsNull{substitute_scalar_aliases(*n.expr, aliases), n.negated});
    }
    // Every other kind, property and graph-function references included, is copied unchanged, even
    // when its variable is an alias name.
    default:
      return expr.clone();
  }
}

Predicate substitute_predicate_aliases(const Predicate& pred, const ScalarAliases& aliases) {
  switch (pred.kind()) {
    case Predicate::Kind::Compare: {
      const auto& c = *pred.get_if<Predicate::Compare>();
      return Predicate(Predicate::Compare{substitute_scalar_aliases(c.left, aliases), c.op,
                                          substitute_scalar_aliases(c.right, aliases)});
    }
    case Predicate::Kind::And: {
      const auto& a = *pred.get_if<Predicate::And>();
      return Predicate(Predicate::And{substitute_predicate_aliases(*a.left, aliases),
                                      substitute_predicate_aliases(*a.right, aliases)});
    }
    case Predicate::Kind::Or: {
      const auto& o = *pred.get_if<Predicate::Or>();
      return Predicate(Predicate::Or{substitute_predicate_aliases(*o.left, aliases),
                                     substitute_predicate_aliases(*o.right, aliases)});
    }
    case Predicate::Kind::Not:
      return Predicate(Predicate::Not{substitute_predicate_aliases(*pred.get_if<Predicate::Not>()->inner, aliases)});
    case Predicate::Kind::DocFilter:
      return pred.clone();
  }
  return pred.clone();
}

void collect_cross_modal_origins(const Predicate& pred, std::vector<std::pair<std::string, Json>>& out) {
  const Predicate* p = &pred;
  // Walks down the right spine of the AND chain and recurses into each left side, so for (a = 1
  // AND b = 2) AND c = 3 the pairs come out as a, b, c.
  while (const auto* a = p->get_if<Predicate::And>()) {
    collect_cross_modal_origins(*a->left, out);
    p = a->right.get();
  }
  const auto* c = p->get_if<Predicate::Compare>();
  // Only equality qualifies: a non-Eq comparison, or an OR, NOT or document filter reached here,
  // adds nothing.
  if (!c || c->op != uql::UqlCompOp::Eq) return;
  const auto* lp = c->left.get_if<UqlExpr::Property>();
  const auto* rl = c->right.get_if<UqlExpr::Literal>();
  if (lp && rl) {
    out.emplace_back(lp->field, uql::literal_json(rl->value));
    return;
  }
  const auto* rp = c->right.get_if<UqlExpr::Property>();
  const auto* ll = c->left.get_if<UqlExpr::Literal>();
  // With the literal on the left, as in 5 = v.x, the pair is still stored field first; literal =
  // literal and property = property add nothing.
  if (rp && ll) out.emplace_back(rp->field, uql::literal_json(ll->value));
}

template class PipelinePredicateFilter<float>;
template class PipelinePredicateFilter<f16>;
template class PipelinePredicateFilter<std::uint64_t>;
template class UqlSetCombineOperator<float>;
template class UqlSetCombineOperator<f16>;
template class UqlSetCombineOperator<std::uint64_t>;

}  // namespace vizodozav::exec
