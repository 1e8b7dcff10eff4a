// Statistics of the field pairs of the composite property indexes: for each pair of fields (i < j) of
// every composite definition, how many distinct values each field and the pair take among the payloads
// that hold both. The query optimizer reads them to judge how far two equalities are correlated.
//
// Computed by `MemTable::column_pair_stats` with one pass over the payloads for every pair, and cached in
// the store until its change counter moves or the composite definitions change (a registration or a drop
// does not move the counter). The cache is a leaf lock of its own, taken only under the store lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"

namespace vizodozav {

struct ColumnPairStats {
  std::string left_field;  // in the order the composite index lists them
  std::string right_field;
  std::uint64_t left_distinct = 0;  // distinct compact JSON texts of the left field's values
  std::uint64_t right_distinct = 0;
  std::uint64_t pair_distinct = 0;
  std::uint64_t pair_rows = 0;  // payloads that are objects holding both fields
  friend bool operator==(const ColumnPairStats&, const ColumnPairStats&) = default;
};

// Keyed by the two field names, the smaller (by bytes) first. Where two definitions share a pair, the
// record of the later definition in ascending order of the field lists wins.
using ColumnPairStatsMap = std::map<std::pair<std::string, std::string>, ColumnPairStats>;

// The statistics of every pair of the definitions; `for_each_payload` calls its argument once per live
// payload. Makes no pass when no definition has two fields.
ColumnPairStatsMap compute_column_pair_stats(
    std::vector<std::vector<std::string>> composite_definitions,
    const std::function<void(const std::function<void(const Json&)>&)>& for_each_payload);

// The cache entry of a store: valid for this change counter and these (sorted) definitions.
struct ColumnPairStatsCache {
  std::uint64_t change_counter = 0;
  std::vector<std::vector<std::string>> definitions;
  ColumnPairStatsMap stats;
};

}  // namespace vizodozav
