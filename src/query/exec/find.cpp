#include "query/exec/find.hpp"

#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "f16.hpp"
#include "query/exec/display.hpp"
#include "query/exec/eval.hpp"
#include "query/plan/planner.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

namespace {

using uql::ReturnClause;
using uql::ReturnExprKind;

// The ORDER BY field when a single v.f item without RANK could be served by an index, with its range.
struct OrderedCandidate {
  const std::string* field = nullptr;
  bool descending = false;
  planner::RangeCondition range;
};

std::optional<OrderedCandidate> ordered_candidate(const uql::UqlQuery& query, const Filter& filter) {
  if (query.order_by.size() != 1 || query.rank) return std::nullopt;
  const auto* prop = query.order_by[0].expr.get_if<uql::UqlExpr::Property>();
  if (prop == nullptr) return std::nullopt;
  auto range = planner::ordered_range(filter);
  if (!range || range->field != prop->field) return std::nullopt;
  return OrderedCandidate{&prop->field, query.order_by[0].descending, std::move(*range)};
}

bool is_single_range(const Filter& f) {
  switch (f.kind) {
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    case FilterKind::Lte:
    case FilterKind::Range:
      return true;
    default:
      return false;
  }
}

// LIMIT + OFFSET when every id of a range lookup should become a row; none otherwise.
std::optional<std::uint64_t> range_limit(const uql::UqlQuery& query, const Filter& filter) {
  if (query.where_clause || !is_single_range(filter) || !query.limit) return std::nullopt;
  if (query.rank || !query.order_by.empty()) return std::nullopt;
  if (const auto* items = query.return_clause.get_if<ReturnClause::Items>()) {
    for (const auto& item : items->items)
      if (item.distinct || item.kind.is<ReturnExprKind::Aggregate>()) return std::nullopt;
  }
  return checked_add(*query.limit, query.offset.value_or(0));
}

template <class T>
std::vector<std::uint64_t> index_candidates(const Filter& filter, const MemTable<T>& store,
                                            std::optional<std::uint64_t> bound) {
  if (auto r = planner::ordered_range(filter)) {
    const auto& reg = store.property_indexes();
    std::optional<std::size_t> limit;
    if (bound) limit = static_cast<std::size_t>(*bound);
    const auto eqs = planner::filter_equalities(filter);
    if (auto c = reg.composite_range_lookup(eqs, r->field, r->direction, r->inclusive, r->bound, limit))
      return std::move(c->ids);
    if (auto ids = reg.range_lookup(r->field, r->direction, r->inclusive, r->bound, false, limit))
      return std::move(*ids);
  }
  return planner::plan_filter(filter, store).candidates;
}

// Appends the row binding `name` to the candidate's node; false when the node cannot be viewed.
template <class T>
bool push_row(std::uint64_t id, NodeViewCache<T>& cache, const std::string& name, std::vector<BindingRow<T>>& rows) {
  NodeRef<T> ref = cache.get(id);
  if (!ref) return false;
  BindingRow<T> row;
  row.emplace(name, std::move(ref));
  rows.push_back(std::move(row));
  return true;
}

template <class T>
void row_loop(const std::vector<std::uint64_t>& candidates, const Filter& filter, const uql::UqlQuery& query,
              const MemTable<T>& store, std::uint64_t max_rows, NodeViewCache<T>& cache, const std::string& name,
              std::vector<BindingRow<T>>& rows) {
  const GraphView view = store.graph_view();
  const uql::Predicate* where = query.where_clause ? &*query.where_clause : nullptr;
  for (std::uint64_t id : candidates) {
    if (rows.size() >= max_rows) break;
    const Json* payload = store.get_payload(id);
    if (payload == nullptr || !filter.matches(*payload)) continue;
    if (where && !eval_predicate_single(*where, id, view)) continue;
    push_row(id, cache, name, rows);
  }
}

// Whether two values of the ordered index's field sit under one key of that index: numbers whose nearest
// 64-bit floats are equal (the index keys every number as that float), or equal strings.
bool same_ordered_key(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return *json_as_f64(a) == *json_as_f64(b);
  return a.is_string() && b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
}

// The rows of an ordered plan. The index orders its keys exactly, but integers beyond 2^53 that differ
// can share one key (their nearest floats are equal), and inside a key the ids stand in id order. So the
// rows of each key are put in ORDER BY order here (a stable sort, as the executor's own sort would), and
// a row cap that ends inside a key first takes the rest of that key, whose rows may sort before the
// ones taken already.
template <class T>
void ordered_row_loop(const OrderedFindPlan& plan, const Filter& filter, const uql::UqlQuery& query,
                      const MemTable<T>& store, std::uint64_t max_rows, NodeViewCache<T>& cache,
                      const std::string& name, std::vector<BindingRow<T>>& rows) {
  const GraphView view = store.graph_view();
  const uql::Predicate* where = query.where_clause ? &*query.where_clause : nullptr;
  std::vector<const Json*> values;  // the ORDER BY field's value of each row
  for (std::uint64_t id : plan.ids) {
    const Json* payload = store.get_payload(id);
    if (payload == nullptr || !filter.matches(*payload)) continue;
    // The filter holds a range condition on the field, so a matching payload has it.
    const Json* value = payload_member(*payload, plan.field);
    if (value == nullptr) continue;
    if (rows.size() >= max_rows && (values.empty() || !same_ordered_key(*values.back(), *value))) break;
    if (where && !eval_predicate_single(*where, id, view)) continue;
    if (push_row(id, cache, name, rows)) values.push_back(value);
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  bool moved = false;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && same_ordered_key(*values[i], *values[j])) ++j;
    if (j - i > 1 && values[i]->is_number()) {
      const auto first = order.begin() + static_cast<std::ptrdiff_t>(i);
      std::stable_sort(first, first + static_cast<std::ptrdiff_t>(j - i), [&](std::size_t a, std::size_t b) {
        const int c = compare_json_numbers(*values[a], *values[b]);
        return plan.descending ? c > 0 : c < 0;
      });
      for (std::size_t k = i; k < j; ++k) moved = moved || order[k] != k;
    }
    i = j;
  }
  if (!moved) return;
  std::vector<BindingRow<T>> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace

std::string find_row_name(const uql::UqlQuery& query) {
  const ReturnClause& ret = query.return_clause;
  if (const auto* v = ret.get_if<ReturnClause::Variables>()) return v->names.empty() ? "_" : v->names.front();
  if (const auto* items = ret.get_if<ReturnClause::Items>()) {
    for (const auto& item : items->items) {
      const ReturnExprKind& k = innermost_kind(item.kind);
      if (const auto* var = k.get_if<ReturnExprKind::Variable>()) {
        if (var->name != "*") return var->name;
      } else if (const auto* p = k.get_if<ReturnExprKind::Property>()) {
        return p->var;
      } else if (const auto* e = k.get_if<ReturnExprKind::Expr>()) {
        if (const std::string* first = expr_first_var(e->expr)) return *first;
      }
    }
  }
  return "_";
}

template <class T>
std::optional<OrderedFindPlan> find_ordered_find_plan(const uql::UqlQuery& query, const Filter& filter,
                                                      const MemTable<T>& store) {
  auto c = ordered_candidate(query, filter);
  if (!c) return std::nullopt;
  auto ids = store.property_indexes().range_lookup(c->range.field, c->range.direction, c->range.inclusive,
                                                 c->range.bound, c->descending, std::nullopt);
  if (!ids) return std::nullopt;
  return OrderedFindPlan{std::move(*ids), *c->field, c->descending};
}

template <class T>
bool find_ordered_plan_applies(const uql::UqlQuery& query, const Filter& filter, const MemTable<T>& store) {
  auto c = ordered_candidate(query, filter);
  return c && store.property_indexes().has_ordered_index(*c->field);
}

template <class T>
FindResult<T> execute_find(const Filter& filter, const uql::UqlQuery& query, const MemTable<T>& store,
                           std::uint64_t max_rows, NodeViewCache<T>& cache) {
  FindResult<T> out;
  const std::string name = find_row_name(query);
  if (auto plan = find_ordered_find_plan(query, filter, store)) {
    out.ordered = true;
    ordered_row_loop(*plan, filter, query, store, max_rows, cache, name, out.rows);
    return out;
  }
  const auto bound = range_limit(query, filter);
  std::vector<std::uint64_t> candidates = index_candidates(filter, store, bound);
  row_loop(candidates, filter, query, store, max_rows, cache, name, out.rows);
  if (bound && candidates.size() >= *bound && out.rows.size() < *bound && out.rows.size() < max_rows) {
    // Some ids of the bounded lookup were not rows: the bound may have cut off rows further on.
    out.rows.clear();
    candidates = index_candidates(filter, store, std::nullopt);
    row_loop(candidates, filter, query, store, max_rows, cache, name, out.rows);
  }
  return out;
}

#define VZ_INSTANTIATE(T)                                                                                    \
  template std::optional<OrderedFindPlan> find_ordered_find_plan<T>(const uql::UqlQuery&, const Filter&,    \
                                                                    const MemTable<T>&);                    \
  template bool find_ordered_plan_applies<T>(const uql::UqlQuery&, const Filter&, const MemTable<T>&);       \
  template FindResult<T> execute_find<T>(const Filter&, const uql::UqlQuery&, const MemTable<T>&, std::uint64_t, \
                                         NodeViewCache<T>&);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
