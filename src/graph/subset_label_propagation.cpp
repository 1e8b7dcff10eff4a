// Synchronous weighted label propagation over the induced subgraph. Labels are kept as positions (a
// label is always the id of a subset node, and positions follow id order, so comparing positions compares
// labels). Every sum is formed in a fixed order in both forms: directed weights in stored edge order,
// votes in ascending neighbour order per label; the winner is the largest vote under the IEEE total order,
// the smallest label among equal votes. Every step reads only the previous step's labels, so the per-node
// work of a step may run in any order or in parallel without changing the result.
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_reduce.h>

#include <cmath>

#include "graph/subset.hpp"
#include "graph/subset_frame.hpp"
#include "total_order.hpp"

namespace vizodozav::subset {
namespace {

// Per position, (neighbour position, weight) ascending by neighbour. `begin` reserves each node's range;
// `len` says how much of it is used.
template <class Pos>
struct WeightedLists {
  std::vector<std::uint64_t> begin;
  std::vector<Pos> len;
  std::vector<Pos> neighbour;
  std::vector<double> weight;

  void reserve_ranges(std::size_t n, auto&& capacity_of) {
    begin.resize(n + 1);
    len.assign(n, 0);
    std::uint64_t at = 0;
    for (std::size_t p = 0; p < n; ++p) {
      begin[p] = at;
      at += capacity_of(p);
    }
    begin[n] = at;
    neighbour.resize(at);
    weight.resize(at);
  }
};

bool votes(const Edge& e) { return e.weight > 0.0f && std::isfinite(e.weight); }

// Vote tallies by label position, reused from node to node by one thread: a label's votes add up in
// the order its voters are visited (ascending neighbour position), as an ordered map from label to vote
// would add them, without the map.
template <class Pos>
class Ballot {
 public:
  explicit Ballot(std::size_t n) : vote_(n, 0.0), seen_(n, 0) {}

  // The winning label of one node: the neighbours' (previous) labels weighted by `weight`, neighbours in
  // ascending order. Runs of one label add up in a register; the running value goes back to the tally
  // when the label changes, so each label's additions are still exactly the sequence 0 + w1 + w2 + ...
  Pos elect(const Pos* __restrict neighbour, const double* __restrict weight, std::size_t count,
            const Pos* __restrict label) {
    double* __restrict vote = vote_.data();
    char* __restrict seen = seen_.data();
    Pos current = label[neighbour[0]];
    seen[current] = 1;
    touched_.push_back(current);
    double running = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      const Pos l = label[neighbour[i]];
      if (l != current) {
        vote[current] = running;
        current = l;
        if (seen[l]) {
          running = vote[l];
        } else {
          seen[l] = 1;
          touched_.push_back(l);
          running = 0.0;
        }
      }
      running += weight[i];
    }
    vote[current] = running;
    return winner();
  }

 private:
  // The largest vote under the IEEE total order, the smallest label among equal votes (what walking the
  // labels in ascending order and replacing the best only on a strictly larger vote gives); clears the
  // tally.
  Pos winner() {
    Pos best = touched_.front();
    auto best_key = total_order_key(vote_[best]);
    for (std::size_t i = 1; i < touched_.size(); ++i) {
      const Pos label = touched_[i];
      const auto key = total_order_key(vote_[label]);
      if (key > best_key || (key == best_key && label < best)) {
        best = label;
        best_key = key;
      }
    }
    for (Pos label : touched_) seen_[label] = 0;
    touched_.clear();
    return best;
  }

  std::vector<double> vote_;
  std::vector<char> seen_;
  std::vector<Pos> touched_;
};

template <class Pos>
Result<LabelPropagationResult> run(const GraphView& graph, std::span<const std::uint64_t> ids,
                                   detail::LabelFilter filter, std::uint64_t max_iterations,
                                   std::uint64_t min_community_size, std::uint64_t budget, bool parallel) {
  auto scan = detail::scan_out_edges(graph, ids, budget, LABEL_PROPAGATION_BUDGET_EXCEEDED, parallel);
  if (!scan) return fail(std::move(scan.error()));
  const std::size_t n = ids.size();
  LabelPropagationResult result;
  result.edges_examined = scan->total;

  // Directed weights w(u→v): each node's voting edges summed per target in stored order.
  WeightedLists<Pos> directed;
  {
    const detail::PositionIndex<Pos> index(ids);
    directed.reserve_ranges(n, [&](std::size_t p) { return scan->lists[p].size(); });
    detail::for_positions(parallel, n, [&](std::size_t lo, std::size_t hi) {
      std::vector<std::pair<Pos, double>> kept;
      for (std::size_t p = lo; p < hi; ++p) {
        kept.clear();
        for (const Edge& e : scan->lists[p]) {
          const Pos t = index.find(e.target_id);
          if (t == detail::PositionIndex<Pos>::NONE || !votes(e) || !filter.passes(e)) continue;
          kept.emplace_back(t, static_cast<double>(e.weight));
        }
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::uint64_t at = directed.begin[p];
        for (std::size_t i = 0; i < kept.size(); ++i) {
          if (i > 0 && kept[i].first == kept[i - 1].first) {
            directed.weight[at - 1] += kept[i].second;
          } else {
            directed.neighbour[at] = kept[i].first;
            directed.weight[at] = 0.0 + kept[i].second;
            ++at;
          }
        }
        directed.len[p] = static_cast<Pos>(at - directed.begin[p]);
      }
    });
  }
  scan->lists = {};

  // Reverse lists, in one pass over sources in ascending order: for each v, (u, w(u→v)) ascending by u.
  WeightedLists<Pos> reverse;
  {
    std::vector<std::uint64_t> count(n, 0);
    for (std::size_t u = 0; u < n; ++u)
      for (std::uint64_t i = directed.begin[u]; i < directed.begin[u] + directed.len[u]; ++i)
        ++count[directed.neighbour[i]];
    reverse.reserve_ranges(n, [&](std::size_t v) { return count[v]; });
    for (std::size_t u = 0; u < n; ++u)
      for (std::uint64_t i = directed.begin[u]; i < directed.begin[u] + directed.len[u]; ++i) {
        const Pos v = directed.neighbour[i];
        const std::uint64_t at = reverse.begin[v] + reverse.len[v]++;
        reverse.neighbour[at] = static_cast<Pos>(u);
        reverse.weight[at] = directed.weight[i];
      }
  }

  // Undirected weights a(u, v) = w(u→v) + w(v→u): merge each node's two ascending lists; a self-loop is in
  // both and counts twice.
  WeightedLists<Pos> adjacency;
  adjacency.reserve_ranges(n, [&](std::size_t p) { return std::uint64_t{directed.len[p]} + reverse.len[p]; });
  detail::for_positions(parallel, n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) {
      std::uint64_t i = directed.begin[p], ie = i + directed.len[p];
      std::uint64_t j = reverse.begin[p], je = j + reverse.len[p];
      std::uint64_t at = adjacency.begin[p];
      while (i < ie || j < je) {
        if (j == je || (i < ie && directed.neighbour[i] < reverse.neighbour[j])) {
          adjacency.neighbour[at] = directed.neighbour[i];
          adjacency.weight[at++] = directed.weight[i++];
        } else if (i == ie || reverse.neighbour[j] < directed.neighbour[i]) {
          adjacency.neighbour[at] = reverse.neighbour[j];
          adjacency.weight[at++] = reverse.weight[j++];
        } else {
          adjacency.neighbour[at] = directed.neighbour[i];
          adjacency.weight[at++] = directed.weight[i++] + reverse.weight[j++];
        }
      }
      adjacency.len[p] = static_cast<Pos>(at - adjacency.begin[p]);
    }
  });
  directed = {};
  reverse = {};

  std::vector<Pos> label(n), next(n);
  for (std::size_t p = 0; p < n; ++p) label[p] = static_cast<Pos>(p);

  auto sweep_piece = [&](Ballot<Pos>& ballot, std::size_t lo, std::size_t hi) {
    bool changed = false;
    for (std::size_t v = lo; v < hi; ++v) {
      const std::uint64_t first = adjacency.begin[v], last = first + adjacency.len[v];
      if (first == last) {
        next[v] = label[v];
        continue;
      }
      next[v] = ballot.elect(adjacency.neighbour.data() + first, adjacency.weight.data() + first, last - first,
                             label.data());
      changed |= next[v] != label[v];
    }
    return changed;
  };
  // One tally per thread that takes part, made on its first piece.
  tbb::enumerable_thread_specific<Ballot<Pos>> ballots([n] { return Ballot<Pos>(n); });

  for (std::uint64_t k = 1;; ++k) {
    bool changed = false;
    if (parallel)
      changed = tbb::parallel_reduce(
          tbb::blocked_range<std::size_t>(0, n), false,
          [&](const tbb::blocked_range<std::size_t>& r, bool acc) {
            return sweep_piece(ballots.local(), r.begin(), r.end()) || acc;
          },
          [](bool a, bool b) { return a || b; });
    else
      changed = sweep_piece(ballots.local(), 0, n);
    label.swap(next);
    result.iterations = k;
    if (!changed) {
      result.converged = true;
      break;
    }
    if (k == max_iterations) {
      result.converged = false;
      break;
    }
  }

  // Keep labels carried by at least min_community_size nodes; number them in ascending label order.
  std::vector<std::uint64_t> carriers(n, 0);
  for (std::size_t p = 0; p < n; ++p) ++carriers[label[p]];
  std::uint64_t number = 0;
  for (std::size_t l = 0; l < n; ++l) carriers[l] = carriers[l] >= min_community_size && carriers[l] > 0 ? ++number : 0;
  for (std::size_t p = 0; p < n; ++p)
    if (const std::uint64_t c = carriers[label[p]]; c != 0) result.communities.emplace_hint(result.communities.end(), ids[p], c);
  return result;
}

Result<LabelPropagationResult> propagate(const GraphView& graph, std::span<const std::uint64_t> subset,
                                         std::optional<std::string_view> edge_label, std::uint64_t max_iterations,
                                         std::uint64_t min_community_size, std::uint64_t budget, bool parallel) {
  if (max_iterations == 0 || min_community_size == 0)
    return fail(UlvarenError::query_execution(LABEL_PROPAGATION_LIMITS));
  const detail::SortedSubset ids(subset);
  if (ids.size() == 0) {
    LabelPropagationResult empty;
    empty.iterations = 1;
    return empty;
  }
  return detail::dispatch_positions(ids.size(), [&]<class Pos>() {
    return run<Pos>(graph, ids.ids(), detail::LabelFilter{edge_label}, max_iterations, min_community_size, budget,
                    parallel);
  });
}

}  // namespace

Result<LabelPropagationResult> deterministic_label_propagation(const GraphView& graph,
                                                               std::span<const std::uint64_t> subset,
                                                               std::optional<std::string_view> edge_label,
                                                               std::uint64_t max_iterations,
                                                               std::uint64_t min_community_size,
                                                               std::uint64_t edge_budget) {
  return propagate(graph, subset, edge_label, max_iterations, min_community_size, edge_budget, false);
}

Result<LabelPropagationResult> deterministic_label_propagation_parallel(
    const GraphView& graph, std::span<const std::uint64_t> subset, std::optional<std::string_view> edge_label,
    std::uint64_t max_iterations, std::uint64_t min_community_size, std::uint64_t edge_budget) {
  return propagate(graph, subset, edge_label, max_iterations, min_community_size, edge_budget, true);
}

}  // namespace vizodozav::subset
