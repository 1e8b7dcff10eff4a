/*
 * Plans a pipeline query by walking the entry and then each stage once, building one memo group
 * per step from the cost model's candidates and recording the cheapest as a planned stage. The
 * `previous` group id links each group to its input, and `origin` carries a WHERE's property
 * origin across WITH stages so a following EXPAND can price its fanout with the cross-modal
 * correction. When a budget stops the walk, the remaining stages get fallback operators; then
 * memory is shared out, the rewrite rules are evaluated and the costs are summed. The MemTable
 * overloads gather statistics once and delegate to the CostInputs overload.
 */
#include "query/plan/cascades_optimizer.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "f16.hpp"
#include "query/plan/cascades_rules.hpp"
#include "storage/memtable.hpp"
#include "total_order.hpp"

namespace vizodozav::cascades {

namespace {

using uql::PipelineStage;

// Floor on each stage's weight when the memory is shared, so a stage estimating zero temporary
// bytes still gets a share.
constexpr std::uint64_t MIN_STAGE_MEMORY = 4096;

// Any kind not listed here is a graph operator, matching the default branch that prices it with
// graph_operator_candidates.
LogicalKind logical_kind(const PipelineStage& s) {
  switch (s.kind()) {
    case PipelineStage::Kind::With:
      return LogicalKind::Scope;
    case PipelineStage::Kind::Expand:
      return LogicalKind::Expand;
    case PipelineStage::Kind::Where:
      return LogicalKind::Selection;
    case PipelineStage::Kind::Rank:
      return LogicalKind::Rank;
    default:
      return LogicalKind::GraphOperator;
  }
}

}  // namespace

// Strict less-than keeps the earlier candidate on ties, and the total order gives NaN costs a
// fixed rank. An empty list returns 0.
std::size_t cheapest(const std::vector<PhysicalExpr>& candidates) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (total_order_cmp(candidates[i].estimated_cost, candidates[best].estimated_cost) < 0) best = i;
  }
  return best;
}

void push_group(std::vector<MemoGroup>& groups, LogicalExpr logical, std::vector<PhysicalExpr> candidates,
                std::optional<std::uint64_t>& previous, std::uint64_t max_groups, std::uint64_t max_explored,
                std::uint64_t& explored, std::uint64_t& pruned) {
  // The budget is checked before counting, so a group can push `explored` past the limit: with
  // max_explored 5, explored 4 and 3 candidates, explored becomes 7.
  if (groups.size() < max_groups && explored < max_explored) {
    explored = saturating_add(explored, candidates.size());
    MemoGroup g;
    g.best = cheapest(candidates);
    g.id = groups.size();
    g.logical.push_back(std::move(logical));
    g.physical = std::move(candidates);
    previous = g.id;
    groups.push_back(std::move(g));
  } else {
    pruned = saturating_add(pruned, 1);
    previous.reset();
  }
}

// Example: budget 10000 and temp_bytes 0 and 12288 give weights 4096 and 12288, total 16384,
// shares 2500 and 7500.
void share_memory_budget(std::vector<PlannedStage>& stages, std::uint64_t budget) {
  using u128 = unsigned __int128;
  // Exact: 2^64 stages of 2^64 bytes would be needed to overflow it.
  u128 total = 0;
  for (const PlannedStage& s : stages) total += std::max(s.temp_bytes, MIN_STAGE_MEMORY);
  // Only an empty stage list sums to 0, because every weight is at least 4096; the guard keeps the
  // division defined.
  if (total == 0) total = 1;
  for (PlannedStage& s : stages) {
    const u128 w = std::max(s.temp_bytes, MIN_STAGE_MEMORY);
    // budget x w < 2^128, and the quotient is at most budget.
    s.budget_bytes = static_cast<std::uint64_t>(static_cast<u128>(budget) * w / total);
  }
}

CascadesPlan optimize_pipeline(const uql::UqlQuery& query, const CostInputs& in, const OptimizerConfig& config) {
  CascadesPlan plan;
  const std::vector<PipelineStage>& stages = query.stages;
  const std::size_t n = stages.size();
  std::optional<std::uint64_t> previous;
  std::optional<std::pair<std::string, Json>> origin;

  // 2. Entry.
  const PhysicalExpr entry = entry_candidate(query.entry, in);
  // With either budget at zero, the entry group is pruned and `previous` stays empty, so the first
  // stage's group lists no input.
  push_group(plan.groups, LogicalExpr{std::nullopt, {}, LogicalKind::Source}, {entry}, previous, config.max_groups,
             config.max_explored, plan.explored_expressions, plan.pruned_expressions);
  plan.stages.push_back(planned(std::nullopt, entry));
  std::uint64_t rows = entry.estimated_rows;

  // Whether stages i.. and the query's tail need similarity, for every i in one backward pass, so that
  // planning stays linear however many EXPAND stages there are.
  std::vector<bool> needs_similarity(n + 1, false);
  needs_similarity[n] = tail_requires_similarity(query);
  // Example: with stages [EXPAND, WHERE] and a tail that reads no similarity, index 1 is set only
  // if the WHERE reads similarity, and index 0 then inherits it.
  for (std::size_t i = n; i-- > 0;) needs_similarity[i] = needs_similarity[i + 1] || stage_requires_similarity(stages[i]);

  // 3. Stages, while the budgets last.
  std::size_t i = 0;
  for (; i < n; ++i) {
    // The limit is checked before enumerating, so the last group planned may exceed max_explored
    // by its candidate count.
    if (plan.groups.size() >= config.max_groups || plan.explored_expressions >= config.max_explored) break;
    const PipelineStage& stage = stages[i];
    std::vector<PhysicalExpr> candidates;
    switch (stage.kind()) {
      case PipelineStage::Kind::With:
        candidates = with_candidates(rows);
        break;
      case PipelineStage::Kind::Where:
        candidates = where_candidates(stage.get_if<PipelineStage::Where>()->predicate, rows, in);
        break;
      case PipelineStage::Kind::Expand: {
        const bool next_is_rank = i + 1 < n && stages[i + 1].kind() == PipelineStage::Kind::Rank;
        candidates = expand_candidates(stage.get_if<PipelineStage::Expand>()->clause, rows, next_is_rank, origin, in);
        break;
      }
      case PipelineStage::Kind::Rank:
        // The last planned stage may be the exact rerank added after an EXPAND rather than the
        // EXPAND itself.
        candidates = rank_candidates(stage.get_if<PipelineStage::Rank>()->clause, rows, plan.stages.back(), in);
        break;
      default:
        candidates = graph_operator_candidates(rows, in);
        break;
    }
    const std::size_t best = cheapest(candidates);
    plan.explored_expressions = saturating_add(plan.explored_expressions, candidates.size());
    // The origin is updated only after this stage's candidates are priced, so it affects later
    // stages; WITH keeps it and every other kind clears it.
    if (stage.kind() == PipelineStage::Kind::Where) {
      origin = predicate_property_origin(stage.get_if<PipelineStage::Where>()->predicate);
    } else if (stage.kind() != PipelineStage::Kind::With) {
      origin.reset();
    }
    // Copied before the candidates are moved into the group.
    const PhysicalExpr chosen = candidates[best];
    MemoGroup g;
    g.logical.push_back(LogicalExpr{i, previous ? std::vector<std::uint64_t>{*previous} : std::vector<std::uint64_t>{},
                                    logical_kind(stage)});
    g.physical = std::move(candidates);
    g.id = plan.groups.size();
    g.best = best;
    previous = g.id;
    plan.groups.push_back(std::move(g));
    plan.stages.push_back(planned(i, chosen));
    // needs_similarity has n + 1 entries, so index i + 1 is valid for the last stage too.
    if (stage.kind() == PipelineStage::Kind::Expand && needs_similarity[i + 1]) {
      plan.exact_rerank_after.insert(i);
      plan.stages.push_back(planned(i, exact_rerank_after_expand(chosen.estimated_rows, in)));
    }
    rows = chosen.estimated_rows;
  }

  // 4. Fallback from stage i on.
  if (i < n) {
    // A zero budget means the search could plan nothing, which is reported apart from running out
    // partway.
    plan.status = config.max_explored == 0 || config.max_groups == 0 ? OptimizationStatus::BudgetExceeded
                                                                      : OptimizationStatus::Fallback;
    // Each stage left unplanned counts once as pruned.
    plan.pruned_expressions = saturating_add(plan.pruned_expressions, n - i);
    for (std::size_t j = i; j < n; ++j) {
      const PhysicalExpr fallback = fallback_candidate(stages[j], in);
      plan.stages.push_back(planned(j, fallback));
      // The rows of an expansion carry no similarity, whether or not the search had budget left to plan
      // it: a later stage, ORDER BY or RETURN that reads similarity needs the exact rerank all the same,
      // or it reads null (and a query without a vector for it answers instead of failing).
      if (stages[j].kind() == PipelineStage::Kind::Expand && needs_similarity[j + 1]) {
        plan.exact_rerank_after.insert(j);
        plan.stages.push_back(planned(j, exact_rerank_after_expand(fallback.estimated_rows, in)));
      }
    }
  }

  // 5. Memory budget, 6. rules, 7. total cost.
  share_memory_budget(plan.stages, config.budget_bytes);
  // The rules run over the query's stages regardless of which were planned by the search and which
  // fell back.
  plan.rules = evaluate_rules(stages);
  for (const AppliedRule& r : plan.rules) {
    if (!r.applied) continue;
    if (r.name == std::string_view(RULE_ELIMINATE_IDENTITY_WITH)) {
      plan.eliminated_with_stages.insert(r.stage_index);
    } else if (r.name == std::string_view(RULE_MERGE_ADJACENT_FILTERS)) {
      // The merged pair is this WHERE and the stage right after it.
      plan.merged_filter_pairs.emplace(r.stage_index, r.stage_index + 1);
    }
  }
  plan.total_estimated_cost = 0.0;
  // The total includes the entry, the exact reranks and any fallback operators.
  for (const PlannedStage& s : plan.stages) plan.total_estimated_cost += s.estimated_cost;
  return plan;
}

template <class T>
CostInputs gather_cost_inputs(const MemTable<T>& store) {
  CostInputs in;
  in.node_count = store.node_count();
  in.dimension = store.dim();
  in.element_size = sizeof(T);
  in.has_duroro = store.duroro().has_value();
  in.change_counter = store.change_counter();
  in.graph = store.graph_stats();
  in.index_stats = index_stats_map(store.property_indexes());
  in.pair_stats = store.column_pair_stats();
  in.registry = &store.property_indexes();
  // The lambda and `registry` point into the store, so these inputs must not be used after the
  // store is gone.
  in.cross_modal = [&store](const std::string& field, const Json& value) {
    return store.cross_modal_stats(field, value);
  };
  return in;
}

template <class T>
CascadesPlan optimize_pipeline(const uql::UqlQuery& query, const MemTable<T>& store, const OptimizerConfig& config) {
  // The statistics are read once here, then every stage is priced from this snapshot.
  const CostInputs in = gather_cost_inputs(store);
  return optimize_pipeline(query, in, config);
}

// Explicit instantiations for the three element types, whose sizes become `element_size`.
template CostInputs gather_cost_inputs(const MemTable<float>&);
template CostInputs gather_cost_inputs(const MemTable<f16>&);
template CostInputs gather_cost_inputs(const MemTable<std::uint64_t>&);
template CascadesPlan optimize_pipeline(const uql::UqlQuery&, const MemTable<float>&, const OptimizerConfig&);
template CascadesPlan optimize_pipeline(const uql::UqlQuery&, const MemTable<f16>&, const OptimizerConfig&);
template CascadesPlan optimize_pipeline(const uql::UqlQuery&, const MemTable<std::uint64_t>&, const OptimizerConfig&);

}  // namespace vizodozav::cascades
