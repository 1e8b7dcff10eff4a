// Leiden levels over compressed-row graphs. Level graphs are built from (lower end, upper end, weight)
// entries put in key order by two stable counting sorts (by upper end, then by lower end): equal keys keep
// the order in which they were gathered, so the weights of one key add up in the order the algorithm
// gathers them, exactly as an ordered map keyed by the pair would add them, without the map.
#include "graph/leiden.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "interrupt.hpp"

namespace vizodozav::leiden {
namespace {

constexpr std::uint64_t UNASSIGNED = std::numeric_limits<std::uint64_t>::max();

struct KeyedWeight {
  std::uint64_t lo;
  std::uint64_t hi;
  double w;
};

// Stable counting sort of `in` by key(entry) < buckets into `out`.
template <class Key>
void counting_sort(const std::vector<KeyedWeight>& in, std::vector<KeyedWeight>& out, std::size_t buckets, Key key) {
  std::vector<std::uint64_t> start(buckets + 1, 0);
  for (const KeyedWeight& e : in) ++start[key(e) + 1];
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  out.resize(in.size());
  for (const KeyedWeight& e : in) out[start[key(e)]++] = e;
}

// The level graph on n nodes from entries with lo ≤ hi < n: entries of one key are folded in gathered
// order by `fold` (the first keeps its weight), then every key (a, b) puts (b, w) in row a and, when
// a ≠ b, (a, w) in row b. Walking the keys in ascending order fills every row in ascending neighbour
// order: row x receives its (a, x) keys with a < x first, then its own loop, then its (x, b) keys.
template <class Fold>
WeightedGraph build_graph(std::size_t n, std::vector<KeyedWeight>& entries, Fold fold) {
  std::vector<KeyedWeight> sorted;
  counting_sort(entries, sorted, n, [](const KeyedWeight& e) { return e.hi; });
  counting_sort(sorted, entries, n, [](const KeyedWeight& e) { return e.lo; });
  sorted = {};
  std::size_t keys = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keys > 0 && entries[keys - 1].lo == entries[i].lo && entries[keys - 1].hi == entries[i].hi)
      entries[keys - 1].w = fold(entries[keys - 1].w, entries[i].w);
    else
      entries[keys++] = entries[i];
  }
  entries.resize(keys);

  WeightedGraph g;
  g.offsets.assign(n + 1, 0);
  for (const KeyedWeight& e : entries) {
    ++g.offsets[e.lo + 1];
    if (e.lo != e.hi) ++g.offsets[e.hi + 1];
  }
  for (std::size_t i = 0; i < n; ++i) g.offsets[i + 1] += g.offsets[i];
  g.neighbours.resize(g.offsets[n]);
  g.weights.resize(g.offsets[n]);
  std::vector<std::uint64_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
  for (const KeyedWeight& e : entries) {
    std::uint64_t at = cursor[e.lo]++;
    g.neighbours[at] = e.hi;
    g.weights[at] = e.w;
    if (e.lo != e.hi) {
      at = cursor[e.hi]++;
      g.neighbours[at] = e.lo;
      g.weights[at] = e.w;
    }
  }
  entries = {};
  g.strengths.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::uint64_t at = g.offsets[i]; at < g.offsets[i + 1]; ++at) s += g.weights[at];
    g.strengths[i] = s;
  }
  for (std::size_t i = 0; i < n; ++i) g.total_weight += g.strengths[i];
  return g;
}

// Greedy local moving: sweeps over the nodes in index order, each node joining the neighbouring community
// (or staying) with the best modularity gain, until a sweep moves nothing or `sweeps` sweeps have run.
void move_nodes(const WeightedGraph& g, std::vector<std::uint64_t>& community, std::uint64_t sweeps) {
  const std::size_t n = g.node_count();
  const double m = g.total_weight;
  std::vector<double> total(g.strengths);
  std::vector<double> links(n, 0.0);
  std::vector<char> linked(n, 0);
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep) {
    if (interrupt::requested()) return;  // the caller drops the partition
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double k = g.strengths[i];
      const std::uint64_t own = community[i];
      for (std::uint64_t at = g.offsets[i]; at < g.offsets[i + 1]; ++at) {
        const std::uint64_t c = community[g.neighbours[at]];
        if (!linked[c]) {
          linked[c] = 1;
          links[c] = 0.0;
          candidates.push_back(c);
        }
        links[c] += g.weights[at];
      }
      total[own] -= k;
      double best = (linked[own] ? links[own] : 0.0) - k * total[own] / m;
      std::uint64_t best_community = own;
      std::sort(candidates.begin(), candidates.end());
      for (std::uint64_t c : candidates) {
        const double gain = links[c] - k * total[c] / m;
        if (gain > best + GAIN_TOLERANCE || (std::fabs(gain - best) <= GAIN_TOLERANCE && c < best_community)) {
          best = gain;
          best_community = c;
        }
      }
      for (std::uint64_t c : candidates) linked[c] = 0;
      candidates.clear();
      community[i] = best_community;
      total[best_community] += k;
      moved |= best_community != own;
    }
    if (!moved) return;
  }
}

// Splits every community into its parts connected through positive-weight edges, numbered in order of
// their lowest node index. Returns the number of parts.
std::uint64_t refine(const WeightedGraph& g, const std::vector<std::uint64_t>& community,
                     std::vector<std::uint64_t>& refined) {
  const std::size_t n = g.node_count();
  refined.assign(n, UNASSIGNED);
  std::vector<std::uint64_t> stack;
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (refined[i] != UNASSIGNED) continue;
    refined[i] = next;
    stack.push_back(i);
    while (!stack.empty()) {
      const std::uint64_t x = stack.back();
      stack.pop_back();
      for (std::uint64_t at = g.offsets[x]; at < g.offsets[x + 1]; ++at) {
        const std::uint64_t j = g.neighbours[at];
        if (g.weights[at] > 0.0 && refined[j] == UNASSIGNED && community[j] == community[x]) {
          refined[j] = next;
          stack.push_back(j);
        }
      }
    }
    ++next;
  }
  return next;
}

}  // namespace

WeightedGraph WeightedGraph::from_snapshot(const AdjacencySnapshot& snapshot,
                                           std::span<const std::uint64_t> sorted_ids) {
  const std::size_t n = sorted_ids.size();
  auto index_of = [&](std::uint64_t id) -> std::uint64_t {
    auto it = std::lower_bound(sorted_ids.begin(), sorted_ids.end(), id);
    return it != sorted_ids.end() && *it == id ? static_cast<std::uint64_t>(it - sorted_ids.begin()) : UNASSIGNED;
  };
  std::vector<KeyedWeight> entries;
  std::size_t sources = 0;
  for (const auto& [source, edges] : snapshot.adjacency) {
    // Gathering a large graph's edges takes a second or more: inside an interrupt::Region it may be given
    // up, leaving an empty graph that run_leiden drops.
    if ((++sources & 4095) == 0 && interrupt::requested()) return WeightedGraph{};
    const std::uint64_t i = index_of(source);
    if (i == UNASSIGNED) continue;
    for (const auto& [target, w] : edges) {
      if (!(std::isfinite(w) && w > 0.0f)) continue;
      const std::uint64_t j = index_of(target);
      if (j == UNASSIGNED) continue;
      entries.push_back({std::min(i, j), std::max(i, j), static_cast<double>(w)});
    }
  }
  // Both directions of a pair become one edge with the larger weight (the order of a maximum is free).
  return build_graph(n, entries, [](double a, double b) { return std::max(a, b); });
}

WeightedGraph WeightedGraph::aggregate(std::span<const std::uint64_t> part, std::uint64_t parts) const {
  std::vector<KeyedWeight> entries;
  for (std::size_t i = 0; i < node_count(); ++i)
    for (std::uint64_t at = offsets[i]; at < offsets[i + 1]; ++at) {
      const std::uint64_t j = neighbours[at];
      if (j < i) continue;
      const std::uint64_t a = part[i], b = part[j];
      entries.push_back({std::min(a, b), std::max(a, b), weights[at]});
    }
  return build_graph(parts, entries, [](double sum, double w) { return sum + w; });
}

LeidenResult run_leiden(const AdjacencySnapshot& snapshot, std::uint64_t min_community_size,
                        std::uint64_t max_iterations, const LevelReport& on_level) {
  LeidenResult result;
  if (snapshot.node_ids.empty()) return result;
  std::vector<std::uint64_t> ids(snapshot.node_ids);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::uint64_t limit = std::max<std::uint64_t>(max_iterations, 1);

  WeightedGraph g = WeightedGraph::from_snapshot(snapshot, ids);
  if (interrupt::requested()) return LeidenResult{};
  // The level node every snapshot node (by sorted position) belongs to: the members of level node x are
  // the positions assigned x, ascending.
  std::vector<std::uint64_t> assignment(ids.size());
  std::iota(assignment.begin(), assignment.end(), std::uint64_t{0});
  std::vector<std::uint64_t> community, refined;
  for (std::uint64_t level = 1;; ++level) {
    const std::size_t n = g.node_count();
    community.resize(n);
    std::iota(community.begin(), community.end(), std::uint64_t{0});
    if (n > 0 && g.total_weight > TRIVIAL_TOTAL_WEIGHT) move_nodes(g, community, limit);
    if (interrupt::requested()) return LeidenResult{};
    const std::uint64_t parts = refine(g, community, refined);
    if (on_level) on_level(level, n, parts);
    if (parts == n) break;
    g = g.aggregate(refined, parts);
    for (std::uint64_t& a : assignment) a = refined[a];
    if (parts < 2 || level == limit) break;
  }

  // Keep the communities with enough members; number them by smallest id, which is the order in which
  // they first appear among the ascending positions.
  const std::size_t levels_nodes = g.node_count();
  std::vector<std::uint64_t> size(levels_nodes, 0);
  for (std::uint64_t a : assignment) ++size[a];
  std::vector<std::uint32_t> number(levels_nodes, 0);
  std::uint32_t next = 0;
  result.node_communities.reserve(ids.size());
  for (std::size_t s = 0; s < ids.size(); ++s) {
    const std::uint64_t a = assignment[s];
    if (size[a] < min_community_size) continue;
    if (number[a] == 0) {
      number[a] = ++next;
      result.community_sizes.emplace(next, size[a]);
    }
    result.node_communities.emplace(ids[s], number[a]);
  }
  result.num_clusters = next;
  return result;
}

void compute_centroids(LeidenResult& result, const std::unordered_map<std::uint64_t, std::vector<float>>& vectors,
                       std::size_t dim) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> members(result.node_communities.begin(),
                                                               result.node_communities.end());
  std::sort(members.begin(), members.end());
  struct Sum {
    std::vector<double> components;
    std::uint64_t count = 0;
  };
  std::unordered_map<std::uint32_t, Sum> sums;
  for (const auto& [id, number] : members) {
    auto v = vectors.find(id);
    if (v == vectors.end()) continue;
    auto [it, created] = sums.try_emplace(number);
    if (created) it->second.components.assign(dim, 0.0);
    const std::size_t used = std::min(v->second.size(), dim);
    for (std::size_t k = 0; k < used; ++k) it->second.components[k] += static_cast<double>(v->second[k]);
    ++it->second.count;
  }
  for (const auto& [number, sum] : sums) {
    std::vector<float> centroid(dim);
    for (std::size_t k = 0; k < dim; ++k)
      centroid[k] = static_cast<float>(sum.components[k] / static_cast<double>(sum.count));
    result.centroids.insert_or_assign(number, std::move(centroid));
  }
}

AdjacencySnapshot snapshot_of(const GraphView& graph) {
  AdjacencySnapshot snapshot;
  snapshot.node_ids = graph.node_ids();
  snapshot.adjacency.reserve(snapshot.node_ids.size());
  for (std::uint64_t id : snapshot.node_ids) {
    const std::span<const Edge> edges = graph.out_edges(id);
    if (edges.empty()) continue;
    auto& list = snapshot.adjacency[id];
    list.reserve(edges.size());
    for (const Edge& e : edges) list.emplace_back(e.target_id, e.weight);
  }
  return snapshot;
}

}  // namespace vizodozav::leiden
