// Candidate sources for FIND filters and MATCH start nodes, as the executor needs them until the
// index-aware planner serves them: the range condition of a filter, its equality conditions, the
// candidates of a filter (composite / ordered range, composite / hash / bitmap equalities, else every
// live node) and the start candidates of a pattern (an id in the first node's filter, its filter's
// candidates, the label index of the first edge, or every live node), with the reversal of a pattern
// that promises fewer candidates from its other end.
//
// Candidates are always a superset of the nodes that can match: callers re-test every candidate, so
// which source answers changes speed and order, never the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filter.hpp"
#include "index/art.hpp"
#include "json.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}

namespace vizodozav::exec {

struct RangeCondition {
  std::string field;
  bool inclusive = false;
  RangeOrdering direction = RangeOrdering::Greater;  // Greater: a lower bound; Less: an upper bound
  Json bound;
};

// The first single-field range condition, at the top level or among the members of (nested) ANDs.
std::optional<RangeCondition> ordered_range(const Filter& filter);

// Equality conditions (the filter itself, or those of its ANDs, nested included), "id" left out.
std::vector<std::pair<std::string, Json>> filter_equalities(const Filter& filter);

// Access paths by rank: the smaller, the more selective at equal candidate counts.
enum class AccessKind : std::uint8_t {
  PrimaryKey = 0,
  PropertyIndex = 1,
  OrderedPropertyIndex = 2,
  CompositePropertyIndex = 3,
  BitmapPropertyIndex = 4,
  PropertyIndexIntersection = 5,
  EdgeLabelIndex = 6,
  FullNodeScan = 7
};

struct NodeAccessPlan {
  std::vector<std::uint64_t> candidates;
  AccessKind kind = AccessKind::FullNodeScan;
  std::string key_text;  // tie-break text of the access path (field names joined by NUL, the id, ...)
  std::uint64_t estimated_rows = 0;
};

template <class T>
NodeAccessPlan plan_filter(const Filter& filter, const MemTable<T>& store);

struct MatchPlan {
  uql::UqlPattern pattern;
  NodeAccessPlan plan;
  bool reversed = false;
};

uql::UqlPattern reverse_pattern(const uql::UqlPattern& pattern);

template <class T>
MatchPlan plan_match(const uql::UqlPattern& pattern, const MemTable<T>& store, bool optional);

}  // namespace vizodozav::exec
