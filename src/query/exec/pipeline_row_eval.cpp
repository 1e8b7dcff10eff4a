/*
 * Evaluates UQL scalar expressions and WHERE predicates against one pipeline row, reading its id,
 * score slots, metrics and path directly and its payload through the graph view. The expression
 * evaluator recurses over the tree and folds operators through eval_binary. The predicate
 * evaluator calls it for each side of a comparison and decides through compare_runtime. Neither
 * function writes the row or the store.
 */
#include "query/exec/pipeline_row_eval.hpp"

#include <nlohmann/json.hpp>

#include "query/exec/eval.hpp"

namespace vizodozav::exec {

namespace {

using uql::Predicate;
using uql::UqlExpr;

RuntimeValue score(const ScoreSlot& s) {
  // An absent slot reads as Null, so a comparison against it sees a Null operand, not 0.
  if (!s.present()) return NullValue{};
  return static_cast<double>(s.value);
}

RuntimeValue metric(const std::optional<std::uint64_t>& m) {
  if (!m) return NullValue{};
  return static_cast<std::int64_t>(*m);
}

}  // namespace

RuntimeValue eval_pipeline_row_expr(const UqlExpr& expr, const NodeRow& row, const GraphView& store) {
  switch (expr.kind()) {
    case UqlExpr::Kind::Variable:
      // Any bare name, whatever it spells, is the row's node id, since a pipeline row has only one
      // node to bind.
      return id_value(row.id);
    case UqlExpr::Kind::Parameter:
      return NullValue{};
    case UqlExpr::Kind::Literal:
      return literal_value(expr.get_if<UqlExpr::Literal>()->value);
    case UqlExpr::Kind::Property: {
      const auto& p = *expr.get_if<UqlExpr::Property>();
      // A field named id reads the row id even when the payload holds its own id key.
      if (p.field == "id") return id_value(row.id);
      return payload_field(store.payload(row.id), p.field);
    }
    case UqlExpr::Kind::Binary: {
      const auto& b = *expr.get_if<UqlExpr::Binary>();
      // Both sides are evaluated before eval_binary; nothing short-circuits here.
      RuntimeValue l = eval_pipeline_row_expr(*b.left, row, store);
      RuntimeValue r = eval_pipeline_row_expr(*b.right, row, store);
      return eval_binary(std::move(l), b.op, std::move(r));
    }
    case UqlExpr::Kind::IsNull: {
      const auto& n = *expr.get_if<UqlExpr::IsNull>();
      // Comparing against negated flips the test: IS NOT NULL over a present value gives false !=
      // true, that is true.
      return is_null(eval_pipeline_row_expr(*n.expr, row, store)) != n.negated;
    }
    case UqlExpr::Kind::Coalesce:
      for (const auto& arg : expr.get_if<UqlExpr::Coalesce>()->args) {
        RuntimeValue v = eval_pipeline_row_expr(arg, row, store);
        if (!is_null(v)) return v;
      }
      return NullValue{};
    case UqlExpr::Kind::Similarity:
      return score(row.similarity);
    case UqlExpr::Kind::GraphScore:
      return score(row.graph_score);
    case UqlExpr::Kind::PathStrength:
      return score(row.path_strength);
    case UqlExpr::Kind::Depth:
      return metric(row.depth);
    case UqlExpr::Kind::PathCount:
      return metric(row.path_count);
    case UqlExpr::Kind::Community:
      return metric(row.community);
    case UqlExpr::Kind::Path:
      if (!row.path) return NullValue{};
      return IdList(*row.path);
    case UqlExpr::Kind::PathLength:
      if (!row.path) return NullValue{};
      // The length counts edges: a path of nodes [4, 7, 9] has length 2, and an empty path gives 0
      // instead of subtracting from zero.
      return static_cast<std::int64_t>(row.path->empty() ? 0 : row.path->size() - 1);
  }
  return NullValue{};
}

bool eval_pipeline_row_predicate(const Predicate& pred, const NodeRow& row, const GraphView& store) {
  switch (pred.kind()) {
    case Predicate::Kind::Not:
      return !eval_pipeline_row_predicate(*pred.get_if<Predicate::Not>()->inner, row, store);
    case Predicate::Kind::And: {
      const auto& a = *pred.get_if<Predicate::And>();
      // && and || short-circuit, so the right side is not evaluated once the left decides the
      // result.
      return eval_pipeline_row_predicate(*a.left, row, store) && eval_pipeline_row_predicate(*a.right, row, store);
    }
    case Predicate::Kind::Or: {
      const auto& o = *pred.get_if<Predicate::Or>();
      return eval_pipeline_row_predicate(*o.left, row, store) || eval_pipeline_row_predicate(*o.right, row, store);
    }
    case Predicate::Kind::Compare: {
      const auto& c = *pred.get_if<Predicate::Compare>();
      RuntimeValue l = eval_pipeline_row_expr(c.left, row, store);
      RuntimeValue r = eval_pipeline_row_expr(c.right, row, store);
      return compare_runtime(l, c.op, r);
    }
    case Predicate::Kind::DocFilter: {
      const Json* payload = store.payload(row.id);
      // A node without a payload never matches a document filter, so NOT over that filter is true
      // for such nodes.
      return payload != nullptr && pred.get_if<Predicate::DocFilter>()->filter.matches(*payload);
    }
  }
  return false;
}

}  // namespace vizodozav::exec
