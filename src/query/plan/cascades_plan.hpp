// The records of the cascades-style pipeline optimizer: candidate physical expressions, memo groups,
// planned stages with the properties their operator guarantees, the rule log and the plan itself, with
// the JSON forms EXPLAIN prints (keys in ascending byte order, as every JSON object of the system).
//
// Plain values owned by the caller; nothing here fails, nothing is stored on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"

namespace vizodozav::cascades {

// The optimizer's budgets. The executor passes 128 groups, 512 explored expressions and 64 MiB.
struct OptimizerConfig {
  std::uint64_t max_groups = 128;         // memo groups allowed before the search stops
  std::uint64_t max_explored = 512;       // candidate expressions counted before the search stops
  std::uint64_t budget_bytes = 67108864;  // memory shared out among the planned stages
};

// The physical operators, in value order; `physical_operator_name` gives the JSON names.
enum class PhysicalOperator : std::uint8_t {
  ExactVectorSearch = 0,
  DuroroVectorSearch = 1,
  NodeScan = 2,
  PropertyHashLookup = 3,
  PropertyOrderedLookup = 4,
  PropertyCompositeLookup = 5,
  PropertyBitmapLookup = 6,
  PropertyIndexIntersection = 7,
  GraphFirstSource = 8,
  TextFirstSource = 9,
  ScopeProjection = 10,
  GraphExpandSerial = 11,
  GraphExpandParallel = 12,
  GraphExpandIncoming = 13,
  GraphExpandLabelDirectory = 14,
  ExpandExactRerank = 15,
  PayloadFilterScan = 16,
  ScalarFilter = 17,
  ExactRerankHeap = 18,
  RankAlreadyOrdered = 19,
  AnnExactRerank = 20,
  GraphAlgorithm = 21,
  ReturnProjection = 22,
};
// "exact_vector_search", "duroro_vector_search", "node_scan", ... "return_projection".
const char* physical_operator_name(PhysicalOperator op);

// The row order a planned stage guarantees; PropertyAsc and PropertyDesc carry a field name.
struct OrderingProperty {
  enum class Kind : std::uint8_t { Unordered = 0, NodeId = 1, SimilarityDesc = 2, PropertyAsc = 3, PropertyDesc = 4 };
  Kind kind = Kind::Unordered;
  std::string field;  // PropertyAsc, PropertyDesc only
  friend bool operator==(const OrderingProperty&, const OrderingProperty&) = default;
};

enum class Exactness : std::uint8_t { Exact = 0, Approximate = 1 };
enum class Materialization : std::uint8_t { Streaming = 0, Materialized = 1 };
enum class ScoreKind : std::uint8_t { None = 0, ApproximateSimilarity = 1, ExactSimilarity = 2, Graph = 3, Path = 4 };
enum class PathAvailability : std::uint8_t { Unavailable = 0, Available = 1 };

struct StageProperties {
  OrderingProperty ordering;
  Exactness exactness = Exactness::Exact;
  Materialization materialization = Materialization::Streaming;
  std::set<std::string> available_columns;  // always {"node_id", "payload"}
  ScoreKind score = ScoreKind::None;
  PathAvailability path = PathAvailability::Unavailable;
  friend bool operator==(const StageProperties&, const StageProperties&) = default;
};

// One candidate of a memo group. Unsigned estimates saturate at 2^64 - 1.
struct PhysicalExpr {
  double estimated_cost = 0.0;
  std::uint64_t estimated_rows = 0;
  std::uint64_t temp_bytes = 0;
  std::uint64_t vector_page_reads = 0;
  std::uint64_t payload_page_reads = 0;
  std::uint64_t graph_page_reads = 0;
  PhysicalOperator op = PhysicalOperator::NodeScan;
  bool exact = true;
  bool materialized = true;
};

struct PlannedStage {
  std::optional<std::uint64_t> stage_index;  // absent for the entry
  PhysicalOperator op = PhysicalOperator::NodeScan;
  StageProperties properties;
  std::uint64_t estimated_rows = 0;
  double estimated_cost = 0.0;
  std::uint64_t temp_bytes = 0;
  std::uint64_t vector_page_reads = 0;
  std::uint64_t payload_page_reads = 0;
  std::uint64_t graph_page_reads = 0;
  std::uint64_t budget_bytes = 0;  // the stage's share of the memory budget
  bool exact = true;
  bool materialized = true;
};

enum class LogicalKind : std::uint8_t { Source = 0, Scope = 1, Expand = 2, Selection = 3, Rank = 4, GraphOperator = 5 };

struct LogicalExpr {
  std::optional<std::uint64_t> stage_index;  // absent for the entry
  std::vector<std::uint64_t> inputs;         // the previous group, or empty
  LogicalKind kind = LogicalKind::Source;
};

struct MemoGroup {
  std::vector<LogicalExpr> logical;    // exactly one
  std::vector<PhysicalExpr> physical;  // in generation order
  std::uint64_t id = 0;                // position in the plan's group list
  std::size_t best = 0;                // index into `physical` of the chosen candidate
};

struct AppliedRule {
  const char* name = "";    // one of the six rule names
  const char* reason = "";  // its fixed reason text
  std::uint64_t stage_index = 0;
  bool applied = false;
};

enum class OptimizationStatus : std::uint8_t { Complete = 0, Fallback = 1, BudgetExceeded = 2 };

struct CascadesPlan {
  std::vector<MemoGroup> groups;
  std::vector<PlannedStage> stages;  // the entry first, then the stages in order
  std::vector<AppliedRule> rules;    // evaluation order
  std::set<std::uint64_t> eliminated_with_stages;
  std::set<std::pair<std::uint64_t, std::uint64_t>> merged_filter_pairs;
  std::set<std::uint64_t> exact_rerank_after;  // Expand stages followed by a planned exact rerank
  std::uint64_t explored_expressions = 0;
  std::uint64_t pruned_expressions = 0;
  double total_estimated_cost = 0.0;
  OptimizationStatus status = OptimizationStatus::Complete;
};

// A planned stage from its chosen candidate: operator, estimates and flags copied, budget 0, the
// properties derived from the operator.
PlannedStage planned(std::optional<std::uint64_t> stage_index, const PhysicalExpr& expr);
// The properties an operator guarantees.
StageProperties stage_properties(PhysicalOperator op);

// "complete", "fallback", "budget_exceeded" as a JSON string.
Json optimization_status_to_json(OptimizationStatus status);
// [{"applied", "name", "reason", "stage_index"}, ...] in log order.
Json applied_rules_to_json(const std::vector<AppliedRule>& rules);
// One object per stage; "stage_index" null for the entry, a non-finite cost as null.
Json planned_stages_to_json(const std::vector<PlannedStage>& stages);

}  // namespace vizodozav::cascades

namespace vizodozav {
// The name the executor knows the optimizer budgets by.
using CascadesBudget = cascades::OptimizerConfig;
}  // namespace vizodozav

namespace vizodozav::cascades {
using CascadesBudget = OptimizerConfig;
}  // namespace vizodozav::cascades
