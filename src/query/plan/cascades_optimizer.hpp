// The cascades-style pipeline optimizer: plans a query with pipeline stages into physical operators.
//
// One pass over the entry and the stages: each step is one memo group whose candidates (cascades_cost)
// are enumerated once; the cheapest is chosen (costs in the total order of doubles, ties to the earlier
// candidate) and recorded as a planned stage. After an EXPAND whose results later parts of the query
// rank or filter by similarity, an exact rerank is planned under the same stage index. Once the group
// or the expression budget is used up, the remaining stages get fixed fallback operators (status
// "fallback", or "budget_exceeded" when a budget is zero); a fallen-back EXPAND still gets its exact
// rerank where later parts read similarity, so the plan never changes what a query answers. The memory
// budget is then shared out in proportion to each planned stage's working memory (at least 4096 bytes
// each), and the rewrite rules (cascades_rules) give the rule log and the sets of eliminated WITH stages
// and merged WHERE pairs.
//
// Runs on the caller's thread under the store's read lock; the statistics it reads come through the
// store's caches, each behind its own leaf lock, so two readers may optimise at once. Never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/plan/cascades_cost.hpp"
#include "query/plan/cascades_plan.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}  // namespace vizodozav

namespace vizodozav::cascades {

// The plan of the query's entry and stages.
template <class T>
CascadesPlan optimize_pipeline(const uql::UqlQuery& query, const MemTable<T>& store, const OptimizerConfig& config);

// The same over statistics already gathered.
CascadesPlan optimize_pipeline(const uql::UqlQuery& query, const CostInputs& inputs, const OptimizerConfig& config);

// What the cost model reads of the store, gathered once (the pair statistics through the store's cache).
template <class T>
CostInputs gather_cost_inputs(const MemTable<T>& store);

// Adds a memo group for the entry when fewer than `max_groups` groups exist and fewer than
// `max_explored` expressions were explored: the candidates count as explored, the first cheapest is
// `best`, and `previous` becomes the new group's id. Otherwise counts one pruned expression and leaves
// `previous` absent.
void push_group(std::vector<MemoGroup>& groups, LogicalExpr logical, std::vector<PhysicalExpr> candidates,
                std::optional<std::uint64_t>& previous, std::uint64_t max_groups, std::uint64_t max_explored,
                std::uint64_t& explored, std::uint64_t& pruned);

// The index of the first candidate of smallest cost in the total order of doubles (0 for an empty list).
std::size_t cheapest(const std::vector<PhysicalExpr>& candidates);

// Each planned stage's share of `budget`: budget x w / W with w = max(temp_bytes, 4096) and W the exact
// sum of all w, in 128-bit integers, so the shares follow w and never add up past the budget.
void share_memory_budget(std::vector<PlannedStage>& stages, std::uint64_t budget);

}  // namespace vizodozav::cascades
