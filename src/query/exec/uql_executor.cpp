#include "query/exec/uql_executor.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <ranges>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "f16.hpp"
#include "log.hpp"
#include "query/exec/aggregation.hpp"
#include "query/exec/display.hpp"
#include "query/exec/eval.hpp"
#include "query/exec/explain.hpp"
#include "query/exec/find.hpp"
#include "query/exec/match.hpp"
#include "query/exec/rank.hpp"
#include "query/exec/search_entry.hpp"
#include "query/exec/stage_values.hpp"
#include "query/uql/scope.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

namespace {

// The executor's events are filtered under its module's name, as every target of the system is.
constexpr std::string_view LOG_TARGET = "vizodozav::query::uql_executor";

using uql::QueryEntry;
using uql::ReturnClause;
using uql::ReturnExprKind;

const std::vector<uql::ReturnExpr>* return_items(const uql::UqlQuery& q) {
  if (const auto* items = q.return_clause.get_if<ReturnClause::Items>()) return &items->items;
  return nullptr;
}

bool has_edge_pattern(const uql::UqlQuery& q) {
  if (const auto* m = q.entry.get_if<QueryEntry::Match>()) return !m->pattern.edges.empty();
  if (const auto* o = q.entry.get_if<QueryEntry::OptionalMatch>()) return !o->pattern.edges.empty();
  return false;
}

// The DISTINCT value of one flagged item in one row.
template <class T>
Json distinct_value(const uql::ReturnExpr& item, const BindingRow<T>& row, bool find_entry) {
  if (const auto* v = item.kind.get_if<ReturnExprKind::Variable>()) {
    auto it = row.find(v->name);
    if (it == row.end() || !it->second) return Json();
    if (find_entry) {
      if (const Json* m = payload_member(it->second->payload, v->name)) return *m;
    }
    return Json(it->second->id);
  }
  if (const auto* p = item.kind.get_if<ReturnExprKind::Property>()) {
    auto it = row.find(p->var);
    if (it == row.end() || !it->second) return Json();
    if (const Json* m = payload_member(it->second->payload, p->field)) return *m;
    return Json();
  }
  return Json();
}

template <class T>
void apply_distinct(std::vector<BindingRow<T>>& rows, const std::vector<uql::ReturnExpr>& items, bool find_entry) {
  std::vector<std::pair<const uql::ReturnExpr*, std::string>> flagged;
  for (const auto& item : items)
    if (item.distinct) flagged.emplace_back(&item, format_return_expr(item));
  std::unordered_set<std::string> seen;
  std::vector<BindingRow<T>> kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    std::string key;
    for (std::size_t i = 0; i < flagged.size(); ++i) {
      if (i) key += '|';
      key += flagged[i].second;
      key += '=';
      key += json_compact(distinct_value(*flagged[i].first, row, find_entry));
    }
    if (seen.insert(std::move(key)).second) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

// What an ORDER BY key may read besides the row: the RETURN items whose names it may use, and whether the
// rows are FIND rows (whose variable items show the payload member of their name).
struct OrderContext {
  std::span<const uql::ReturnExpr> items;
  bool find_entry = false;
};

// The value a FIND variable item shows: the member of its name in the bound node's payload; null where
// the item shows the node itself.
template <class T>
RuntimeValue find_variable_value(const std::string& name, const BindingRow<T>& row) {
  auto it = row.find(name);
  if (it == row.end() || !it->second) return NullValue{};
  return payload_field(&it->second->payload, name);
}

// The value of an ORDER BY expression over one row. The rows bind pattern variables, not RETURN
// aliases, so a name that is a RETURN alias stands for that item's value: as a bare name (a, also inside
// a + 1 or coalesce(a, 0)), and, for an alias of a variable (RETURN n AS m), as the variable's node in
// m.age where the row binds no m. A bare name that is a FIND variable item (RETURN DISTINCT title)
// stands for the value its column shows. Otherwise such a key would read an unbound name or a node,
// every key would be null and the rows would silently keep their search order.
template <class T>
RuntimeValue order_value(const uql::UqlExpr& expr, const BindingRow<T>& row, const OrderContext& ctx) {
  using uql::UqlExpr;
  if (const auto* v = expr.get_if<UqlExpr::Variable>()) {
    // Of two items with the same alias the column shows the later one, so the key is the later one's.
    for (const auto& item : std::views::reverse(ctx.items)) {
      if (!item.alias || *item.alias != v->name) continue;
      if (const auto* p = item.kind.get_if<ReturnExprKind::Property>()) {
        // The value the column shows: the payload member, "id" included (RETURN n.id AS i).
        auto it = row.find(p->var);
        if (it != row.end() && it->second) return payload_field(&it->second->payload, p->field);
        return extract_order_key(UqlExpr::property(p->var, p->field), row);
      }
      if (item.kind.is<ReturnExprKind::Aggregate>()) {
        auto it = row.find(aggregate_key(*item.alias));
        if (it == row.end() || !it->second) return NullValue{};
        return payload_field(&it->second->payload, *item.alias);
      }
      if (const auto* e = item.kind.get_if<ReturnExprKind::Expr>()) return extract_order_key(e->expr, row);
      if (const auto* var = item.kind.get_if<ReturnExprKind::Variable>(); var && ctx.find_entry)
        return find_variable_value(var->name, row);
      return extract_order_key(expr, row);
    }
    if (ctx.find_entry) {
      for (const auto& item : ctx.items) {
        const auto* var = item.kind.get_if<ReturnExprKind::Variable>();
        if (var && !item.alias && var->name == v->name) return find_variable_value(var->name, row);
      }
    }
    return extract_order_key(expr, row);
  }
  if (const auto* p = expr.get_if<UqlExpr::Property>()) {
    if (!row.contains(p->var)) {
      for (const auto& item : std::views::reverse(ctx.items)) {
        if (!item.alias || *item.alias != p->var) continue;
        const auto* var = item.kind.get_if<ReturnExprKind::Variable>();
        if (var && var->name != "*" && row.contains(var->name))
          return extract_order_key(UqlExpr::property(var->name, p->field), row);
        break;
      }
    }
    return extract_order_key(expr, row);
  }
  if (const auto* b = expr.get_if<UqlExpr::Binary>()) {
    RuntimeValue l = order_value(*b->left, row, ctx);
    RuntimeValue r = order_value(*b->right, row, ctx);
    return eval_binary(std::move(l), b->op, std::move(r));
  }
  if (const auto* c = expr.get_if<UqlExpr::Coalesce>()) {
    for (const auto& arg : c->args) {
      RuntimeValue v = order_value(arg, row, ctx);
      if (!is_null(v)) return v;
    }
    return NullValue{};
  }
  if (const auto* n = expr.get_if<UqlExpr::IsNull>())
    return is_null(order_value(*n->expr, row, ctx)) != n->negated;
  return extract_order_key(expr, row);
}

std::uint64_t element_size_of_bytes(std::size_t s) { return static_cast<std::uint64_t>(s); }

}  // namespace

Result<RowCap> compute_row_cap(const uql::UqlQuery& query, const QueryLimits& limits, std::uint64_t dim,
                               std::uint64_t element_size, bool ordered_find) {
  RowCap rc;
  const auto* items = return_items(query);
  bool aggregate_or_distinct = false;
  if (items) {
    for (const auto& item : *items) {
      if (item.distinct || item.kind.is<ReturnExprKind::Aggregate>()) aggregate_or_distinct = true;
      if (item.kind.is<ReturnExprKind::Aggregate>()) rc.on_result_rows = true;
    }
  }
  rc.needs_all_rows = query.rank.has_value() || (!query.order_by.empty() && !ordered_find) || aggregate_or_distinct;

  std::optional<std::uint64_t> row_limit;
  if (limits.max_query_rows) {
    if (*limits.max_query_rows != 0) row_limit = *limits.max_query_rows;
  } else if (has_edge_pattern(query)) {
    row_limit = DEFAULT_EDGE_ROW_CAP;
  }
  std::optional<std::uint64_t> byte_cap;
  if (limits.memory_limit != 0) {
    const std::uint64_t row_bytes = saturating_add(saturating_mul(dim, element_size), 256);
    byte_cap = limits.memory_limit / row_bytes;
  }
  if (query.limit && !rc.needs_all_rows) {
    const auto sum = checked_add(*query.limit, query.offset.value_or(0));
    if (!sum || (byte_cap && *sum > *byte_cap))
      return std::unexpected(
          UlvarenError::query_row_budget_exceeded(byte_cap.value_or(std::numeric_limits<std::uint64_t>::max())));
    rc.cap = *sum;
    rc.limit_cap = true;
    return rc;
  }
  if (row_limit && byte_cap)
    rc.cap = std::min(*row_limit, *byte_cap);
  else if (row_limit)
    rc.cap = row_limit;
  else
    rc.cap = byte_cap;
  return rc;
}

template <class T>
void sort_results(std::vector<BindingRow<T>>& rows, std::span<const uql::OrderExpr> order,
                  std::span<const uql::ReturnExpr> items, bool find_entry) {
  if (order.empty() || rows.size() < 2) return;
  const OrderContext ctx{items, find_entry};
  // Keys once per row (the order equals recomputing them at every comparison).
  std::vector<std::vector<RuntimeValue>> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys[i].reserve(order.size());
    for (const auto& o : order) keys[i].push_back(order_value(o.expr, rows[i], ctx));
  }
  sort_rows_by_keys(rows, keys, order, [](std::size_t, std::size_t) { return false; });
}

template <class T>
Result<std::vector<BindingRow<T>>> execute_uql_with_limits(const uql::UqlQuery& query, const MemTable<T>& store,
                                                           const QueryLimits& limits) {
  if (query.explain) {
    if (!query.analyze) return generate_explain_plan(query, store, std::nullopt);
    const std::int64_t start = monotonic_ns();
    uql::UqlQuery run = query.clone();
    run.explain = false;
    run.analyze = false;
    auto rows = execute_uql_with_limits(run, store, limits);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const double ms = elapsed_ms_between(start, monotonic_ns());
    return generate_explain_plan(query, store, ExplainAnalysis{static_cast<std::uint64_t>(rows->size()), ms});
  }
  if (!query.stages.empty()) return execute_pipeline_node_query(query, store);

  const auto* find = query.entry.get_if<QueryEntry::Find>();
  const bool ordered_find = find && find_ordered_plan_applies(query, find->filter, store);
  auto cap = compute_row_cap(query, limits, store.dim(), element_size_of_bytes(sizeof(T)), ordered_find);
  if (!cap) return std::unexpected(std::move(cap.error()));
  const std::uint64_t fetch = cap->cap && !cap->on_result_rows ? saturating_add(*cap->cap, 1)
                                                                : std::numeric_limits<std::uint64_t>::max();
  const auto overflow_message = [&] {
    return fmt::format("UQL 结果超过 {0} 行上限 (UQL result exceeds row limit {0})", *cap->cap);
  };

  NodeViewCache<T> cache(store);
  std::vector<BindingRow<T>> rows;
  bool already_ordered = false;
  const uql::UqlPattern* pattern = nullptr;
  if (const auto* m = query.entry.get_if<QueryEntry::Match>()) pattern = &m->pattern;
  const auto* om = query.entry.get_if<QueryEntry::OptionalMatch>();
  if (om) pattern = &om->pattern;
  // Pattern variables that RANK or ORDER BY read but RETURN does not name: the rows carry them until
  // the rows are ranked and sorted, then they are dropped again.
  std::vector<std::string> carried;
  if (pattern) {
    const auto row_vars = match_row_variables(*pattern, query.return_clause);
    const auto carry = [&](const std::string& name) {
      const bool in_pattern = std::any_of(pattern->nodes.begin(), pattern->nodes.end(),
                                          [&](const auto& n) { return n.variable && *n.variable == name; });
      if (in_pattern && std::find(row_vars.begin(), row_vars.end(), name) == row_vars.end() &&
          std::find(carried.begin(), carried.end(), name) == carried.end())
        carried.push_back(name);
    };
    if (query.rank) carry(query.rank->var);
    std::vector<std::string> order_vars;
    for (const auto& o : query.order_by) uql::collect_expr_vars(o.expr, order_vars);
    for (const auto& name : order_vars) carry(name);
    std::vector<std::string> extra = carried;
    // The RANK variable stays in the rows even when the pattern does not name it, so that the ranking
    // reports it unbound.
    if (query.rank && std::find(extra.begin(), extra.end(), query.rank->var) == extra.end())
      extra.push_back(query.rank->var);
    auto r = execute_match(*pattern, query, store, fetch, om != nullptr, cache, extra);
    if (!r) return std::unexpected(std::move(r.error()));
    rows = std::move(*r);
  } else if (find) {
    auto r = execute_find(find->filter, query, store, fetch, cache);
    rows = std::move(r.rows);
    already_ordered = r.ordered;
  } else {
    const auto& s = std::get<QueryEntry::Search>(query.entry.node);
    auto r = execute_search_entry(s, query, store, fetch, cache);
    if (!r) return std::unexpected(std::move(r.error()));
    rows = std::move(*r);
  }

  if (cap->cap && !cap->on_result_rows && rows.size() > *cap->cap) {
    rows.resize(static_cast<std::size_t>(*cap->cap));
    if (!cap->limit_cap) {
      const std::string msg = overflow_message();
      if (limits.row_overflow == RowOverflowPolicy::Throw || cap->needs_all_rows)
        return std::unexpected(UlvarenError::query_execution(msg));
      log::warn(LOG_TARGET, "{}；返回明确的部分结果", msg);
    }
  }

  if (query.rank) {
    auto r = apply_graph_first_rank(std::move(rows), *query.rank, store);
    if (!r) return std::unexpected(std::move(r.error()));
    rows = std::move(*r);
  }

  const auto* items = return_items(query);
  bool aggregated = false;
  if (items) {
    const bool any_aggregate = std::any_of(items->begin(), items->end(),
                                           [](const auto& i) { return i.kind.template is<ReturnExprKind::Aggregate>(); });
    if (any_aggregate) {
      if (find) {
        for (const auto& item : *items) {
          const std::string* bare = nullptr;
          if (const auto* v = item.kind.get_if<ReturnExprKind::Variable>()) bare = &v->name;
          // Inside an aggregate's expression a bare name is null in every row, so sum(age * 2) would
          // read as if no node had an age.
          const auto* e = innermost_kind(item.kind).get_if<ReturnExprKind::Expr>();
          if (e && item.kind.is<ReturnExprKind::Aggregate>()) bare = expr_first_bare_var(e->expr, "_");
          if (bare && *bare != "*" && *bare != "_")
            return std::unexpected(UlvarenError::query_execution(fmt::format(
                "FIND 聚合中的裸标识符 `{0}` 不是属性；请写 `_.{0}` (Bare identifier `{0}` is not a FIND property; use `_.{0}`)",
                *bare)));
        }
      }
      rows = apply_aggregation(std::move(rows), std::span<const uql::ReturnExpr>(*items));
      aggregated = true;
    } else if (std::any_of(items->begin(), items->end(), [](const auto& i) { return i.distinct; })) {
      apply_distinct(rows, *items, find != nullptr);
    }
  }

  // Aggregation regroups the rows of an ordered plan in its own order, so they are sorted like any others.
  if (!query.order_by.empty() && (!already_ordered || aggregated)) {
    // A FIND row holds one node, bound under the row name: like its WHERE, its ORDER BY reads that node
    // whatever variable it names, through the "_" that an unbound name falls back to.
    const bool alias_find_row = find && !aggregated && find_row_name(query) != "_";
    if (alias_find_row)
      for (auto& row : rows)
        if (!row.empty()) {
          NodeRef<T> node = row.begin()->second;
          row.emplace("_", std::move(node));
        }
    const std::span<const uql::ReturnExpr> order_items =
        items ? std::span<const uql::ReturnExpr>(*items) : std::span<const uql::ReturnExpr>{};
    sort_results(rows, query.order_by, order_items, find != nullptr);
    if (alias_find_row)
      for (auto& row : rows) row.erase("_");
  }
  // Aggregated rows hold only the group variables and the aggregate columns (which may be named like a
  // carried variable).
  if (!aggregated)
    for (const auto& name : carried)
      for (auto& row : rows) row.erase(name);

  if (query.offset) {
    if (*query.offset >= rows.size())
      rows.clear();
    else
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*query.offset));
  }
  if (query.limit && *query.limit < rows.size()) rows.resize(static_cast<std::size_t>(*query.limit));

  if (cap->cap && cap->on_result_rows && rows.size() > *cap->cap) {
    // The aggregated rows are complete and in their final order, so under Break a prefix is a true
    // partial answer.
    const std::string msg = overflow_message();
    if (limits.row_overflow == RowOverflowPolicy::Throw) return std::unexpected(UlvarenError::query_execution(msg));
    log::warn(LOG_TARGET, "{}；返回明确的部分结果", msg);
    rows.resize(static_cast<std::size_t>(*cap->cap));
  }

  if (items) {
    for (const auto& var : get_prunable_vars(*items)) {
      for (auto& row : rows) {
        auto it = row.find(var);
        if (it != row.end() && it->second) it->second = cache.slim(it->second);
      }
    }
  }
  return rows;
}

template <class T>
Result<std::vector<std::uint64_t>> execute_uql_entry_ids(const uql::UqlQuery& query, const MemTable<T>& store,
                                                         const QueryLimits& limits) {
  const uql::UqlPattern* pattern = nullptr;
  if (const auto* m = query.entry.get_if<QueryEntry::Match>()) pattern = &m->pattern;
  const auto* om = query.entry.get_if<QueryEntry::OptionalMatch>();
  if (om) pattern = &om->pattern;
  // Only a bare pattern entry under Throw is gathered without rows: there the rows would go through
  // no step after the search, and an overflow fails the query whatever the rows held.
  const bool bare = pattern && !query.explain && query.stages.empty() && !query.rank && query.order_by.empty() &&
                    !query.limit && !query.offset && query.return_clause.is<ReturnClause::All>() &&
                    limits.row_overflow == RowOverflowPolicy::Throw;
  if (!bare) {
    auto rows = execute_uql_with_limits(query, store, limits);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::uint64_t> ids;
    for (const auto& row : *rows)
      for (const auto& [name, ref] : row)
        if (ref) ids.push_back(ref->id);
    return ids;
  }
  auto cap = compute_row_cap(query, limits, store.dim(), element_size_of_bytes(sizeof(T)), false);
  if (!cap) return std::unexpected(std::move(cap.error()));
  const std::uint64_t fetch = cap->cap ? saturating_add(*cap->cap, 1) : std::numeric_limits<std::uint64_t>::max();
  auto found = execute_match_ids(*pattern, query, store, fetch, om != nullptr);
  if (!found) return std::unexpected(std::move(found.error()));
  if (cap->cap && found->rows > *cap->cap)
    return std::unexpected(UlvarenError::query_execution(
        fmt::format("UQL 结果超过 {0} 行上限 (UQL result exceeds row limit {0})", *cap->cap)));
  return std::move(found->ids);
}

#define VZ_INSTANTIATE(T)                                                                                       \
  template Result<std::vector<std::uint64_t>> execute_uql_entry_ids<T>(const uql::UqlQuery&, const MemTable<T>&, \
                                                                       const QueryLimits&);                     \
  template Result<std::vector<BindingRow<T>>> execute_uql_with_limits<T>(const uql::UqlQuery&, const MemTable<T>&, \
                                                                         const QueryLimits&);                     \
  template void sort_results<T>(std::vector<BindingRow<T>>&, std::span<const uql::OrderExpr>,                     \
                                std::span<const uql::ReturnExpr>, bool);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
