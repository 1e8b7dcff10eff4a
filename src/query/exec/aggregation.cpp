/*
 * Groups bound-node rows by the text key of their non-aggregate RETURN items, computes each
 * aggregate over a group's rows, and builds one output row per group. apply_aggregation splits the
 * items, group_key and a std::map order the groups, and compute_aggregate reads each row's values
 * through resolve_inner_numeric or expr_value. Each aggregate result is wrapped in a carrier view
 * stored under aggregate_key, beside the first row's group variables.
 */
#include "query/exec/aggregation.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "query/exec/display.hpp"
#include "query/exec/eval.hpp"
#include "query/exec/stage_values.hpp"

namespace vizodozav::exec {

namespace {

using uql::AggFunc;
using uql::ReturnExprKind;

// Returns the node bound to var in the row, or nullptr when the variable is absent or bound to
// nothing.
template <class T>
const RowNode<T>* bound(const BindingRow<T>& row, const std::string& var) {
  auto it = row.find(var);
  return it == row.end() ? nullptr : it->second.get();
}

// The variable a group item stands for (nullptr for an expression without one).
const std::string* group_var(const ReturnExprKind& k) {
  if (const auto* v = k.get_if<ReturnExprKind::Variable>()) return &v->name;
  if (const auto* p = k.get_if<ReturnExprKind::Property>()) return &p->var;
  if (const auto* e = k.get_if<ReturnExprKind::Expr>()) return expr_first_var(e->expr);
  return nullptr;
}

// A row with no node for an item adds no part. With "n:42" and "n.age=30", the key is
// "n:42|n.age=30". A missing member and a JSON null member both give "=null" and fall in the same
// group.
template <class T>
std::string group_key(const BindingRow<T>& row, std::span<const uql::ReturnExpr* const> group_items) {
  std::string key;
  bool first = true;
  auto add = [&](std::string part) {
    if (!first) key += '|';
    first = false;
    key += part;
  };
  for (const auto* item : group_items) {
    if (const auto* v = item->kind.get_if<ReturnExprKind::Variable>()) {
      if (const auto* n = bound(row, v->name)) add(v->name + ":" + std::to_string(n->id));
    } else if (const auto* p = item->kind.get_if<ReturnExprKind::Property>()) {
      if (const auto* n = bound(row, p->var)) {
        const Json* m = payload_member(n->payload, p->field);
        add(p->var + "." + p->field + "=" + (m ? json_compact(*m) : std::string("null")));
      }
    }
  }
  return key;
}

// Turns an infinite or NaN result into JSON null, so a sum that overflows to infinity is returned
// as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }

}  // namespace

// The carrier has id 0, no vector and no edges. Its payload is the single member {column: value}.
template <class T>
NodeRef<T> aggregate_carrier(const std::string& column, Json value) {
  NodeView<T> v;
  v.payload = Json::object();
  v.payload[column] = std::move(value);
  return std::make_shared<const NodeView<T>>(std::move(v));
}

// The value of an expression item over one row, evaluated as ORDER BY evaluates its keys.
template <class T>
RuntimeValue expr_value(const ReturnExprKind::Expr& e, const BindingRow<T>& row) {
  return extract_order_key(e.expr, row);
}

template <class T>
std::optional<double> resolve_inner_numeric(const ReturnExprKind& inner, const BindingRow<T>& row) {
  if (const auto* e = inner.get_if<ReturnExprKind::Expr>()) {
    // Only a number counts: a text, a truth value or a null contributes nothing.
    const RuntimeValue v = expr_value(*e, row);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
    return std::nullopt;
  }
  // A bound variable counts as 1.0, so sum(n) over rows equals the number of rows that bind n.
  if (const auto* v = inner.get_if<ReturnExprKind::Variable>()) {
    if (bound(row, v->name)) return 1.0;
    return std::nullopt;
  }
  if (const auto* p = inner.get_if<ReturnExprKind::Property>()) {
    const auto* n = bound(row, p->var);
    if (!n) return std::nullopt;
    const Json* m = payload_member(n->payload, p->field);
    // A member that is missing or is not a number contributes nothing and does not count toward
    // avg's divisor.
    if (!m || !m->is_number()) return std::nullopt;
    return json_as_f64(*m);
  }
  return std::nullopt;
}

template <class T>
Json compute_aggregate(AggFunc func, const ReturnExprKind& inner, std::span<const BindingRow<T>* const> rows) {
  switch (func) {
    case AggFunc::Count: {
      std::uint64_t n = 0;
      if (const auto* v = inner.get_if<ReturnExprKind::Variable>()) {
        // count(*) counts every row in the group. Any other variable, or a property's variable,
        // counts only the rows that bind it, whether or not the property is present.
        if (v->name == "*") return Json(static_cast<std::uint64_t>(rows.size()));
        for (const auto* r : rows) n += bound(*r, v->name) != nullptr;
      } else if (const auto* p = inner.get_if<ReturnExprKind::Property>()) {
        for (const auto* r : rows) n += bound(*r, p->var) != nullptr;
      } else if (const auto* e = inner.get_if<ReturnExprKind::Expr>()) {
        for (const auto* r : rows) n += !is_null(expr_value(*e, *r));
      }
      return Json(n);
    }
    case AggFunc::Sum: {
      // Starting from -0.0 keeps an empty sum, or a sum of negative zeros, at -0.0. An empty sum
      // therefore returns -0.0 rather than null.
      double s = -0.0;
      for (const auto* r : rows)
        if (auto x = resolve_inner_numeric(inner, *r)) s += *x;
      return finite_or_null(s);
    }
    case AggFunc::Avg: {
      double s = -0.0;
      std::uint64_t n = 0;
      for (const auto* r : rows) {
        if (auto x = resolve_inner_numeric(inner, *r)) {
          s += *x;
          ++n;
        }
      }
      if (n == 0) return Json();
      return finite_or_null(s / static_cast<double>(n));
    }
    case AggFunc::Min:
    case AggFunc::Max: {
      const bool is_min = func == AggFunc::Min;
      // With no values the accumulator stays infinite and finite_or_null returns null. fmin and
      // fmax skip a NaN operand.
      double acc = is_min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      for (const auto* r : rows)
        if (auto x = resolve_inner_numeric(inner, *r)) acc = is_min ? std::fmin(acc, *x) : std::fmax(acc, *x);
      return finite_or_null(acc);
    }
    case AggFunc::Collect: {
      Json arr = Json::array();
      if (const auto* p = inner.get_if<ReturnExprKind::Property>()) {
        for (const auto* r : rows) {
          const auto* n = bound(*r, p->var);
          if (!n) continue;
          // A property collect keeps members that are present with a JSON null value, while the
          // expression branch below drops null values.
          if (const Json* m = payload_member(n->payload, p->field)) arr.push_back(*m);
        }
      } else if (const auto* v = inner.get_if<ReturnExprKind::Variable>()) {
        // collect(*) yields an empty array.
        if (v->name != "*") {
          for (const auto* r : rows)
            if (const auto* n = bound(*r, v->name)) arr.push_back(Json(n->id));
        }
      } else if (const auto* e = inner.get_if<ReturnExprKind::Expr>()) {
        for (const auto* r : rows) {
          RuntimeValue x = expr_value(*e, *r);
          if (!is_null(x)) arr.push_back(uql_value_json<T>(runtime_to_uql_value<T>(std::move(x))));
        }
      }
      return arr;
    }
  }
  return Json();
}

template <class T>
std::vector<BindingRow<T>> apply_aggregation(std::vector<BindingRow<T>> rows, std::span<const uql::ReturnExpr> items) {
  std::vector<const uql::ReturnExpr*> group_items, agg_items;
  // An item that is not an Aggregate becomes a grouping item.
  for (const auto& item : items) (item.kind.is<ReturnExprKind::Aggregate>() ? agg_items : group_items).push_back(&item);

  auto aggregates_into = [&](BindingRow<T>& out, std::span<const BindingRow<T>* const> group) {
    for (const auto* item : agg_items) {
      const auto& a = *item->kind.get_if<ReturnExprKind::Aggregate>();
      // The column name is the alias, else the display text, such as "count(n)".
      const std::string column = item->alias ? *item->alias : format_return_expr_kind(item->kind);
      out[aggregate_key(column)] = aggregate_carrier<T>(column, compute_aggregate<T>(a.func, *a.arg, group));
    }
  };

  std::vector<BindingRow<T>> out;
  // With no input rows there is one row of empty-group aggregates (count 0, sum -0.0, others null
  // or []) when there are only aggregates, and no rows otherwise.
  if (rows.empty()) {
    if (!group_items.empty()) return out;
    BindingRow<T> row;
    aggregates_into(row, {});
    out.push_back(std::move(row));
    return out;
  }
  std::map<std::string, std::vector<const BindingRow<T>*>> groups;
  // Group members point into rows, which lives until the function returns.
  for (const auto& row : rows) groups[group_key(row, group_items)].push_back(&row);
  out.reserve(groups.size());
  for (const auto& [key, members] : groups) {
    BindingRow<T> row;
    // Groups never have zero members, so front() is always valid. Group variables take the first
    // member's node, which is the first of those rows in input order.
    const BindingRow<T>& first = *members.front();
    for (const auto* item : group_items) {
      const std::string* var = group_var(item->kind);
      if (!var) continue;
      if (auto it = first.find(*var); it != first.end()) row[*var] = it->second;
    }
    aggregates_into(row, members);
    out.push_back(std::move(row));
  }
  return out;
}

// Emits the definitions for each element type the engine supports.
#define VZ_INSTANTIATE(T)                                                                                         \
  template std::vector<BindingRow<T>> apply_aggregation<T>(std::vector<BindingRow<T>>,                            \
                                                           std::span<const uql::ReturnExpr>);                     \
  template Json compute_aggregate<T>(AggFunc, const ReturnExprKind&, std::span<const BindingRow<T>* const>);     \
  template std::optional<double> resolve_inner_numeric<T>(const ReturnExprKind&, const BindingRow<T>&);          \
  template NodeRef<T> aggregate_carrier<T>(const std::string&, Json);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
