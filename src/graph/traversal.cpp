#include "graph/traversal.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "graph_view.hpp"
#include "lock.hpp"
#include "storage/memtable.hpp"
#include "total_order.hpp"
#include "vector.hpp"

namespace vizodozav::traversal {

namespace {

using Activation = std::unordered_map<std::uint64_t, float>;
using IdValues = std::vector<std::pair<std::uint64_t, float>>;  // ascending id

// One candidate edge of a frontier node; the label is borrowed from the stored edge.
struct ExpansionEdge {
  std::string_view label;
  std::uint64_t neighbour;
  float weight;
};

struct Weighted {
  std::uint64_t neighbour;
  float sign;
  float strength;
};

// The relevance gate 1 / (1 + exp(−dot(bias, v) × g)) of a node; 1 when it has no readable vector.
template <class T>
float bias_gate(const MemTable<T>& store, std::uint64_t id, const std::vector<float>& bias, float g) {
  const std::optional<std::span<const T>> v = store.get_vector(id);
  if (!v) return 1.0f;
  const std::size_t n = std::min(v->size(), bias.size());
  float dot = 0.0f;
  for (std::size_t i = 0; i < n; ++i) dot += bias[i] * static_cast<float>((*v)[i]);
  return 1.0f / (1.0f + std::exp(-dot * g));
}

bool label_allowed(std::string_view label, const std::optional<std::vector<std::string>>& labels) {
  if (!labels) return true;
  for (const std::string& l : *labels)
    if (label == l) return true;
  return false;
}

// The activation map as (id, value) pairs in ascending id order.
IdValues sorted_entries(const Activation& m) {
  IdValues out(m.begin(), m.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

template <class T>
std::vector<SearchHit> expand_graph_with_labels(const MemTable<T>& store, std::vector<SearchHit> seeds,
                                                std::uint64_t depth, bool degree_normalization,
                                                std::uint64_t frontier_cap, bool refractory_fatigue,
                                                const std::optional<std::vector<float>>& diffusion_bias,
                                                float teleport_alpha, float min_edge_weight,
                                                const std::optional<std::vector<std::string>>& labels,
                                                std::uint64_t max_edges_per_node, EdgeDirection direction) {
  if (depth == 0 || seeds.empty()) return seeds;
  const GraphView graph = store.graph_view();

  float alpha = teleport_alpha;  // NaN stays NaN
  if (alpha < 0.0f) alpha = 0.0f;
  if (alpha > 1.0f) alpha = 1.0f;

  // Restart shares: by the seeds' non-negative scores, uniform when they sum to nothing; a repeated seed
  // takes the share of its last occurrence.
  float total = 0.0f;
  for (const SearchHit& s : seeds) total += s.score > 0.0f ? s.score : 0.0f;
  IdValues shares;
  {
    Activation by_id;
    by_id.reserve(seeds.size());
    const float uniform = 1.0f / static_cast<float>(seeds.size());
    for (const SearchHit& s : seeds)
      by_id[s.id] = total > 0.0f ? (s.score > 0.0f ? s.score : 0.0f) / total : uniform;
    shares = sorted_entries(by_id);
  }
  // With finite shares a zero restart adds +0 everywhere, which changes no sum (none here can be −0: each
  // starts at +0), and the seeds it would put in the next frontier at 0 are dropped from it anyway.
  const bool finite_shares =
      std::all_of(shares.begin(), shares.end(), [](const auto& s) { return std::isfinite(s.second); });

  std::vector<std::uint64_t> damped;
  const auto fatigue_factor = [&](std::uint64_t id) {
    if (!refractory_fatigue || store.get_fatigue(id) == 0) return 1.0f;
    damped.push_back(id);
    return FATIGUE_DAMPING;
  };

  Activation accumulated;
  Activation next;
  accumulated.reserve(seeds.size() * 4);
  for (const SearchHit& s : seeds) {
    const float a = fatigue_factor(s.id) * s.score;
    accumulated[s.id] += a;
    next[s.id] += a;
  }
  IdValues frontier = sorted_entries(next);
  next.clear();

  const bool gated = diffusion_bias && !diffusion_bias->empty();
  const float gate_scale = gated ? 1.0f / std::sqrt(static_cast<float>(diffusion_bias->size())) : 0.0f;
  const auto to_seeds = [&](float amount) {
    for (const auto& [s, share] : shares) {
      const float x = share * amount;
      next[s] += x;
      accumulated[s] += x;
    }
  };

  std::vector<ExpansionEdge> candidates;
  std::vector<Weighted> weighted;
  for (std::uint64_t level = 0; level < depth; ++level) {
    for (const auto& [node, a] : frontier) {
      if (a <= 0.0f) continue;
      const float t = alpha * a;
      if (t != 0.0f || !finite_shares) to_seeds(t);
      const float e = (1.0f - alpha) * a;
      if (e <= 0.0f) continue;

      candidates.clear();
      if (direction != EdgeDirection::In)
        for (const Edge& edge : graph.out_edges(node))
          candidates.push_back(ExpansionEdge{edge.label, edge.target_id, edge.weight});
      if (direction != EdgeDirection::Out)
        for (std::uint64_t source : graph.incoming_sources(node))
          for (const Edge& edge : graph.out_edges(source))
            if (edge.target_id == node) candidates.push_back(ExpansionEdge{edge.label, source, edge.weight});
      std::erase_if(candidates, [&](const ExpansionEdge& c) {
        const float w = std::fabs(c.weight);
        return !std::isfinite(c.weight) || c.weight == 0.0f || !(w >= min_edge_weight) ||
               !label_allowed(c.label, labels);
      });
      if (candidates.size() >= 2) {
        std::stable_sort(candidates.begin(), candidates.end(), [](const ExpansionEdge& x, const ExpansionEdge& y) {
          const float wx = std::fabs(x.weight), wy = std::fabs(y.weight);
          if (wx != wy) return wx > wy;
          if (x.neighbour != y.neighbour) return x.neighbour < y.neighbour;
          return x.label < y.label;
        });
        candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                     [](const ExpansionEdge& x, const ExpansionEdge& y) {
                                       return x.neighbour == y.neighbour && x.label == y.label &&
                                              x.weight == y.weight;
                                     }),
                         candidates.end());
      }
      if (max_edges_per_node > 0 && candidates.size() > max_edges_per_node)
        candidates.resize(static_cast<std::size_t>(max_edges_per_node));
      if (candidates.empty()) {
        to_seeds(e);
        continue;
      }

      weighted.clear();
      float sum_w = 0.0f;
      for (const ExpansionEdge& c : candidates) {
        float d = 1.0f;
        if (degree_normalization) {
          const std::uint64_t k = graph.in_degree(c.neighbour);
          const float p = std::pow(static_cast<float>(std::max<std::uint64_t>(k, 1)), DEGREE_DAMPING_EXPONENT);
          d = 1.0f / p;
        }
        const float f = fatigue_factor(c.neighbour);
        const float q = gated ? bias_gate(store, c.neighbour, *diffusion_bias, gate_scale) : 1.0f;
        const float sign = (c.label == INHIBITION_LABEL || c.weight < 0.0f) ? -1.0f : 1.0f;
        const float w = std::fabs(c.weight);
        const float strength = ((w * d) * f) * q;
        if (std::isfinite(strength) && strength > 0.0f) {
          weighted.push_back(Weighted{c.neighbour, sign, strength});
          sum_w += w;
        }
      }
      if (sum_w <= 0.0f) {
        to_seeds(e);
        continue;
      }
      for (const Weighted& x : weighted) {
        const float delta = x.sign * (e * (x.strength / sum_w));
        next[x.neighbour] += delta;
        accumulated[x.neighbour] += delta;
      }
    }

    // Only finite positive activation spreads on; the rest keeps its accumulated value.
    frontier.clear();
    frontier.reserve(next.size());
    for (const auto& [id, v] : next)
      if (std::isfinite(v) && v > 0.0f) frontier.emplace_back(id, v);
    next.clear();
    std::sort(frontier.begin(), frontier.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    if (frontier_cap > 0 && frontier.size() > frontier_cap) {
      // Highest activation first, ties to the smaller id; the kept nodes walk in id order again.
      std::stable_sort(frontier.begin(), frontier.end(), [](const auto& x, const auto& y) {
        return total_order_key(x.second) > total_order_key(y.second);
      });
      frontier.resize(static_cast<std::size_t>(frontier_cap));
      std::sort(frontier.begin(), frontier.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    if (frontier.empty()) break;
  }

  const IdValues reached = sorted_entries(accumulated);
  std::vector<SearchHit> hits;
  hits.reserve(reached.size());
  for (const auto& [id, score] : reached) {
    const Json* payload = store.get_payload(id);
    if (payload == nullptr) continue;  // deleted since it was reached
    hits.push_back(SearchHit{id, score, *payload});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& x, const SearchHit& y) {
    return total_order_key(x.score) > total_order_key(y.score);
  });

  if (refractory_fatigue) {
    std::sort(damped.begin(), damped.end());
    damped.erase(std::unique(damped.begin(), damped.end()), damped.end());
    store.rest_fatigue(damped);
    std::vector<std::uint64_t> marked;
    for (std::size_t i = 0; i < std::min(FATIGUE_MARKED_HITS, hits.size()); ++i)
      if (!std::binary_search(damped.begin(), damped.end(), hits[i].id)) marked.push_back(hits[i].id);
    if (!marked.empty()) store.mark_fatigued(marked);
  }
  return hits;
}

#define VZ_INSTANTIATE(T)                                                                                   \
  template std::vector<SearchHit> expand_graph_with_labels<T>(                                             \
      const MemTable<T>&, std::vector<SearchHit>, std::uint64_t, bool, std::uint64_t, bool,                \
      const std::optional<std::vector<float>>&, float, float, const std::optional<std::vector<std::string>>&, \
      std::uint64_t, EdgeDirection);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::traversal
