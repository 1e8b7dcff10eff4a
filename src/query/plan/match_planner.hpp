// Start planning of MATCH patterns: the candidate nodes a depth-first pattern walk starts from, and
// whether the walk should start from the pattern's other end.
//
// Start candidates of a pattern (`plan_pattern_start`), from its first node pattern N0:
//   - N0's filter pins an id (`extract_id`): that node, when it is live (`primary_key`);
//   - N0 has another filter: `plan_filter` of it; but when that plan has more starts than the walk's
//     step budget (each start's node test is a step, so the walk could only fail) and the first edge
//     pattern names labels as below that have fewer edges, the label start (every match starts at such
//     a node, and the walk still tests the filter);
//   - no filter, and the first edge pattern E0 names labels and either has no hop range or a minimum of
//     at least one hop: the nodes at E0's near end of the edges with those labels (`edge_label_index`),
//     from the in-memory label index, or from the mapped graph store for a label the in-memory index
//     does not hold at all. A range that admits zero hops matches every node as its own zero-hop end,
//     nodes without such an edge included, so it plans as a pattern without labels;
//   - otherwise every live node (`full_node_scan`, candidates filled in by `plan_match`).
// `plan_match` also plans the reversed pattern when the pattern has an edge, no edge has a hop range
// and the last node has a filter, and takes it when it has fewer candidates (ties: the smaller
// `access_path_key`, then the pattern as written). OPTIONAL MATCH takes no id shortcut, no label index
// and no reversal.
//
// Pure reads of the store under the caller's read lock; no errors, no locks, no threads.
#pragma once

#include <cstdint>

#include "query/plan/access_path.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}  // namespace vizodozav

namespace vizodozav::planner {

// The steps a MATCH walk over a pattern with an edge may take (query/exec/match.hpp).
inline constexpr std::uint64_t MATCH_STEP_BUDGET = 100000;

struct MatchPlan {
  uql::UqlPattern pattern;  // the pattern to walk: a copy of the input, or its reverse
  NodeAccessPlan plan;      // start candidates for `pattern`'s first node
  bool reversed = false;    // `pattern` is the reverse of the input
};

// The same path read from its other end: nodes and edges in reverse order, each edge's direction turned
// around (Outgoing <-> Incoming, Both stays); labels, hop ranges, variables and filters are copied.
uql::UqlPattern reverse_pattern(const uql::UqlPattern& pattern);

// Start candidates for the pattern's first node (see the header comment). A full scan comes back with
// an empty candidate list and the live node count as its estimate.
template <class T>
NodeAccessPlan plan_pattern_start(const uql::UqlPattern& pattern, const MemTable<T>& store);

// A copy of `pattern` in which every node whose variable a top-level AND member of `where` pins to a
// node id (`v.id == 7` or `7 == v.id`, an integer literal, as a bound prepared parameter becomes) also
// carries the filter {id: 7}, first in an AND with the filter it had. WHERE still decides every row,
// so the rows are unchanged; the pinned node then plans as an id start (or the reversed pattern's).
// Only for MATCH: an OPTIONAL MATCH's first-node filter also decides its fallback rows.
uql::UqlPattern pin_where_ids(const uql::UqlPattern& pattern, const uql::Predicate* where);

// The plan of a MATCH (`optional` false) or OPTIONAL MATCH (`optional` true) pattern. A full-scan plan
// lists every live id, ascending. Never fails.
template <class T>
MatchPlan plan_match(const uql::UqlPattern& pattern, const MemTable<T>& store, bool optional);

}  // namespace vizodozav::planner

namespace vizodozav {
using planner::MatchPlan;
using planner::plan_match;
using planner::reverse_pattern;
}  // namespace vizodozav
