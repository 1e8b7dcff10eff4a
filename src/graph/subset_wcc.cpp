// Weakly connected components of the induced subgraph, by union-find over positions: every qualifying
// edge joins its two ends, edge direction ignored. Links always point from a larger root position to a
// smaller one, so the root of every set is its smallest position (= its smallest id) whatever the order
// of the joins, and the partition, the members' order and the component order follow from the graph alone.
//
// Finds halve the path as they go (a node's parent becomes its grandparent): a parent stays a smaller
// position of the same set, so roots and partition are unchanged, long chains cost little, and the
// grouping can resolve every root in one ascending pass. The parallel form joins by compare-and-swap of
// a root's parent and halves by compare-and-swap too: a failed swap only means another thread linked or
// shortened first, never a lost link or a cycle.
#include <atomic>
#include <memory>
#include <numeric>

#include "graph/subset.hpp"
#include "graph/subset_frame.hpp"

namespace vizodozav::subset {
namespace {

template <class Pos>
class SerialForest {
 public:
  explicit SerialForest(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), Pos{0}); }

  Pos find(Pos x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  void join(Pos a, Pos b) {
    Pos ra = find(a), rb = find(b);
    if (ra == rb) return;
    if (ra < rb) std::swap(ra, rb);
    parent_[ra] = rb;
  }

  // The root of every position, by one ascending pass (each parent is a smaller, already resolved one).
  std::vector<Pos> roots() && {
    for (std::size_t p = 0; p < parent_.size(); ++p) parent_[p] = parent_[parent_[p]];
    return std::move(parent_);
  }

 private:
  std::vector<Pos> parent_;
};

template <class Pos>
class SharedForest {
 public:
  explicit SharedForest(std::size_t n) : n_(n), parent_(std::make_unique<std::atomic<Pos>[]>(n)) {
    for (std::size_t p = 0; p < n; ++p) parent_[p].store(static_cast<Pos>(p), std::memory_order_relaxed);
  }

  Pos find(Pos x) {
    for (;;) {
      Pos p = parent_[x].load(std::memory_order_acquire);
      if (p == x) return x;
      const Pos g = parent_[p].load(std::memory_order_acquire);
      if (g == p) return p;
      // Halve: x skips to its grandparent, an ancestor in the same set either way.
      parent_[x].compare_exchange_weak(p, g, std::memory_order_acq_rel, std::memory_order_acquire);
      x = g;
    }
  }

  void join(Pos a, Pos b) {
    for (;;) {
      Pos ra = find(a), rb = find(b);
      if (ra == rb) return;
      if (ra < rb) std::swap(ra, rb);
      Pos expected = ra;  // succeeds only while the larger root is still a root
      if (parent_[ra].compare_exchange_strong(expected, rb, std::memory_order_seq_cst)) return;
    }
  }

  // After every join has finished.
  std::vector<Pos> roots() const {
    std::vector<Pos> root(n_);
    for (std::size_t p = 0; p < n_; ++p) {
      const Pos q = parent_[p].load(std::memory_order_relaxed);
      root[p] = q == p ? static_cast<Pos>(p) : root[q];
    }
    return root;
  }

 private:
  std::size_t n_;
  std::unique_ptr<std::atomic<Pos>[]> parent_;
};

// Groups positions by root: components by size descending, then by smallest id (the root) ascending,
// which for disjoint id lists is their element-wise order; members ascending.
template <class Pos>
std::vector<std::vector<std::uint64_t>> group(std::span<const std::uint64_t> ids, const std::vector<Pos>& root) {
  const std::size_t n = ids.size();
  std::vector<Pos> size(n, 0);
  for (std::size_t p = 0; p < n; ++p) ++size[root[p]];
  std::vector<Pos> order;
  for (std::size_t p = 0; p < n; ++p)
    if (root[p] == p) order.push_back(static_cast<Pos>(p));
  std::stable_sort(order.begin(), order.end(), [&](Pos a, Pos b) { return size[a] > size[b]; });
  std::vector<std::vector<std::uint64_t>> components(order.size());
  std::vector<Pos>& slot = size;  // reused: root position → component index, once sizes are read
  for (std::size_t c = 0; c < order.size(); ++c) {
    components[c].reserve(size[order[c]]);
    slot[order[c]] = static_cast<Pos>(c);
  }
  for (std::size_t p = 0; p < n; ++p) components[slot[root[p]]].push_back(ids[p]);
  return components;
}

template <class Pos>
Result<WccResult> run(const GraphView& graph, std::span<const std::uint64_t> ids, detail::LabelFilter filter,
                      std::uint64_t budget, bool parallel) {
  auto scan = detail::scan_out_edges(graph, ids, budget, WCC_BUDGET_EXCEEDED, parallel,
                                     detail::ScanSource::CompactWhenAvailable);
  if (!scan) return fail(std::move(scan.error()));
  const std::size_t n = ids.size();
  const detail::PositionIndex<Pos> index(ids);
  const detail::QualifyingTargets<Pos> qualifying(*scan, index, filter);
  WccResult result;
  result.edges_examined = scan->total;

  std::vector<Pos> root;
  auto join_edges = [&](auto& forest, std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) qualifying.each(p, [&](Pos t) { forest.join(static_cast<Pos>(p), t); });
  };
  if (parallel) {
    SharedForest<Pos> forest(n);
    detail::for_positions(true, n, [&](std::size_t lo, std::size_t hi) { join_edges(forest, lo, hi); });
    root = forest.roots();
  } else {
    SerialForest<Pos> forest(n);
    join_edges(forest, 0, n);
    root = std::move(forest).roots();
  }
  result.components = group<Pos>(ids, root);
  return result;
}

Result<WccResult> wcc(const GraphView& graph, std::span<const std::uint64_t> subset,
                      std::optional<std::string_view> edge_label, std::uint64_t budget, bool parallel) {
  const detail::SortedSubset ids(subset);
  if (ids.size() == 0) return WccResult{};
  return detail::dispatch_positions(ids.size(), [&]<class Pos>() {
    return run<Pos>(graph, ids.ids(), detail::LabelFilter{edge_label}, budget, parallel);
  });
}

}  // namespace

Result<WccResult> subset_wcc(const GraphView& graph, std::span<const std::uint64_t> subset,
                             std::optional<std::string_view> edge_label, std::uint64_t edge_budget) {
  return wcc(graph, subset, edge_label, edge_budget, false);
}

Result<WccResult> subset_wcc_parallel(const GraphView& graph, std::span<const std::uint64_t> subset,
                                      std::optional<std::string_view> edge_label, std::uint64_t edge_budget) {
  return wcc(graph, subset, edge_label, edge_budget, true);
}

}  // namespace vizodozav::subset
