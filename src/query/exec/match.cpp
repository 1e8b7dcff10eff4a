#include "query/exec/match.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "query/exec/display.hpp"
#include "query/exec/eval.hpp"
#include "query/plan/planner.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::exec {

namespace {

using uql::TraversalDirection;

bool label_matches(std::span<const std::string> labels, const std::string& label) {
  if (labels.empty()) return true;
  for (const auto& l : labels)
    if (l == label) return true;
  return false;
}

// The positions of a long out-list's edges, sorted by target, built within one search when the list is
// asked about a second time. The incoming side of a step asks, for each source of a node, which of the
// source's edges lead to that node; scanning a hub's whole list for each of its targets would cost its
// degree per target, while a list asked about once is scanned once, as before, and costs no memory.
class OutEdgesByTarget {
 public:
  static constexpr std::size_t MIN_EDGES = 64;

  // The (target, position) entries of `list`'s edges to `target`, or none when the list is to be
  // scanned instead.
  std::optional<std::span<const std::pair<std::uint64_t, std::uint32_t>>> find(std::uint64_t source,
                                                                               std::span<const Edge> list,
                                                                               std::uint64_t target) {
    if (list.size() < MIN_EDGES || list.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto [it, fresh] = by_source_.try_emplace(source);
    if (fresh) return std::nullopt;  // first ask: remembered, scanned by the caller
    auto& entries = it->second;
    if (entries.empty()) {
      entries.reserve(list.size());
      for (std::uint32_t i = 0; i < list.size(); ++i) entries.emplace_back(list[i].target_id, i);
      std::sort(entries.begin(), entries.end());
    }
    const auto lo = std::lower_bound(entries.begin(), entries.end(), std::pair<std::uint64_t, std::uint32_t>{target, 0});
    auto hi = lo;
    while (hi != entries.end() && hi->first == target) ++hi;
    return std::span<const std::pair<std::uint64_t, std::uint32_t>>(lo, hi);
  }

 private:
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>> by_source_;
};

// `collect_neighbors`, reading the incoming side through `by_target` (when given) for long out-lists:
// the same entries in the same order (a source once per matching edge to the node).
void neighbors_through(const GraphView& store, std::uint64_t node, std::span<const std::string> labels,
                       TraversalDirection direction, std::vector<std::uint64_t>& out, OutEdgesByTarget* by_target) {
  out.clear();
  if (direction != TraversalDirection::Incoming) {
    for (const Edge& e : store.out_edges(node))
      if (label_matches(labels, e.label)) out.push_back(e.target_id);
  }
  if (direction != TraversalDirection::Outgoing) {
    // One entry per edge from the source to the node, like the out direction lists one per edge.
    for (std::uint64_t source : store.incoming_sources(node)) {
      const std::span<const Edge> list = store.out_edges(source);
      if (auto at = by_target != nullptr ? by_target->find(source, list, node) : std::nullopt) {
        for (const auto& [target, position] : *at)
          if (label_matches(labels, list[position].label)) out.push_back(source);
      } else {
        for (const Edge& e : list)
          if (e.target_id == node && label_matches(labels, e.label)) out.push_back(source);
      }
    }
  }
}

// One level of the walk. A Node frame tests `node` at pattern position `pos` and continues from it; a
// VarLen frame stands on `node` after `hops` edges inside the variable-length edge at `pos`.
struct Frame {
  enum class Kind : std::uint8_t { Node, VarLen };
  Kind kind = Kind::Node;
  std::uint8_t state = 0;
  bool bound_slot = false;  // Node: this frame filled a slot, restored when it leaves
  std::size_t pos = 0;
  std::uint64_t node = 0;
  std::uint64_t hops = 0;
  std::size_t next = 0;  // next index into the frame's neighbour buffer
  std::size_t slot = 0;
};

template <class T>
class MatchSearch {
 public:
  // `cache` null: the search keeps only the ids each row would bind (`ids()`, `row_count()`).
  MatchSearch(const uql::UqlPattern& pattern, const uql::UqlQuery& query, const MemTable<T>& store,
              const VariableIndex& index, std::vector<std::pair<std::string, std::size_t>> row_slots,
              std::uint64_t max_rows, NodeViewCache<T>* cache)
      : pattern_(pattern),
        where_(query.where_clause ? &*query.where_clause : nullptr),
        store_(store),
        view_(store.graph_view()),
        index_(index),
        row_slots_(std::move(row_slots)),
        max_rows_(max_rows),
        cache_(cache) {
    env_.index = &index_;
    env_.slots.assign(index_.size(), 0);
    if (!pattern_.edges.empty()) budget_ = MATCH_STEP_BUDGET;
    node_slots_.reserve(pattern_.nodes.size());
    for (const auto& n : pattern_.nodes) {
      node_slots_.push_back(n.variable ? std::optional<std::size_t>(index_.at(*n.variable)) : std::nullopt);
    }
    visited_.resize(pattern_.edges.size());
  }

  std::vector<BindingRow<T>>& rows() { return rows_; }
  std::vector<std::uint64_t>& ids() { return ids_; }
  std::uint64_t row_count() const { return cache_ ? rows_.size() : id_rows_; }

  // The row of the first node alone (OPTIONAL MATCH fallback): `variable` bound to `node` when given.
  // False once max_rows rows exist.
  bool add_single_row(const std::string* variable, std::uint64_t node) {
    if (cache_) {
      BindingRow<T> row;
      if (variable) {
        if (NodeRef<T> ref = cache_->get(node)) row.emplace(*variable, std::move(ref));
      }
      rows_.push_back(std::move(row));
    } else {
      if (variable && viewable(node)) ids_.push_back(node);
      ++id_rows_;
    }
    return row_count() < max_rows_;
  }

  // Searches from one start candidate; false once max_rows rows exist.
  Result<bool> run(std::uint64_t start) {
    stack_.clear();
    push_node(0, start);
    while (!stack_.empty()) {
      const std::size_t d = stack_.size() - 1;
      Frame& f = stack_[d];
      if (f.kind == Frame::Kind::Node) {
        if (f.state == 0) {
          if (auto r = charge(); !r) return std::unexpected(std::move(r.error()));
          if (!enter_node(f)) {
            stack_.pop_back();
            continue;
          }
          if (f.pos == pattern_.edges.size()) {
            const bool go_on = complete();
            leave_node(stack_[d]);
            stack_.pop_back();
            if (!go_on) return abandon();
            continue;
          }
          const auto& edge = pattern_.edges[f.pos];
          if (edge.hops) {
            auto& visited = visited_[f.pos];
            visited.clear();
            visited.insert(f.node);
            f.state = 2;
            push_varlen(f.pos, f.node, 0);
          } else {
            neighbors(f.node, edge.labels, edge.direction, buffer(d));
            f.next = 0;
            f.state = 1;
          }
          continue;
        }
        if (f.state == 1) {
          auto& buf = buffers_[d];
          if (f.next < buf.size()) {
            const std::uint64_t nb = buf[f.next++];
            push_node(f.pos + 1, nb);
            continue;
          }
        }
        leave_node(f);
        stack_.pop_back();
        continue;
      }
      // VarLen frame
      const auto& edge = pattern_.edges[f.pos];
      if (f.state == 0) {
        f.state = 1;
        if (f.hops >= edge.hops->first) {
          push_node(f.pos + 1, f.node);
          continue;
        }
      }
      if (f.state == 1) {
        f.state = 2;
        if (f.hops < edge.hops->second) {
          neighbors(f.node, edge.labels, edge.direction, buffer(d));
          f.next = 0;
        } else {
          buffer(d);  // nothing to walk from here
        }
      }
      auto& buf = buffers_[d];
      auto& visited = visited_[f.pos];
      bool pushed = false;
      while (f.next < buf.size()) {
        const std::uint64_t nb = buf[f.next++];
        if (visited.contains(nb)) continue;
        if (auto r = charge(); !r) return std::unexpected(std::move(r.error()));
        visited.insert(nb);
        push_varlen(f.pos, nb, f.hops + 1);
        pushed = true;
        break;
      }
      if (pushed) continue;
      if (f.hops > 0) visited.erase(f.node);
      stack_.pop_back();
    }
    return true;
  }

 private:
  void neighbors(std::uint64_t node, std::span<const std::string> labels, TraversalDirection direction,
                 std::vector<std::uint64_t>& out) {
    neighbors_through(view_, node, labels, direction, out, &by_target_);
  }

  Result<void> charge() {
    ++steps_;
    if (budget_ && steps_ > *budget_)
      return std::unexpected(UlvarenError::query_execution(fmt::format("Query exceeded budget of {} steps", *budget_)));
    return {};
  }

  void push_node(std::size_t pos, std::uint64_t node) {
    Frame f;
    f.kind = Frame::Kind::Node;
    f.pos = pos;
    f.node = node;
    stack_.push_back(f);
  }
  void push_varlen(std::size_t pos, std::uint64_t node, std::uint64_t hops) {
    Frame f;
    f.kind = Frame::Kind::VarLen;
    f.pos = pos;
    f.node = node;
    f.hops = hops;
    stack_.push_back(f);
  }

  std::vector<std::uint64_t>& buffer(std::size_t depth) {
    while (buffers_.size() <= depth) buffers_.emplace_back();
    buffers_[depth].clear();
    return buffers_[depth];
  }

  // Node test and binding; false when the node does not match here.
  bool enter_node(Frame& f) {
    const auto& np = pattern_.nodes[f.pos];
    if (np.filter && !matches_filter_with_id(*np.filter, f.node, view_)) return false;
    if (const auto& slot = node_slots_[f.pos]) {
      std::uint64_t& s = env_.slots[*slot];
      if (s != 0) return s == f.node;  // bound at an earlier position: a join
      s = f.node;
      f.slot = *slot;
      f.bound_slot = true;
    }
    return true;
  }

  void leave_node(Frame& f) {
    if (f.bound_slot) env_.slots[f.slot] = 0;
    f.bound_slot = false;
  }

  // A complete match: WHERE, then the row. False once max_rows rows exist.
  bool complete() {
    if (where_ && !eval_predicate_env(*where_, env_, view_)) return true;
    if (!cache_) {
      for (const auto& [name, slot] : row_slots_) {
        const std::uint64_t id = env_.slots[slot];
        if (id != 0 && viewable(id)) ids_.push_back(id);
      }
      return ++id_rows_ < max_rows_;
    }
    BindingRow<T> row;
    for (const auto& [name, slot] : row_slots_) {
      const std::uint64_t id = env_.slots[slot];
      if (id == 0) continue;
      if (NodeRef<T> ref = cache_->get(id)) row.emplace(name, std::move(ref));
    }
    rows_.push_back(std::move(row));
    return rows_.size() < max_rows_;
  }

  // Whether a row would carry the node: `NodeViewCache::get` views exactly the live nodes with a vector.
  bool viewable(std::uint64_t id) const { return store_.contains(id) && store_.get_vector(id).has_value(); }

  bool abandon() {
    stack_.clear();
    std::fill(env_.slots.begin(), env_.slots.end(), 0);
    return false;
  }

  const uql::UqlPattern& pattern_;
  const uql::Predicate* where_;
  const MemTable<T>& store_;
  GraphView view_;
  const VariableIndex& index_;
  std::vector<std::pair<std::string, std::size_t>> row_slots_;
  std::uint64_t max_rows_;
  NodeViewCache<T>* cache_;
  BindingEnv env_;
  std::vector<std::optional<std::size_t>> node_slots_;
  std::optional<std::uint64_t> budget_;
  std::uint64_t steps_ = 0;
  std::vector<Frame> stack_;
  std::vector<std::vector<std::uint64_t>> buffers_;  // one per stack level, reused
  std::vector<std::unordered_set<std::uint64_t>> visited_;  // one per variable-length edge position
  OutEdgesByTarget by_target_;
  std::vector<BindingRow<T>> rows_;
  std::vector<std::uint64_t> ids_;  // without a cache: the bound ids, row by row
  std::uint64_t id_rows_ = 0;       // without a cache: the rows counted
};

// The search behind `execute_match` and `execute_match_ids` (`cache` null keeps ids only); `take` turns
// the finished search into the result (the search refers to the plan, which lives in this frame).
template <class T, class Take>
auto run_match(const uql::UqlPattern& pattern, const uql::UqlQuery& query, const MemTable<T>& store,
               std::uint64_t max_rows, bool optional, NodeViewCache<T>* cache,
               std::span<const std::string> extra_row_vars, Take take)
    -> Result<decltype(take(std::declval<MatchSearch<T>&>()))> {
  using Out = decltype(take(std::declval<MatchSearch<T>&>()));
  // Slots: node-pattern variables left to right, then the row variables the pattern does not name.
  VariableIndex index;
  for (const auto& n : pattern.nodes)
    if (n.variable) index.try_emplace(*n.variable, index.size());
  std::vector<std::string> row_vars = match_row_variables(pattern, query.return_clause);
  for (const auto& extra : extra_row_vars)
    if (std::find(row_vars.begin(), row_vars.end(), extra) == row_vars.end()) row_vars.push_back(extra);
  std::vector<std::pair<std::string, std::size_t>> row_slots;
  for (const auto& name : row_vars) {
    auto [it, fresh] = index.try_emplace(name, index.size());
    (void)fresh;
    row_slots.emplace_back(name, it->second);
  }

  // An id the WHERE pins (literal or bound parameter) starts the walk like an id written in the pattern.
  planner::MatchPlan plan =
      optional ? planner::plan_match(pattern, store, true)
               : planner::plan_match(planner::pin_where_ids(pattern, query.where_clause ? &*query.where_clause : nullptr),
                                     store, false);
  if (max_rows == 0) return Out{};
  MatchSearch<T> search(plan.pattern, query, store, index, row_slots, max_rows, cache);
  const GraphView view = store.graph_view();
  const auto& first = plan.pattern.nodes.front();
  const bool first_is_row_var =
      first.variable && std::find(row_vars.begin(), row_vars.end(), *first.variable) != row_vars.end();
  for (std::uint64_t candidate : plan.plan.candidates) {
    const std::uint64_t before = search.row_count();
    auto r = search.run(candidate);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
    if (optional && search.row_count() == before &&
        (!first.filter || matches_filter_with_id(*first.filter, candidate, view))) {
      if (!search.add_single_row(first_is_row_var ? &*first.variable : nullptr, candidate)) break;
    }
  }
  return take(search);
}

}  // namespace

template <class T>
std::optional<NodeView<T>> build_node(std::uint64_t id, const MemTable<T>& store) {
  auto vec = store.get_vector(id);
  if (!vec) return std::nullopt;
  const Json* payload = store.get_payload(id);
  if (payload == nullptr) return std::nullopt;
  NodeView<T> v;
  v.id = id;
  v.vector.assign(vec->begin(), vec->end());
  auto edges = store.get_edges(id);
  v.edges.assign(edges.begin(), edges.end());
  v.payload = *payload;
  return v;
}

template <class T>
NodeRef<T> NodeViewCache<T>::get(std::uint64_t id) {
  auto [it, fresh] = full_.try_emplace(id);
  if (fresh) {
    // Borrowed from the store, not copied: the rows of a query share the store's own vector, edge list
    // and payload while the query holds the read lock.
    auto vec = store_->get_vector(id);
    const Json* payload = vec ? store_->get_payload(id) : nullptr;
    if (payload != nullptr)
      it->second = NodeRef<T>(std::make_shared<const RowNode<T>>(id, *vec, store_->get_edges(id), *payload));
  }
  return it->second;
}

template <class T>
NodeRef<T> NodeViewCache<T>::slim(const NodeRef<T>& full) {
  if (!full) return full;
  if (full->vector.empty() && full->edges.empty()) return full;
  auto [it, fresh] = slim_.try_emplace(full->id);
  if (fresh) {
    if (full->borrowed()) {
      it->second = NodeRef<T>(std::make_shared<const RowNode<T>>(full->id, std::span<const T>{},
                                                                 std::span<const Edge>{}, full->payload));
    } else {
      NodeView<T> v;
      v.id = full->id;
      v.payload = full->payload;
      it->second = std::make_shared<const NodeView<T>>(std::move(v));
    }
  }
  return it->second;
}

void collect_neighbors(const GraphView& store, std::uint64_t node, std::span<const std::string> labels,
                       TraversalDirection direction, std::vector<std::uint64_t>& out) {
  neighbors_through(store, node, labels, direction, out, nullptr);
}

bool matches_filter_with_id(const Filter& filter, std::uint64_t node, const GraphView& store) {
  switch (filter.kind) {
    case FilterKind::Eq:
      if (filter.field == "id") {
        // A non-negative integer names the node of that id. A negative one names none: read as an
        // unsigned id it would name a node above 2^63-1. Ids above 2^63-1 come only from a bound
        // `WHERE v.id == $x` pinning the start (the query text cannot write them).
        if (filter.value.is_number_unsigned()) return filter.value.get<std::uint64_t>() == node;
        if (filter.value.is_number_integer()) {
          const auto i = filter.value.get<std::int64_t>();
          return i >= 0 && static_cast<std::uint64_t>(i) == node;
        }
        return false;
      }
      break;
    case FilterKind::And:
      for (const auto& m : filter.conditions)
        if (!matches_filter_with_id(m, node, store)) return false;
      return true;
    case FilterKind::Or:
      for (const auto& m : filter.conditions)
        if (matches_filter_with_id(m, node, store)) return true;
      return false;
    default:
      break;
  }
  const Json* payload = store.payload(node);
  return payload != nullptr && filter.matches(*payload);
}

std::vector<std::string> match_row_variables(const uql::UqlPattern& pattern, const uql::ReturnClause& ret) {
  std::vector<std::string> out;
  if (ret.is<uql::ReturnClause::All>()) {
    for (const auto& n : pattern.nodes)
      if (n.variable && std::find(out.begin(), out.end(), *n.variable) == out.end()) out.push_back(*n.variable);
  } else if (const auto* v = ret.get_if<uql::ReturnClause::Variables>()) {
    out = v->names;
  } else if (const auto* items = ret.get_if<uql::ReturnClause::Items>()) {
    out = extract_vars_from_exprs(items->items);
  }
  return out;
}

template <class T>
Result<std::vector<BindingRow<T>>> execute_match(const uql::UqlPattern& pattern, const uql::UqlQuery& query,
                                                 const MemTable<T>& store, std::uint64_t max_rows, bool optional,
                                                 NodeViewCache<T>& cache,
                                                 std::span<const std::string> extra_row_vars) {
  return run_match<T>(pattern, query, store, max_rows, optional, &cache, extra_row_vars,
                      [](MatchSearch<T>& search) { return std::move(search.rows()); });
}

template <class T>
Result<MatchIds> execute_match_ids(const uql::UqlPattern& pattern, const uql::UqlQuery& query,
                                   const MemTable<T>& store, std::uint64_t max_rows, bool optional) {
  return run_match<T>(pattern, query, store, max_rows, optional, nullptr, {}, [](MatchSearch<T>& search) {
    return MatchIds{std::move(search.ids()), search.row_count()};
  });
}

#define VZ_INSTANTIATE(T)                                                                                    \
  template std::optional<NodeView<T>> build_node<T>(std::uint64_t, const MemTable<T>&);                     \
  template class NodeViewCache<T>;                                                                          \
  template Result<std::vector<BindingRow<T>>> execute_match<T>(                                              \
      const uql::UqlPattern&, const uql::UqlQuery&, const MemTable<T>&, std::uint64_t, bool, NodeViewCache<T>&, \
      std::span<const std::string>);                                                                        \
  template Result<MatchIds> execute_match_ids<T>(const uql::UqlPattern&, const uql::UqlQuery&, const MemTable<T>&, \
                                                 std::uint64_t, bool);
VZ_INSTANTIATE(float)
VZ_INSTANTIATE(f16)
VZ_INSTANTIATE(std::uint64_t)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::exec
