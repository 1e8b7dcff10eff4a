/*
 * Turns the node rows that `execute_pipeline_set` leaves after a WITH stage pipeline into query
 * results: projected value rows, aggregated groups, or bindings of the current set's name to
 * nodes. `execute_stage_values` picks a path: with an aggregate item it groups rows, orders the
 * groups by ORDER BY evaluated on each group's first member, then applies OFFSET/LIMIT. Otherwise
 * it sorts the node rows, dedupes them on the DISTINCT columns if any item is DISTINCT, and
 * projects each row. Each public entry point builds one `NodeLookup` (store, graph view, node
 * cache) and shares it across all rows of that call, so nodes are looked up through one cache.
 */
#include "query/exec/stage_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "f16.hpp"
#include "query/exec/display.hpp"
#include "query/exec/match.hpp"
#include "query/exec/pipeline_row_eval.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

namespace {

using uql::AggFunc;
using uql::ReturnClause;
using uql::ReturnExprKind;

// Pipeline node lookups of one call.
template <class T>
struct NodeLookup {
  // The view and cache are built once here and then reused by every row of the call; the stored
  // store reference must outlive the lookup.
  explicit NodeLookup(const MemTable<T>& s) : store(s), view(s.graph_view()), cache(s) {}
  const MemTable<T>& store;
  GraphView view;
  NodeViewCache<T> cache;
};

UlvarenError missing_node(std::uint64_t id) {
  return UlvarenError::query_execution(fmt::format("管线节点 {0} 不存在 (Pipeline node {0} does not exist)", id));
}

// Whether `name` is a scalar alias that stands for a bare name. The only bare names a WITH item may
// give without renaming the set are other names of the rows the pipeline carries (earlier sets are
// refused before anything runs): the set's name after an earlier item of the same WITH renamed it
// (WITH a AS b, a AS c), or the input's name after a per-node analytics stage (wcc a AS b WITH a, ...).
// Such an alias is the row's node, as the set's own name is; read as an expression it would be the
// node's id.
bool names_row_node(const ScalarAliases& aliases, const std::string& name) {
  auto it = aliases.find(name);
  return it != aliases.end() && it->second.is<uql::UqlExpr::Variable>();
}

// Resolves one RETURN item kind against one row. A variable naming the current set or a row-node
// alias yields the node itself, another alias evaluates its stored expression, and an unknown name
// fails. Aggregate kinds fall through to the NESTED_AGGREGATE error, which is how an aggregate
// nested inside an aggregate's argument is refused.
template <class T>
Result<UqlValue<T>> kind_value(const ReturnExprKind& kind, const std::string& current, const ScalarAliases& aliases,
                               const NodeRow& row, NodeLookup<T>& lk) {
  if (const auto* v = kind.get_if<ReturnExprKind::Variable>()) {
    if (v->name == current || names_row_node(aliases, v->name)) {
      NodeRef<T> ref = lk.cache.get(row.id);
      if (!ref) return std::unexpected(UlvarenError::query_execution(fmt::format("管线节点 {} 不存在", row.id)));
      return UqlValue<T>(std::in_place_index<0>, std::move(ref));
    }
    auto it = aliases.find(v->name);
    // The alias's stored expression is evaluated as it is, with no substitution pass, unlike the
    // Expr branch below.
    if (it != aliases.end()) return runtime_to_uql_value<T>(eval_pipeline_row_expr(it->second, row, lk.view));
    return std::unexpected(UlvarenError::query_execution(fmt::format("未知管线别名 {}", v->name)));
  }
  if (const auto* e = kind.get_if<ReturnExprKind::Expr>())
    return runtime_to_uql_value<T>(eval_pipeline_row_expr(substitute_scalar_aliases(e->expr, aliases), row, lk.view));
  if (const auto* p = kind.get_if<ReturnExprKind::Property>())
    return runtime_to_uql_value<T>(eval_pipeline_row_expr(uql::UqlExpr::property(p->var, p->field), row, lk.view));
  return std::unexpected(UlvarenError::query_execution(NESTED_AGGREGATE));
}

template <class T>
Result<Json> kind_json(const ReturnExprKind& kind, const std::string& current, const ScalarAliases& aliases,
                       const NodeRow& row, NodeLookup<T>& lk) {
  // Goes through uql_value_json, so a node becomes its id and a non-finite double becomes null.
  auto v = kind_value(kind, current, aliases, row, lk);
  if (!v) return std::unexpected(std::move(v.error()));
  return uql_value_json<T>(*v);
}

// Keeps only JSON numbers that are finite; strings, booleans, arrays and nulls are dropped
// silently, e.g. [1, "a", 2.5, true] gives [1, 2.5].
std::vector<double> finite_numbers(const std::vector<Json>& values) {
  std::vector<double> out;
  for (const auto& v : values) {
    if (!v.is_number()) continue;
    const double d = v.get<double>();
    if (std::isfinite(d)) out.push_back(d);
  }
  return out;
}

// `values` arrives with nulls removed and DISTINCT already applied. Count and collect use every
// remaining value; the numeric functions use only finite numbers and give null when none remain,
// e.g. avg over [2, "x", 4] sums 6 over 2 numbers and gives 3.
template <class T>
UqlValue<T> apply_function(AggFunc f, std::vector<Json> values) {
  switch (f) {
    case AggFunc::Count:
      return static_cast<std::int64_t>(values.size());
    case AggFunc::Collect:
      return UqlValue<T>(std::in_place_index<6>, std::move(values));
    default:
      break;
  }
  const auto nums = finite_numbers(values);
  if (nums.empty()) return NullValue{};
  switch (f) {
    case AggFunc::Sum:
    case AggFunc::Avg: {
      // Starting at -0.0 rather than 0.0 keeps a sum of only -0.0 values at -0.0, since 0.0 + -0.0
      // is +0.0 in IEEE arithmetic.
      double s = -0.0;
      for (double d : nums) s += d;
      return f == AggFunc::Sum ? s : s / static_cast<double>(nums.size());
    }
    case AggFunc::Min: {
      // nums is non-empty and finite, so the infinity start is always replaced and the result is
      // finite.
      double m = std::numeric_limits<double>::infinity();
      for (double d : nums) m = std::fmin(m, d);
      return m;
    }
    case AggFunc::Max: {
      double m = -std::numeric_limits<double>::infinity();
      for (double d : nums) m = std::fmax(m, d);
      return m;
    }
    // Any other aggregate function yields null.
    default:
      return NullValue{};
  }
}

// One output group. `first` points into the caller's input rows, so those rows must outlive the
// group. It stays null only for the memberless group made for empty input, and it is what ORDER BY
// is evaluated against.
template <class T>
struct Group {
  ValueRow<T> row;
  const NodeRow* first = nullptr;
};

// Non-aggregate items are the grouping keys. A row's key is the compact JSON of each key item, and
// std::map orders the groups by that key text, not by first appearance. On empty input with key
// items there are no groups. With no key items there is one memberless group, so count gives 0 and
// sum gives null.
template <class T>
Result<std::vector<Group<T>>> aggregate_groups(std::span<const NodeRow> rows, std::span<const uql::ReturnExpr> items,
                                               const std::string& current, const ScalarAliases& aliases,
                                               NodeLookup<T>& lk) {
  std::vector<const uql::ReturnExpr*> group_items;
  for (const auto& item : items)
    if (!item.kind.is<ReturnExprKind::Aggregate>()) group_items.push_back(&item);
  std::map<std::string, std::vector<const NodeRow*>> groups;
  if (rows.empty()) {
    if (!group_items.empty()) return std::vector<Group<T>>{};
    // Creates the single empty-key group with no members.
    groups[std::string()];
  }
  for (const NodeRow& row : rows) {
    std::string key;
    for (std::size_t i = 0; i < group_items.size(); ++i) {
      // nlohmann's dump escapes control characters inside strings, so this separator cannot occur
      // within a key part and two parts cannot run together.
      if (i) key += '\x1f';
      auto j = kind_json(group_items[i]->kind, current, aliases, row, lk);
      if (!j) return std::unexpected(std::move(j.error()));
      key += json_compact(*j);
    }
    groups[std::move(key)].push_back(&row);
  }
  std::vector<Group<T>> out;
  out.reserve(groups.size());
  for (const auto& [key, members] : groups) {
    Group<T> g;
    g.first = members.empty() ? nullptr : members.front();
    for (const auto& item : items) {
      // On this path an unaliased column is the item's display text, not the shorter stage_columns
      // name used for plain projection.
      std::string column = item.alias ? *item.alias : format_return_expr(item);
      const auto* agg = item.kind.get_if<ReturnExprKind::Aggregate>();
      if (!agg) {
        if (members.empty()) return std::unexpected(UlvarenError::query_execution(EMPTY_GROUP_COLUMN));
        // Every member shares the same JSON for each key item, so the first member's value stands
        // for the group.
        auto v = kind_value(item.kind, current, aliases, *members.front(), lk);
        if (!v) return std::unexpected(std::move(v.error()));
        g.row.set(std::move(column), std::move(*v));
        continue;
      }
      std::vector<Json> values;
      values.reserve(members.size());
      const auto* star = agg->arg->get_if<ReturnExprKind::Variable>();
      // count(*) is parsed as an aggregate over a variable named "*". Each member then contributes
      // `true`, so nothing is dropped as null and the count equals the number of members.
      const bool count_star = star && star->name == "*";
      for (const NodeRow* r : members) {
        if (count_star) {
          values.emplace_back(true);
          continue;
        }
        auto j = kind_json(*agg->arg, current, aliases, *r, lk);
        if (!j) return std::unexpected(std::move(j.error()));
        // Nulls are dropped here, so count(x) counts non-null values and collect omits nulls.
        if (!j->is_null()) values.push_back(std::move(*j));
      }
      // Dedupes by compact JSON text and keeps the first occurrence in member order, e.g.
      // sum(DISTINCT x) over [3, 3, 5] uses [3, 5] and gives 8.
      if (item.distinct) {
        std::unordered_set<std::string> seen;
        std::vector<Json> kept;
        for (auto& v : values)
          if (seen.insert(json_compact(v)).second) kept.push_back(std::move(v));
        values = std::move(kept);
      }
      g.row.set(std::move(column), apply_function<T>(agg->func, std::move(values)));
    }
    out.push_back(std::move(g));
  }
  return out;
}

// The column of one projected item and its value.
template <class T>
Result<UqlValue<T>> project_item(const uql::ReturnExpr& item, const std::string& current, const ScalarAliases& aliases,
                                 const NodeRow& row, const NodeRef<T>& node, NodeLookup<T>& lk) {
  // Unlike kind_value, this reuses the node the caller already fetched for the row, and a variable
  // that is neither the set nor an alias gets an error naming the current set.
  if (const auto* v = item.kind.get_if<ReturnExprKind::Variable>()) {
    if (v->name == current || names_row_node(aliases, v->name)) return UqlValue<T>(std::in_place_index<0>, node);
    auto it = aliases.find(v->name);
    if (it != aliases.end()) return runtime_to_uql_value<T>(eval_pipeline_row_expr(it->second, row, lk.view));
    return std::unexpected(UlvarenError::query_execution(fmt::format(
        "RETURN 节点变量 {0} 不是当前 NodeSet {1} (RETURN node variable {0} is not current NodeSet {1})", v->name,
        current)));
  }
  return kind_value(item.kind, current, aliases, row, lk);
}

// Column name of an item: its alias, then a bare variable name, then the bare field of a property,
// then the expression text, else the kind's display text.
std::string stage_column(const uql::ReturnExpr& item) {
  if (item.alias) return *item.alias;
  if (const auto* v = item.kind.get_if<ReturnExprKind::Variable>()) return v->name;
  if (const auto* p = item.kind.get_if<ReturnExprKind::Property>()) return p->field;
  if (const auto* e = item.kind.get_if<ReturnExprKind::Expr>()) return format_uql_expr(e->expr);
  return format_return_expr_kind(item.kind);
}

// The columns of a RETURN list. An unaliased v.f is named f alone, unless another unaliased property
// item names the same field of a different variable: then both keep their display text (a.name,
// b.name), so that neither column replaces the other.
std::vector<std::string> stage_columns(std::span<const uql::ReturnExpr> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const auto* p = item.kind.get_if<ReturnExprKind::Property>();
    // For example, RETURN a.name, b.name gives columns "a.name" and "b.name", while RETURN a.name,
    // a.age gives "name" and "age". An aliased item never counts toward a clash, so in RETURN
    // a.name AS n, b.name the second column is "name".
    const bool clash = !item.alias && p && std::any_of(items.begin(), items.end(), [&](const uql::ReturnExpr& o) {
      const auto* q = o.kind.get_if<ReturnExprKind::Property>();
      return !o.alias && q && q->field == p->field && q->var != p->var;
    });
    out.push_back(clash ? format_return_expr_kind(item.kind) : stage_column(item));
  }
  return out;
}

// Looks the row's node up once and fails if it is missing. RETURN * gives one column named after
// the current set; a name list projects each name as a variable item under that name; an item list
// uses the precomputed columns.
template <class T>
Result<ValueRow<T>> project_stage_row(const uql::UqlQuery& query, const StageResult& res, const NodeRow& row,
                                      std::span<const std::string> columns, NodeLookup<T>& lk) {
  NodeRef<T> node = lk.cache.get(row.id);
  if (!node) return std::unexpected(missing_node(row.id));
  ValueRow<T> out;
  if (query.return_clause.is<ReturnClause::All>()) {
    out.set(res.current, UqlValue<T>(std::in_place_index<0>, std::move(node)));
    return out;
  }
  if (const auto* vars = query.return_clause.get_if<ReturnClause::Variables>()) {
    for (const auto& name : vars->names) {
      uql::ReturnExpr item{ReturnExprKind::Variable{name}, std::nullopt, false};
      auto v = project_item(item, res.current, res.aliases, row, node, lk);
      if (!v) return std::unexpected(std::move(v.error()));
      out.set(name, std::move(*v));
    }
    return out;
  }
  const auto& items = query.return_clause.get_if<ReturnClause::Items>()->items;
  // columns[i] must come from stage_columns over these same items, as execute_stage_values builds
  // them, so indices line up.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto v = project_item(items[i], res.current, res.aliases, row, node, lk);
    if (!v) return std::unexpected(std::move(v.error()));
    out.set(columns[i], std::move(*v));
  }
  return out;
}

// OFFSET first, then LIMIT, e.g. 10 rows with OFFSET 3 LIMIT 5 keep the original rows 3 to 7. An
// offset at or past the end empties the list.
template <class V>
void cut(std::vector<V>& rows, const uql::UqlQuery& query) {
  if (query.offset) {
    if (*query.offset >= rows.size())
      rows.clear();
    else
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*query.offset));
  }
  if (query.limit && *query.limit < rows.size()) rows.resize(static_cast<std::size_t>(*query.limit));
}

}  // namespace

// Converts a value for keys and comparison: an empty node ref gives null and a set one gives its
// id, non-finite doubles become null, and every other alternative goes to the Json constructor.
template <class T>
Json uql_value_json(const UqlValue<T>& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, NodeRef<T>>) {
          return x ? Json(x->id) : Json();
        } else if constexpr (std::is_same_v<X, double>) {
          return std::isfinite(x) ? Json(x) : Json();
        } else if constexpr (std::is_same_v<X, NullValue>) {
          return Json();
        } else if constexpr (std::is_same_v<X, std::vector<Json>>) {
          return Json(x);
        } else {
          return Json(x);
        }
      },
      v);
}

namespace {

// Whether `compare_for_sort` orders the keys of one ORDER BY term (keys[t], keys[t + terms], ...) as a
// strict weak order: its non-null keys are all integers, all non-NaN floats or all texts (nulls sort
// after them). Across kinds it does not (an Int equals a Str, a NaN equals every number), and there
// only a full stable sort gives the answer the query has always given.
bool keys_weakly_ordered(const std::vector<RuntimeValue>& keys, std::size_t term, std::size_t terms) {
  enum Kind : int { kNone, kInteger, kFloat, kText };
  int seen = kNone;
  for (std::size_t i = term; i < keys.size(); i += terms) {
    const RuntimeValue& v = keys[i];
    if (is_null(v)) continue;
    int kind = kNone;
    // Signed and unsigned integers count as one kind. Any alternative other than integer, float or
    // text refuses the bounded sort, e.g. keys [1, null, 3] pass, while [1, 2.5] and [2.0, NaN] do
    // not.
    if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v)) {
      kind = kInteger;
    } else if (const auto* d = std::get_if<double>(&v)) {
      if (std::isnan(*d)) return false;
      kind = kFloat;
    } else if (std::holds_alternative<std::string>(v)) {
      kind = kText;
    } else {
      return false;
    }
    if (seen == kNone) seen = kind;
    if (kind != seen) return false;
  }
  return true;
}

// OFFSET + LIMIT of the query (saturating), or every row.
std::size_t kept_rows(const uql::UqlQuery& query) {
  if (!query.limit) return std::numeric_limits<std::size_t>::max();
  // Saturating, so a huge LIMIT plus OFFSET cannot wrap around. For example, LIMIT 10 OFFSET 5
  // gives 15, the rows the later cut needs.
  const std::uint64_t n = saturating_add(*query.limit, query.offset.value_or(0));
  // Clamped to size_t where it is narrower than 64 bits.
  return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(n);
}

}  // namespace

// Sorts node rows by ORDER BY, substituting aliases into each term and computing every key once,
// before any comparison. Terms compare in order, a descending term flips the sign, and full ties
// go to the smaller node id. When `keep` is below the row count and every term passes
// keys_weakly_ordered, only the first `keep` rows are selected and the rest are dropped; otherwise
// all rows are stable-sorted and none are dropped.
void sort_pipeline_rows(std::vector<NodeRow>& rows, std::span<const uql::OrderExpr> order,
                        const ScalarAliases& aliases, const GraphView& store, std::size_t keep) {
  // With no ORDER BY or fewer than two rows, nothing is reordered or truncated, even if `keep` is
  // smaller.
  if (order.empty() || rows.size() < 2) return;
  std::vector<uql::UqlExpr> exprs;
  exprs.reserve(order.size());
  for (const auto& o : order) exprs.push_back(substitute_scalar_aliases(o.expr, aliases));
  const std::size_t terms = exprs.size();
  std::vector<RuntimeValue> keys;  // row i, term k at i * terms + k
  keys.reserve(rows.size() * terms);
  for (const NodeRow& row : rows)
    for (const auto& e : exprs) keys.push_back(eval_pipeline_row_expr(e, row, store));
  const auto before = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < terms; ++k) {
      int c = compare_for_sort(keys[a * terms + k], keys[b * terms + k]);
      if (order[k].descending) c = -c;
      if (c != 0) return c < 0;
    }
    return rows[a].id < rows[b].id;
  };
  std::vector<std::size_t> idx(rows.size());
  std::iota(idx.begin(), idx.end(), 0);
  bool bounded = keep < rows.size();
  // bounded stays true only if every term's keys pass the check.
  for (std::size_t k = 0; bounded && k < terms; ++k) bounded = keys_weakly_ordered(keys, k, terms);
  if (bounded) {
    // A strict weak order, made total by the id and then the position (what stability keeps): the first
    // `keep` rows of any correct selection are those of the stable sort.
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(keep), idx.end(),
                      [&](std::size_t a, std::size_t b) {
                        if (before(a, b)) return true;
                        if (before(b, a)) return false;
                        return a < b;
                      });
    idx.resize(keep);
  } else {
    // The stable sort keeps every row; trimming to OFFSET/LIMIT is left to the caller's cut.
    std::stable_sort(idx.begin(), idx.end(), before);
  }
  std::vector<NodeRow> sorted;
  sorted.reserve(idx.size());
  // Moves each kept row out by index, so the old vector's moved-from entries are discarded when it
  // is replaced.
  for (std::size_t i : idx) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// Builds a fresh lookup for each call, so the node cache is not shared between calls.
template <class T>
Result<UqlValue<T>> pipeline_kind_value(const ReturnExprKind& kind, const std::string& current,
                                        const ScalarAliases& aliases, const NodeRow& row, const MemTable<T>& store) {
  NodeLookup<T> lk(store);
  return kind_value(kind, current, aliases, row, lk);
}

template <class T>
Result<Json> pipeline_kind_json(const ReturnExprKind& kind, const std::string& current, const ScalarAliases& aliases,
                                const NodeRow& row, const MemTable<T>& store) {
  NodeLookup<T> lk(store);
  return kind_json(kind, current, aliases, row, lk);
}

// Returns the groups in key order, with no ORDER BY, OFFSET or LIMIT applied.
template <class T>
Result<std::vector<ValueRow<T>>> aggregate_pipeline_rows(std::span<const NodeRow> rows,
                                                         std::span<const uql::ReturnExpr> items,
                                                         const std::string& current, const ScalarAliases& aliases,
                                                         const MemTable<T>& store) {
  NodeLookup<T> lk(store);
  auto groups = aggregate_groups(rows, items, current, aliases, lk);
  if (!groups) return std::unexpected(std::move(groups.error()));
  std::vector<ValueRow<T>> out;
  out.reserve(groups->size());
  for (auto& g : *groups) out.push_back(std::move(g.row));
  return out;
}

// Runs the pipeline, then takes the aggregate, DISTINCT or plain projection path, each ending with
// OFFSET/LIMIT over its own output rows.
template <class T>
Result<std::vector<ValueRow<T>>> execute_stage_values(const uql::UqlQuery& query, const MemTable<T>& store) {
  auto res = execute_pipeline_set(query, store);
  if (!res) return std::unexpected(std::move(res.error()));
  NodeLookup<T> lk(store);
  auto& rows = res->rows.rows;
  const auto* items = query.return_clause.get_if<ReturnClause::Items>();

  if (items && std::any_of(items->items.begin(), items->items.end(),
                           [](const auto& i) { return i.kind.template is<ReturnExprKind::Aggregate>(); })) {
    auto groups = aggregate_groups<T>(rows, items->items, res->current, res->aliases, lk);
    if (!groups) return std::unexpected(std::move(groups.error()));
    // Each group's ORDER BY keys are evaluated on its first member row, not on its aggregate
    // columns; the memberless group gets null keys. Equal keys keep the map's key order because
    // the sort is stable.
    if (!query.order_by.empty() && groups->size() > 1) {
      std::vector<uql::UqlExpr> exprs;
      for (const auto& o : query.order_by) exprs.push_back(substitute_scalar_aliases(o.expr, res->aliases));
      std::vector<std::vector<RuntimeValue>> keys(groups->size());
      for (std::size_t i = 0; i < groups->size(); ++i)
        for (const auto& e : exprs)
          keys[i].push_back((*groups)[i].first ? eval_pipeline_row_expr(e, *(*groups)[i].first, lk.view)
                                               : RuntimeValue(NullValue{}));
      std::vector<std::size_t> idx(groups->size());
      std::iota(idx.begin(), idx.end(), 0);
      std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < exprs.size(); ++k) {
          int c = compare_for_sort(keys[a][k], keys[b][k]);
          if (query.order_by[k].descending) c = -c;
          if (c != 0) return c < 0;
        }
        return false;
      });
      std::vector<Group<T>> sorted;
      sorted.reserve(groups->size());
      for (std::size_t i : idx) sorted.push_back(std::move((*groups)[i]));
      *groups = std::move(sorted);
    }
    // Sorting comes first, so OFFSET and LIMIT apply to the ordered groups.
    cut(*groups, query);
    std::vector<ValueRow<T>> out;
    out.reserve(groups->size());
    for (auto& g : *groups) out.push_back(std::move(g.row));
    return out;
  }

  const bool distinct =
      items && std::any_of(items->items.begin(), items->items.end(), [](const auto& i) { return i.distinct; });
  // DISTINCT keeps the first row per key of the whole sorted list, so it needs every row.
  sort_pipeline_rows(rows, query.order_by, res->aliases, lk.view,
                     distinct ? std::numeric_limits<std::size_t>::max() : kept_rows(query));

  std::vector<ValueRow<T>> out;
  const std::vector<std::string> columns = items ? stage_columns(items->items) : std::vector<std::string>{};
  if (distinct) {
    // Only the items marked DISTINCT form the dedupe key, e.g. a DISTINCT column city holding
    // "Oslo" makes the key city="Oslo". Parts are joined with '|', and the first row in sorted
    // order wins.
    std::vector<std::pair<std::string, std::size_t>> flagged;  // column, item index
    for (std::size_t i = 0; i < items->items.size(); ++i)
      if (items->items[i].distinct) flagged.emplace_back(columns[i], i);
    std::unordered_set<std::string> seen;
    for (const NodeRow& row : rows) {
      auto v = project_stage_row(query, *res, row, columns, lk);
      if (!v) return std::unexpected(std::move(v.error()));
      std::string key;
      for (std::size_t f = 0; f < flagged.size(); ++f) {
        if (f) key += '|';
        key += flagged[f].first;
        key += '=';
        const UqlValue<T>* cell = v->find(flagged[f].first);
        // A cell missing from the projected row counts as null in the key.
        key += json_compact(cell ? uql_value_json<T>(*cell) : Json());
      }
      if (seen.insert(std::move(key)).second) out.push_back(std::move(*v));
    }
    // The cut runs after dedupe, so OFFSET and LIMIT count distinct rows.
    cut(out, query);
    return out;
  }

  // Without DISTINCT, node rows are cut before projection, so only kept rows are projected.
  cut(rows, query);
  out.reserve(rows.size());
  for (const NodeRow& row : rows) {
    auto v = project_stage_row(query, *res, row, columns, lk);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Refuses any RETURN item that is a bare expression before running anything. Each surviving row
// becomes one binding of the current set's name to its node. Rows whose node is not found are
// skipped after the cut, so the result can be shorter than LIMIT.
template <class T>
Result<std::vector<BindingRow<T>>> execute_pipeline_node_query(const uql::UqlQuery& query, const MemTable<T>& store) {
  if (const auto* items = query.return_clause.get_if<ReturnClause::Items>()) {
    for (const auto& item : items->items)
      if (item.kind.is<ReturnExprKind::Expr>()) return std::unexpected(UlvarenError::query_execution(NODE_ONLY_SCALAR));
  }
  auto res = execute_pipeline_set(query, store);
  if (!res) return std::unexpected(std::move(res.error()));
  auto& rows = res->rows.rows;
  const GraphView view = store.graph_view();
  sort_pipeline_rows(rows, query.order_by, res->aliases, view, kept_rows(query));
  cut(rows, query);
  NodeViewCache<T> cache(store);
  std::vector<BindingRow<T>> out;
  out.reserve(rows.size());
  for (const NodeRow& row : rows) {
    NodeRef<T> ref = cache.get(row.id);
    if (!ref) continue;
    BindingRow<T> b;
    b.emplace(res->current, std::move(ref));
    out.push_back(std::move(b));
  }
  return out;
}

// Emits the public templates for MemTable<float>, MemTable<f16> and MemTable<std::uint64_t>; any
// other T would fail to link.
#define VZ_INSTANTIATE(T)                                                                                          \
  template Json uql_value_json<T>(const UqlValue<T>&);                                                             \
  template Result<UqlValue<T>> pipeline_kind_value<T>(const ReturnExprKind&, const std::string&,                  \
                                                      const ScalarAliases&, const NodeRow&, const MemTable<T>&);   \
  template Result<Json> pipeline_kind_json<T>(const ReturnExprKind&, const std::string&, const ScalarAliases&,    \
                                              const NodeRow&, const MemTable<T>&);                                 \
  template Result<std::vector<ValueRow<T>>> aggregate_pipeline_rows<T>(                                            \
      std::span<const NodeRow>, std::span<const uql::ReturnExpr>, const std::string&, const ScalarAliases&,        \
      const MemTable<T>&);                                                                                         \
  template Result<std::vector<ValueRow<T>>> execute_stage_values<T>(const uql::UqlQuery&, const MemTable<T>&);    \
  template Result<std::vector<BindingRow<T>>> execute_pipeline_node_query<T>(const uql::UqlQuery&,                \
                                                                             const MemTable<T>&);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
