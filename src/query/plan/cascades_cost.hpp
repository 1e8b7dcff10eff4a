// The cost model of the pipeline optimizer: which candidate physical expressions exist for the entry
// and for each stage, and their cost, row, memory and page estimates, from statistics of the store
// gathered once per optimizer call; and the selectivity model of WHERE predicates.
//
// Costs are abstract 64-bit floats, comparable only with each other. Rows, bytes and pages are unsigned
// and saturate at 2^64 - 1. The float rules live here, once:
//   - a float row estimate is rounded up and converted saturating (NaN and negatives 0, values beyond
//     the range the maximum): `rows_from_float`;
//   - pages(b) = ceil(b / 4096), so pages(2^64 - 1) = 2^52: `pages`;
//   - min and max of floats ignore a NaN operand (std::fmin / std::fmax);
//   - "raised to 0 when negative and capped at c" leaves a NaN unchanged: `clamp_keep_nan`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/property.hpp"
#include "json.hpp"
#include "query/plan/cascades_plan.hpp"
#include "query/uql/ast.hpp"
#include "storage/column_pair_stats.hpp"
#include "storage/cross_modal_stats.hpp"
#include "storage/graph_stats.hpp"

namespace vizodozav::cascades {

inline constexpr std::uint64_t PAGE_BYTES = 4096;
inline constexpr std::uint64_t ROW_BYTES = 192;        // one pipeline row held in memory
inline constexpr std::uint64_t ADJACENCY_BYTES = 32;   // adjacency read per expanded row
inline constexpr std::uint64_t HEAP_ENTRY_BYTES = 16;  // one exact-rerank candidate
inline constexpr std::uint64_t ID_BYTES = 8;           // one id of an index lookup
inline constexpr double SCOPE_COST_PER_ROW = 0.01;
inline constexpr double SCALAR_FILTER_COST_PER_ROW = 0.2;
inline constexpr double PAYLOAD_FILTER_COST_PER_ROW = 1.0;
inline constexpr double INDEX_LOOKUP_BASE_COST = 8.0;
inline constexpr double INDEX_LOOKUP_COST_PER_ROW = 0.2;
inline constexpr double FUSED_RERANK_FACTOR = 0.8;
inline constexpr std::uint64_t HOP_CAP = 8;
inline constexpr std::uint64_t PARALLEL_EXPAND_ROWS = 4096;
inline constexpr double COMPARE_SELECTIVITY = 0.25;
inline constexpr double DOC_FILTER_SELECTIVITY = 0.1;

// Statistics of the field pairs of the composite indexes (storage/column_pair_stats.hpp), keyed by
// `ordered_field_pair` of the two fields.
using ColumnPairStats = vizodozav::ColumnPairStats;
using PairStatsMap = ColumnPairStatsMap;

// The `distinct_count` of each index statistics record, keyed by the record's `field` (when several
// records share a field, the one the registry lists last wins).
using IndexStatsMap = std::map<std::string, std::uint64_t, std::less<>>;

// The pair statistics of every field pair (i < j) of every composite definition: for each payload that
// is an object holding both fields, the compact JSON texts of the two values. `for_each_payload` calls
// its argument once per live payload. One pass over the payloads for all pairs. The optimizer takes
// them from the store's cache (`MemTable::column_pair_stats`), which computes them this way.
PairStatsMap compute_pair_stats(const std::vector<std::vector<std::string>>& composite_definitions,
                                const std::function<void(const std::function<void(const Json&)>&)>& for_each_payload);

// The index statistics map of a registry's statistics list.
IndexStatsMap index_stats_map(const std::vector<PropertyIndexStats>& stats);
// The same map read from the registry's indexes directly: the key counts without the walk over every
// posting list that the full statistics make (their entry and null counts are not needed here).
IndexStatsMap index_stats_map(const PropertyIndexRegistry& registry);

// What the cost model reads of the store, gathered once per optimizer call.
struct CostInputs {
  std::uint64_t node_count = 0;    // N
  std::uint64_t dimension = 0;     // D
  std::uint64_t element_size = 4;  // E
  bool has_duroro = false;         // Q
  std::uint64_t change_counter = 0;
  GraphStats graph;
  IndexStatsMap index_stats;
  PairStatsMap pair_stats;
  const PropertyIndexRegistry* registry = nullptr;  // index presence
  // The store's cross-modal statistics of a (field, value) origin; may be empty (no correction).
  std::function<std::optional<CrossModalStats>(const std::string&, const Json&)> cross_modal;
};

// ---- arithmetic ----
std::uint64_t rows_from_float(double x);
std::uint64_t pages(std::uint64_t bytes);
double clamp_keep_nan(double x, double cap);

// ---- selectivity ----
double estimate_predicate_selectivity(const uql::Predicate& predicate, std::uint64_t node_count,
                                      const IndexStatsMap& index_stats, const PairStatsMap& pair_stats);

// ---- candidates (the first of each list is the default) ----
PhysicalExpr entry_candidate(const uql::QueryEntry& entry, const CostInputs& in);
std::vector<PhysicalExpr> with_candidates(std::uint64_t rows);
std::vector<PhysicalExpr> where_candidates(const uql::Predicate& predicate, std::uint64_t rows, const CostInputs& in);
// The expansion's fanout F (labels or degree histogram, then the cross-modal correction of `origin`).
double expansion_fanout(const uql::ExpandClause& clause, const CostInputs& in,
                        const std::optional<std::pair<std::string, Json>>& origin);
// `next_is_rank`: the stage right after this one is a Rank stage.
std::vector<PhysicalExpr> expand_candidates(const uql::ExpandClause& clause, std::uint64_t rows, bool next_is_rank,
                                            const std::optional<std::pair<std::string, Json>>& origin,
                                            const CostInputs& in);
// `previous`: the planned stage most recently added to the plan.
std::vector<PhysicalExpr> rank_candidates(const uql::RankClause& clause, std::uint64_t rows,
                                          const PlannedStage& previous, const CostInputs& in);
std::vector<PhysicalExpr> graph_operator_candidates(std::uint64_t rows, const CostInputs& in);
// The exact rerank planned after an expansion that produced `rows` rows.
PhysicalExpr exact_rerank_after_expand(std::uint64_t rows, const CostInputs& in);
// The fixed operator of a stage planned after the budgets ran out.
PhysicalExpr fallback_candidate(const uql::PipelineStage& stage, const CostInputs& in);

}  // namespace vizodozav::cascades
