/*
 * Turns the optimizer's plan records into the values EXPLAIN prints. Each physical operator maps
 * to a JSON name and to the fixed set of stage properties it guarantees. `planned` builds a
 * planned stage from the candidate chosen for it. The `*_to_json` functions then serialize the
 * status, the rule log and the stage list. Object keys are assigned in ascending byte order. Every
 * switch ends with a default return, so an enum value outside its enumerators still prints as the
 * first kind listed.
 */
#include "query/plan/cascades_plan.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace vizodozav::cascades {

namespace {

// Maps each ordering kind to its JSON spelling. PropertyAsc and PropertyDesc get their field
// attached later by `ordering_json`.
const char* ordering_name(OrderingProperty::Kind k) {
  switch (k) {
    case OrderingProperty::Kind::Unordered:
      return "unordered";
    case OrderingProperty::Kind::NodeId:
      return "node_id";
    case OrderingProperty::Kind::SimilarityDesc:
      return "similarity_desc";
    case OrderingProperty::Kind::PropertyAsc:
      return "property_asc";
    case OrderingProperty::Kind::PropertyDesc:
      return "property_desc";
  }
  // Reached only for a value outside the enumerators; such a value prints as unordered.
  return "unordered";
}

const char* score_name(ScoreKind s) {
  switch (s) {
    case ScoreKind::None:
      return "none";
    case ScoreKind::ApproximateSimilarity:
      return "approximate_similarity";
    case ScoreKind::ExactSimilarity:
      return "exact_similarity";
    case ScoreKind::Graph:
      return "graph";
    case ScoreKind::Path:
      return "path";
  }
  return "none";
}

// Property orderings become a one-key object naming the field, for example PropertyDesc on "age"
// gives {"property_desc":"age"}. Every other kind is a bare string such as "node_id".
Json ordering_json(const OrderingProperty& o) {
  if (o.kind == OrderingProperty::Kind::PropertyAsc || o.kind == OrderingProperty::Kind::PropertyDesc) {
    Json obj = Json::object();
    obj[ordering_name(o.kind)] = o.field;
    return obj;
  }
  return Json(ordering_name(o.kind));
}

// The column set is copied into an array in the set's sorted order. Each two-valued enum is
// spelled by testing one value and treating anything else as the other.
Json properties_json(const StageProperties& p) {
  Json cols = Json::array();
  for (const auto& c : p.available_columns) cols.push_back(c);
  Json out = Json::object();
  out["available_columns"] = std::move(cols);
  out["exactness"] = p.exactness == Exactness::Exact ? "exact" : "approximate";
  out["materialization"] = p.materialization == Materialization::Streaming ? "streaming" : "materialized";
  out["ordering"] = ordering_json(p.ordering);
  out["path"] = p.path == PathAvailability::Available ? "available" : "unavailable";
  out["score"] = score_name(p.score);
  return out;
}

}  // namespace

// Indexed directly by the enum's numeric value, so the table must keep exactly the enum's order.
// Inserting a name out of place would shift every later operator's label.
const char* physical_operator_name(PhysicalOperator op) {
  static constexpr const char* NAMES[] = {
      "exact_vector_search",
      "duroro_vector_search",
      "node_scan",
      "property_hash_lookup",
      "property_ordered_lookup",
      "property_composite_lookup",
      "property_bitmap_lookup",
      "property_index_intersection",
      "graph_first_source",
      "text_first_source",
      "scope_projection",
      "graph_expand_serial",
      "graph_expand_parallel",
      "graph_expand_incoming",
      "graph_expand_label_directory",
      "expand_exact_rerank",
      "payload_filter_scan",
      "scalar_filter",
      "exact_rerank_heap",
      "rank_already_ordered",
      "ann_exact_rerank",
      "graph_algorithm",
      "return_projection",
  };
  // A value past the table's end, which is anything above 22, prints as "node_scan", the default
  // operator of `PhysicalExpr`.
  const auto i = static_cast<std::size_t>(op);
  return i < std::size(NAMES) ? NAMES[i] : "node_scan";
}

// Starts from the defaults that streaming scans, lookups, filters and projections keep: node-id
// order, exact, streaming, no score, no path, and columns node_id and payload. The switch then
// overrides only what an operator changes. For example, DuroroVectorSearch yields similarity_desc,
// approximate, materialized and approximate_similarity.
StageProperties stage_properties(PhysicalOperator op) {
  using O = PhysicalOperator;
  StageProperties p;
  p.available_columns = {"node_id", "payload"};
  p.ordering.kind = OrderingProperty::Kind::NodeId;
  p.exactness = Exactness::Exact;
  p.materialization = Materialization::Streaming;
  p.score = ScoreKind::None;
  p.path = PathAvailability::Unavailable;
  switch (op) {
    case O::ExactVectorSearch:
    case O::ExpandExactRerank:
    case O::ExactRerankHeap:
      p.ordering.kind = OrderingProperty::Kind::SimilarityDesc;
      p.materialization = Materialization::Materialized;
      p.score = ScoreKind::ExactSimilarity;
      break;
    case O::DuroroVectorSearch:
    case O::AnnExactRerank:
      p.ordering.kind = OrderingProperty::Kind::SimilarityDesc;
      p.exactness = Exactness::Approximate;
      p.materialization = Materialization::Materialized;
      p.score = ScoreKind::ApproximateSimilarity;
      break;
    // Unlike the other similarity operators, this one stays streaming, because its input already
    // arrives in similarity order.
    case O::RankAlreadyOrdered:
      p.ordering.kind = OrderingProperty::Kind::SimilarityDesc;
      p.score = ScoreKind::ExactSimilarity;
      break;
    case O::GraphFirstSource:
    case O::GraphExpandSerial:
    case O::GraphExpandParallel:
    case O::GraphExpandIncoming:
    case O::GraphExpandLabelDirectory:
      p.materialization = Materialization::Materialized;
      p.score = ScoreKind::Graph;
      break;
    case O::GraphAlgorithm:
      p.materialization = Materialization::Materialized;
      p.score = ScoreKind::Graph;
      p.path = PathAvailability::Available;
      break;
    default:
      break;
  }
  return p;
}

// The properties come from the operator alone. The `exact` and `materialized` flags are copied
// from the candidate separately, and the budget starts at 0.
PlannedStage planned(std::optional<std::uint64_t> stage_index, const PhysicalExpr& expr) {
  PlannedStage s;
  s.stage_index = stage_index;
  s.op = expr.op;
  s.properties = stage_properties(expr.op);
  s.estimated_rows = expr.estimated_rows;
  s.estimated_cost = expr.estimated_cost;
  s.temp_bytes = expr.temp_bytes;
  s.vector_page_reads = expr.vector_page_reads;
  s.payload_page_reads = expr.payload_page_reads;
  s.graph_page_reads = expr.graph_page_reads;
  s.budget_bytes = 0;
  s.exact = expr.exact;
  s.materialized = expr.materialized;
  return s;
}

Json optimization_status_to_json(OptimizationStatus status) {
  switch (status) {
    case OptimizationStatus::Complete:
      return Json("complete");
    case OptimizationStatus::Fallback:
      return Json("fallback");
    case OptimizationStatus::BudgetExceeded:
      return Json("budget_exceeded");
  }
  return Json("complete");
}

// One object per log entry, keeps the log's order, with keys in ascending order.
Json applied_rules_to_json(const std::vector<AppliedRule>& rules) {
  Json out = Json::array();
  for (const AppliedRule& r : rules) {
    Json o = Json::object();
    o["applied"] = r.applied;
    o["name"] = r.name;
    o["reason"] = r.reason;
    o["stage_index"] = r.stage_index;
    out.push_back(std::move(o));
  }
  return out;
}

Json planned_stages_to_json(const std::vector<PlannedStage>& stages) {
  Json out = Json::array();
  for (const PlannedStage& s : stages) {
    Json o = Json::object();
    o["budget_bytes"] = s.budget_bytes;
    // JSON has no number for NaN or infinity, so, for example, an infinite cost is written as null
    // rather than producing invalid output.
    o["estimated_cost"] = std::isfinite(s.estimated_cost) ? Json(s.estimated_cost) : Json(nullptr);
    o["estimated_rows"] = s.estimated_rows;
    o["exact"] = s.exact;
    o["graph_page_reads"] = s.graph_page_reads;
    o["materialized"] = s.materialized;
    o["operator"] = physical_operator_name(s.op);
    o["payload_page_reads"] = s.payload_page_reads;
    o["properties"] = properties_json(s.properties);
    // An absent index, which marks the entry stage, is written as null; every other stage shows
    // its number.
    o["stage_index"] = s.stage_index ? Json(*s.stage_index) : Json(nullptr);
    o["temp_bytes"] = s.temp_bytes;
    o["vector_page_reads"] = s.vector_page_reads;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vizodozav::cascades
