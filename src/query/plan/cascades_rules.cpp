/*
 * Answers syntactic questions about the query tree and produces the optimizer's rule log.
 * Recursive walks over expressions and predicates detect similarity use, property-only tests,
 * compared fields and plain equality origins. The stage, tail and downstream checks combine those
 * walks to ask whether anything from a given stage onward still needs similarity scores.
 * `evaluate_rules` scans the stage list once, pairing each stage with the next one that is not a
 * With stage, and emits one log entry per matching pattern, in stage order.
 */
#include "query/plan/cascades_rules.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace vizodozav::cascades {

namespace {

using uql::PipelineStage;
using uql::Predicate;
using uql::ReturnExprKind;
using uql::UqlExpr;

// Both operands of a comparison must pass for it to count as property-only.
bool is_property_or_literal(const UqlExpr& e) { return e.is<UqlExpr::Property>() || e.is<UqlExpr::Literal>(); }

// The argument of an aggregate, following nested aggregates down to the first that is not one.
const ReturnExprKind& aggregate_argument(const ReturnExprKind& kind) {
  // Peels nested Aggregate wrappers until something else is reached. An aggregate of an aggregate
  // of an expression therefore yields that expression.
  const ReturnExprKind* k = &kind;
  while (const auto* agg = k->get_if<ReturnExprKind::Aggregate>()) k = agg->arg.get();
  return *k;
}

// Plain expressions are checked directly and aggregates through their innermost argument. Any
// other return kind is treated as not needing similarity.
bool return_kind_has_similarity(const ReturnExprKind& kind) {
  if (const auto* e = kind.get_if<ReturnExprKind::Expr>()) return expr_has_similarity(e->expr);
  if (kind.is<ReturnExprKind::Aggregate>()) {
    const ReturnExprKind& arg = aggregate_argument(kind);
    if (const auto* e = arg.get_if<ReturnExprKind::Expr>()) return expr_has_similarity(e->expr);
  }
  return false;
}

// True only for exactly one item whose expression is a variable named like its alias. `x AS x`
// passes; `x AS y` or two items do not.
bool is_identity_with(const PipelineStage::With& w) {
  if (w.items.size() != 1) return false;
  const auto* v = w.items.front().expr.get_if<UqlExpr::Variable>();
  return v != nullptr && v->name == w.items.front().alias;
}

// Precondition: the stage must be a Where, since the result of `get_if` is dereferenced without a
// check.
const Predicate& where_predicate(const PipelineStage& s) { return s.get_if<PipelineStage::Where>()->predicate; }

}  // namespace

// Short-circuits on the first Similarity found. Binary operands are checked left side first.
bool expr_has_similarity(const UqlExpr& expr) {
  switch (expr.kind()) {
    case UqlExpr::Kind::Similarity:
      return true;
    case UqlExpr::Kind::Binary: {
      const auto& b = *expr.get_if<UqlExpr::Binary>();
      return expr_has_similarity(*b.left) || expr_has_similarity(*b.right);
    }
    case UqlExpr::Kind::IsNull:
      return expr_has_similarity(*expr.get_if<UqlExpr::IsNull>()->expr);
    case UqlExpr::Kind::Coalesce:
      for (const UqlExpr& a : expr.get_if<UqlExpr::Coalesce>()->args) {
        if (expr_has_similarity(a)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Negation does not hide a score: `NOT (similarity > 0.5)` still counts.
bool predicate_has_similarity(const Predicate& predicate) {
  switch (predicate.kind()) {
    case Predicate::Kind::Compare: {
      const auto& c = *predicate.get_if<Predicate::Compare>();
      return expr_has_similarity(c.left) || expr_has_similarity(c.right);
    }
    case Predicate::Kind::DocFilter:
      return false;
    case Predicate::Kind::And: {
      const auto& a = *predicate.get_if<Predicate::And>();
      return predicate_has_similarity(*a.left) || predicate_has_similarity(*a.right);
    }
    case Predicate::Kind::Or: {
      const auto& o = *predicate.get_if<Predicate::Or>();
      return predicate_has_similarity(*o.left) || predicate_has_similarity(*o.right);
    }
    case Predicate::Kind::Not:
      return predicate_has_similarity(*predicate.get_if<Predicate::Not>()->inner);
  }
  // Reached only for a predicate kind outside the enumerators.
  return false;
}

// Or, like And, needs both operands property-only. A single score comparison anywhere in the tree
// makes the whole predicate fail.
bool predicate_is_property_only(const Predicate& predicate) {
  switch (predicate.kind()) {
    case Predicate::Kind::Compare: {
      const auto& c = *predicate.get_if<Predicate::Compare>();
      return is_property_or_literal(c.left) && is_property_or_literal(c.right);
    }
    case Predicate::Kind::DocFilter:
      return true;
    case Predicate::Kind::And: {
      const auto& a = *predicate.get_if<Predicate::And>();
      return predicate_is_property_only(*a.left) && predicate_is_property_only(*a.right);
    }
    case Predicate::Kind::Or: {
      const auto& o = *predicate.get_if<Predicate::Or>();
      return predicate_is_property_only(*o.left) && predicate_is_property_only(*o.right);
    }
    case Predicate::Kind::Not:
      return predicate_is_property_only(*predicate.get_if<Predicate::Not>()->inner);
  }
  return false;
}

// A comparison pushes its left field, then its right. `p.a = p.b` appends "a" then "b", and `p.a =
// 3` appends only "a".
void collect_predicate_fields(const Predicate& predicate, std::vector<std::string>& out) {
  switch (predicate.kind()) {
    case Predicate::Kind::Compare: {
      const auto& c = *predicate.get_if<Predicate::Compare>();
      if (const auto* p = c.left.get_if<UqlExpr::Property>()) out.push_back(p->field);
      if (const auto* p = c.right.get_if<UqlExpr::Property>()) out.push_back(p->field);
      return;
    }
    case Predicate::Kind::DocFilter:
      return;
    case Predicate::Kind::And: {
      const auto& a = *predicate.get_if<Predicate::And>();
      collect_predicate_fields(*a.left, out);
      collect_predicate_fields(*a.right, out);
      return;
    }
    case Predicate::Kind::Or: {
      const auto& o = *predicate.get_if<Predicate::Or>();
      collect_predicate_fields(*o.left, out);
      collect_predicate_fields(*o.right, out);
      return;
    }
    case Predicate::Kind::Not:
      collect_predicate_fields(*predicate.get_if<Predicate::Not>()->inner, out);
      return;
  }
}

// Only a top-level Eq comparison qualifies, so an And of equalities yields none. If the left side
// is a property, the right must be a literal; otherwise the left must be a literal and the right a
// property. `p.f = 3` and `3 = p.f` both give ("f", 3), while `p.f = p.g` gives none.
std::optional<std::pair<std::string, Json>> predicate_property_origin(const Predicate& predicate) {
  const auto* c = predicate.get_if<Predicate::Compare>();
  if (c == nullptr || c->op != uql::UqlCompOp::Eq) return std::nullopt;
  const UqlExpr::Property* prop = nullptr;
  const UqlExpr::Literal* lit = nullptr;
  if (const auto* p = c->left.get_if<UqlExpr::Property>()) {
    prop = p;
    lit = c->right.get_if<UqlExpr::Literal>();
  } else {
    lit = c->left.get_if<UqlExpr::Literal>();
    prop = c->right.get_if<UqlExpr::Property>();
  }
  if (prop == nullptr || lit == nullptr) return std::nullopt;
  return std::make_pair(prop->field, uql::literal_json(lit->value));
}

// A Rank stage always needs scores. A With stage needs them if any item does. Every other stage
// kind never does.
bool stage_requires_similarity(const PipelineStage& stage) {
  switch (stage.kind()) {
    case PipelineStage::Kind::With:
      for (const auto& item : stage.get_if<PipelineStage::With>()->items) {
        if (expr_has_similarity(item.expr)) return true;
      }
      return false;
    case PipelineStage::Kind::Where:
      return predicate_has_similarity(where_predicate(stage));
    case PipelineStage::Kind::Rank:
      return true;
    default:
      return false;
  }
}

// RETURN items are inspected only in the Items form; any other return clause contributes nothing.
bool tail_requires_similarity(const uql::UqlQuery& query) {
  for (const auto& o : query.order_by) {
    if (expr_has_similarity(o.expr)) return true;
  }
  if (const auto* items = query.return_clause.get_if<uql::ReturnClause::Items>()) {
    for (const auto& item : items->items) {
      if (return_kind_has_similarity(item.kind)) return true;
    }
  }
  return false;
}

// With `from` equal to the stage count the loop is empty, and only ORDER BY and RETURN decide.
bool downstream_requires_similarity(const uql::UqlQuery& query, std::size_t from) {
  for (std::size_t i = from; i < query.stages.size(); ++i) {
    if (stage_requires_similarity(query.stages[i])) return true;
  }
  return tail_requires_similarity(query);
}

// ("b", "a") becomes ("a", "b"); equal texts stay in the given order.
std::pair<std::string, std::string> ordered_field_pair(std::string_view a, std::string_view b) {
  if (b < a) return {std::string(b), std::string(a)};
  return {std::string(a), std::string(b)};
}

// Each stage is paired with its next non-With successor, found in constant time from the
// precomputed table. With stages log only their own identity rule and never start a pair.
std::vector<AppliedRule> evaluate_rules(std::span<const PipelineStage> stages) {
  using Kind = PipelineStage::Kind;
  const std::size_t n = stages.size();
  // next_non_with[i]: the first stage after i that is not a With (n when none), one backward pass.
  std::vector<std::size_t> next_non_with(n, n);
  // Walks backward so each slot copies the answer of the slot after it. For kinds [Where, With,
  // With, Expand] the table becomes [3, 3, 3, 4], where 4 means none.
  for (std::size_t i = n; i-- > 1;) {
    next_non_with[i - 1] = stages[i].kind() != Kind::With ? i : next_non_with[i];
  }
  std::vector<AppliedRule> rules;
  for (std::size_t i = 0; i < n; ++i) {
    const PipelineStage& s = stages[i];
    const Kind k = s.kind();
    if (k == Kind::With) {
      const bool identity = is_identity_with(*s.get_if<PipelineStage::With>());
      rules.push_back(AppliedRule{RULE_ELIMINATE_IDENTITY_WITH, identity ? REASON_IDENTITY_WITH : REASON_WITH_PROJECTS,
                                  i, identity});
      continue;  // a With stage starts no pair
    }
    // Only directly adjacent Where stages merge; a With in between prevents it. Three Wheres in a
    // row log two merges, at i and i + 1.
    if (k == Kind::Where && i + 1 < n && stages[i + 1].kind() == Kind::Where) {
      rules.push_back(AppliedRule{RULE_MERGE_ADJACENT_FILTERS, REASON_MERGE_FILTERS, i, true});
    }
    // A stage with no later non-With stage gets no pair rule.
    const std::size_t j = next_non_with[i];
    if (j >= n) continue;
    const Kind next = stages[j].kind();
    // This is the one pair rule that records the Where's index j rather than the Expand's index i.
    if (k == Kind::Expand && next == Kind::Where) {
      const bool property_only = predicate_is_property_only(where_predicate(stages[j]));
      rules.push_back(AppliedRule{RULE_PUSH_FILTER_BELOW_EXPAND,
                                  property_only ? REASON_FILTER_ON_EXPAND_OUTPUT : REASON_SCORE_FILTER_NEEDS_EXPAND, j,
                                  false});
    } else if (k == Kind::Expand && next == Kind::Rank) {
      rules.push_back(AppliedRule{RULE_RANK_EXPAND_COMMUTE, REASON_RANK_EXPAND_NO_COMMUTE, i, false});
    } else if (k == Kind::Where && next == Kind::Expand) {
      const bool property_only = predicate_is_property_only(where_predicate(s));
      rules.push_back(AppliedRule{RULE_RETAIN_FILTER_BEFORE_EXPAND,
                                  property_only ? REASON_FILTER_BEFORE_EXPAND : REASON_SCALAR_FILTER_KEEPS_ORDER, i,
                                  property_only});
    } else if (k == Kind::Rank && next == Kind::Expand) {
      rules.push_back(AppliedRule{RULE_RETAIN_RANK_BEFORE_EXPAND, REASON_RANK_BEFORE_EXPAND, i, true});
    }
  }
  return rules;
}

}  // namespace vizodozav::cascades
