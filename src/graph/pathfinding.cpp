/*
 * Finds paths between two nodes in two ways: a depth-first enumeration of bounded simple paths,
 * and a breadth-first search that grows from both ends toward the fewest-hops path. Each search
 * has two edge sources: the store's edge maps or its compact adjacency. The two edge sources list
 * neighbours in the same order, so either one yields the same result. The enumeration works on a
 * shared BoundedPathState holding the current path, the set of nodes on it, its counters and a
 * stop flag. The shortest-path search keeps one ParentMap per side; their depths give the search
 * level and their parent chains rebuild the path.
 */
#include "graph/pathfinding.hpp"

#include <algorithm>
#include <memory>
#include <tuple>

#include "compact_adjacency.hpp"
#include "total_order.hpp"

namespace vizodozav::pathfinding {

namespace {

UlvarenError exhausted(BudgetDimension dim, std::size_t visited, std::size_t edges, std::size_t frontier,
                       std::size_t depth) {
  return UlvarenError::traversal_budget_exceeded(dim, visited, edges, frontier, depth);
}

// Copies the current path and folds its weights in path order in f32. For weights 0.5 and 2, the
// product is 1.0 and the mean 1.25. A zero-hop path, where the source is the target, gets product
// 1 and mean 1.
BoundedPath make_path(const BoundedPathState& s) {
  BoundedPath p;
  p.nodes = s.path_nodes;
  p.weights = s.path_weights;
  p.labels = s.path_labels;
  float product = 1.0f, sum = 0.0f;
  for (float w : s.path_weights) {
    product *= w;
    sum += w;
  }
  p.product = product;
  p.mean = s.path_weights.empty() ? 1.0f : sum / static_cast<float>(s.path_weights.size());
  return p;
}

}  // namespace

namespace {

// A node's out-edges in the order the depth-first walk takes them: by target, label, then weight (IEEE
// total order), stored order among equals. Over the store's maps: the edges themselves.
class StoreOutEdges {
 public:
  using Edge_ = const Edge*;
  explicit StoreOutEdges(const GraphView& store) : store_(store) {}
  // The pointers point into the store's span for this node. stable_sort keeps stored order among
  // edges that tie on all three keys. For example, edges (7,"b"), (3,"a"), (7,"a") are walked as
  // 3a, 7a, 7b.
  void fill(std::uint64_t node, std::vector<Edge_>& out) const {
    const std::span<const Edge> list = store_.out_edges(node);
    out.clear();
    out.reserve(list.size());
    for (const Edge& e : list) out.push_back(&e);
    std::stable_sort(out.begin(), out.end(), [](const Edge* a, const Edge* b) {
      if (a->target_id != b->target_id) return a->target_id < b->target_id;
      if (a->label != b->label) return a->label < b->label;
      return total_order_key(a->weight) < total_order_key(b->weight);
    });
  }
  std::uint64_t target(Edge_ e) const { return e->target_id; }
  const std::string& label(Edge_ e) const { return e->label; }
  float weight(Edge_ e) const { return e->weight; }

 private:
  const GraphView& store_;
};

// The same over the store's compact adjacency: an edge is (its source's position, its place in the
// source's out-slice); targets compare by position and labels by rank, which give the id and text orders.
class AdjacencyOutEdges {
 public:
  // Two 32-bit indices instead of a pointer. The target, label and weight are read back through
  // the adjacency only when the walk asks for them.
  struct Edge_ {
    std::uint32_t source;
    std::uint32_t index;
  };
  explicit AdjacencyOutEdges(const CompactAdjacency& adj) : adj_(adj) {}
  void fill(std::uint64_t node, std::vector<Edge_>& out) const {
    out.clear();
    const std::uint32_t p = adj_.position(node);
    if (p == CompactAdjacency::NONE) return;  // a node added since the adjacency was built has no edges
    const auto targets = adj_.out_targets(p);
    const auto labels = adj_.out_labels(p);
    const auto weights = adj_.out_weights(p);
    out.reserve(targets.size());
    for (std::uint32_t k = 0; k < targets.size(); ++k) out.push_back(Edge_{p, k});
    // std::sort is not stable, so the final comparison on the slice index makes the order total.
    // This reproduces the stored-order tie-break of StoreOutEdges, so both edge sources walk edges
    // in the same order.
    std::sort(out.begin(), out.end(), [&](const Edge_& a, const Edge_& b) {
      if (targets[a.index] != targets[b.index]) return targets[a.index] < targets[b.index];
      const std::uint32_t ra = adj_.label_rank(labels[a.index]), rb = adj_.label_rank(labels[b.index]);
      if (ra != rb) return ra < rb;
      const auto wa = total_order_key(weights[a.index]), wb = total_order_key(weights[b.index]);
      if (wa != wb) return wa < wb;
      return a.index < b.index;
    });
  }
  // Turns the stored position back into a node id, so paths hold ids whichever edge source ran.
  std::uint64_t target(Edge_ e) const { return adj_.id(adj_.out_targets(e.source)[e.index]); }
  const std::string& label(Edge_ e) const { return adj_.label(adj_.out_labels(e.source)[e.index]); }
  float weight(Edge_ e) const { return adj_.out_weights(e.source)[e.index]; }

 private:
  const CompactAdjacency& adj_;
};

// Expects `state` to already end its path at `current`, with `current` in on_path. It returns an
// error only when a budget runs out and `truncate` is off. A truncated or max_paths stop returns
// success with `state.stopped` set.
template <class Road>
Result<void> dfs(const Road& road, std::uint64_t current, std::uint64_t target, const BoundedPathConfig& config,
                 const TraversalBudget& budget, std::size_t depth_limit, BoundedPathState& state) {
  // One frame per node on the current path: its out-edges in walk order and the next one to take. The
  // recursion of the plain formulation becomes a push; its return becomes a pop followed by the parent's
  // "restore the path, leave the loop when stopped" step.
  struct Frame {
    std::vector<typename Road::Edge_> edges;
    std::size_t next = 0;
    bool done = false;
  };
  std::vector<Frame> stack;
  // A scratch buffer that `fill` reuses on every call; each frame takes its own copy.
  std::vector<typename Road::Edge_> edges;

  // With `truncate` on, it marks the search stopped and returns success, so the stack unwinds
  // normally. Otherwise the error carries the counters as they are at this moment.
  auto fail_or_stop = [&](BudgetDimension dim) -> Result<void> {
    if (budget.truncate) {
      state.stopped = true;
      return {};
    }
    return fail(exhausted(dim, state.visited_nodes, state.traversed_edges, state.peak_frontier_size,
                          state.depth_reached));
  };

  // Steps 1 to 6 at `node`: true when a frame for its edge loop was pushed.
  auto enter = [&](std::uint64_t node) -> Result<bool> {
    if (state.stopped) return false;
    // Hop count so far; path_nodes always holds one more entry than path_weights.
    const std::size_t depth = state.path_weights.size();
    state.depth_reached = std::max(state.depth_reached, depth);
    // The target is recorded but never expanded, so every path ends at its first arrival at the
    // target. The search stops once max_paths paths have been collected.
    if (node == target) {
      state.paths.push_back(make_path(state));
      if (state.paths.size() >= config.max_paths) state.stopped = true;
      return false;
    }
    // A node at the hop limit is not expanded. With a limit of 2, nodes two hops away can still
    // match the target but add no edges.
    if (depth >= depth_limit) return false;
    road.fill(node, edges);
    // The peak is recorded before the budget test, so an error reports the out-degree that broke
    // the budget.
    state.peak_frontier_size = std::max(state.peak_frontier_size, edges.size());
    if (edges.size() > budget.max_frontier_size) {
      VZ_TRY_VOID(fail_or_stop(BudgetDimension::FrontierSize));
      return false;
    }
    Frame f;
    // A copy, because the next `enter` refills `edges`.
    f.edges = edges;
    stack.push_back(std::move(f));
    return true;
  };

  auto pop_path = [&] {
    state.on_path.erase(state.path_nodes.back());
    state.path_nodes.pop_back();
    state.path_weights.pop_back();
    state.path_labels.pop_back();
  };

  // If the start node pushes no frame (it is the target, the limit is 0, or its out-degree is over
  // budget), the loop never runs.
  auto first = enter(current);
  if (!first) return fail(std::move(first).error());
  while (!stack.empty()) {
    Frame& f = stack.back();
    // A finished frame is popped. When it was the start node's frame, the start node stays on the
    // path. Otherwise the child node is removed from the path and any stop is handed to the parent
    // frame, so the parent takes no more edges.
    if (f.done || f.next >= f.edges.size()) {
      stack.pop_back();
      if (stack.empty()) break;
      pop_path();  // back in the parent, after the recursion into this node
      if (state.stopped) stack.back().done = true;
      continue;
    }
    // `next` advances before any test, so a rejected edge is never retried.
    const typename Road::Edge_ e = f.edges[f.next++];
    const std::size_t depth = state.path_weights.size();
    // Tested before counting. With max_examined_edges 3, the fourth edge trips the budget without
    // being counted.
    if (state.traversed_edges >= budget.max_examined_edges) {
      VZ_TRY_VOID(fail_or_stop(BudgetDimension::ExaminedEdges));
      f.done = true;
      continue;
    }
    ++state.traversed_edges;
    const std::string& label = road.label(e);
    // The hop index equals the current depth. A hop past the end of the pattern is rejected, so
    // the pattern's length also caps the path length.
    if (config.label_pattern && (depth >= config.label_pattern->size() || label != (*config.label_pattern)[depth])) {
      continue;
    }
    const std::uint64_t to = road.target(e);
    if (config.avoid_nodes.contains(to) || state.on_path.contains(to)) continue;
    // Counts each time a node joins the path, not distinct nodes. A node reached along two
    // different paths counts twice.
    if (state.visited_nodes >= budget.max_visited_nodes) {
      VZ_TRY_VOID(fail_or_stop(BudgetDimension::VisitedNodes));
      f.done = true;
      continue;
    }
    ++state.visited_nodes;
    state.on_path.insert(to);
    state.path_nodes.push_back(to);
    state.path_weights.push_back(road.weight(e));
    state.path_labels.push_back(label);
    auto pushed = enter(to);  // may grow the stack: `f` is not used after this
    if (!pushed) return fail(std::move(pushed).error());
    // A node that pushed no frame is left at once. This covers the target, the hop limit, an
    // oversized frontier, or a stop.
    if (!*pushed) {
      pop_path();
      if (state.stopped) stack.back().done = true;
    }
  }
  // Success also when stopped; callers read `state.stopped`.
  return {};
}

}  // namespace

Result<void> bounded_path_dfs(const GraphView& store, std::uint64_t current, std::uint64_t target,
                              const BoundedPathConfig& config, const TraversalBudget& budget,
                              std::size_t depth_limit, BoundedPathState& state) {
  return dfs(StoreOutEdges(store), current, target, config, budget, depth_limit, state);
}

Result<BoundedPathsOutput> bounded_all_paths(const GraphView& store, std::uint64_t source, std::uint64_t target,
                                             const BoundedPathConfig& config, const TraversalBudget& budget) {
  // Holding the shared pointer keeps the adjacency alive for the whole search.
  const std::shared_ptr<const CompactAdjacency> adjacency = store.compact();
  return bounded_all_paths(store, source, target, config, budget, adjacency.get());
}

Result<BoundedPathsOutput> bounded_all_paths(const GraphView& store, std::uint64_t source, std::uint64_t target,
                                             const BoundedPathConfig& config, const TraversalBudget& budget,
                                             const CompactAdjacency* adjacency) {
  // Zero budgets are rejected before any node lookup. A max_depth of 0 is allowed and limits paths
  // to zero hops.
  if (budget.max_visited_nodes == 0 || budget.max_examined_edges == 0 || budget.max_frontier_size == 0) {
    return fail(UlvarenError::invalid_input(kZeroTraversalBudget));
  }
  if (!store.contains(source)) return fail(UlvarenError::node_not_found(source));
  if (!store.contains(target)) return fail(UlvarenError::node_not_found(target));
  if (config.max_paths == 0) return fail(UlvarenError::invalid_input(kZeroMaxPaths));
  const std::size_t depth_limit = std::min(budget.max_depth, config.max_depth);
  BoundedPathState state;
  // The source starts on the path and counts as one visited node with a frontier of one.
  state.path_nodes = {source};
  state.on_path = {source};
  state.visited_nodes = 1;
  state.peak_frontier_size = 1;
  // The adjacency is used only when it is complete and knows the source. Otherwise the walk reads
  // the store's maps.
  if (adjacency != nullptr && adjacency->complete() && adjacency->position(source) != CompactAdjacency::NONE) {
    VZ_TRY_VOID(dfs(AdjacencyOutEdges(*adjacency), source, target, config, budget, depth_limit, state));
  } else {
    VZ_TRY_VOID(bounded_path_dfs(store, source, target, config, budget, depth_limit, state));
  }
  // Lexicographic by node sequence. Equal sequences, reached through parallel edges, keep their
  // walk order.
  std::stable_sort(state.paths.begin(), state.paths.end(),
                   [](const BoundedPath& a, const BoundedPath& b) { return a.nodes < b.nodes; });
  BoundedPathsOutput out;
  out.paths = std::move(state.paths);
  out.visited_nodes = state.visited_nodes;
  out.traversed_edges = state.traversed_edges;
  out.peak_frontier_size = state.peak_frontier_size;
  out.depth_reached = state.depth_reached;
  // Also true when the search stopped because max_paths paths were found.
  out.truncated = state.stopped;
  return out;
}

// The forward chain runs meeting → … → source and is reversed; the backward chain meeting → … →
// target is then appended. For forward parents b→a and backward parents b→c, c→d, the result is a,
// b, c, d. A missing map entry ends a chain early.
std::vector<std::uint64_t> reconstruct_bidirectional(std::uint64_t meeting, const ParentMap& forward,
                                                     const ParentMap& backward) {
  std::vector<std::uint64_t> path{meeting};
  for (const ParentEntry* e = forward.find(meeting); e != nullptr && e->parent; e = forward.find(*e->parent)) {
    path.push_back(*e->parent);
  }
  std::reverse(path.begin(), path.end());
  for (const ParentEntry* e = backward.find(meeting); e != nullptr && e->parent; e = backward.find(*e->parent)) {
    path.push_back(*e->parent);
  }
  return path;
}

namespace {

// The neighbours of a node for one side of the shortest-path search, over the store's maps: out-edge
// targets forward, sources of incoming edges backward, with the label when one is given; ascending, each
// once. Nodes are ids.
class StoreSides {
 public:
  StoreSides(const GraphView& store, const std::string* label) : store_(store), label_(label) {}
  void gather(std::uint64_t node, bool forward_side, std::vector<std::uint64_t>& out) const {
    out.clear();
    if (forward_side) {
      for (const Edge& e : store_.out_edges(node)) {
        if (label_ == nullptr || e.label == *label_) out.push_back(e.target_id);
      }
    } else {
      // With a label, each incoming source is kept only if one of its out-edges to `node` carries
      // that label.
      for (std::uint64_t s : store_.incoming_sources(node)) {
        if (label_ == nullptr) {
          out.push_back(s);
          continue;
        }
        for (const Edge& e : store_.out_edges(s)) {
          if (e.target_id == node && e.label == *label_) {
            out.push_back(s);
            break;
          }
        }
      }
    }
    // Sorting and deduplicating make neighbour order and counts independent of parallel edges.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  std::uint64_t id(std::uint64_t node) const { return node; }

 private:
  const GraphView& store_;
  const std::string* label_;
};

// The same over the store's compact adjacency: nodes are positions, which are in id order, so sorting
// and comparing them sorts and compares ids. The backward side reads the in-slice, whose labels are at
// hand, instead of the out-lists of every source.
class AdjacencySides {
 public:
  AdjacencySides(const CompactAdjacency& adj, const std::string* label) : adj_(adj) {
    if (label != nullptr) {
      filtered_ = true;
      label_ = adj.label_id(*label).value_or(CompactAdjacency::NONE);  // none: no edge passes
    }
  }
  void gather(std::uint64_t node, bool forward_side, std::vector<std::uint64_t>& out) const {
    out.clear();
    // Nodes here are adjacency positions, which fit in 32 bits.
    const auto p = static_cast<std::uint32_t>(node);
    const auto nodes = forward_side ? adj_.out_targets(p) : adj_.in_sources(p);
    const auto labels = forward_side ? adj_.out_labels(p) : adj_.in_labels(p);
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (!filtered_ || labels[i] == label_) out.push_back(nodes[i]);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  std::uint64_t id(std::uint64_t node) const { return adj_.id(static_cast<std::uint32_t>(node)); }

 private:
  const CompactAdjacency& adj_;
  bool filtered_ = false;
  std::uint32_t label_ = CompactAdjacency::NONE;
};

// The search between two distinct nodes, in the sides' terms of nodes; the path comes back as ids.
template <class Sides>
Result<ShortestPathOutput> shortest_between(const Sides& sides, std::uint64_t source, std::uint64_t target,
                                            const TraversalBudget& budget) {
  ShortestPathOutput out;
  ParentMap forward, backward;
  // Both roots sit at depth 0 with no parent and count toward visited nodes and frontier size.
  forward.assign(source, ParentEntry{0, std::nullopt});
  backward.assign(target, ParentEntry{0, std::nullopt});
  std::vector<std::uint64_t> ffront{source}, bfront{target}, next, candidates, neighbours;
  out.visited_nodes = 2;
  out.peak_frontier_size = 2;
  std::optional<std::pair<std::uint64_t, std::size_t>> best;  // (meeting node, total distance)

  auto budget_error = [&](BudgetDimension dim) {
    return fail(exhausted(dim, out.visited_nodes, out.traversed_edges, out.peak_frontier_size, out.depth_reached));
  };

  bool finished = false;
  while (!finished) {
    // Each frontier holds the nodes of one level, so its first node gives that side's depth.
    // Searching stops once the summed depths reach the best meeting's length, or reach max_depth.
    // For example, forward depth 2 plus backward depth 1 meets a max_depth of 3.
    const std::size_t level = forward.find(ffront.front())->depth + backward.find(bfront.front())->depth;
    if (best && level >= best->second) break;
    if (level >= budget.max_depth) {
      if (budget.truncate) break;
      return budget_error(BudgetDimension::Depth);
    }
    // Expands the smaller frontier; on a tie, the forward side.
    const bool forward_side = !(ffront.size() > bfront.size());
    ParentMap& mine = forward_side ? forward : backward;
    const ParentMap& other = forward_side ? backward : forward;
    std::vector<std::uint64_t>& frontier = forward_side ? ffront : bfront;
    const std::vector<std::uint64_t>& other_frontier = forward_side ? bfront : ffront;
    next.clear();
    candidates.clear();
    for (std::uint64_t node : frontier) {
      const std::size_t d = mine.find(node)->depth;
      sides.gather(node, forward_side, neighbours);
      for (std::uint64_t n : neighbours) {
        // Counted per distinct neighbour after `gather` deduplicates, so parallel edges count once
        // here but separately in the depth-first walk.
        if (out.traversed_edges >= budget.max_examined_edges) {
          if (budget.truncate) {
            finished = true;
            break;
          }
          return budget_error(BudgetDimension::ExaminedEdges);
        }
        ++out.traversed_edges;
        if (!mine.contains(n)) {
          if (out.visited_nodes >= budget.max_visited_nodes) {
            if (budget.truncate) {
              finished = true;
              break;
            }
            return budget_error(BudgetDimension::VisitedNodes);
          }
          // The first frontier node (in ascending order) to reach `n` becomes its parent, one
          // level deeper.
          mine.assign(n, ParentEntry{d + 1, node});
          out.depth_reached = std::max(out.depth_reached, d + 1);
          next.push_back(n);
          ++out.visited_nodes;
        }
        // A node already on this side can still be a meeting if the other side holds it.
        if (other.contains(n)) candidates.push_back(n);
      }
      if (finished) break;
    }
    if (finished) break;  // an exhausted budget ends the search before this level's meetings count
    for (std::uint64_t c : candidates) {
      const std::size_t total = forward.find(c)->depth + backward.find(c)->depth;
      // Keeps the shortest meeting, and on equal length the smallest node. Positions and ids
      // compare alike.
      if (!best || total < best->second || (total == best->second && c < best->first)) best = {c, total};
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    // The frontier size counts both frontiers together: the one just grown and the other side's.
    const std::size_t size = next.size() + other_frontier.size();
    out.peak_frontier_size = std::max(out.peak_frontier_size, size);
    if (size > budget.max_frontier_size) {
      if (budget.truncate) break;
      return budget_error(BudgetDimension::FrontierSize);
    }
    frontier.swap(next);
    // One side has nothing left to expand; any meeting already found stands.
    if (ffront.empty() || bfront.empty()) break;
  }
  if (best) {
    std::vector<std::uint64_t> path = reconstruct_bidirectional(best->first, forward, backward);
    // Positions become ids; for StoreSides this is the identity.
    for (std::uint64_t& node : path) node = sides.id(node);
    out.path = std::move(path);
  }
  return out;
}

}  // namespace

Result<ShortestPathOutput> bidirectional_shortest_path(const GraphView& store, std::uint64_t source,
                                                       std::uint64_t target, const std::string* label,
                                                       const TraversalBudget& budget,
                                                       const CompactAdjacency* adjacency) {
  if (budget.max_visited_nodes == 0 || budget.max_examined_edges == 0 || budget.max_frontier_size == 0) {
    return fail(UlvarenError::invalid_input(kZeroTraversalBudget));
  }
  if (!store.contains(source)) return fail(UlvarenError::node_not_found(source));
  if (!store.contains(target)) return fail(UlvarenError::node_not_found(target));
  // A zero-hop path is returned without searching: one visited node, depth 0.
  if (source == target) {
    ShortestPathOutput out;
    out.path = std::vector<std::uint64_t>{source};
    out.visited_nodes = 1;
    out.peak_frontier_size = 1;
    return out;
  }
  // The adjacency is used only when it is complete and holds both endpoints; otherwise the search
  // reads the store's maps.
  if (adjacency != nullptr && adjacency->complete()) {
    const std::uint32_t s = adjacency->position(source), t = adjacency->position(target);
    if (s != CompactAdjacency::NONE && t != CompactAdjacency::NONE)
      return shortest_between(AdjacencySides(*adjacency, label), s, t, budget);
  }
  return shortest_between(StoreSides(store, label), source, target, budget);
}

Result<ShortestPathOutput> bidirectional_shortest_path(const GraphView& store, std::uint64_t source,
                                                       std::uint64_t target, const std::string* label,
                                                       const TraversalBudget& budget) {
  // Keeps the store's adjacency alive for the duration of the search.
  const std::shared_ptr<const CompactAdjacency> adjacency = store.compact();
  return bidirectional_shortest_path(store, source, target, label, budget, adjacency.get());
}

}  // namespace vizodozav::pathfinding
