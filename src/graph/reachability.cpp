#include "graph/reachability.hpp"
#include "graph/walk_tables.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "checked.hpp"
#include "compact_adjacency.hpp"
#include "graph/id_map.hpp"

namespace vizodozav::reachability {

namespace {

// A growable array of trivially copyable values for the walks' per-thread buffers, whose appends are
// inlined stores: room for a node's candidates is made once (`grow_by`), where a vector's push_back is a
// call on every append. Elements that `grow_by` adds are not initialised: the caller writes them.
template <class T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  void clear() { size_ = 0; }
  // Appends n elements left for the caller to write; returns the first.
  T* grow_by(std::size_t n) {
    if (capacity_ - size_ < n) reallocate(size_ + n);
    T* first = data_.get() + size_;
    size_ += n;
    return first;
  }
  void shrink_to(std::size_t n) { size_ = n; }
  T& push_back(const T& x) {
    T* at = grow_by(1);
    *at = x;
    return *at;
  }

 private:
  [[gnu::noinline]] void reallocate(std::size_t wanted) {
    const std::size_t capacity = std::max({wanted, capacity_ * 2, std::size_t{16}});
    auto data = std::make_unique_for_overwrite<T[]>(capacity);
    std::copy(data_.get(), data_.get() + size_, data.get());
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};


// The configured labels as a test per edge (walk_tables.hpp): a walk hashes a long list once; a lookup of
// one node scans it.
LabelSet label_test(const ReachabilityConfig& config, bool hash) {
  return LabelSet(config.labels ? &*config.labels : nullptr, hash);
}

bool label_allowed(const ReachabilityConfig& config, const std::string& label) {
  if (!config.labels) return true;
  for (const std::string& l : *config.labels) {
    if (l == label) return true;
  }
  return false;
}

// The neighbour ids of `node` into `out` (cleared first), ascending and distinct. Incoming neighbours come
// from the store's source list; only a label filter makes us look at the sources' edges, and then without
// copying any metadata.
//
// A serial walk passes its EdgesByTarget (walk_tables.hpp) for the incoming steps of a label filter.

void gather_targets(const GraphView& store, std::uint64_t node, const ReachabilityConfig& config,
                    const LabelSet& labels, std::vector<std::uint64_t>& out, EdgesByTarget* by_target = nullptr) {
  out.clear();
  if (config.labels && config.labels->empty()) return;
  if (config.direction != 1) {
    for (const Edge& e : store.out_edges(node)) {
      if (labels.allows(e.label)) out.push_back(e.target_id);
    }
  }
  if (config.direction != 0) {
    std::span<const std::uint64_t> sources = store.incoming_sources(node);
    if (!config.labels) {
      out.insert(out.end(), sources.begin(), sources.end());
    } else {
      for (std::uint64_t s : sources) {
        if (by_target != nullptr) {
          if (const auto list = store.out_edges(s); list.size() >= EdgesByTarget::MIN) {
            if (const auto* at = by_target->positions(s, list, node))
              for (std::size_t i : *at)
                if (labels.allows(list[i].label)) {
                  out.push_back(s);
                  break;
                }
            continue;
          }
        }
        for (const Edge& e : store.out_edges(s)) {
          if (e.target_id == node && labels.allows(e.label)) {
            out.push_back(s);
            break;
          }
        }
      }
    }
  }
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

void gather_targets(const GraphView& store, std::uint64_t node, const ReachabilityConfig& config,
                    std::vector<std::uint64_t>& out) {
  gather_targets(store, node, config, label_test(config, false), out);
}

using DepthMap = IdMap<std::size_t>;

// The configured labels as ids of a compact adjacency: every label, none, or a list (labels that no
// edge carries drop out; then no edge passes).
struct CompactLabels {
  bool all = true;
  std::vector<std::uint32_t> ids;
  std::vector<bool> allowed;  // by label id: a test per edge that does not grow with the list

  CompactLabels(const CompactAdjacency& adj, const ReachabilityConfig& config) {
    if (!config.labels) return;
    all = false;
    allowed.assign(adj.label_count(), false);
    for (const std::string& l : *config.labels)
      if (auto id = adj.label_id(l)) {
        ids.push_back(*id);
        if (*id < allowed.size()) allowed[*id] = true;
      }
  }
  bool passes(std::uint32_t label) const { return all || (label < allowed.size() && allowed[label]); }
};

// gather_targets over positions: the node's neighbour positions, ascending and distinct (positions are
// in id order, so this is gather_targets' order).
void gather_positions(const CompactAdjacency& adj, std::uint32_t node, const ReachabilityConfig& config,
                      const CompactLabels& labels, std::vector<std::uint32_t>& out, std::vector<std::uint32_t>& tmp) {
  out.clear();
  if (!labels.all && labels.ids.empty()) return;
  if (config.direction != 1) {
    const auto targets = adj.out_targets(node);
    if (labels.all) {
      out.insert(out.end(), targets.begin(), targets.end());
    } else {
      const auto ls = adj.out_labels(node);
      for (std::size_t i = 0; i < targets.size(); ++i)
        if (labels.passes(ls[i])) out.push_back(targets[i]);
    }
  }
  if (config.direction != 0) {
    const auto sources = adj.in_sources(node);
    if (labels.all) {
      out.insert(out.end(), sources.begin(), sources.end());
    } else {
      const auto ls = adj.in_labels(node);
      for (std::size_t i = 0; i < sources.size(); ++i)
        if (labels.passes(ls[i])) out.push_back(sources[i]);
    }
  }
  if (out.size() > 1) {
    sort_by_position(std::span(out), tmp, [](std::uint32_t p) { return p; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}


UlvarenError budget_error(BudgetDimension dim, std::size_t visited, std::size_t edges, std::size_t frontier,
                          std::size_t depth) {
  return UlvarenError::traversal_budget_exceeded(dim, visited, edges, frontier, depth);
}

void sort_hits(std::vector<ReachabilityHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const ReachabilityHit& a, const ReachabilityHit& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node_id < b.node_id;
  });
}

bool step_key_less(const ReachabilityStep& a, const ReachabilityStep& b) {
  return std::tie(a.to, a.label, a.edge_source, a.edge_target) < std::tie(b.to, b.label, b.edge_source, b.edge_target);
}

bool step_key_equal(const ReachabilityStep& a, const ReachabilityStep& b) {
  return a.to == b.to && a.label == b.label && a.edge_source == b.edge_source && a.edge_target == b.edge_target;
}

}  // namespace

std::pair<std::size_t, std::size_t> level_chunking(std::size_t frontier, std::size_t threads) {
  if (frontier < kParallelLevelThreshold || std::min(frontier, threads) < 2) return {1, frontier};
  const std::size_t wanted = std::min(frontier, threads);
  const std::size_t c = (frontier + wanted - 1) / wanted;
  return {(frontier + c - 1) / c, c};
}

namespace {

// validate's checks after the start node's.
Result<void> validate_config(const ReachabilityConfig& config) {
  if (config.min_depth > config.max_depth) {
    return fail(UlvarenError::invalid_input("Reachability min_depth 不能大于 max_depth"));
  }
  if (config.max_visited_nodes == 0 || config.max_results == 0 || config.max_examined_edges == 0 ||
      config.max_frontier_size == 0) {
    return fail(UlvarenError::invalid_input("Reachability 查询预算必须大于 0"));
  }
  return {};
}

}  // namespace

Result<void> validate(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config) {
  if (!store.contains(start)) return fail(UlvarenError::node_not_found(start));
  return validate_config(config);
}

std::vector<std::uint64_t> collect_targets(const GraphView& store, std::uint64_t node,
                                           const ReachabilityConfig& config) {
  std::vector<std::uint64_t> out;
  gather_targets(store, node, config, out);
  return out;
}

std::size_t collect_target_slots(const GraphView& store, const SlotView& slots, std::uint64_t node,
                                 const ReachabilityConfig& config, std::span<std::uint64_t> bitmap) {
  std::vector<std::uint64_t> ids;
  gather_targets(store, node, config, ids);
  for (std::uint64_t id : ids) {
    auto it = slots.id_to_slot->find(id);
    if (it == slots.id_to_slot->end()) continue;
    bitmap[it->second / 64] |= std::uint64_t{1} << (it->second % 64);
  }
  return ids.size();
}

std::vector<ReachabilityStep> collect_steps(const GraphView& store, std::uint64_t node,
                                            const ReachabilityConfig& config) {
  std::vector<ReachabilityStep> steps;
  if (config.direction != 1) {
    for (const Edge& e : store.out_edges(node)) {
      if (!label_allowed(config, e.label)) continue;
      steps.push_back(ReachabilityStep{e.label, e.metadata, node, e.target_id, node, e.target_id, e.weight});
    }
  }
  if (config.direction != 0) {
    for (IncomingEdge& e : store.incoming_edges(node)) {
      if (!label_allowed(config, e.label)) continue;
      steps.push_back(
          ReachabilityStep{std::move(e.label), std::move(e.metadata), node, e.source_id, e.source_id, node, e.weight});
    }
  }
  std::stable_sort(steps.begin(), steps.end(), step_key_less);
  steps.erase(std::unique(steps.begin(), steps.end(), step_key_equal), steps.end());
  return steps;
}

namespace {

// A candidate step before it is taken: the edge's fields stay in the store (or in the node's incoming
// list) until the step reaches a node not seen before, so edges into visited nodes copy nothing.
struct StepRef {
  std::uint64_t to = 0;
  const std::string* label = nullptr;
  std::uint64_t edge_source = 0;
  std::uint64_t edge_target = 0;
  const Json* metadata = nullptr;
  float weight = 1.0f;
  std::uint32_t order = 0;  // place among the node's candidates before sorting
};

// collect_steps' key (to, label, edge_source, edge_target); `order` breaks ties, so an unstable sort gives
// the stable order without the temporary buffer a stable sort allocates.
bool ref_key_equal(const StepRef& a, const StepRef& b) {
  return a.to == b.to && a.edge_source == b.edge_source && a.edge_target == b.edge_target &&
         (a.label == b.label || *a.label == *b.label);
}

bool ref_less(const StepRef& a, const StepRef& b) {
  if (a.to != b.to) return a.to < b.to;
  if (a.label != b.label) {
    if (const int c = a.label->compare(*b.label); c != 0) return c < 0;
  }
  if (a.edge_source != b.edge_source) return a.edge_source < b.edge_source;
  if (a.edge_target != b.edge_target) return a.edge_target < b.edge_target;
  return a.order < b.order;
}

// collect_steps without the copies: `incoming` keeps the node's incoming edges the refs point into.
void gather_step_refs(const GraphView& store, std::uint64_t node, const ReachabilityConfig& config,
                      const LabelSet& labels, std::vector<IncomingEdge>& incoming, std::vector<StepRef>& out) {
  out.clear();
  incoming.clear();
  if (config.direction != 1) {
    for (const Edge& e : store.out_edges(node)) {
      if (!labels.allows(e.label)) continue;
      out.push_back(StepRef{e.target_id, &e.label, node, e.target_id, &e.metadata, e.weight,
                            static_cast<std::uint32_t>(out.size())});
    }
  }
  if (config.direction != 0) {
    incoming = store.incoming_edges(node);
    for (const IncomingEdge& e : incoming) {
      if (!labels.allows(e.label)) continue;
      out.push_back(StepRef{e.source_id, &e.label, e.source_id, node, &e.metadata, e.weight,
                            static_cast<std::uint32_t>(out.size())});
    }
  }
  if (out.size() > 1) {
    std::sort(out.begin(), out.end(), ref_less);
    out.erase(std::unique(out.begin(), out.end(), ref_key_equal), out.end());
  }
}

// Sorts distinct keys ascending. A node's few candidates are placed by counting the smaller keys (no
// branch to mispredict, where a comparison sort of a dozen random keys mispredicts about half its
// branches); more go through std::sort.
void sort_distinct_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& tmp) {
  const std::size_t n = keys.size();
  if (n > 24) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  tmp.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t rank = 0;
    for (std::size_t j = 0; j < n; ++j) rank += keys[j] < keys[i];
    tmp[rank] = keys[i];
  }
  keys.swap(tmp);
}

// The detailed walk over the store's maps: candidates come from the node's out-list and its incoming
// list, visited nodes go to a hash map.
class StoreRoad {
 public:
  using Candidate = StepRef;
  StoreRoad(const GraphView& store, const ReachabilityConfig& config)
      : store_(store), config_(config), labels_(label_test(config, true)), b_(scratch()) {}
  ~StoreRoad() {
    constexpr std::size_t keep = std::size_t{1} << 14;
    b_.incoming.clear();
    if (b_.candidates.capacity() > keep) std::vector<StepRef>().swap(b_.candidates);
    if (b_.incoming.capacity() > keep) std::vector<IncomingEdge>().swap(b_.incoming);
  }
  static constexpr bool KEYS_32 = false;
  std::uint64_t key_32(std::size_t) const { return 0; }
  void begin(std::uint64_t start) { mark_id(start); }
  void prefetch_slices(std::size_t) const {}
  std::span<const StepRef> gather(std::size_t, std::uint64_t node) {
    Buffers& b = b_;
    gather_step_refs(store_, node, config_, labels_, b.incoming, b.candidates);
    return b.candidates;
  }
  std::size_t visited() const { return visited_.size(); }
  bool seen(const StepRef& s) const { return visited_.contains(s.to); }
  void mark(const StepRef& s, bool) { mark_id(s.to); }
  std::uint64_t id(const StepRef& s) const { return s.to; }
  // The edge's fields into the tree's new entry (the last).
  void fill(const StepRef& s, ReachedTree& tree, ReachedEntry& e) {
    e.weight = s.weight;
    e.against = s.edge_target != s.to;
    if (!s.metadata->is_null()) {
      e.metadata = static_cast<std::uint32_t>(tree.metadata.size());
      tree.metadata.push_back(*s.metadata);
    }
    e.label = label_index(*s.label, tree);
  }

 private:
  struct Buffers {
    std::vector<StepRef> candidates;
    std::vector<IncomingEdge> incoming;  // the refs of incoming candidates point into it
  };
  std::uint32_t label_index(const std::string& label, ReachedTree& tree) {
    if (!tree.labels.empty() && tree.labels[last_index_] == label) return last_index_;
    std::uint32_t index = 0;
    if (auto it = label_indices_.find(label); it != label_indices_.end()) {
      index = it->second;
    } else {
      index = static_cast<std::uint32_t>(tree.labels.size());
      tree.labels.push_back(label);
      label_indices_.emplace(label, index);
    }
    last_index_ = index;
    return index;
  }
  [[gnu::noinline]] static Buffers& scratch() {  // out of line: looked up once per walk
    thread_local Buffers b;
    return b;
  }
  void mark_id(std::uint64_t id) { visited_.assign(id, 0); }

  const GraphView& store_;
  const ReachabilityConfig& config_;
  const LabelSet labels_;
  Buffers& b_;  // the thread's, looked up once
  IdMap<char> visited_;
  std::unordered_map<std::string, std::uint32_t> label_indices_;
  std::uint32_t last_index_ = 0;  // the label of the last step, for runs of one label
};

// A candidate edge of the walk over the compact adjacency, in positions (which are in id order, so
// comparing positions compares ids): the edge is the owner's out-edge number `index`.
struct PositionRef {
  std::uint32_t to = 0;
  std::uint32_t label_rank = 0;
  std::uint32_t edge_source = 0;
  std::uint32_t edge_target = 0;
  std::uint32_t order = 0;  // place among the node's candidates before sorting
  std::uint32_t label = 0;
  std::uint32_t index = 0;
  // The owner of the edge is its source.
  bool operator<(const PositionRef& o) const {
    return std::tie(to, label_rank, edge_source, edge_target, order) <
           std::tie(o.to, o.label_rank, o.edge_source, o.edge_target, o.order);
  }
  bool same_key(const PositionRef& o) const {
    return to == o.to && label_rank == o.label_rank && edge_source == o.edge_source && edge_target == o.edge_target;
  }
};

// The same walk over the store's compact adjacency: candidates are read from the position slices (an
// edge's own record only for the metadata of a step that reaches a new node), visited nodes are the
// thread's position stamps.
class AdjacencyRoad {
 public:
  using Candidate = PositionRef;
  AdjacencyRoad(const CompactAdjacency& adj, const ReachabilityConfig& config)
      : adj_(adj), config_(config), labels_(adj, config), marks_(adj.node_count()), b_(scratch()) {
    b_.positions.clear();
    b_.seen_labels.clear();
  }
  ~AdjacencyRoad() {
    constexpr std::size_t keep = std::size_t{1} << 14;
    if (b_.candidates.capacity() > keep) std::vector<PositionRef>().swap(b_.candidates);
    if (b_.positions.capacity() > keep) b_.positions = PodBuffer<std::uint32_t>();
    if (b_.keys.capacity() > keep) std::vector<std::uint64_t>().swap(b_.keys);
    if (b_.sorted.capacity() > keep) std::vector<std::uint64_t>().swap(b_.sorted);
  }
  static constexpr bool KEYS_32 = true;
  std::uint64_t key_32(std::size_t entry) const { return b_.positions[entry]; }  // positions are in id order
  void begin(std::uint64_t start) { mark_position(adj_.position(start)); }
  void prefetch_slices(std::size_t entry) const { adj_.prefetch_out(b_.positions[entry]); }
  std::span<const PositionRef> gather(std::size_t entry, std::uint64_t) {
    Buffers& b = b_;
    std::vector<PositionRef>& out = b.candidates;
    out.clear();
    const std::uint32_t node = b.positions[entry];
    if (!labels_.all && labels_.ids.empty()) return out;
    if (config_.direction == 0 && adj_.label_count() <= 0xffff && adj_.out_targets(node).size() <= 0xffff) {
      // Out-edges only: the order (target, label, stored place) packed into one integer per edge.
      const auto targets = adj_.out_targets(node);
      const auto ls = adj_.out_labels(node);
      std::vector<std::uint64_t>& keys = b.keys;
      keys.clear();
      for (std::uint32_t k = 0; k < targets.size(); ++k) {
        if (!labels_.passes(ls[k])) continue;
        keys.push_back(std::uint64_t{targets[k]} << 32 | std::uint64_t{adj_.label_rank(ls[k])} << 16 | k);
      }
      sort_distinct_keys(keys, b.sorted);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && keys[i] >> 16 == keys[i - 1] >> 16) continue;  // the same edge stored twice
        const auto to = static_cast<std::uint32_t>(keys[i] >> 32);
        const auto k = static_cast<std::uint32_t>(keys[i] & 0xffff);
        out.push_back(PositionRef{to, 0, node, to, 0, ls[k], k});
      }
      return out;
    }
    if (config_.direction != 1) {
      const auto targets = adj_.out_targets(node);
      const auto ls = adj_.out_labels(node);
      for (std::uint32_t k = 0; k < targets.size(); ++k) {
        if (!labels_.passes(ls[k])) continue;
        out.push_back(PositionRef{targets[k], adj_.label_rank(ls[k]), node, targets[k],
                                  static_cast<std::uint32_t>(out.size()), ls[k], k});
      }
    }
    if (config_.direction != 0) {
      const auto sources = adj_.in_sources(node);
      const auto ls = adj_.in_labels(node);
      const auto indices = adj_.in_edge_indices(node);
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!labels_.passes(ls[i])) continue;
        out.push_back(PositionRef{sources[i], adj_.label_rank(ls[i]), sources[i], node,
                                  static_cast<std::uint32_t>(out.size()), ls[i], indices[i]});
      }
    }
    if (out.size() > 1) {
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end(),
                            [](const PositionRef& a, const PositionRef& b) { return a.same_key(b); }),
                out.end());
    }
    return out;
  }
  // The node's candidate count when they may be taken in stored order instead of sorted, else NPOS: out-edges
  // only, each to a different node. The walk takes them so only when no budget can run out on the way;
  // then the same nodes are reached over the same edges whatever the order (each target has one edge),
  // and the walk puts the new nodes in id order itself where the order matters.
  static constexpr std::size_t NPOS = ~std::size_t{0};
  std::size_t stored_order_count(std::size_t entry) const {
    const std::uint32_t node = b_.positions[entry];
    if (config_.direction != 0 || adj_.repeats_targets(node)) return NPOS;
    if (labels_.all) return adj_.out_targets(node).size();
    std::size_t c = 0;
    for (std::uint32_t l : adj_.out_labels(node)) c += labels_.passes(l);
    return c;
  }
  // Takes the node's candidates in stored order: each node not seen before is marked and gets the next
  // of `entries` (room for stored_order_count of them), reached from `parent` at `depth`. Returns how
  // many it filled.
  std::size_t take_in_stored_order(std::size_t parent, std::size_t depth, bool expands, ReachedTree& tree,
                                   ReachedEntry* entries) {
    const std::uint32_t node = b_.positions[parent];
    const auto targets = adj_.out_targets(node);
    const auto weights = adj_.out_weights(node);
    const bool metadata = adj_.has_metadata(node);
    // One label in the whole adjacency and no filter: every edge's label is that one, unread.
    const bool read_labels = !labels_.all || adj_.label_count() > 1;
    const std::uint32_t* ls = read_labels ? adj_.out_labels(node).data() : nullptr;
    const std::size_t first = b_.positions.size();
    std::uint32_t* positions = b_.positions.grow_by(targets.size());
    std::size_t made = 0;
    for (std::uint32_t k = 0; k < targets.size(); ++k) {
      const std::uint32_t label = read_labels ? ls[k] : 0;
      if (!labels_.all && !labels_.passes(label)) continue;
      const std::uint32_t t = targets[k];
      if (marks_.test_and_set(t)) continue;
      if (expands) adj_.prefetch_offsets(t);
      positions[made] = t;
      ReachedEntry& e = entries[made++];
      e = ReachedEntry{.parent = parent, .depth = depth, .node = adj_.id(t), .weight = weights[k]};
      if (metadata) {
        if (const Json& m = adj_.out_edge(node, k).metadata; !m.is_null()) {
          e.metadata = static_cast<std::uint32_t>(tree.metadata.size());
          tree.metadata.push_back(m);
        }
      }
      e.label = label_index(label, tree);
    }
    b_.positions.shrink_to(first + made);
    visited_ += made;
    return made;
  }
  std::size_t visited() const { return visited_; }
  bool seen(const PositionRef& s) const { return marks_.marked(s.to); }
  // `expands`: the node will be expanded later, so its offsets are fetched now.
  void mark(const PositionRef& s, bool expands) {
    if (expands) adj_.prefetch_offsets(s.to);
    mark_position(s.to);
  }
  std::uint64_t id(const PositionRef& s) const { return adj_.id(s.to); }
  // The edge's fields into the tree's new entry (the last).
  void fill(const PositionRef& s, ReachedTree& tree, ReachedEntry& e) {
    const std::uint32_t owner = s.edge_source;  // the edge is its source's out-edge
    e.weight = adj_.out_weights(owner)[s.index];
    e.against = s.edge_target != s.to;
    if (adj_.has_metadata(owner)) {
      if (const Json& m = adj_.out_edge(owner, s.index).metadata; !m.is_null()) {
        e.metadata = static_cast<std::uint32_t>(tree.metadata.size());
        tree.metadata.push_back(m);
      }
    }
    e.label = label_index(s.label, tree);
  }

 private:
  struct Buffers {
    std::vector<PositionRef> candidates;
    PodBuffer<std::uint32_t> positions;  // per entry of the walk, its node's position
    std::vector<std::uint32_t> seen_labels;  // the tree's labels as adjacency label ids
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> sorted;
  };
  std::uint32_t label_index(std::uint32_t label, ReachedTree& tree) {
    if (label == last_label_) return last_index_;
    std::uint32_t index = 0;
    std::vector<std::uint32_t>& seen = b_.seen_labels;
    if (auto it = std::find(seen.begin(), seen.end(), label); it != seen.end()) {
      index = static_cast<std::uint32_t>(it - seen.begin());
    } else {
      index = static_cast<std::uint32_t>(tree.labels.size());
      tree.labels.push_back(adj_.label(label));
      seen.push_back(label);
    }
    last_label_ = label;
    last_index_ = index;
    return index;
  }
  [[gnu::noinline]] static Buffers& scratch() {  // out of line: looked up once per walk
    thread_local Buffers b;
    return b;
  }
  void mark_position(std::uint32_t p) {
    marks_.test_and_set(p);
    b_.positions.push_back(p);
    ++visited_;
  }

  const CompactAdjacency& adj_;
  const ReachabilityConfig& config_;
  const CompactLabels labels_;
  PositionMarks marks_;
  Buffers& b_;  // the thread's, looked up once
  std::size_t visited_ = 0;
  std::uint32_t last_label_ = CompactAdjacency::NONE;
  std::uint32_t last_index_ = 0;
};

// The walk itself, the same on either road: every node reached keeps the step that reached it and its
// parent's entry; a path is read back along the parents, so nodes in the middle of paths are never
// copied.
template <class Road>
Result<ReachedTree> run_walk(Road& road, std::uint64_t start, const ReachabilityConfig& config) {
  // The buffers are kept per thread, so repeated walks do not grow them again from nothing.
  struct Scratch {
    PodBuffer<ReachedEntry> reached;
    PodBuffer<std::size_t> queue;  // indices into `reached`; entries before `head` are done
    PodBuffer<std::size_t> hits;   // indices into `reached` of the results
    std::vector<std::pair<std::uint64_t, std::size_t>> order;  // (node, entry) of one depth's results
    std::vector<std::uint64_t> keys;                            // or (key << 32 | entry)
    std::vector<std::uint64_t> keys_tmp;
  };
  // They are borrowed into this frame for the walk (the thread's storage is not looked up on every push)
  // and handed back at the end, unless a walk far above the usual size grew them.
  thread_local Scratch kept;
  struct Borrowed {
    Scratch& home;
    Scratch s;
    explicit Borrowed(Scratch& h) : home(h), s(std::move(h)) {}
    ~Borrowed() {
      constexpr std::size_t keep = std::size_t{1} << 14;
      s.reached.clear();
      if (s.reached.capacity() > keep) s.reached = PodBuffer<ReachedEntry>();
      if (s.queue.capacity() > keep) s.queue = PodBuffer<std::size_t>();
      if (s.hits.capacity() > keep) s.hits = PodBuffer<std::size_t>();
      if (s.order.capacity() > keep) std::vector<std::pair<std::uint64_t, std::size_t>>().swap(s.order);
      if (s.keys.capacity() > keep) std::vector<std::uint64_t>().swap(s.keys);
      if (s.keys_tmp.capacity() > keep) std::vector<std::uint64_t>().swap(s.keys_tmp);
      home = std::move(s);
    }
  } borrowed{kept};
  Scratch& scratch = borrowed.s;
  PodBuffer<ReachedEntry>& reached = scratch.reached;
  PodBuffer<std::size_t>& queue = scratch.queue;
  PodBuffer<std::size_t>& hits = scratch.hits;
  reached.clear();
  queue.clear();
  hits.clear();
  reached.push_back(ReachedEntry{.parent = 0, .depth = 0, .node = start});
  std::size_t head = 0;
  queue.push_back(0);
  road.begin(start);
  ReachedTree out;
  out.peak_frontier_size = 1;
  if (config.min_depth == 0) hits.push_back(0);

  bool stopped = false;
  constexpr std::size_t PREFETCH_AHEAD = 3;
  std::size_t prefetched = 0;  // the queue's entries before it have had their slices asked for
  while (!stopped && head < queue.size()) {
    const std::size_t at = queue[head++];
    const std::size_t depth = reached[at].depth;
    if (depth >= config.max_depth) continue;
    const std::size_t d = depth + 1;
    // The slices of the nodes queued a few places ahead are read while this one is walked (their offsets
    // were asked for when they were reached).
    for (prefetched = std::max(prefetched, head); prefetched < queue.size() && prefetched < head + PREFETCH_AHEAD &&
                                                  reached[queue[prefetched]].depth < config.max_depth;
         ++prefetched)
      road.prefetch_slices(queue[prefetched]);
    const std::size_t big_d = std::max(out.depth_reached, d);
    if constexpr (requires { road.stored_order_count(at); }) {
      const std::size_t c = road.stored_order_count(at);
      const std::size_t queued = queue.size() - head;
      if (c != Road::NPOS && c <= config.max_examined_edges - out.traversed_edges &&
          c <= config.max_visited_nodes - std::min(config.max_visited_nodes, road.visited()) &&
          (d < config.min_depth || c <= config.max_results - std::min(config.max_results, hits.size())) &&
          c <= config.max_frontier_size - std::min(config.max_frontier_size, queued)) {
        out.traversed_edges += c;
        const std::size_t first = queue.size();
        const std::size_t r0 = reached.size();
        const bool results = d >= config.min_depth;
        const std::size_t made =
            road.take_in_stored_order(at, d, d < config.max_depth, out, reached.grow_by(c));
        reached.shrink_to(r0 + made);
        std::size_t* queued_now = queue.grow_by(made);
        for (std::size_t i = 0; i < made; ++i) queued_now[i] = r0 + i;
        if (results) {
          std::size_t* hit = hits.grow_by(made);
          for (std::size_t i = 0; i < made; ++i) hit[i] = r0 + i;
        }
        if (queue.size() > first) {
          out.peak_frontier_size = std::max(out.peak_frontier_size, queue.size() - head);
          out.depth_reached = big_d;
          // Nodes that are expanded later are queued in id order, as the sorted candidates would have
          // queued them; the results are ordered at the end in any case.
          if (d < config.max_depth) {
            std::vector<std::uint64_t>& keys = scratch.keys;
            keys.resize(queue.size() - first);
            for (std::size_t i = first; i < queue.size(); ++i) keys[i - first] = road.key_32(queue[i]) << 32 | queue[i];
            sort_by_position(std::span<std::uint64_t>(keys), scratch.keys_tmp,
                             [](std::uint64_t k) { return static_cast<std::uint32_t>(k >> 32); });
            for (std::size_t i = first; i < queue.size(); ++i)
              queue[i] = static_cast<std::size_t>(keys[i - first] & 0xffffffffu);
          }
        }
        continue;
      }
    }
    for (const auto& s : road.gather(at, reached[at].node)) {
      if (out.traversed_edges >= config.max_examined_edges) {
        if (config.truncate) {
          stopped = true;
          break;
        }
        return fail(budget_error(BudgetDimension::ExaminedEdges, road.visited(), out.traversed_edges,
                                 out.peak_frontier_size, out.depth_reached));
      }
      ++out.traversed_edges;
      // Depths grow along the queue, so a node seen before was seen at a depth of at most d.
      if (road.seen(s)) continue;
      if (road.visited() >= config.max_visited_nodes) {
        if (config.truncate) {
          stopped = true;
          break;
        }
        return fail(budget_error(BudgetDimension::VisitedNodes, road.visited(), out.traversed_edges,
                                 out.peak_frontier_size, out.depth_reached));
      }
      road.mark(s, d < config.max_depth);
      const std::size_t index = reached.size();
      road.fill(s, out, reached.push_back(ReachedEntry{.parent = at, .depth = d, .node = road.id(s)}));
      if (d >= config.min_depth) {
        if (hits.size() >= config.max_results) {
          out.depth_reached = big_d;
          stopped = true;
          break;
        }
        hits.push_back(index);
      }
      const std::size_t queued = queue.size() - head;
      if (queued >= config.max_frontier_size) {
        if (config.truncate) {
          out.depth_reached = big_d;
          stopped = true;
          break;
        }
        return fail(budget_error(BudgetDimension::FrontierSize, road.visited(), out.traversed_edges,
                                 std::max(queued, out.peak_frontier_size), big_d));
      }
      queue.push_back(index);
      out.peak_frontier_size = std::max(out.peak_frontier_size, queue.size() - head);
      out.depth_reached = big_d;
    }
  }
  out.truncated = stopped;
  out.visited_nodes = road.visited();
  // Results by depth, then target. Hits are in walk order, so depths never decrease along them: each
  // depth's run is sorted by target. A node is reached once, so targets never tie and the path (the
  // last key of the order) decides nothing; the start (depth 0) comes first when it is a result.
  std::vector<std::pair<std::uint64_t, std::size_t>>& order = scratch.order;
  for (std::size_t lo = 0; lo < hits.size();) {
    std::size_t hi = lo + 1;
    while (hi < hits.size() && reached[hits[hi]].depth == reached[hits[lo]].depth) ++hi;
    const auto by_node = [&](std::size_t a, std::size_t b) { return reached[a].node < reached[b].node; };
    if (hi - lo > 1 && !std::is_sorted(hits.begin() + lo, hits.begin() + hi, by_node)) {
      order.clear();
      // One integer per result where the road has a 32-bit key in id order (an entry index fits the
      // low half: a node is reached once), else (id, entry) pairs.
      if constexpr (Road::KEYS_32) {
        std::vector<std::uint64_t>& keys = scratch.keys;
        keys.resize(hi - lo);
        for (std::size_t i = lo; i < hi; ++i) keys[i - lo] = road.key_32(hits[i]) << 32 | hits[i];
        sort_by_position(std::span<std::uint64_t>(keys), scratch.keys_tmp,
                         [](std::uint64_t k) { return static_cast<std::uint32_t>(k >> 32); });
        for (std::size_t i = lo; i < hi; ++i) hits[i] = static_cast<std::size_t>(keys[i - lo] & 0xffffffffu);
      } else {
        for (std::size_t i = lo; i < hi; ++i) order.emplace_back(reached[hits[i]].node, hits[i]);
        std::sort(order.begin(), order.end());
        for (std::size_t i = lo; i < hi; ++i) hits[i] = order[i - lo].second;
      }
    }
    lo = hi;
  }
  out.entries.assign(std::make_move_iterator(reached.begin()), std::make_move_iterator(reached.end()));
  out.results.assign(hits.begin(), hits.end());
  return out;
}

}  // namespace

Result<ReachedTree> walk_detailed(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config,
                                  const CompactAdjacency* adjacency) {
  if (adjacency != nullptr && adjacency->complete() && adjacency->position(start) != CompactAdjacency::NONE) {
    // A node of the adjacency of the store's current edges is live: removing a node changes the edges
    // (its own, if any), and a change drops the adjacency.
    VZ_TRY_VOID(validate_config(config));
    AdjacencyRoad road(*adjacency, config);
    return run_walk(road, start, config);
  }
  VZ_TRY_VOID(validate(store, start, config));
  StoreRoad road(store, config);
  return run_walk(road, start, config);
}

Result<ReachedTree> walk_detailed(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config) {
  const std::shared_ptr<const CompactAdjacency> adjacency = store.compact();
  return walk_detailed(store, start, config, adjacency.get());
}
DetailedTraversal expand_tree(const ReachedTree& tree, std::uint64_t start) {
  DetailedTraversal out;
  out.results.reserve(tree.results.size());
  for (std::size_t index : tree.results) {
    const std::size_t d = tree.entries[index].depth;
    ReachabilityResult& r = out.results.emplace_back(ReachabilityResult{
        std::vector<std::uint64_t>(d + 1), std::vector<ReachabilityStep>(d), start, tree.entries[index].node, d});
    tree.path_into(index, r.path);
    tree.for_each_step(index, [&](std::size_t hop, std::size_t k) { r.steps[hop] = tree.step(k); });
  }
  out.visited_nodes = tree.visited_nodes;
  out.traversed_edges = tree.traversed_edges;
  out.peak_frontier_size = tree.peak_frontier_size;
  out.depth_reached = tree.depth_reached;
  out.truncated = tree.truncated;
  return out;
}

Result<DetailedTraversal> traverse_detailed(const GraphView& store, std::uint64_t start,
                                            const ReachabilityConfig& config) {
  auto tree = walk_detailed(store, start, config);
  if (!tree) return fail(std::move(tree).error());
  return expand_tree(*tree, start);
}
Result<SubgraphResult> query_subgraph(const GraphView& store, std::uint64_t start, const ReachabilityConfig& config) {
  // The nodes and edges of every result's path are those of the walk's tree entries that lie on such a
  // path: each result and its ancestors. Reading them off the tree, instead of copying out every result's
  // whole path and steps, keeps a long chain's subgraph linear in its size (the copies grow with the
  // square of the chain's length). An entry's step is the one edge that first reached its node, so no
  // two entries share an edge key and each edge is met once.
  auto tree = walk_detailed(store, start, config);
  if (!tree) return fail(std::move(tree).error());
  const std::vector<ReachedEntry>& entries = tree->entries;
  std::vector<char> on_path(entries.size(), 0);
  for (const std::size_t result : tree->results) {
    for (std::size_t k = result; !on_path[k]; k = entries[k].parent) {
      on_path[k] = 1;
      if (k == 0) break;  // the start is its own parent
    }
  }
  std::set<std::uint64_t> node_ids{start};
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, SubgraphEdge> edges;
  for (std::size_t k = 1; k < entries.size(); ++k) {
    if (!on_path[k]) continue;
    node_ids.insert(entries[k].node);
    ReachabilityStep s = tree->step(k);
    auto key = std::make_tuple(s.edge_source, s.edge_target, s.label);
    if (edges.contains(key)) continue;
    edges.emplace(std::move(key), SubgraphEdge{std::move(s.label), std::move(s.metadata), s.edge_source,
                                               s.edge_target, s.weight});
  }
  SubgraphResult out;
  for (std::uint64_t id : node_ids) {
    if (const Json* p = store.payload(id)) out.nodes.push_back(SubgraphNode{*p, id});
  }
  out.edges.reserve(edges.size());
  for (auto& [key, e] : edges) out.edges.push_back(std::move(e));
  out.visited_nodes = tree->visited_nodes;
  out.traversed_edges = tree->traversed_edges;
  out.truncated = tree->truncated;
  return out;
}

namespace {

// traverse_compact over the store's compact adjacency: the same walk, budgets and order, on positions.
Result<CompactTraversal> traverse_positions(const CompactAdjacency& adj, std::uint32_t start_position,
                                            const ReachabilityConfig& config) {
  const CompactLabels labels(adj, config);
  // (position, depth) in walk order: the hits are the entries at min_depth or deeper.
  std::vector<std::pair<std::uint32_t, std::size_t>> queue;
  std::size_t head = 0;
  queue.emplace_back(start_position, 0);
  PositionMarks visited(adj.node_count());
  visited.test_and_set(start_position);
  std::size_t visited_count = 1;
  std::size_t hits = config.min_depth == 0 ? 1 : 0;
  std::size_t examined = 0;
  std::vector<std::uint32_t> targets, tmp_targets;
  std::vector<std::pair<std::uint32_t, std::size_t>> tmp_queue;
  while (head < queue.size()) {
    const auto [node, depth] = queue[head++];
    if (depth >= config.max_depth) continue;
    const std::size_t d = depth + 1;
    // The next node's slices are read while this one is walked (its offsets were asked for when it was
    // reached).
    if (head < queue.size() && queue[head].second < config.max_depth) adj.prefetch_out(queue[head].first);
    // Out-edges to distinct nodes, when no budget can run out on the way: taken in stored order (the same
    // nodes are reached and counted in any order), only the nodes it queues sorted, as the sorted
    // neighbours would have queued them. A hub's neighbours are mostly seen already, so this sorts far
    // fewer than all of them.
    if (config.direction == 0 && !adj.repeats_targets(node)) {
      const auto out = adj.out_targets(node);
      const auto out_labels = adj.out_labels(node);
      std::size_t c = out.size();
      if (!labels.all) {
        c = 0;
        for (std::uint32_t l : out_labels) c += labels.passes(l);
      }
      const std::size_t queued = queue.size() - head;
      if (c <= config.max_examined_edges - examined &&
          c <= config.max_visited_nodes - std::min(config.max_visited_nodes, visited_count) &&
          (d < config.min_depth || c <= config.max_results - std::min(config.max_results, hits)) &&
          c <= config.max_frontier_size - std::min(config.max_frontier_size, queued)) {
        const std::size_t first = queue.size();
        for (std::size_t k = 0; k < out.size(); ++k) {
          if (!labels.all && !labels.passes(out_labels[k])) continue;
          const std::uint32_t t = out[k];
          if (visited.test_and_set(t)) continue;
          if (d < config.max_depth) adj.prefetch_offsets(t);
          queue.emplace_back(t, d);
        }
        const std::size_t made = queue.size() - first;
        examined += c;
        visited_count += made;
        if (d >= config.min_depth) hits += made;
        if (d < config.max_depth && made > 1) {
          sort_by_position(std::span(queue).subspan(first), tmp_queue,
                           [](const std::pair<std::uint32_t, std::size_t>& e) { return e.first; });
        }
        continue;
      }
    }
    gather_positions(adj, node, config, labels, targets, tmp_targets);
    for (std::uint32_t t : targets) {
      if (examined >= config.max_examined_edges) return fail(UlvarenError::query_execution(kExpandExaminedBudget));
      // Depths grow along the queue, so a node seen before was seen at a depth of at most d.
      if (visited.test_and_set(t)) {
        ++examined;
        continue;
      }
      if (visited_count >= config.max_visited_nodes) return fail(UlvarenError::query_execution(kExpandVisitedBudget));
      ++visited_count;
      if (d >= config.min_depth) {
        if (hits >= config.max_results) return fail(UlvarenError::query_execution(kExpandResultBudget));
        ++hits;
      }
      if (queue.size() - head >= config.max_frontier_size) {
        return fail(UlvarenError::query_execution(kExpandFrontierBudget));
      }
      if (d < config.max_depth) adj.prefetch_offsets(t);
      queue.emplace_back(t, d);
      ++examined;
    }
  }
  // Hits by depth, then id: the queue is in depth order, and positions are in id order.
  CompactTraversal out;
  out.hits.reserve(hits);
  std::vector<std::pair<std::uint32_t, std::size_t>> tmp;
  for (std::size_t lo = 0; lo < queue.size();) {
    std::size_t hi = lo + 1;
    while (hi < queue.size() && queue[hi].second == queue[lo].second) ++hi;
    if (queue[lo].second >= config.min_depth) {
      sort_by_position(std::span(queue).subspan(lo, hi - lo), tmp,
                       [](const std::pair<std::uint32_t, std::size_t>& e) { return e.first; });
      for (std::size_t i = lo; i < hi; ++i) out.hits.push_back(ReachabilityHit{adj.id(queue[i].first), queue[i].second});
    }
    lo = hi;
  }
  out.visited_nodes = visited_count;
  out.examined_edges = examined;
  return out;
}

}  // namespace

Result<CompactTraversal> traverse_compact(const GraphView& store, std::uint64_t start,
                                          const ReachabilityConfig& config) {
  const std::shared_ptr<const CompactAdjacency> adjacency = store.compact();
  return traverse_compact(store, start, config, adjacency.get());
}

Result<CompactTraversal> traverse_compact(const GraphView& store, std::uint64_t start,
                                          const ReachabilityConfig& config, const CompactAdjacency* adjacency) {
  VZ_TRY_VOID(validate(store, start, config));
  if (adjacency != nullptr && adjacency->complete()) {
    if (const std::uint32_t p = adjacency->position(start); p != CompactAdjacency::NONE)
      return traverse_positions(*adjacency, p, config);
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> queue;
  std::size_t head = 0;
  queue.emplace_back(start, 0);
  DepthMap visited;
  visited.assign(start, 0);
  CompactTraversal out;
  if (config.min_depth == 0) out.hits.push_back(ReachabilityHit{start, 0});
  std::size_t examined = 0;
  std::vector<std::uint64_t> targets;
  const LabelSet labels = label_test(config, true);
  EdgesByTarget by_target;
  while (head < queue.size()) {
    const auto [node, depth] = queue[head++];
    if (depth >= config.max_depth) continue;
    const std::size_t d = depth + 1;
    gather_targets(store, node, config, labels, targets, &by_target);
    for (std::uint64_t t : targets) {
      if (examined >= config.max_examined_edges) return fail(UlvarenError::query_execution(kExpandExaminedBudget));
      if (const std::size_t* v = visited.find(t); v != nullptr && *v <= d) {
        ++examined;
        continue;
      }
      if (visited.size() >= config.max_visited_nodes) return fail(UlvarenError::query_execution(kExpandVisitedBudget));
      visited.assign(t, d);
      if (d >= config.min_depth) {
        if (out.hits.size() >= config.max_results) return fail(UlvarenError::query_execution(kExpandResultBudget));
        out.hits.push_back(ReachabilityHit{t, d});
      }
      if (queue.size() - head >= config.max_frontier_size) {
        return fail(UlvarenError::query_execution(kExpandFrontierBudget));
      }
      queue.emplace_back(t, d);
      ++examined;
    }
  }
  sort_hits(out.hits);
  out.visited_nodes = visited.size();
  out.examined_edges = examined;
  return out;
}

namespace {

// Where the level-synchronous walk keeps its nodes, as indices into its bitmaps: the store's slots (each
// neighbour's id looked up in the slot table; ids without a slot are passed over) ...
class SlotSpace {
 public:
  struct Scratch {
    std::vector<std::uint64_t> ids;
  };
  SlotSpace(const GraphView& store, const SlotView& slots, const ReachabilityConfig& config)
      : store_(store), slots_(slots), config_(config), labels_(label_test(config, true)) {}
  std::size_t size() const { return slots_.slot_ids.size(); }
  bool live(std::size_t s) const { return s < size() && slots_.slot_ids[s] != 0; }
  std::uint64_t id(std::size_t s) const { return slots_.slot_ids[s]; }
  // Calls mark(index) for each neighbour of the node at `s` that has one; returns how many neighbour
  // ids there were (those without a slot included).
  template <class Mark>
  std::size_t neighbours(std::size_t s, Scratch& scratch, Mark&& mark) const {
    gather_targets(store_, slots_.slot_ids[s], config_, labels_, scratch.ids);
    for (std::uint64_t id : scratch.ids) {
      auto it = slots_.id_to_slot->find(id);
      if (it != slots_.id_to_slot->end()) mark(it->second);
    }
    return scratch.ids.size();
  }

 private:
  const GraphView& store_;
  const SlotView& slots_;
  const ReachabilityConfig& config_;
  const LabelSet labels_;
};

// ... or the positions of the store's compact adjacency, where every neighbour has one.
class PositionSpace {
 public:
  struct Scratch {
    std::vector<std::uint32_t> targets, tmp;
  };
  PositionSpace(const CompactAdjacency& adj, const ReachabilityConfig& config)
      : adj_(adj), config_(config), labels_(adj, config) {}
  std::size_t size() const { return adj_.node_count(); }
  bool live(std::size_t p) const { return p < size(); }
  std::uint64_t id(std::size_t p) const { return adj_.id(static_cast<std::uint32_t>(p)); }
  template <class Mark>
  std::size_t neighbours(std::size_t p, Scratch& scratch, Mark&& mark) const {
    const auto node = static_cast<std::uint32_t>(p);
    if (config_.direction == 0 && !adj_.repeats_targets(node)) {
      // Out-edges to distinct nodes: each is one neighbour, in any order (the bitmap orders them).
      const auto targets = adj_.out_targets(node);
      if (labels_.all) {
        for (std::uint32_t t : targets) mark(t);
        return targets.size();
      }
      const auto labels = adj_.out_labels(node);
      std::size_t count = 0;
      for (std::size_t k = 0; k < targets.size(); ++k) {
        if (!labels_.passes(labels[k])) continue;
        mark(targets[k]);
        ++count;
      }
      return count;
    }
    gather_positions(adj_, node, config_, labels_, scratch.targets, scratch.tmp);
    for (std::uint32_t t : scratch.targets) mark(t);
    return scratch.targets.size();
  }

 private:
  const CompactAdjacency& adj_;
  const ReachabilityConfig& config_;
  const CompactLabels labels_;
};

// traverse_compact_parallel from the node at index `first` of the space.
template <class Space>
Result<CompactTraversal> parallel_levels(const Space& space, std::size_t first, std::uint64_t start,
                                         const ReachabilityConfig& config) {
  const std::size_t slot_count = space.size();
  const std::size_t words = (slot_count + 63) / 64;
  auto set_bit = [](std::span<std::uint64_t> bm, std::size_t s) { bm[s / 64] |= std::uint64_t{1} << (s % 64); };

  CompactTraversal out;
  try {
    std::vector<std::uint64_t> visited(words, 0);
    set_bit(visited, first);
    std::vector<std::size_t> frontier{first};
    if (config.min_depth == 0) out.hits.push_back(ReachabilityHit{start, 0});
    std::size_t visited_count = 1;
    std::size_t examined = 0;
    std::size_t level = 0;
    const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));

    // The one-thread levels reuse a single bitmap and remember which words they touched, so a deep,
    // narrow graph costs per level what the level reads, not a walk over every slot.
    std::vector<std::uint64_t> next(words, 0);
    std::vector<std::size_t> touched;
    typename Space::Scratch scratch;
    std::vector<std::size_t> new_frontier;

    while (config.max_depth > 0) {
      const std::size_t f = frontier.size();
      std::size_t level_count = 0;
      bool dense = false;
      const auto [chunks, c] = level_chunking(f, threads);
      if (chunks == 1) {
        for (std::size_t s : frontier) {
          if (!space.live(s)) continue;
          const std::size_t count = space.neighbours(s, scratch, [&](std::size_t t) {
            std::uint64_t& w = next[t / 64];
            if (w == 0) touched.push_back(t / 64);
            w |= std::uint64_t{1} << (t % 64);
          });
          level_count = static_cast<std::size_t>(saturating_add(level_count, count));
        }
      } else {
        dense = true;
        std::vector<std::vector<std::uint64_t>> bitmaps(chunks);
        std::vector<std::size_t> counts(chunks, 0);
        std::atomic<bool> failed{false};
        tbb::parallel_for(
            std::size_t{0}, chunks,
            [&](std::size_t i) {
              try {
                std::vector<std::uint64_t>& bm = bitmaps[i];
                bm.assign(words, 0);
                typename Space::Scratch local;
                std::size_t count = 0;
                const std::size_t end = std::min(f, (i + 1) * c);
                for (std::size_t k = i * c; k < end; ++k) {
                  const std::size_t s = frontier[k];
                  if (!space.live(s)) continue;
                  const std::size_t n = space.neighbours(s, local, [&](std::size_t t) { set_bit(bm, t); });
                  count = static_cast<std::size_t>(saturating_add(count, n));
                }
                counts[i] = count;
              } catch (...) {
                failed.store(true, std::memory_order_relaxed);
              }
            },
            tbb::simple_partitioner());
        if (failed.load()) throw std::bad_alloc();
        for (std::size_t i = 0; i < chunks; ++i) {
          level_count = static_cast<std::size_t>(saturating_add(level_count, counts[i]));
          const std::uint64_t* src = bitmaps[i].data();
          for (std::size_t w = 0; w < words; ++w) next[w] |= src[w];
          std::vector<std::uint64_t>().swap(bitmaps[i]);
        }
      }
      examined = static_cast<std::size_t>(saturating_add(examined, level_count));
      if (examined > config.max_examined_edges) return fail(UlvarenError::query_execution(kExpandExaminedBudget));
      ++level;

      new_frontier.clear();
      auto take_word = [&](std::size_t w) -> Result<void> {
        std::uint64_t bits = next[w] & ~visited[w];
        next[w] = 0;
        while (bits != 0) {
          const std::size_t s = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
          bits &= bits - 1;
          if (!space.live(s)) continue;
          const std::size_t l = new_frontier.size();
          if (l >= config.max_frontier_size) return fail(UlvarenError::query_execution(kExpandFrontierBudget));
          if (saturating_add(visited_count, l) >= config.max_visited_nodes) {
            return fail(UlvarenError::query_execution(kExpandVisitedBudget));
          }
          new_frontier.push_back(s);
        }
        return {};
      };
      if (dense) {
        for (std::size_t w = 0; w < words; ++w) VZ_TRY_VOID(take_word(w));
      } else {
        std::sort(touched.begin(), touched.end());
        for (std::size_t w : touched) VZ_TRY_VOID(take_word(w));
      }
      touched.clear();
      const std::size_t l = new_frontier.size();
      visited_count = static_cast<std::size_t>(saturating_add(visited_count, l));
      if (l == 0) break;
      for (std::size_t s : new_frontier) {
        set_bit(visited, s);
        if (level >= config.min_depth) {
          if (out.hits.size() >= config.max_results) return fail(UlvarenError::query_execution(kExpandResultBudget));
          out.hits.push_back(ReachabilityHit{space.id(s), level});
        }
      }
      frontier.swap(new_frontier);
      if (level == config.max_depth) break;
    }
    sort_hits(out.hits);
    out.visited_nodes = visited_count;
    out.examined_edges = examined;
  } catch (const std::bad_alloc&) {
    return fail(UlvarenError::capacity_allocation_failed("图扩展内存不足 (Out of memory during graph expansion)"));
  }
  return out;
}

}  // namespace

Result<CompactTraversal> traverse_compact_parallel(const GraphView& store, const SlotView& slots, std::uint64_t start,
                                                   const ReachabilityConfig& config,
                                                   const CompactAdjacency* adjacency) {
  VZ_TRY_VOID(validate(store, start, config));
  auto start_it = slots.id_to_slot->find(start);
  if (start_it == slots.id_to_slot->end()) return fail(UlvarenError::node_not_found(start));
  // Every live node has a slot, so the adjacency's positions are the same nodes as the live slots.
  if (adjacency != nullptr && adjacency->complete()) {
    if (const std::uint32_t p = adjacency->position(start); p != CompactAdjacency::NONE)
      return parallel_levels(PositionSpace(*adjacency, config), p, start, config);
  }
  return parallel_levels(SlotSpace(store, slots, config), start_it->second, start, config);
}

Result<CompactTraversal> traverse_compact_parallel(const GraphView& store, const SlotView& slots, std::uint64_t start,
                                                   const ReachabilityConfig& config) {
  const std::shared_ptr<const CompactAdjacency> adjacency = store.compact();
  return traverse_compact_parallel(store, slots, start, config, adjacency.get());
}

namespace {

// neighbourhood over the compact adjacency: the queue of positions is the answer (hop by hop, the start
// first), each hop sorted by position, which is id order.
std::vector<std::uint64_t> neighbours_of_position(const CompactAdjacency& adj, std::uint32_t first, std::uint64_t depth,
                                                 const std::vector<std::string>* labels) {
  std::vector<bool> allowed;  // by label id
  if (labels != nullptr) {
    bool any = false;
    allowed.assign(adj.label_count(), false);
    for (const std::string& l : *labels)
      if (auto id = adj.label_id(l); id && *id < allowed.size()) allowed[*id] = any = true;
    if (!any) return {};
  }
  // The queue's memory is kept per thread, so a walk grows nothing again; it is borrowed into a local
  // for the walk (the thread's storage is not looked up again on every push).
  thread_local std::vector<std::uint32_t> kept, kept_tmp;
  std::vector<std::uint32_t> queue = std::move(kept);
  std::vector<std::uint32_t> tmp = std::move(kept_tmp);
  queue.clear();
  {
    PositionMarks seen(adj.node_count());
    seen.test_and_set(first);
    queue.push_back(first);
    std::size_t level_begin = 0;
    for (std::uint64_t h = 0; h < depth && level_begin < queue.size(); ++h) {
      const std::size_t level_end = queue.size();
      // Nodes reached on this level that will be expanded on the next have their offsets fetched as they
      // are reached, and each node's slices are fetched while the node before it is walked.
      const bool expands = h + 1 < depth;
      auto reach = [&](std::uint32_t t) {
        if (seen.test_and_set(t)) return;
        if (expands) adj.prefetch_offsets(t);
        queue.push_back(t);
      };
      for (std::size_t at = level_begin; at < level_end; ++at) {
        if (at + 1 < level_end) adj.prefetch_out(queue[at + 1]);
        const auto targets = adj.out_targets(queue[at]);
        if (labels == nullptr) {
          for (std::uint32_t t : targets) reach(t);
        } else {
          const auto edge_labels = adj.out_labels(queue[at]);
          for (std::size_t i = 0; i < targets.size(); ++i)
            if (edge_labels[i] < allowed.size() && allowed[edge_labels[i]]) reach(targets[i]);
        }
      }
      sort_by_position(std::span<std::uint32_t>(queue).subspan(level_end), tmp, [](std::uint32_t p) { return p; });
      level_begin = level_end;
    }
  }
  std::vector<std::uint64_t> ids(queue.size() - 1);
  for (std::size_t i = 1; i < queue.size(); ++i) ids[i - 1] = adj.id(queue[i]);
  if (queue.capacity() <= (std::size_t{1} << 16)) kept = std::move(queue);
  if (tmp.capacity() <= (std::size_t{1} << 16)) kept_tmp = std::move(tmp);
  return ids;
}

// neighbourhood over the store's maps: (hop, id) pairs sorted at the end.
std::vector<std::uint64_t> neighbours_of_id(const GraphView& store, std::uint64_t start, std::uint64_t depth,
                                            const std::vector<std::string>* labels) {
  const LabelSet allowed(labels);
  auto passes = [&](const std::string& label) { return allowed.allows(label); };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reached;  // (hop, id)
  IdMap<std::uint64_t> hops;
  hops.assign(start, 0);
  std::vector<std::uint64_t> queue{start};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t node = queue[head];
    const std::uint64_t h = *hops.find(node);
    if (h >= depth) continue;
    for (const Edge& e : store.out_edges(node)) {
      if (!passes(e.label) || hops.contains(e.target_id)) continue;
      hops.assign(e.target_id, h + 1);
      reached.emplace_back(h + 1, e.target_id);
      queue.push_back(e.target_id);
    }
  }
  std::sort(reached.begin(), reached.end());
  std::vector<std::uint64_t> ids;
  ids.reserve(reached.size());
  for (const auto& [hop, id] : reached) ids.push_back(id);
  return ids;
}

}  // namespace

std::vector<std::uint64_t> neighbourhood(const GraphView& store, std::uint64_t start, std::uint64_t depth,
                                         const std::vector<std::string>* labels, const CompactAdjacency* adjacency) {
  if (depth == 0 || (labels != nullptr && labels->empty())) return {};
  if (adjacency != nullptr && adjacency->complete()) {
    // A start the adjacency does not hold is no live node, and only live nodes have out-edges.
    const std::uint32_t first = adjacency->position(start);
    if (first == CompactAdjacency::NONE) return {};
    return neighbours_of_position(*adjacency, first, depth, labels);
  }
  return neighbours_of_id(store, start, depth, labels);
}

ExpandSourceOutput to_expand_output(std::uint64_t source, CompactTraversal traversal) {
  ExpandSourceOutput out;
  out.hits.reserve(traversal.hits.size());
  for (const ReachabilityHit& h : traversal.hits) out.hits.push_back(ExpandHit{h.node_id, source, h.depth});
  out.visited_nodes = traversal.visited_nodes;
  out.examined_edges = traversal.examined_edges;
  return out;
}

}  // namespace vizodozav::reachability
