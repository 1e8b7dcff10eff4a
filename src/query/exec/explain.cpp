/*
 * Builds the EXPLAIN row for a query without running it. The entry clause decides how the start is
 * planned: MATCH and OPTIONAL MATCH through the match planner, FIND through the filter planner,
 * and SEARCH through a fixed full scan with its own size estimates. Stage queries then go through
 * the cascades optimizer, and the return line, the optimization list and the store statistics are
 * read from the query and the store. Every conversion that can throw runs inside `guarded`, so a
 * failure leaves null in the plan instead of ending the call. Two timing helpers supply the
 * elapsed milliseconds that ANALYZE reports.
 */
#include "query/exec/explain.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "f16.hpp"
#include "query/exec/display.hpp"
#include "query/exec/pipeline_operators.hpp"
#include "query/exec/stage_pipeline.hpp"
#include "query/plan/access_path.hpp"
#include "query/plan/cascades_optimizer.hpp"
#include "query/plan/filter_planner.hpp"
#include "query/plan/match_planner.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

namespace {

using planner::AccessPath;
using uql::QueryEntry;
using uql::ReturnClause;
using uql::ReturnExprKind;

// Parts are joined with ", ", so {"a","b"} becomes "a, b" and an empty list becomes "".
std::string joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

// A path that matches none of the kinds below is reported as "full_scan".
std::string candidate_strategy(const AccessPath& p) {
  if (p.is<AccessPath::PrimaryKey>()) return "id_shortcut O(1)";
  if (const auto* x = p.get_if<AccessPath::PropertyIndex>()) return fmt::format("property_index ({})", x->field);
  if (const auto* x = p.get_if<AccessPath::OrderedPropertyIndex>())
    return fmt::format("ordered_property_index ({}, descending={})", x->field, x->descending);
  if (const auto* x = p.get_if<AccessPath::CompositePropertyIndex>())
    return fmt::format("composite_property_index ({})", joined(x->fields));
  if (const auto* x = p.get_if<AccessPath::BitmapPropertyIndex>())
    return fmt::format("bitmap_property_index ({})", joined(x->fields));
  if (const auto* x = p.get_if<AccessPath::PropertyIndexIntersection>())
    return fmt::format("property_index_intersection ({})", joined(x->fields));
  if (const auto* x = p.get_if<AccessPath::EdgeLabelIndex>())
    return fmt::format("label_index pushdown (labels: [{}])", joined(x->labels));
  return "full_scan";
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }

// A conversion that could throw leaves null behind.
template <class F>
Json guarded(F&& f) {
  // Only `std::exception` and types derived from it are caught here; anything else thrown still
  // propagates.
  try {
    return f();
  } catch (const std::exception&) {
    return Json();
  }
}

}  // namespace

std::int64_t monotonic_ns() {
  // The steady clock never runs backwards, so two readings taken in order never give a negative
  // difference.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double elapsed_ms_between(std::int64_t start_ns, std::int64_t end_ns) {
  if (end_ns < start_ns) return 0.0;
  const std::int64_t d = end_ns - start_ns;
  // Whole seconds and the remaining nanoseconds are converted apart, so a very large count keeps
  // its sub-second part: 1,500,000,000 ns gives 1 + 0.5 s, which is 1500 ms.
  const double secs = static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
  return secs * 1000.0;
}

template <class T>
std::vector<BindingRow<T>> generate_explain_plan(const uql::UqlQuery& query, const MemTable<T>& store,
                                                 std::optional<ExplainAnalysis> analysis) {
  Json plan = Json::object();
  AccessPath path;
  std::uint64_t estimated_rows = 0;
  bool reversed = false;
  // Decides below whether graph statistics and a traversal budget are reported.
  const bool match_like = query.entry.is<QueryEntry::Match>() || query.entry.is<QueryEntry::OptionalMatch>();

  // Entry, detail, access path and estimate.
  if (const auto* m = query.entry.get_if<QueryEntry::Match>()) {
    plan["entry"] = "MATCH";
    plan["detail"] = format_pattern_detail(m->pattern);
    // Only MATCH pins ids from the WHERE clause into its pattern before planning. OPTIONAL MATCH
    // plans its pattern as written, passes true instead of false, and leaves `reversed` false.
    auto mp = plan_match(
        planner::pin_where_ids(m->pattern, query.where_clause ? &*query.where_clause : nullptr), store, false);
    path = mp.plan.access_path;
    estimated_rows = mp.plan.estimated_rows;
    reversed = mp.reversed;
  } else if (const auto* o = query.entry.get_if<QueryEntry::OptionalMatch>()) {
    plan["entry"] = "OPTIONAL MATCH";
    plan["detail"] = format_pattern_detail(o->pattern);
    auto mp = plan_match(o->pattern, store, true);
    path = mp.plan.access_path;
    estimated_rows = mp.plan.estimated_rows;
  } else if (const auto* f = query.entry.get_if<QueryEntry::Find>()) {
    plan["entry"] = "FIND";
    plan["detail"] = f->filter.debug();
    auto fp = plan_filter(f->filter, store);
    path = fp.access_path;
    estimated_rows = fp.estimated_rows;
  } else {
    const auto& s = std::get<QueryEntry::Search>(query.entry.node);
    plan["entry"] = "SEARCH";
    plan["detail"] = s.expand ? fmt::format("TOP {} + EXPAND", s.top_k) : fmt::format("TOP {}", s.top_k);
    path = AccessPath::FullNodeScan{};
    estimated_rows = store.node_count();
    const std::uint64_t n = store.node_count();
    // The candidate count is max(top_k × 8, 64) capped at the node count. With top_k 10 and 1000
    // nodes it is 80; with top_k 5 and 40 nodes the floor of 64 is capped to 40. Saturating
    // products keep huge top_k values from wrapping.
    const std::uint64_t candidates = std::min<std::uint64_t>(std::max<std::uint64_t>(saturating_mul(s.top_k, 8), 64), n);
    const std::uint64_t bytes =
        saturating_mul(saturating_mul(candidates, static_cast<std::uint64_t>(s.vector.size())), sizeof(T));
    plan["estimated_candidates"] = candidates;
    plan["estimated_payload_page_reads"] = candidates;
    plan["estimated_temp_bytes"] = saturating_mul(candidates, 16);
    // Rounds up to whole 4096-byte pages. For example, 80 candidates × 128 dimensions × 4 bytes is
    // 40960 bytes, which is 10 pages, while 40961 bytes would be 11.
    plan["estimated_vector_page_reads"] = bytes / 4096 + (bytes % 4096 != 0 ? 1 : 0);
    plan["estimated_graph_page_reads"] = 0u;
    plan["temporary_spill"] = false;
    plan["industrial_access_path"] = store.duroro().has_value() ? "ann_post_filter" : "exact_fallback";
  }
  plan["access_path"] = guarded([&] { return access_path_to_json(path); });
  plan["estimated_rows"] = estimated_rows;
  plan["reversed"] = reversed;
  plan["candidate_strategy"] = candidate_strategy(path);

  // Pipeline stages.
  if (!query.stages.empty()) {
    // The optimizer sees `staged`, not `query`, so its groups, costs and rules describe the stage
    // list the pipeline actually runs.
    const uql::UqlQuery staged = with_trailing_stages(query);
    const auto cp = cascades::optimize_pipeline(staged, store, stage_cascades_budget());
    plan["optimizer"] = "cascades_memo";
    plan["optimizer_status"] = guarded([&] { return cascades::optimization_status_to_json(cp.status); });
    plan["memo_groups"] = static_cast<std::uint64_t>(cp.groups.size());
    plan["explored_expressions"] = cp.explored_expressions;
    plan["pruned_expressions"] = cp.pruned_expressions;
    plan["total_estimated_cost"] = finite_or_null(cp.total_estimated_cost);
    plan["pipeline_stages"] = guarded([&] { return cascades::planned_stages_to_json(cp.stages); });
    std::vector<std::pair<std::string, Json>> pairs;
    for (const auto& st : staged.stages)
      if (const auto* w = st.get_if<uql::PipelineStage::Where>()) collect_cross_modal_origins(w->predicate, pairs);
    std::vector<std::pair<std::string, std::string>> keys;  // (field, compact text) sort keys
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      order[i] = i;
      keys.emplace_back(pairs[i].first, json_compact(pairs[i].second));
    }
    // The indices are sorted by field, then by the value's compact JSON text, so the output order
    // does not depend on stage order and equal pairs become neighbours.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    Json stats = Json::array();
    const std::pair<std::string, std::string>* prev = nullptr;
    for (std::size_t i : order) {
      // Skips a pair equal to the one just kept, so each (field, value) appears once: (age, 30),
      // (name, "x"), (age, 30) yields two entries.
      if (prev && *prev == keys[i]) continue;
      prev = &keys[i];
      auto cms = store.cross_modal_stats(pairs[i].first, pairs[i].second);
      // Pairs the store has no cross-modal statistics for are left out of the list.
      if (!cms) continue;
      Json entry = Json::object();
      entry["field"] = pairs[i].first;
      entry["stats"] = guarded([&] { return graph_stats_to_json(*cms); });
      entry["value"] = pairs[i].second;
      stats.push_back(std::move(entry));
    }
    plan["cross_modal_stats"] = std::move(stats);
    plan["optimizer_rules"] = guarded([&] { return cascades::applied_rules_to_json(cp.rules); });
    Json after = Json::array();
    for (std::uint64_t i : cp.exact_rerank_after) after.push_back(i);
    plan["exact_rerank_after"] = std::move(after);
  }

  // Shows the query's own WHERE clause, or "none" when there is none.
  plan["predicate"] = query.where_clause ? query.where_clause->debug() : std::string("none");

  // Return line.
  const auto* items = query.return_clause.get_if<ReturnClause::Items>();
  if (query.return_clause.is<ReturnClause::All>()) {
    plan["return"] = "ALL (*)";
  } else if (const auto* v = query.return_clause.get_if<ReturnClause::Variables>()) {
    plan["return"] = fmt::format("variables: [{}]", joined(v->names));
  } else {
    std::vector<std::string> parts;
    for (const auto& item : items->items) parts.push_back(format_return_expr(item));
    plan["return"] = fmt::format("expressions: [{}]", joined(parts));
  }

  // Optimizations.
  Json opts = Json::array();
  if (path.is<AccessPath::PrimaryKey>()) opts.push_back("ID O(1) shortcut");
  if (path.is<AccessPath::EdgeLabelIndex>()) opts.push_back("label index pushdown");
  // Composite and bitmap index paths add no entry here; only the single, ordered and intersection
  // property-index paths do.
  if (path.is<AccessPath::PropertyIndex>() || path.is<AccessPath::OrderedPropertyIndex>() ||
      path.is<AccessPath::PropertyIndexIntersection>())
    opts.push_back("property index candidates");
  if (reversed) opts.push_back("MATCH start reversal");
  // Reported when some variable is used only through property items.
  if (items && !get_prunable_vars(items->items).empty()) opts.push_back("projection pruning");
  if (items && std::any_of(items->items.begin(), items->items.end(), [](const auto& i) { return i.distinct; }))
    opts.push_back("DISTINCT dedup");
  if (items && std::any_of(items->items.begin(), items->items.end(),
                           [](const auto& i) { return i.kind.template is<ReturnExprKind::Aggregate>(); }))
    opts.push_back("aggregation");
  if (query.limit) opts.push_back("LIMIT early termination");
  if (query.rank) opts.push_back("GraphFirst exact anchor ranking");
  plan["optimizations"] = std::move(opts);

  // Counts and store statistics.
  plan["total_nodes"] = static_cast<std::uint64_t>(store.all_node_ids().size());
  if (query.limit) plan["limit"] = *query.limit;
  if (query.offset) plan["offset"] = *query.offset;
  if (!query.order_by.empty()) plan["order_by_count"] = static_cast<std::uint64_t>(query.order_by.size());
  plan["property_index_stats"] = guarded([&] {
    const auto st = store.property_indexes().stats();
    return property_index_stats_to_json(st);
  });
  if (match_like) {
    plan["graph_stats"] = guarded([&] { return graph_stats_to_json(store.graph_stats()); });
    Json budget = Json::object();
    // The budget entries are fixed values written into the plan, not read from the store.
    budget["exhaustion_policy"] = "error";
    budget["max_examined_edges"] = 100000u;
    budget["max_frontier_size"] = 100000u;
    budget["max_visited_nodes"] = 100000u;
    plan["traversal_budget"] = std::move(budget);
  }
  plan["analyze"] = analysis.has_value();
  if (analysis) {
    plan["actual_rows"] = analysis->rows;
    // A non-finite elapsed time is written as null.
    plan["elapsed_ms"] = finite_or_null(analysis->elapsed_ms);
  }

  // The plan travels as the payload of a node with id 0, so the row has the same shape as any
  // other result row.
  NodeView<T> view;
  view.id = 0;
  view.payload = std::move(plan);
  BindingRow<T> row;
  // "plan" is the row's only binding.
  row.emplace("plan", std::make_shared<const NodeView<T>>(std::move(view)));
  std::vector<BindingRow<T>> out;
  out.push_back(std::move(row));
  return out;
}

// Compiles the planner for each element type the store supports.
#define VZ_INSTANTIATE(T)                                                                                        \
  template std::vector<BindingRow<T>> generate_explain_plan<T>(const uql::UqlQuery&, const MemTable<T>&,        \
                                                               std::optional<ExplainAnalysis>);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
