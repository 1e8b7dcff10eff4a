/*
 * Chooses how a pattern match finds its starting nodes: by primary key, a property index
 * (composite, ordered, hash or bitmap, or an intersection), the edge-label index, or a full node
 * scan. `plan_match` plans the pattern with `plan_start` and, in some cases, also plans the
 * reversed pattern, keeping whichever has fewer estimated rows. `plan_filter` tries composite and
 * ordered range lookups, then composite equality, then single-field equality lookups, and falls
 * back to a full scan. Optional matches skip both the primary-key path and reversal.
 */
#include "query/exec/start_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

namespace {

// 2^53: integer range bounds with a magnitude at or above this are not turned into an index bound.
constexpr double kTwoPow53 = 9007199254740992.0;

// Strings and floats pass through unchanged; integers pass only below 2^53 in magnitude, so
// 9007199254740992 yields nullopt and `ordered_range` plans no range for that filter.
std::optional<Json> range_bound(const Filter& f) {
  if (f.cmp.kind == ComparableValue::Kind::String) return Json(f.cmp.string);
  const Json& n = f.cmp.number;
  if (n.is_number_float()) return n;
  if (n.is_number_unsigned()) {
    if (static_cast<double>(n.get<std::uint64_t>()) >= kTwoPow53) return std::nullopt;
    return n;
  }
  if (n.is_number_integer()) {
    const auto v = n.get<std::int64_t>();
    if (std::fabs(static_cast<double>(v)) >= kTwoPow53) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Each list must be sorted ascending, as `std::set_intersection` requires. The loop stops early
// once the accumulator is empty, and no lists gives an empty result.
std::vector<std::uint64_t> intersect_sorted(std::vector<std::vector<std::uint64_t>> lists) {
  if (lists.empty()) return {};
  std::vector<std::uint64_t> acc = std::move(lists[0]);
  for (std::size_t i = 1; i < lists.size() && !acc.empty(); ++i) {
    std::vector<std::uint64_t> out;
    std::set_intersection(acc.begin(), acc.end(), lists[i].begin(), lists[i].end(), std::back_inserter(out));
    acc = std::move(out);
  }
  return acc;
}

// Joins with NUL separators, so {"a","b"} becomes "a\0b" for use as a plan's key text.
std::string join_nul(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back('\0');
    out += names[i];
  }
  return out;
}

// Searches And members depth-first and takes the first usable id equality. A negative or
// non-integer id in an Eq yields nullopt.
std::optional<std::uint64_t> extract_id(const Filter& f) {
  if (f.kind == FilterKind::Eq && f.field == "id") {
    if (f.value.is_number_unsigned()) return f.value.get<std::uint64_t>();
    if (f.value.is_number_integer() && f.value.get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(f.value.get<std::int64_t>());
    return std::nullopt;
  }
  if (f.kind == FilterKind::And) {
    for (const auto& m : f.conditions)
      if (auto id = extract_id(m)) return id;
  }
  return std::nullopt;
}

// Tie-break between plans with equal estimates: kind first, then key text.
bool key_less(const NodeAccessPlan& a, const NodeAccessPlan& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.key_text < b.key_text;
}

// With `fill` false the candidates stay empty. `plan_match` fills them for full scans at its end,
// while the estimate is the node count either way.
template <class T>
NodeAccessPlan full_scan(const MemTable<T>& store, bool fill) {
  NodeAccessPlan p;
  p.kind = AccessKind::FullNodeScan;
  if (fill) p.candidates = store.all_node_ids();
  p.estimated_rows = store.node_count();
  return p;
}

// Needs at least one node. A filter on the first node decides the plan on its own; otherwise only
// the first edge's labels can narrow the start.
template <class T>
NodeAccessPlan plan_start(const uql::UqlPattern& pattern, const MemTable<T>& store) {
  const auto& n0 = pattern.nodes.front();
  if (n0.filter) {
    std::optional<std::uint64_t> id;
    if (n0.filter->kind == FilterKind::Eq || n0.filter->kind == FilterKind::And) id = extract_id(*n0.filter);
    if (id) {
      NodeAccessPlan p;
      p.kind = AccessKind::PrimaryKey;
      p.key_text = std::to_string(*id);
      // A missing id gives a PrimaryKey plan with zero candidates and an estimate of 0.
      if (store.contains(*id)) p.candidates.push_back(*id);
      p.estimated_rows = p.candidates.size();
      return p;
    }
    return plan_filter(*n0.filter, store);
  }
  if (pattern.edges.empty() || pattern.edges.front().labels.empty()) return full_scan(store, false);
  const auto& e0 = pattern.edges.front();
  std::vector<std::uint64_t> ids;
  auto take = [&](std::uint64_t s, std::uint64_t t) {
    // Outgoing keeps only the source, Incoming only the target, and any other direction keeps both
    // endpoints.
    if (e0.direction != uql::TraversalDirection::Incoming) ids.push_back(s);
    if (e0.direction != uql::TraversalDirection::Outgoing) ids.push_back(t);
  };
  // The in-memory label index is checked first. The mapped edge store is consulted only for labels
  // absent there, and labels found in neither add nothing.
  for (const auto& label : e0.labels) {
    const auto& index = store.edges.labels();
    if (auto it = index.find(label); it != index.end()) {
      for (const auto& [s, t] : it->second) take(s, t);
    } else if (const auto* mapped = store.edges.mapped()) {
      for (const auto& [s, t] : mapped->by_label(label)) take(s, t);
    }
  }
  // Removing duplicates makes the estimate count distinct nodes: outgoing edges (1,2) and (1,3)
  // give [1] and an estimate of 1.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  NodeAccessPlan p;
  p.kind = AccessKind::EdgeLabelIndex;
  p.key_text = join_nul(e0.labels);
  p.estimated_rows = ids.size();
  p.candidates = std::move(ids);
  return p;
}

}  // namespace

// For Gt/Gte/Lt/Lte a non-finite bound becomes a JSON null. For And, the first member that yields
// a range wins (depth-first), and later ranges are not used for planning.
std::optional<RangeCondition> ordered_range(const Filter& f) {
  switch (f.kind) {
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    case FilterKind::Lte: {
      RangeCondition r;
      r.field = f.field;
      r.inclusive = f.kind == FilterKind::Gte || f.kind == FilterKind::Lte;
      r.direction = (f.kind == FilterKind::Gt || f.kind == FilterKind::Gte) ? RangeOrdering::Greater : RangeOrdering::Less;
      r.bound = std::isfinite(f.bound) ? Json(f.bound) : Json();
      return r;
    }
    case FilterKind::Range: {
      auto bound = range_bound(f);
      if (!bound) return std::nullopt;
      RangeCondition r;
      r.field = f.field;
      r.inclusive = f.op == RangeOp::Gte || f.op == RangeOp::Lte;
      r.direction = (f.op == RangeOp::Gt || f.op == RangeOp::Gte) ? RangeOrdering::Greater : RangeOrdering::Less;
      r.bound = std::move(*bound);
      return r;
    }
    case FilterKind::And:
      for (const auto& m : f.conditions)
        if (auto r = ordered_range(m)) return r;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Collects Eq pairs other than id, flattened through nested And, in traversal order.
std::vector<std::pair<std::string, Json>> filter_equalities(const Filter& f) {
  std::vector<std::pair<std::string, Json>> out;
  if (f.kind == FilterKind::Eq) {
    if (f.field != "id") out.emplace_back(f.field, f.value);
  } else if (f.kind == FilterKind::And) {
    for (const auto& m : f.conditions) {
      auto sub = filter_equalities(m);
      out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  }
  return out;
}

// Preference order: composite range, ordered range, composite equality, then hash or bitmap
// equality lookups.
template <class T>
NodeAccessPlan plan_filter(const Filter& filter, const MemTable<T>& store) {
  const auto& reg = store.property_indexes;
  auto make = [](AccessKind kind, std::string key, std::vector<std::uint64_t> ids) {
    NodeAccessPlan p;
    p.kind = kind;
    p.key_text = std::move(key);
    p.estimated_rows = ids.size();
    p.candidates = std::move(ids);
    return p;
  };
  const auto eqs = filter_equalities(filter);
  if (auto r = ordered_range(filter)) {
    if (auto c = reg.composite_range_lookup(eqs, r->field, r->direction, r->inclusive, r->bound, std::nullopt))
      return make(AccessKind::CompositePropertyIndex, join_nul(c->fields), std::move(c->ids));
    if (auto ids = reg.range_lookup(r->field, r->direction, r->inclusive, r->bound, false, std::nullopt))
      return make(AccessKind::OrderedPropertyIndex, r->field + ":false", std::move(*ids));
  }
  if (!eqs.empty()) {
    if (auto c = reg.composite_lookup(eqs))
      return make(AccessKind::CompositePropertyIndex, join_nul(c->fields), std::move(c->ids));
  }
  // Equalities answered by a hash or bitmap index: the one list, or their intersection smallest first.
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> entries;
  // Uses the hash index first and the bitmap index as a fallback, dropping fields with neither.
  // Only Eq members directly under the top-level And are tried here, unlike `filter_equalities`.
  auto answer = [&](const std::string& field, const Json& value) {
    if (field == "id") return;
    auto ids = reg.lookup(field, value);
    if (!ids) ids = reg.bitmap_lookup(field, value);
    if (ids) entries.emplace_back(field, std::move(*ids));
  };
  if (filter.kind == FilterKind::Eq) {
    answer(filter.field, filter.value);
  } else if (filter.kind == FilterKind::And) {
    for (const auto& m : filter.conditions)
      if (m.kind == FilterKind::Eq) answer(m.field, m.value);
  }
  if (!entries.empty()) {
    // Ordering smallest first, with ties broken by field name, starts the intersection from the
    // shortest list and keeps the key text deterministic: a:5 ids and b:2 ids give "b\0a".
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
      return a.first < b.first;
    });
    if (entries.size() == 1) return make(AccessKind::PropertyIndex, entries[0].first, std::move(entries[0].second));
    std::vector<std::string> fields;
    std::vector<std::vector<std::uint64_t>> lists;
    for (auto& [f, ids] : entries) {
      fields.push_back(f);
      lists.push_back(std::move(ids));
    }
    return make(AccessKind::PropertyIndexIntersection, join_nul(fields), intersect_sorted(std::move(lists)));
  }
  // No index answered, so the scan carries every node id.
  return full_scan(store, true);
}

// Reverses the node and edge order and swaps Outgoing with Incoming, so the same chain is walked
// from its last node; other directions are kept.
uql::UqlPattern reverse_pattern(const uql::UqlPattern& pattern) {
  uql::UqlPattern out;
  out.nodes.assign(pattern.nodes.rbegin(), pattern.nodes.rend());
  out.edges.assign(pattern.edges.rbegin(), pattern.edges.rend());
  for (auto& e : out.edges) {
    if (e.direction == uql::TraversalDirection::Outgoing)
      e.direction = uql::TraversalDirection::Incoming;
    else if (e.direction == uql::TraversalDirection::Incoming)
      e.direction = uql::TraversalDirection::Outgoing;
  }
  return out;
}

template <class T>
MatchPlan plan_match(const uql::UqlPattern& pattern, const MemTable<T>& store, bool optional) {
  MatchPlan out;
  // An optional match is planned from the first node's filter only and is never reversed.
  if (optional) {
    const auto& n0 = pattern.nodes.front();
    out.plan = n0.filter ? plan_filter(*n0.filter, store) : full_scan(store, true);
    out.pattern = pattern;
    return out;
  }
  NodeAccessPlan s = plan_start(pattern, store);
  // Reversal is considered only when there are edges, none has a hop range, and the last node is
  // filtered. For example, a forward scan of 1000 rows loses to a reversed primary-key plan of 1.
  const bool any_hops = std::any_of(pattern.edges.begin(), pattern.edges.end(), [](const auto& e) { return e.hops.has_value(); });
  if (!pattern.edges.empty() && !any_hops && pattern.nodes.back().filter) {
    uql::UqlPattern rev = reverse_pattern(pattern);
    NodeAccessPlan r = plan_start(rev, store);
    if (r.estimated_rows < s.estimated_rows || (r.estimated_rows == s.estimated_rows && key_less(r, s))) {
      out.pattern = std::move(rev);
      out.plan = std::move(r);
      out.reversed = true;
    }
  }
  if (!out.reversed) {
    out.pattern = pattern;
    out.plan = std::move(s);
  }
  // A full scan coming from `plan_start` has no candidates, so they are filled here. An empty
  // PrimaryKey plan keeps its empty list.
  if (out.plan.kind == AccessKind::FullNodeScan && out.plan.candidates.empty())
    out.plan.candidates = store.all_node_ids();
  return out;
}

// Explicit instantiations for the three stored element types.
#define VZ_INSTANTIATE(T)                                                        \
  template NodeAccessPlan plan_filter<T>(const Filter&, const MemTable<T>&);     \
  template MatchPlan plan_match<T>(const uql::UqlPattern&, const MemTable<T>&, bool);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
