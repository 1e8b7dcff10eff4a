/*
 * Chooses by kind how the property indexes answer the stage's equality conditions, turns the
 * answer into a sorted id list, and removes the input rows outside it. Any case that cannot
 * answer, or that rests on a numeric condition, returns the input untouched.
 */
#include "query/ops/property_index_filter.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

namespace {

using IdVector = std::vector<std::uint64_t>;

bool numeric(const Json& v) { return v.is_number(); }

// std::set_intersection expects both lists in ascending order.
IdVector intersect(const IdVector& a, const IdVector& b) {
  IdVector out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

IdVector sorted_unique(IdVector v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

template <class T>
const char* PropertyIndexFilter<T>::name() const {
  switch (kind) {
    case 0:
      return "property_hash_filter";
    case 1:
      return "property_ordered_filter";
    case 2:
      return "property_composite_filter";
    case 3:
      return "property_bitmap_filter";
    default:
      return "property_intersection_filter";
  }
}

template <class T>
Result<NodeSet> PropertyIndexFilter<T>::apply(NodeSet input, PipelineContext<T>& ctx) {
  if (conditions.empty()) return input;  // never built so; nothing to narrow by
  const PropertyIndexRegistry& reg = ctx.store.property_indexes;
  const bool any_numeric = std::any_of(conditions.begin(), conditions.end(),
                                       [](const auto& c) { return numeric(c.second); });
  std::optional<IdVector> kept;
  switch (kind) {
    case 0:
    case 1:
      // Kinds 0 and 1 look only at the first condition.
      if (numeric(conditions.front().second)) return input;
      kept = reg.lookup(conditions.front().first, conditions.front().second);
      break;
    case 2:
      if (any_numeric) return input;
      if (auto r = reg.composite_lookup(conditions)) kept = std::move(r->ids);
      break;
    case 3:
      if (any_numeric) return input;
      kept = reg.bitmap_intersection(conditions);
      break;
    default:
      if (any_numeric) return input;
      // Every condition must be answered by the index or the whole input passes. For example, if a
      // gives {1,3,5} and b gives {3,4,5}, kept becomes {3,5}.
      for (const auto& [field, value] : conditions) {
        auto ids = reg.lookup(field, value);
        if (!ids) return input;
        kept = kept ? intersect(*kept, *ids) : std::move(*ids);
      }
      break;
  }
  // A present but empty answer still narrows and removes every row; only an absent answer passes
  // the input through.
  if (!kept) return input;
  // Sorting and deduplicating lets binary_search test each row, and erase_if keeps the surviving
  // rows in input order.
  const IdVector allowed = sorted_unique(std::move(*kept));
  std::erase_if(input.rows,
                [&](const NodeRow& r) { return !std::binary_search(allowed.begin(), allowed.end(), r.id); });
  return input;
}

template class PropertyIndexFilter<float>;
template class PropertyIndexFilter<f16>;
template class PropertyIndexFilter<std::uint64_t>;

}  // namespace vizodozav
