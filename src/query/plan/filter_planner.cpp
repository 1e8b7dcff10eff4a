/*
 * Chooses how to fetch the node ids that match a filter from a registry of property indexes.
 * Helpers pull the usable pieces out of a Filter tree: its first range condition, its equalities,
 * the equalities an index answers, and an id equality. `bitmap_filter_candidates::evaluate`
 * answers whole Eq, Ne, In, Nin, And and Or trees from bitmap indexes alone. `plan_filter` tries
 * composite, ordered, bitmap, single-index and intersection paths in a fixed order and falls back
 * to a full scan. The list of all live ids comes from a callback and is built at most once per
 * call. The MemTable overloads bind a store's registry, node count and id list.
 */
#include "query/plan/filter_planner.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "index/property.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::planner {

namespace {

// Integers of this magnitude or more cannot all be held exactly as doubles, so they are refused as
// ordered-index bounds.
constexpr std::uint64_t EXACT_FLOAT_INTEGER_LIMIT = 9007199254740992ULL;  // 2^53

bool is_id_equality(const Filter& f) { return f.kind == FilterKind::Eq && f.field == "id"; }

// The JSON bound of a `Range`, or none when it cannot serve as an ordered-index bound.
std::optional<Json> range_bound(const ComparableValue& cmp) {
  // Strings are always usable. Floats are usable only when finite, and integers only when exactly
  // representable as doubles. Anything else yields none.
  if (cmp.kind == ComparableValue::Kind::String) return Json(cmp.string);
  const Json& n = cmp.number;
  if (n.is_number_float()) {
    if (!std::isfinite(n.get<double>())) return std::nullopt;
    return n;
  }
  if (n.is_number_unsigned()) {
    // 9007199254740991 is accepted, while 9007199254740992 and above are refused.
    if (n.get<std::uint64_t>() >= EXACT_FLOAT_INTEGER_LIMIT) return std::nullopt;
    return n;
  }
  if (n.is_number_integer()) {
    const std::int64_t v = n.get<std::int64_t>();
    // |v| >= 2^53, computed without negating INT64_MIN.
    const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (mag >= EXACT_FLOAT_INTEGER_LIMIT) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Descends only through And, so equalities under Or, Not or negated forms are ignored. Id
// equalities are left out because `extract_id` serves them. And(Eq a 1, Or(Eq b 2, ...)) yields
// only ("a", 1).
void append_equalities(const Filter& f, std::vector<std::pair<std::string, Json>>& out) {
  if (f.kind == FilterKind::Eq) {
    if (f.field != "id") out.emplace_back(f.field, f.value);
  } else if (f.kind == FilterKind::And) {
    for (const Filter& m : f.conditions) append_equalities(m, out);
  }
}

// Sorts ascending and drops repeated ids.
void sort_unique(std::vector<std::uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The ids of every value's bitmap together (sorted, distinct); none when any lookup is absent.
std::optional<std::vector<std::uint64_t>> bitmap_union(const PropertyIndexRegistry& registry,
                                                       const std::string& field, const std::vector<Json>& values) {
  std::vector<std::uint64_t> all;
  for (const Json& v : values) {
    // A single missing bitmap voids the whole union, since the values it could not answer would be
    // lost. An empty value list yields an empty id list, not none.
    auto ids = registry.bitmap_lookup(field, v);
    if (!ids) return std::nullopt;
    if (all.empty()) {
      all = std::move(*ids);
    } else {
      all.insert(all.end(), ids->begin(), ids->end());
    }
  }
  // One value's list is returned as the registry gave it. Several lists are concatenated and need
  // sorting and deduplication.
  if (values.size() > 1) sort_unique(all);
  return all;
}

std::optional<std::vector<std::uint64_t>> hash_or_bitmap(const PropertyIndexRegistry& registry,
                                                         const std::string& field, const Json& value) {
  // The hash index is preferred; the bitmap index is asked only when the hash lookup yields none.
  if (auto ids = registry.lookup(field, value)) return ids;
  return registry.bitmap_lookup(field, value);
}

// Necessary conditions of the registry's composite lookups, checked without allocating: an equality
// lookup binds at least a composite index's first field, a range lookup ranges over one's last field.
bool composite_equality_possible(const PropertyIndexRegistry& registry,
                                 const std::vector<std::pair<std::string, Json>>& equalities) {
  // Definitions with no fields are skipped. The first equality on some index's leading field is
  // enough to try the real lookup.
  for (const auto& [def, idx] : registry.composite_indexes) {
    if (def.fields.empty()) continue;
    for (const auto& eq : equalities) {
      if (eq.first == def.fields.front()) return true;
    }
  }
  return false;
}

// A range can finish a composite lookup only on an index's last field.
bool composite_range_possible(const PropertyIndexRegistry& registry, std::string_view field) {
  for (const auto& [def, idx] : registry.composite_indexes) {
    if (!def.fields.empty() && def.fields.back() == field) return true;
  }
  return false;
}

}  // namespace

// Returns the first finite or exactly representable range bound found. Gt and Gte are lower bounds
// (Greater); Lt and Lte are upper bounds (Less).
std::optional<RangeCondition> ordered_range(const Filter& filter) {
  switch (filter.kind) {
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    case FilterKind::Lte: {
      // A NaN or infinite bound cannot be placed in an ordered index.
      if (!std::isfinite(filter.bound)) return std::nullopt;
      const bool lower = filter.kind == FilterKind::Gt || filter.kind == FilterKind::Gte;
      const bool inclusive = filter.kind == FilterKind::Gte || filter.kind == FilterKind::Lte;
      return RangeCondition{filter.field, inclusive, lower ? RangeOrdering::Greater : RangeOrdering::Less,
                            Json(filter.bound)};
    }
    case FilterKind::Range: {
      auto bound = range_bound(filter.cmp);
      if (!bound) return std::nullopt;
      const bool lower = filter.op == RangeOp::Gt || filter.op == RangeOp::Gte;
      const bool inclusive = filter.op == RangeOp::Gte || filter.op == RangeOp::Lte;
      return RangeCondition{filter.field, inclusive, lower ? RangeOrdering::Greater : RangeOrdering::Less,
                            std::move(*bound)};
    }
    // Takes the first member of an And that yields a range. And(Eq a 1, Gte x 5, Lt x 10) yields
    // only x >= 5, and the upper bound is left to later filtering.
    case FilterKind::And:
      for (const Filter& m : filter.conditions) {
        if (auto r = ordered_range(m)) return r;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Field and value pairs in tree order; repeated fields stay.
std::vector<std::pair<std::string, Json>> filter_equalities(const Filter& filter) {
  std::vector<std::pair<std::string, Json>> out;
  append_equalities(filter, out);
  return out;
}

// Only top-level Eq members on a field other than id that a hash or bitmap index answers become
// entries. Members no index serves are dropped silently.
std::vector<IndexedEquality> indexed_equalities(std::span<const Filter> members,
                                                const PropertyIndexRegistry& registry) {
  std::vector<IndexedEquality> out;
  for (const Filter& m : members) {
    if (m.kind != FilterKind::Eq || m.field == "id") continue;
    if (auto ids = hash_or_bitmap(registry, m.field, m.value)) {
      out.push_back(IndexedEquality{m.field, m.value, std::move(*ids)});
    }
  }
  return out;
}

// The id must be a non-negative integer; -1, 1.5 or "7" give none. Inside an And the first
// qualifying member wins, and a rejected id equality does not stop the search. And(Eq id -1, Eq id
// 7) yields 7.
std::optional<std::uint64_t> extract_id(const Filter& filter) {
  if (is_id_equality(filter)) {
    const Json& v = filter.value;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  }
  if (filter.kind == FilterKind::And) {
    for (const Filter& m : filter.conditions) {
      if (auto id = extract_id(m)) return id;
    }
  }
  return std::nullopt;
}

namespace bitmap_filter_candidates {

// Either every leaf of the tree is answered from bitmaps or the result is none. The field set
// records which bitmap indexes took part.
std::optional<BitmapCandidates> evaluate(const Filter& filter, const PropertyIndexRegistry& registry,
                                         const UniverseSource& universe) {
  switch (filter.kind) {
    case FilterKind::Eq: {
      // Id equality is never answered from bitmaps.
      if (filter.field == "id") return std::nullopt;
      auto ids = registry.bitmap_lookup(filter.field, filter.value);
      if (!ids) return std::nullopt;
      return BitmapCandidates{{filter.field}, std::move(*ids)};
    }
    case FilterKind::Ne: {
      auto ids = registry.bitmap_lookup(filter.field, filter.value);
      if (!ids) return std::nullopt;
      // Nodes that lack the field belong to the complement: it is taken against every live node.
      return BitmapCandidates{{filter.field}, difference_sorted(universe(), *ids)};
    }
    case FilterKind::In: {
      auto ids = bitmap_union(registry, filter.field, filter.values);
      if (!ids) return std::nullopt;
      return BitmapCandidates{{filter.field}, std::move(*ids)};
    }
    case FilterKind::Nin: {
      auto ids = bitmap_union(registry, filter.field, filter.values);
      if (!ids) return std::nullopt;
      return BitmapCandidates{{filter.field}, difference_sorted(universe(), *ids)};
    }
    case FilterKind::And: {
      if (filter.conditions.empty()) return std::nullopt;
      // The first member seeds the accumulator, and each further member narrows it by
      // intersection. Any member without a bitmap answer voids the whole And, and an empty And
      // yields none.
      auto acc = evaluate(filter.conditions.front(), registry, universe);
      if (!acc) return std::nullopt;
      for (std::size_t i = 1; i < filter.conditions.size(); ++i) {
        auto next = evaluate(filter.conditions[i], registry, universe);
        if (!next) return std::nullopt;
        acc->fields.merge(next->fields);
        const std::vector<std::uint64_t>* lists[] = {&acc->ids, &next->ids};
        acc->ids = intersect_sorted(std::span<const std::vector<std::uint64_t>* const>(lists));
      }
      return acc;
    }
    // Concatenates every member's ids, then sorts and deduplicates. An empty Or yields an empty
    // candidate list with no fields.
    case FilterKind::Or: {
      BitmapCandidates acc;
      for (const Filter& m : filter.conditions) {
        auto next = evaluate(m, registry, universe);
        if (!next) return std::nullopt;
        acc.fields.merge(next->fields);
        acc.ids.insert(acc.ids.end(), next->ids.begin(), next->ids.end());
      }
      sort_unique(acc.ids);
      return acc;
    }
    default:
      return std::nullopt;
  }
}

template <class T>
std::optional<BitmapCandidates> evaluate(const Filter& filter, const MemTable<T>& store,
                                         std::span<const std::uint64_t> universe) {
  // Wraps the caller's ready-made universe as a source that always returns it unchanged.
  return evaluate(filter, store.property_indexes, [universe] { return universe; });
}

template std::optional<BitmapCandidates> evaluate(const Filter&, const MemTable<float>&,
                                                  std::span<const std::uint64_t>);
template std::optional<BitmapCandidates> evaluate(const Filter&, const MemTable<f16>&,
                                                  std::span<const std::uint64_t>);
template std::optional<BitmapCandidates> evaluate(const Filter&, const MemTable<std::uint64_t>&,
                                                  std::span<const std::uint64_t>);

}  // namespace bitmap_filter_candidates

// Each step returns as soon as it produces ids, so earlier steps take priority. Every plan's row
// estimate is the count of ids it returns, except the full scan, which reports `live_node_count`.
NodeAccessPlan plan_filter(const Filter& filter, const PropertyIndexRegistry& registry,
                           std::uint64_t live_node_count,
                           const std::function<std::vector<std::uint64_t>()>& all_node_ids) {
  const std::optional<RangeCondition> range = ordered_range(filter);
  // Only the composite lookups read the equalities: without a composite index they are not gathered.
  const bool composites = !registry.composite_indexes.empty();
  const std::vector<std::pair<std::string, Json>> equalities =
      composites ? filter_equalities(filter) : std::vector<std::pair<std::string, Json>>{};

  // 1. Composite range, 2. ordered range (only the first range condition is ever tried).
  if (range) {
    // The cheap field check avoids a registry lookup that could not succeed. A hit also supplies
    // the composite fields actually used.
    if (auto hit = composite_range_possible(registry, range->field) ? registry.composite_range_lookup(equalities, range->field, range->direction,
                                                                range->inclusive, range->bound, std::nullopt)
                              : std::nullopt) {
      const std::uint64_t n = hit->ids.size();
      return NodeAccessPlan{std::move(hit->ids), AccessPath::CompositePropertyIndex{std::move(hit->fields)}, n};
    }
    // Falls back to a single-field ordered index, read ascending.
    if (auto ids = registry.range_lookup(range->field, range->direction, range->inclusive, range->bound,
                                         /*descending=*/false, std::nullopt)) {
      const std::uint64_t n = ids->size();
      return NodeAccessPlan{std::move(*ids), AccessPath::OrderedPropertyIndex{std::string(range->field), false}, n};
    }
  }

  // 3. Composite equality.
  if (auto hit = composite_equality_possible(registry, equalities) ? registry.composite_lookup(equalities)
                                                                    : std::nullopt) {
    const std::uint64_t n = hit->ids.size();
    return NodeAccessPlan{std::move(hit->ids), AccessPath::CompositePropertyIndex{std::move(hit->fields)}, n};
  }

  // 4. Bitmap evaluation of the whole filter. The universe (every live id) is built only when a
  // complement needs it, and reused by a full scan below.
  std::optional<std::vector<std::uint64_t>> universe;
  const bitmap_filter_candidates::UniverseSource source = [&]() -> std::span<const std::uint64_t> {
    if (!universe) universe = all_node_ids();
    return *universe;
  };
  // Sees the whole tree, so it can serve Or, Ne and Nin filters that the equality steps below
  // cannot.
  if (auto bm = bitmap_filter_candidates::evaluate(filter, registry, source)) {
    // The candidate field set is copied into a vector and sorted, so the access path lists its
    // fields in byte order.
    std::vector<std::string> fields(bm->fields.begin(), bm->fields.end());
    std::sort(fields.begin(), fields.end());
    const std::uint64_t n = bm->ids.size();
    return NodeAccessPlan{std::move(bm->ids), AccessPath::BitmapPropertyIndex{std::move(fields)}, n};
  }

  // 5. Equality entries answered by a hash or bitmap index.
  std::vector<IndexedEquality> entries;
  // Only a bare Eq or the direct members of an And are collected here; nested trees were bitmap
  // territory above.
  if (filter.kind == FilterKind::Eq && filter.field != "id") {
    if (auto ids = hash_or_bitmap(registry, filter.field, filter.value)) {
      entries.push_back(IndexedEquality{filter.field, filter.value, std::move(*ids)});
    }
  } else if (filter.kind == FilterKind::And) {
    entries = indexed_equalities(filter.conditions, registry);
  }

  // 6. Combining the entries.
  if (!entries.empty()) {
    // The registry's intersection needs a bitmap index on every field; asked only when each has one.
    const bool all_bitmaps = std::all_of(entries.begin(), entries.end(), [&](const IndexedEquality& e) {
      return registry.bitmap_indexes.contains(e.field);
    });
    std::vector<std::pair<std::string, Json>> pairs;
    if (all_bitmaps) {
      pairs.reserve(entries.size());
      for (const auto& e : entries) pairs.emplace_back(e.field, e.value);
    }
    // The pair list is built only when every field has a bitmap index, because otherwise the
    // intersection is never asked for.
    if (auto ids = all_bitmaps ? registry.bitmap_intersection(pairs) : std::nullopt) {
      std::vector<std::string> fields;
      fields.reserve(entries.size());
      for (auto& e : entries) fields.push_back(std::move(e.field));
      const std::uint64_t n = ids->size();
      return NodeAccessPlan{std::move(*ids), AccessPath::BitmapPropertyIndex{std::move(fields)}, n};
    }
    // Smallest id list first, ties broken by field name, stable otherwise. With entries of 40 and
    // 3 ids, the 3-id entry leads and becomes the single-index choice or the first list
    // intersected.
    std::stable_sort(entries.begin(), entries.end(), [](const IndexedEquality& a, const IndexedEquality& b) {
      if (a.ids.size() != b.ids.size()) return a.ids.size() < b.ids.size();
      return a.field < b.field;
    });
    // One usable equality needs no intersection and is reported as a plain index lookup.
    if (entries.size() == 1) {
      const std::uint64_t n = entries.front().ids.size();
      return NodeAccessPlan{std::move(entries.front().ids), AccessPath::PropertyIndex{std::move(entries.front().field)},
                            n};
    }
    std::vector<const std::vector<std::uint64_t>*> lists;
    std::vector<std::string> fields;
    lists.reserve(entries.size());
    fields.reserve(entries.size());
    for (const auto& e : entries) lists.push_back(&e.ids);
    // The lists go in the sorted order, smallest first.
    std::vector<std::uint64_t> ids = intersect_sorted(std::span<const std::vector<std::uint64_t>* const>(lists));
    for (auto& e : entries) fields.push_back(std::move(e.field));
    const std::uint64_t n = ids.size();
    return NodeAccessPlan{std::move(ids), AccessPath::PropertyIndexIntersection{std::move(fields)}, n};
  }

  // 7. Full scan.
  return NodeAccessPlan{universe ? std::move(*universe) : all_node_ids(), AccessPath::FullNodeScan{},
                        live_node_count};
}

template <class T>
NodeAccessPlan plan_filter(const Filter& filter, const MemTable<T>& store) {
  // The id-list callback reads the store lazily, so a plan that an index serves never materializes
  // every live id.
  return plan_filter(filter, store.property_indexes, store.node_count(), [&store] { return store.all_node_ids(); });
}

template NodeAccessPlan plan_filter(const Filter&, const MemTable<float>&);
template NodeAccessPlan plan_filter(const Filter&, const MemTable<f16>&);
template NodeAccessPlan plan_filter(const Filter&, const MemTable<std::uint64_t>&);

}  // namespace vizodozav::planner
