// MATCH and OPTIONAL MATCH: a depth-first pattern search from the planned start candidates.
//
// `execute_match` tests each node against its node pattern (an "id" equality in a node filter is the
// node id, anything else reads the payload), follows one-hop and variable-length edge patterns, runs
// WHERE on the bound ids of every complete match and builds node views only for the row variables of
// matches that pass. It stops once `max_rows` rows exist (WHERE-rejected matches do not count).
//
// - A variable that occurs at several positions is a join: a later position must hold the node bound at
//   the earlier one, so (x)-[]->(y)-[]->(x) matches 2-cycles only, whichever end the planner starts from.
// - The walk runs on an explicit frame stack: its depth in native frames does not grow with the graph or
//   the pattern, so a variable-length edge over a long chain cannot overflow the stack.
// - Step budget (patterns with at least one edge): 100000 steps, each node test and each neighbour taken
//   inside a variable-length edge counting one; the next step fails with QueryExecution "Query exceeded
//   budget of 100000 steps" and the rows found so far are dropped. Patterns without edges have no budget.
// - OPTIONAL MATCH: a candidate that passes the first node pattern but yields no row gives one fallback
//   row binding only the first node's variable (WHERE is not evaluated for it).
//
// `collect_neighbors` lists one entry per edge in both directions: out-edges in stored order, then (in /
// both) each incoming source once per edge from it to the node whose label matches, so a pair of nodes
// joined by two labelled edges gives two rows from either end.
//
// Node views are built once per query by a `NodeViewCache` and shared read-only by every row that binds
// the node; `build_node` is the single-node form (none when the node has no vector or no payload entry).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "filter.hpp"
#include "graph_view.hpp"
#include "query/exec/values.hpp"
#include "query/plan/match_planner.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}

namespace vizodozav::exec {

using planner::MATCH_STEP_BUDGET;

template <class T>
std::optional<NodeView<T>> build_node(std::uint64_t id, const MemTable<T>& store);

// The views of one query: each node's full view built once, and its slimmed view (no vector, no edges;
// id and payload kept) once. Not thread-safe: one cache per query.
template <class T>
class NodeViewCache {
 public:
  explicit NodeViewCache(const MemTable<T>& store) : store_(&store) {}
  // The node's view, nullptr when it cannot be viewed.
  NodeRef<T> get(std::uint64_t id);
  // The slimmed view of the node a full view shows.
  NodeRef<T> slim(const NodeRef<T>& full);

 private:
  const MemTable<T>* store_;
  std::unordered_map<std::uint64_t, NodeRef<T>> full_;
  std::unordered_map<std::uint64_t, NodeRef<T>> slim_;
};

// Appends to `out` (cleared first) the neighbours of `node` along edges carrying one of `labels` (any
// label when empty) in `direction`.
void collect_neighbors(const GraphView& store, std::uint64_t node, std::span<const std::string> labels,
                       uql::TraversalDirection direction, std::vector<std::uint64_t>& out);

bool matches_filter_with_id(const Filter& filter, std::uint64_t node, const GraphView& store);

// The row variables of a query: RETURN * every node-pattern variable, a variable list its names, items
// `extract_vars_from_exprs`.
std::vector<std::string> match_row_variables(const uql::UqlPattern& pattern, const uql::ReturnClause& ret);

// `extra_row_vars` are carried in the rows besides RETURN's (the RANK variable).
template <class T>
Result<std::vector<BindingRow<T>>> execute_match(const uql::UqlPattern& pattern, const uql::UqlQuery& query,
                                                 const MemTable<T>& store, std::uint64_t max_rows, bool optional,
                                                 NodeViewCache<T>& cache,
                                                 std::span<const std::string> extra_row_vars = {});

// The same search, keeping of each row only the ids it would bind (row by row, the row variables in
// their slot order; a node without a view is left out as the row leaves it out) and the number of rows.
struct MatchIds {
  std::vector<std::uint64_t> ids;
  std::uint64_t rows = 0;
};
template <class T>
Result<MatchIds> execute_match_ids(const uql::UqlPattern& pattern, const uql::UqlQuery& query,
                                   const MemTable<T>& store, std::uint64_t max_rows, bool optional);

}  // namespace vizodozav::exec
