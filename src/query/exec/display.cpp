/*
 * Produces the display text of UQL expressions, RETURN items and patterns, which becomes column
 * names and plan details. It also lists the variables RETURN items read. item_vars and
 * first_var_where walk the item and expression trees, and innermost_kind unwraps aggregates so an
 * aggregate's variables are those of its argument.
 */
#include "query/exec/display.hpp"

#include <algorithm>
#include <set>

#include "query/uql/scope.hpp"

namespace vizodozav::exec {

namespace {

using uql::ReturnExprKind;
using uql::UqlExpr;

// Gives text such as "similarity(n)" for a graph function of one variable.
template <class F>
std::string fn_text(const char* name, const UqlExpr& expr) {
  return std::string(name) + "(" + std::get<F>(expr.node).var + ")";
}

// The names an item reads, each with whether it is used whole (not only through a property): a variable
// item's name, a property's variable, every variable an expression names (an aggregate evaluates its
// expression over the rows, so each of them must be bound there).
template <class F>
void item_vars(const ReturnExprKind& kind, F&& visit) {
  // Unwrapping aggregates makes count(n.x) read n only through a property and count(n) read n
  // whole.
  const ReturnExprKind& k = innermost_kind(kind);
  if (const auto* v = k.get_if<ReturnExprKind::Variable>()) {
    visit(v->name, true);
  } else if (const auto* p = k.get_if<ReturnExprKind::Property>()) {
    visit(p->var, false);
  } else if (const auto* e = k.get_if<ReturnExprKind::Expr>()) {
    std::vector<std::string> names;
    uql::collect_expr_vars(e->expr, names);
    for (const auto& name : names) visit(name, true);
  }
}

}  // namespace

// Follows nested Aggregate arguments down to the first item that is not an aggregate.
const ReturnExprKind& innermost_kind(const ReturnExprKind& kind) {
  const ReturnExprKind* k = &kind;
  while (const auto* a = k->get_if<ReturnExprKind::Aggregate>()) k = a->arg.get();
  return *k;
}

std::string format_uql_expr(const UqlExpr& expr) {
  switch (expr.kind()) {
    case UqlExpr::Kind::Variable:
      return expr.get_if<UqlExpr::Variable>()->name;
    case UqlExpr::Kind::Parameter:
      return "$" + expr.get_if<UqlExpr::Parameter>()->name;
    case UqlExpr::Kind::Literal:
      // A literal is shown as the word "literal", not as its value, so two items that differ only
      // in a literal get the same text.
      return "literal";
    case UqlExpr::Kind::Property: {
      const auto& p = *expr.get_if<UqlExpr::Property>();
      return p.var + "." + p.field;
    }
    case UqlExpr::Kind::Binary: {
      const auto& b = *expr.get_if<UqlExpr::Binary>();
      // Each binary operation is wrapped in parentheses, as in "(a.x * b.y)", so nesting stays
      // readable without precedence rules.
      return "(" + format_uql_expr(*b.left) + " " + uql::binary_op_name(b.op) + " " + format_uql_expr(*b.right) +
             ")";
    }
    case UqlExpr::Kind::Coalesce: {
      std::string out = "coalesce(";
      bool first = true;
      for (const auto& a : expr.get_if<UqlExpr::Coalesce>()->args) {
        if (!first) out += ", ";
        first = false;
        out += format_uql_expr(a);
      }
      return out + ")";
    }
    case UqlExpr::Kind::IsNull: {
      const auto& n = *expr.get_if<UqlExpr::IsNull>();
      return format_uql_expr(*n.expr) + " IS " + (n.negated ? "NOT " : "") + "NULL";
    }
    case UqlExpr::Kind::Similarity:
      return fn_text<UqlExpr::Similarity>("similarity", expr);
    case UqlExpr::Kind::GraphScore:
      return fn_text<UqlExpr::GraphScore>("graph_score", expr);
    case UqlExpr::Kind::Depth:
      return fn_text<UqlExpr::Depth>("depth", expr);
    case UqlExpr::Kind::PathStrength:
      return fn_text<UqlExpr::PathStrength>("path_strength", expr);
    case UqlExpr::Kind::PathCount:
      return fn_text<UqlExpr::PathCount>("path_count", expr);
    case UqlExpr::Kind::Community:
      return fn_text<UqlExpr::Community>("community", expr);
    case UqlExpr::Kind::Path:
      return fn_text<UqlExpr::Path>("path", expr);
    case UqlExpr::Kind::PathLength:
      return fn_text<UqlExpr::PathLength>("path_length", expr);
  }
  return {};
}

std::string format_return_expr_kind(const ReturnExprKind& kind) {
  switch (kind.kind()) {
    case ReturnExprKind::Kind::Variable:
      return kind.get_if<ReturnExprKind::Variable>()->name;
    case ReturnExprKind::Kind::Expr:
      return format_uql_expr(kind.get_if<ReturnExprKind::Expr>()->expr);
    case ReturnExprKind::Kind::Property: {
      const auto& p = *kind.get_if<ReturnExprKind::Property>();
      return p.var + "." + p.field;
    }
    case ReturnExprKind::Kind::Aggregate: {
      const auto& a = *kind.get_if<ReturnExprKind::Aggregate>();
      // An aggregate reads like "count(n.age)"; a nested aggregate nests its text.
      return std::string(uql::agg_func_name(a.func)) + "(" + format_return_expr_kind(*a.arg) + ")";
    }
  }
  return {};
}

std::string format_return_expr(const uql::ReturnExpr& item) {
  std::string out = item.distinct ? "DISTINCT " : "";
  out += format_return_expr_kind(item.kind);
  if (item.alias) out += " AS " + *item.alias;
  return out;
}

std::string format_pattern_detail(const uql::UqlPattern& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.nodes.size(); ++i) {
    const auto& n = pattern.nodes[i];
    out += "(";
    // An anonymous node is shown as "_". A filter is shown only as "{filter}", without its
    // contents.
    out += n.variable ? *n.variable : std::string("_");
    if (n.filter) out += " {filter}";
    out += ")";
    // Edge i joins nodes i and i+1, which gives text such as "(a)-[:KNOWS|LIKES*1..3]->(b)".
    if (i < pattern.edges.size()) {
      const auto& e = pattern.edges[i];
      out += "-[";
      if (!e.labels.empty()) {
        out += ":";
        for (std::size_t j = 0; j < e.labels.size(); ++j) {
          if (j) out += "|";
          out += e.labels[j];
        }
      }
      if (e.hops) out += "*" + std::to_string(e.hops->first) + ".." + std::to_string(e.hops->second);
      out += "]->";
    }
  }
  return out;
}

namespace {

// The first variable, depth first and left before right, that `accept` takes; `accept(name, bare)` is
// told whether the name stands alone or is named by a property or a graph function.
template <class F>
const std::string* first_var_where(const UqlExpr& expr, const F& accept) {
  if (const auto* v = expr.get_if<UqlExpr::Variable>()) return accept(v->name, true) ? &v->name : nullptr;
  // A property or graph function reports its variable with bare false, and its inner expression is
  // not searched.
  if (const std::string* named = expr.named_var())  // property and the graph functions
    return accept(*named, false) ? named : nullptr;
  if (const auto* b = expr.get_if<UqlExpr::Binary>()) {
    // The left operand is searched first, so in "a.x + b" expr_first_var gives a.
    if (const std::string* l = first_var_where(*b->left, accept)) return l;
    return first_var_where(*b->right, accept);
  }
  if (const auto* n = expr.get_if<UqlExpr::IsNull>()) return first_var_where(*n->expr, accept);
  if (const auto* c = expr.get_if<UqlExpr::Coalesce>()) {
    for (const auto& a : c->args)
      if (const std::string* s = first_var_where(a, accept)) return s;
  }
  return nullptr;
}

}  // namespace

const std::string* expr_first_var(const UqlExpr& expr) {
  return first_var_where(expr, [](const std::string&, bool) { return true; });
}

const std::string* expr_first_bare_var(const UqlExpr& expr, std::string_view skip) {
  // Only a variable that stands alone and differs from skip is accepted: in "n.x + m" with skip
  // "m" the result is nullptr.
  return first_var_where(expr, [skip](const std::string& name, bool bare) { return bare && name != skip; });
}

std::vector<std::string> extract_vars_from_exprs(std::span<const uql::ReturnExpr> items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    item_vars(item.kind, [&](const std::string& name, bool) {
      // Duplicates are dropped, and names keep the order in which they first appear.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    });
  return out;
}

// Returns the variables read only through properties, in name order. RETURN n.name, m gives ["n"],
// while RETURN n.name, n and RETURN n.x + 1 give nothing, because every name in an expression
// counts as read whole.
std::vector<std::string> get_prunable_vars(std::span<const uql::ReturnExpr> items) {
  std::set<std::string> used_whole, via_property;
  for (const auto& item : items)
    item_vars(item.kind,
              [&](const std::string& name, bool whole) { (whole ? used_whole : via_property).insert(name); });
  std::vector<std::string> out;
  for (const auto& n : via_property)
    if (!used_whole.contains(n)) out.push_back(n);
  return out;
}

}  // namespace vizodozav::exec
