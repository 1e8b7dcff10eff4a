/*
 * Answers a parsed query with value rows. `execute_uql_values_with_limits` first refuses any
 * expression item that is not inside an aggregate, then routes the query three ways. EXPLAIN
 * builds one plan row, and for ANALYZE it first runs a flag-cleared copy through itself. Staged
 * queries go to the stage executor. All other queries run through the node-row executor, and each
 * binding row is projected by `project_legacy_value_row`, which reads payload members through the
 * two local helpers.
 */
#include "query/exec/values_entry.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "query/exec/aggregation.hpp"
#include "query/exec/display.hpp"
#include "query/exec/explain.hpp"
#include "query/exec/stage_values.hpp"
#include "query/exec/uql_executor.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

namespace {

using uql::QueryEntry;
using uql::ReturnClause;
using uql::ReturnExprKind;

// Takes a node handle rather than a Json. A null handle and a non-object payload both give
// nullptr, so callers treat an absent node and an absent member alike.
const Json* payload_member(const NodeRef<auto>& ref, const std::string& key) {
  if (!ref || !ref->payload.is_object()) return nullptr;
  const auto& obj = ref->payload.template get_ref<const Json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

// An unbound variable and a missing member both give Null. A present member of any JSON kind is
// converted, so an array becomes a List.
template <class T>
UqlValue<T> member_value(const BindingRow<T>& row, const std::string& var, const std::string& field) {
  auto it = row.find(var);
  if (it == row.end()) return NullValue{};
  if (const Json* m = payload_member(it->second, field)) return json_to_uql_value<T>(*m);
  return NullValue{};
}

}  // namespace

template <class T>
ValueRow<T> project_legacy_value_row(BindingRow<T> row, const uql::UqlQuery& query) {
  ValueRow<T> out;
  const auto* items = query.return_clause.get_if<ReturnClause::Items>();
  if (!items) {
    // Every binding is a column: the listed (or pattern) order first, then the rest by name.
    std::vector<std::string> order;
    // Listed names keep their written order; otherwise the pattern's named nodes give it and
    // anonymous nodes are skipped. An entry with no pattern starts empty, so all its columns come
    // from the sorted rest.
    if (const auto* v = query.return_clause.get_if<ReturnClause::Variables>()) {
      order = v->names;
    } else {
      const uql::UqlPattern* p = nullptr;
      if (const auto* m = query.entry.get_if<QueryEntry::Match>()) p = &m->pattern;
      if (const auto* o = query.entry.get_if<QueryEntry::OptionalMatch>()) p = &o->pattern;
      if (p)
        for (const auto& n : p->nodes)
          if (n.variable) order.push_back(*n.variable);
    }
    std::vector<std::string> rest;
    for (const auto& [name, ref] : row)
      if (std::find(order.begin(), order.end(), name) == order.end()) rest.push_back(name);
    // Sorting keeps the trailing columns independent of the hash map's iteration order.
    std::sort(rest.begin(), rest.end());
    order.insert(order.end(), rest.begin(), rest.end());
    for (const auto& name : order) {
      auto it = row.find(name);
      if (it == row.end()) continue;
      // A name listed twice is skipped the second time. Its node was already moved out of the row,
      // and setting the column again would replace it with an empty handle.
      if (out.find(name)) continue;
      out.set(name, UqlValue<T>(std::in_place_index<0>, std::move(it->second)));
    }
    return out;
  }
  const bool find = query.entry.is<QueryEntry::Find>();
  for (const auto& item : items->items) {
    std::string column = item.alias ? *item.alias : format_return_expr_kind(item.kind);
    UqlValue<T> value = NullValue{};
    if (const auto* v = item.kind.get_if<ReturnExprKind::Variable>()) {
      auto it = row.find(v->name);
      if (it != row.end()) {
        // Only FIND looks for a payload member named like the variable. The node is copied, not
        // moved, because a later item may name the same variable.
        const Json* m = find ? payload_member(it->second, v->name) : nullptr;
        if (m)
          value = json_to_uql_value<T>(*m);
        else
          value = UqlValue<T>(std::in_place_index<0>, it->second);
      }
    } else if (const auto* p = item.kind.get_if<ReturnExprKind::Property>()) {
      value = member_value(row, p->var, p->field);
    } else if (item.kind.is<ReturnExprKind::Aggregate>()) {
      const std::string name = item.alias ? *item.alias : format_return_expr_kind(item.kind);
      // The aggregate's result is a payload member named like the column, held by the row's
      // carrier binding under `aggregate_key(name)`. An item without an alias is found by its
      // display text.
      value = member_value(row, aggregate_key(name), name);
    }
    // A column name seen earlier is overwritten in place and keeps its first position.
    out.set(std::move(column), std::move(value));
  }
  return out;
}

template <class T>
Result<std::vector<ValueRow<T>>> execute_uql_values_with_limits(const uql::UqlQuery& query, const MemTable<T>& store,
                                                                const QueryLimits& limits) {
  // This check skips EXPLAIN, so a plain EXPLAIN of such a query still gives a plan. ANALYZE fails
  // with this error when its cleared copy re-enters here.
  if (!query.explain && query.stages.empty()) {
    if (const auto* items = query.return_clause.get_if<ReturnClause::Items>()) {
      // Refused before running, so the answer does not depend on whether rows exist. Only a computed item
      // of its own is refused: an aggregate evaluates its expression over each bound-node row.
      for (const auto& item : items->items)
        if (item.kind.is<ReturnExprKind::Expr>())
          return std::unexpected(UlvarenError::query_execution(LEGACY_SCALAR_RETURN));
    }
  }
  if (query.explain) {
    // ANALYZE runs the flag-cleared query exactly as `uql` does and counts its value rows.
    std::optional<ExplainAnalysis> analysis;
    if (query.analyze) {
      const std::int64_t start = monotonic_ns();
      uql::UqlQuery run = query.clone();
      run.explain = false;
      run.analyze = false;
      auto rows = execute_uql_values_with_limits(run, store, limits);
      if (!rows) return std::unexpected(std::move(rows.error()));
      // The analysis records only the row count and the elapsed milliseconds; any error from the
      // inner run ends the ANALYZE.
      analysis = ExplainAnalysis{static_cast<std::uint64_t>(rows->size()), elapsed_ms_between(start, monotonic_ns())};
    }
    auto plan = generate_explain_plan(query, store, analysis);
    std::vector<ValueRow<T>> out(1);
    out[0].set("plan", UqlValue<T>(std::in_place_index<0>, plan.front().at("plan")));
    return out;
  }
  if (!query.stages.empty()) return execute_stage_values(query, store);
  auto rows = execute_uql_with_limits(query, store, limits);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ValueRow<T>> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(project_legacy_value_row(std::move(row), query));
  return out;
}

// Explicit instantiations for float, f16 and uint64_t elements.
#define VZ_INSTANTIATE(T)                                                                                      \
  template Result<std::vector<ValueRow<T>>> execute_uql_values_with_limits<T>(const uql::UqlQuery&,            \
                                                                              const MemTable<T>&, const QueryLimits&); \
  template ValueRow<T> project_legacy_value_row<T>(BindingRow<T>, const uql::UqlQuery&);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
