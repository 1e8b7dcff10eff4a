// WITH stage pipelines: a query with stages is planned by the cascades optimizer, its entry and stages
// are lowered to pipeline operators, and the chain runs under fixed budgets.
//
// - The query-level WHERE and RANK written after the stages (FIND {..} AS s WHERE s.x > 1 RETURN s) are
//   moved into a copy of the stage list as a final WHERE stage and then a final RANK stage before
//   planning, so they are planned, lowered, budgeted and explained like written stages.
// - Entry: a DuROro search (plus the SEARCH expansion) when planned so, a `PropertyLookup` for a FIND of
//   one equality planned as a hash lookup, the exact SEARCH lowering, or else the entry part run through
//   the node-row entry (RETURN *, no WHERE / RANK / ORDER BY / LIMIT / OFFSET, default row limits: a MATCH
//   with an edge is capped at 5000 rows) whose bound node ids feed a `NodeIdsSource`.
// - The current set is named "_" after the entry and takes the alias of each AS stage and of a WITH item
//   naming the current set (or "_"); every other WITH item is a scalar alias, rewritten against the
//   previous WITH's aliases. Stages reading a set check its name while lowering, before any operator runs.
//   An expression that would nest deeper than 2048 levels or hold more than 100000 nodes once the aliases
//   are substituted into it (WITH items, WHERE stages, ORDER BY, RETURN expressions) refuses the query.
// - An exact rerank is added after an expansion where the plan asks for it, except when there is no SEARCH
//   vector and the first later stage to read similarity is a RANK, which rescores the rows itself.
// - Budgets: 16 operators, 100000 rows and 19200000 bytes per set, 100000 visited nodes / edges / frontier,
//   depth 64, vector reads of every vector once per stage and once more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "query/exec/pipeline_operators.hpp"
#include "query/ops/pipeline.hpp"
#include "query/plan/cascades_plan.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}

namespace vizodozav::exec {

inline constexpr const char* PIPELINE_NO_QUERY_VECTOR =
    "当前管线没有查询向量，不能计算 similarity() (Pipeline has no query vector for similarity())";
inline constexpr const char* PIPELINE_MERGE_MISMATCH = "Cascades 相邻过滤计划与 AST 不一致";

struct StageResult {
  NodeSet rows;
  std::string current = "_";
  ScalarAliases aliases;
};

// The optimizer budgets of the stage pipeline and EXPLAIN.
CascadesBudget stage_cascades_budget();

// A copy of the query whose stage list ends with its query-level WHERE and RANK (both then cleared).
uql::UqlQuery with_trailing_stages(const uql::UqlQuery& query);

template <class T>
struct LoweredPipeline {
  cascades::CascadesPlan plan;
  OperatorList<T> ops;
  std::string current = "_";
  ScalarAliases aliases;
  std::uint64_t stage_count = 0;  // stages of the planned list, skipped ones included
};

// Plans and lowers `staged` (a query already passed through with_trailing_stages); runs the entry part
// when it goes through the node-row entry.
template <class T>
Result<LoweredPipeline<T>> lower_pipeline(const uql::UqlQuery& staged, const MemTable<T>& store);

// The run context of a stage pipeline over `stage_count` stages.
template <class T>
PipelineContext<T> stage_context(const MemTable<T>& store, std::uint64_t stage_count);

template <class T>
Result<StageResult> execute_pipeline_set(const uql::UqlQuery& query, const MemTable<T>& store);

}  // namespace vizodozav::exec
