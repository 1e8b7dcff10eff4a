#include "query/plan/match_planner.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "checked.hpp"
#include "f16.hpp"
#include "query/plan/filter_planner.hpp"
#include "storage/graph_blocks.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::planner {

namespace {

using uql::TraversalDirection;
using uql::UqlEdgePattern;
using uql::UqlPattern;

TraversalDirection turned(TraversalDirection d) {
  switch (d) {
    case TraversalDirection::Outgoing:
      return TraversalDirection::Incoming;
    case TraversalDirection::Incoming:
      return TraversalDirection::Outgoing;
    case TraversalDirection::Both:
      return TraversalDirection::Both;
  }
  return d;
}

// Whether the edge pattern's candidates may be taken from its labels: a hop range that admits zero
// hops also matches nodes that carry no such edge.
bool label_start_applies(const UqlEdgePattern& e) {
  return !e.labels.empty() && (!e.hops || e.hops->first >= 1);
}

template <class T>
NodeAccessPlan full_scan_without_candidates(const MemTable<T>& store) {
  return NodeAccessPlan{{}, AccessPath::FullNodeScan{}, store.node_count()};
}

template <class T>
NodeAccessPlan label_start(const UqlEdgePattern& e, const MemTable<T>& store) {
  const auto& in_memory = store.edges().labels();
  const MappedGraphStore* mapped = store.edges().mapped();
  std::vector<std::uint64_t> ids;
  auto add = [&ids, dir = e.direction](std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
    for (const auto& [source, target] : pairs) {
      if (dir != TraversalDirection::Incoming) ids.push_back(source);
      if (dir != TraversalDirection::Outgoing) ids.push_back(target);
    }
  };
  for (const std::string& label : e.labels) {
    // A label the in-memory index holds, even with no pairs, is answered by it alone.
    if (auto it = in_memory.find(label); it != in_memory.end()) {
      add(it->second);
    } else if (mapped != nullptr) {
      add(mapped->by_label(label));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::uint64_t n = ids.size();
  return NodeAccessPlan{std::move(ids), AccessPath::EdgeLabelIndex{e.labels}, n};
}

// No fewer than the starts `label_start` gives: one per edge with one of the labels, two for an
// edge pattern in both directions.
template <class T>
std::uint64_t label_start_bound(const UqlEdgePattern& e, const MemTable<T>& store) {
  const auto& in_memory = store.edges().labels();
  const MappedGraphStore* mapped = store.edges().mapped();
  std::uint64_t pairs = 0;
  for (const std::string& label : e.labels) {
    if (auto it = in_memory.find(label); it != in_memory.end()) {
      pairs = saturating_add(pairs, it->second.size());
    } else if (mapped != nullptr) {
      pairs = saturating_add(pairs, mapped->by_label(label).size());
    }
  }
  return e.direction == TraversalDirection::Both ? saturating_add(pairs, pairs) : pairs;
}

bool key_less(const AccessPath& a, const AccessPath& b) { return access_path_key(a) < access_path_key(b); }

// The variable and id of a comparison `v.id == <integer literal>` (either side); none otherwise.
std::optional<std::pair<std::string, std::uint64_t>> id_equality(const uql::Predicate& p) {
  const auto* c = p.get_if<uql::Predicate::Compare>();
  if (!c || c->op != uql::UqlCompOp::Eq) return std::nullopt;
  auto side = [](const uql::UqlExpr& prop, const uql::UqlExpr& lit) -> std::optional<std::pair<std::string, std::uint64_t>> {
    const auto* pr = prop.get_if<uql::UqlExpr::Property>();
    const auto* li = lit.get_if<uql::UqlExpr::Literal>();
    if (!pr || !li || pr->field != "id") return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&li->value)) return std::pair{pr->var, *u};
    const auto* i = std::get_if<std::int64_t>(&li->value);
    if (!i || *i <= 0) return std::nullopt;
    return std::pair{pr->var, static_cast<std::uint64_t>(*i)};
  };
  if (auto r = side(c->left, c->right)) return r;
  return side(c->right, c->left);
}

void collect_id_pins(const uql::Predicate& p, std::vector<std::pair<std::string, std::uint64_t>>& out) {
  if (const auto* a = p.get_if<uql::Predicate::And>()) {
    collect_id_pins(*a->left, out);
    collect_id_pins(*a->right, out);
    return;
  }
  if (auto pin = id_equality(p)) out.push_back(std::move(*pin));
}

}  // namespace

UqlPattern pin_where_ids(const UqlPattern& pattern, const uql::Predicate* where) {
  UqlPattern out = pattern.clone();
  if (!where) return out;
  std::vector<std::pair<std::string, std::uint64_t>> pins;
  collect_id_pins(*where, pins);
  for (const auto& [var, id] : pins) {
    for (auto& node : out.nodes) {
      if (!node.variable || *node.variable != var) continue;
      Filter pin = Filter::eq("id", Json(id));
      node.filter = node.filter ? Filter::and_of({std::move(pin), std::move(*node.filter)}) : std::move(pin);
    }
  }
  return out;
}

UqlPattern reverse_pattern(const UqlPattern& pattern) {
  UqlPattern out;
  out.nodes.assign(pattern.nodes.rbegin(), pattern.nodes.rend());
  out.edges.reserve(pattern.edges.size());
  for (auto it = pattern.edges.rbegin(); it != pattern.edges.rend(); ++it) {
    UqlEdgePattern e = *it;
    e.direction = turned(e.direction);
    out.edges.push_back(std::move(e));
  }
  return out;
}

template <class T>
NodeAccessPlan plan_pattern_start(const UqlPattern& pattern, const MemTable<T>& store) {
  if (pattern.nodes.empty()) return full_scan_without_candidates(store);
  const uql::UqlNodePattern& n0 = pattern.nodes.front();
  if (n0.filter) {
    if (auto id = extract_id(*n0.filter)) {
      const bool live = store.contains(*id);
      std::vector<std::uint64_t> candidates;
      if (live) candidates.push_back(*id);
      return NodeAccessPlan{std::move(candidates), AccessPath::PrimaryKey{*id}, live ? 1u : 0u};
    }
    NodeAccessPlan by_filter = plan_filter(*n0.filter, store);
    // Every start the filter's plan gives is tried, each try spending a step of the walk's budget: a
    // filter no index answers (every node), or an index that holds most nodes, on a store larger than
    // the budget could only fail, where the pattern answers with the filter in WHERE or at its other
    // end. Every match starts at a node carrying an edge of the first edge pattern, so such a plan gives
    // way to the label start when the labels have fewer edges (their ends are the starts, ascending, and
    // the walk still tests the filter on each). Plans within the budget stay as they are. Counting the
    // edges first keeps a selective index from paying for the label walk.
    if (by_filter.estimated_rows > MATCH_STEP_BUDGET && !pattern.edges.empty() &&
        label_start_applies(pattern.edges.front()) &&
        by_filter.estimated_rows > label_start_bound(pattern.edges.front(), store)) {
      return label_start(pattern.edges.front(), store);
    }
    return by_filter;
  }
  if (pattern.edges.empty() || !label_start_applies(pattern.edges.front())) {
    return full_scan_without_candidates(store);
  }
  return label_start(pattern.edges.front(), store);
}

template <class T>
MatchPlan plan_match(const UqlPattern& pattern, const MemTable<T>& store, bool optional) {
  MatchPlan out;
  if (optional) {
    const bool has_filter = !pattern.nodes.empty() && pattern.nodes.front().filter.has_value();
    // An id in the first node's filter still starts the walk from that node alone: every other start
    // fails that filter, so it would add neither a match nor a fallback row, only steps of the budget.
    const std::optional<std::uint64_t> id = has_filter ? extract_id(*pattern.nodes.front().filter) : std::nullopt;
    if (id) {
      out.plan = plan_pattern_start(pattern, store);
    } else {
      out.plan = has_filter ? plan_filter(*pattern.nodes.front().filter, store) : full_scan_without_candidates(store);
    }
    out.pattern = pattern.clone();
  } else {
    NodeAccessPlan written = plan_pattern_start(pattern, store);
    const bool consider_reverse =
        !pattern.edges.empty() &&
        std::none_of(pattern.edges.begin(), pattern.edges.end(), [](const auto& e) { return e.hops.has_value(); }) &&
        pattern.nodes.back().filter.has_value();
    bool take_reverse = false;
    UqlPattern reversed;
    NodeAccessPlan reverse_plan;
    if (consider_reverse) {
      reversed = reverse_pattern(pattern);
      reverse_plan = plan_pattern_start(reversed, store);
      take_reverse = reverse_plan.estimated_rows < written.estimated_rows ||
                     (reverse_plan.estimated_rows == written.estimated_rows &&
                      key_less(reverse_plan.access_path, written.access_path));
    }
    if (take_reverse) {
      out.pattern = std::move(reversed);
      out.plan = std::move(reverse_plan);
      out.reversed = true;
    } else {
      out.pattern = pattern.clone();
      out.plan = std::move(written);
    }
  }
  if (out.plan.access_path.is<AccessPath::FullNodeScan>() && out.plan.candidates.empty()) {
    out.plan.candidates = store.all_node_ids();
  }
  return out;
}

template NodeAccessPlan plan_pattern_start(const UqlPattern&, const MemTable<float>&);
template NodeAccessPlan plan_pattern_start(const UqlPattern&, const MemTable<f16>&);
template NodeAccessPlan plan_pattern_start(const UqlPattern&, const MemTable<std::uint64_t>&);
template MatchPlan plan_match(const UqlPattern&, const MemTable<float>&, bool);
template MatchPlan plan_match(const UqlPattern&, const MemTable<f16>&, bool);
template MatchPlan plan_match(const UqlPattern&, const MemTable<std::uint64_t>&, bool);

}  // namespace vizodozav::planner
