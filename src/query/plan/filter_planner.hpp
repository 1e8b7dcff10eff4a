// Access-path planning of one document filter: which index (or a scan) yields a superset of the nodes
// the filter can match. The caller still tests every candidate against the whole filter.
//
// `plan_filter` tries, in a fixed order, and takes the first that answers:
//   1. a composite index over the filter's equalities ending in its first range field (composite range);
//   2. the ordered index of the first range field;
//   3. a composite index over the equalities;
//   4. the bitmap indexes, when they answer the whole filter (Eq, Ne, In, Nin, And, Or);
//   5/6. the hash or bitmap indexes of the equalities: the registry's bitmap intersection of them all,
//        else one list or the intersection of the lists (smallest first);
//   7. every live node.
// A range condition is taken only from the first range member (top level, then AND members in order);
// an equality on the field "id" is never looked up in an index (the id shortcut is MATCH planning's).
//
// Pure reads of the store and its property index registry under the caller's read lock: no errors,
// no locks, no threads, no caches. Generic over the element type only because the store is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filter.hpp"
#include "index/art.hpp"
#include "json.hpp"
#include "query/plan/access_path.hpp"

namespace vizodozav {
template <class T>
class MemTable;
class PropertyIndexRegistry;
}  // namespace vizodozav

namespace vizodozav::planner {

// A single-field range condition.
struct RangeCondition {
  std::string_view field;  // borrowed from the filter
  bool inclusive = false;  // the bound itself satisfies the condition
  // Greater: the bound is a lower bound (greater values match); Less: an upper bound.
  RangeOrdering direction = RangeOrdering::Greater;
  Json bound;  // a finite number or a string
};

// One equality condition answered by an index, with the ids the index gave for it.
struct IndexedEquality {
  std::string field;
  Json value;
  std::vector<std::uint64_t> ids;
};

// What the bitmap indexes make of a whole filter: the fields whose bitmaps were used, and the ids.
struct BitmapCandidates {
  std::unordered_set<std::string> fields;
  std::vector<std::uint64_t> ids;  // sorted id list
};

// The first range condition of the filter: Gt/Gte/Lt/Lte/Range at the top level, else the first AND
// member (searched recursively) that gives one. A float bound that is not finite gives no condition (an
// AND goes on with its next member): no ordered key represents it, and an empty index answer would
// lose every node that matches. An integer `Range` bound of magnitude 2^53 or more gives none too (it
// has no exact float key).
std::optional<RangeCondition> ordered_range(const Filter& filter);

// The (field, value) equalities of the filter: itself when it is an Eq, the equalities of every AND
// member in order (nested ANDs included); never an equality on "id". Copies.
std::vector<std::pair<std::string, Json>> filter_equalities(const Filter& filter);

// For each member that is an Eq on a field other than "id", in member order: the ids of the field's
// hash index, else of its bitmap index; members no index answers are skipped.
std::vector<IndexedEquality> indexed_equalities(std::span<const Filter> members,
                                                const PropertyIndexRegistry& registry);

// The id the filter pins: Eq("id", non-negative JSON integer), or the first AND member (recursively)
// that pins one. A float such as 5.0, a string or a negative number pins nothing.
std::optional<std::uint64_t> extract_id(const Filter& filter);

namespace bitmap_filter_candidates {

// The universe of a complement (Ne, Nin): every live node id, ascending. Asked for at most once per
// evaluation, and only when a complement needs it.
using UniverseSource = std::function<std::span<const std::uint64_t>()>;

// The filter evaluated over the bitmap indexes alone; none when any part of it cannot be (a field
// without a bitmap index, a value without a key, any other condition kind). An empty OR gives an empty
// result, not none; an In/Nin without values makes no lookup.
std::optional<BitmapCandidates> evaluate(const Filter& filter, const PropertyIndexRegistry& registry,
                                         const UniverseSource& universe);

template <class T>
std::optional<BitmapCandidates> evaluate(const Filter& filter, const MemTable<T>& store,
                                         std::span<const std::uint64_t> universe);

}  // namespace bitmap_filter_candidates

// The access path of a filter (see the header comment for the order). Never fails.
template <class T>
NodeAccessPlan plan_filter(const Filter& filter, const MemTable<T>& store);

// The same over the parts of a store the planner reads: its registry, its live node count and a source of
// all live ids in ascending order (called at most once for a complement, once for a full scan).
NodeAccessPlan plan_filter(const Filter& filter, const PropertyIndexRegistry& registry,
                           std::uint64_t live_node_count,
                           const std::function<std::vector<std::uint64_t>()>& all_node_ids);

}  // namespace vizodozav::planner

namespace vizodozav {
using planner::extract_id;
using planner::plan_filter;
}  // namespace vizodozav
