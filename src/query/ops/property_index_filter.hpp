// `PropertyIndexFilter`: narrows the rows of a WHERE stage to the ids a property index returns for the
// stage's equality conditions, before the stage's own predicate filter runs. `kind` and name:
//   0 "property_hash_filter", 1 "property_ordered_filter": hash lookup of the first condition;
//   2 "property_composite_filter": composite lookup over all conditions;
//   3 "property_bitmap_filter": intersection of the bitmap lookups;
//   4 "property_intersection_filter": intersection of the hash lookups of every condition.
// Kept rows stay unchanged and in input order. When the lookup cannot answer (no such index, a value
// with no key) the input passes through unchanged and the predicate decides alone.
//
// Numbers never narrow: the predicate compares numbers numerically (an integer equals a float of the same
// value) while index keys keep integers and floats apart, so an index lookup on a number could drop a row
// the predicate keeps. A lookup that rests on a numeric condition (the first condition for kinds 0 and 1,
// any condition for kinds 2 to 4) counts as absent. Never fails.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

template <class T>
class PropertyIndexFilter final : public PipelineOperator<T> {
 public:
  PropertyIndexFilter(std::vector<std::pair<std::string, Json>> equalities, std::uint8_t lookup_kind)
      : conditions(std::move(equalities)), kind(lookup_kind) {}

  const char* name() const override;
  Result<NodeSet> apply(NodeSet input, PipelineContext<T>& ctx) override;

  std::vector<std::pair<std::string, Json>> conditions;
  std::uint8_t kind = 0;
};

}  // namespace vizodozav
