#include "graph/traversal.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "graph_view.hpp"
#include "graph/walk_tables.hpp"
#include "interrupt.hpp"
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

// The activation map as (id, value) pairs in ascending id order.
IdValues sorted_entries(const Activation& m) {
  IdValues out(m.begin(), m.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}


// ---- levels that repeat ----
//
// Activation is conserved unless a damping applies, so the frontier does not die out by itself: after a
// few levels it settles into a state that repeats exactly, level after level (or every few levels), while
// each repetition adds the same amounts to the accumulated activation in the same order. From there on a
// level adds nothing new but those sums, and the remaining levels are settled by repeating the sums per
// node (`repeat_additions`) instead of walking the graph: bit for bit the values the walk would reach.

// The frontier's fingerprint, to spot a state seen a few levels earlier (then compared exactly).
std::uint64_t frontier_hash(const IdValues& frontier) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ frontier.size();
  for (const auto& [id, v] : frontier) {
    std::uint64_t x = id * 0xBF58476D1CE4E5B9ull ^ std::bit_cast<std::uint32_t>(v);
    x ^= x >> 31;
    h = (h ^ x) * 0x94D049BB133111EBull;
    h ^= h >> 29;
  }
  return h;
}

bool same_frontier(const IdValues& a, const IdValues& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first ||
        std::bit_cast<std::uint32_t>(a[i].second) != std::bit_cast<std::uint32_t>(b[i].second))
      return false;
  return true;
}

// Watches the frontier after each level for a state that repeats with a period of at most WINDOW levels.
// Once one is seen it records the additions to the accumulated activation over one period and checks that
// the period ends on the very same frontier; the caller then skips whole periods.
class RepeatWatch {
 public:
  static constexpr std::size_t WINDOW = 64;
  // Most additions kept for one period (16 bytes each): a larger graph keeps walking every level.
  static constexpr std::size_t MAX_TRACE = std::size_t{1} << 22;

  bool recording() const { return recording_; }
  void record(std::uint64_t id, float v) {
    if (trace_.size() >= MAX_TRACE) {
      recording_ = false;  // too large to keep: walk every level from here on
      gave_up_ = true;
      trace_.clear();
      trace_.shrink_to_fit();
      return;
    }
    trace_.emplace_back(id, v);
  }

  // Called with the frontier left by level `level` (1-based) when `remaining` levels are still to run.
  // Returns the period when the levels since the probe repeat it exactly; the trace then holds the
  // additions of one period, in order.
  std::uint64_t observe(const IdValues& frontier, std::uint64_t level, std::uint64_t remaining) {
    const std::uint64_t h = frontier_hash(frontier);
    std::uint64_t confirmed = 0;
    if (probing_) {
      if (level == probe_level_ + period_) {
        if (recording_ && same_frontier(frontier, probe_)) confirmed = period_;
        probing_ = false;
        recording_ = false;
        probe_.clear();
        if (confirmed == 0) trace_.clear();
      }
    } else if (!gave_up_) {
      const std::uint64_t seen = std::min<std::uint64_t>(count_, WINDOW);
      std::uint64_t match = 0;
      for (std::uint64_t p = 1; p <= seen; ++p) {
        if (hashes_[(count_ - p) % WINDOW] != h) continue;
        match = p;
        break;
      }
      // A longer period (a ring of more than WINDOW nodes, say) is caught at a checkpoint that moves to
      // the current level whenever the distance to it reaches a doubling span: once the frontier repeats,
      // it comes back to a checkpoint within about twice its period.
      if (match == 0 && level > checkpoint_level_ && h == checkpoint_hash_ && level - checkpoint_level_ > WINDOW)
        match = level - checkpoint_level_;
      if (match != 0 && remaining > 2 * match) {
        probing_ = true;
        recording_ = true;
        probe_ = frontier;
        probe_level_ = level;
        period_ = match;
        trace_.clear();
      }
    }
    if (level - checkpoint_level_ >= span_) {
      checkpoint_hash_ = h;
      checkpoint_level_ = level;
      if (span_ <= (std::uint64_t{1} << 62)) span_ *= 2;
    }
    hashes_[count_ % WINDOW] = h;
    ++count_;
    return confirmed;
  }

  std::vector<std::pair<std::uint64_t, float>>& trace() { return trace_; }

 private:
  std::uint64_t hashes_[WINDOW] = {};
  std::uint64_t count_ = 0;
  bool probing_ = false;
  bool recording_ = false;
  bool gave_up_ = false;
  IdValues probe_;
  std::uint64_t probe_level_ = 0;
  std::uint64_t period_ = 0;
  std::vector<std::pair<std::uint64_t, float>> trace_;
  // The checkpoint for periods longer than WINDOW: a frontier's hash and the level that left it (0: none
  // yet), moved on after `span_` levels, `span_` doubling each time.
  std::uint64_t checkpoint_hash_ = 0;
  std::uint64_t checkpoint_level_ = 0;
  std::uint64_t span_ = 1;
};

}  // namespace

namespace detail {

namespace {

// The closed range of values around a finite non-zero float in which f32 spacing is one constant `unit`,
// kept one unit away from the ends: a rounded sum that lands inside was rounded on that spacing. The
// subnormals and the smallest normal binade share the spacing 2^-149.
struct Cell {
  double lo, hi, unit;
};

std::optional<Cell> cell_of(float v) {
  if (!std::isfinite(v) || v == 0.0f) return std::nullopt;
  int e = 0;
  (void)std::frexp(static_cast<double>(v), &e);  // |v| in [2^(e-1), 2^e)
  double lo, hi, unit;
  if (e - 1 <= -126) {
    unit = std::ldexp(1.0, -149);
    lo = unit;
    hi = std::ldexp(1.0, -125) - unit;
  } else {
    unit = std::ldexp(1.0, e - 1 - 23);
    lo = std::ldexp(1.0, e - 1) + unit;
    hi = std::ldexp(1.0, e) - unit;
  }
  if (v < 0.0f) return Cell{-hi, -lo, unit};
  return Cell{lo, hi, unit};
}

// When the additions from values[0] to values.back() can be shifted whole: each value stays in its cell
// and the shift keeps every value's place on its spacing, parity included (a multiple of twice the widest
// spacing), so round-to-nearest-even decides every addition the same way. Returns the shift per repetition
// and how many repetitions keep every value in its cell, in units of the finest spacing, and that unit.
struct Shift {
  std::int64_t step;
  std::int64_t count;
  double unit;
};

std::optional<Shift> uniform_shift(std::span<const float> values) {
  double fine = 0.0, wide = 0.0;
  for (const float v : values) {
    const auto c = cell_of(v);
    if (!c) return std::nullopt;
    fine = fine == 0.0 ? c->unit : std::min(fine, c->unit);
    wide = std::max(wide, c->unit);
  }
  if (wide / fine > std::ldexp(1.0, 28)) return std::nullopt;  // keeps every count below 2^53
  const auto units = [&](double x) { return static_cast<std::int64_t>(x / fine); };
  const std::int64_t step = units(values.back()) - units(values.front());
  const std::int64_t parity = 2 * units(wide);
  if (step == 0 || step % parity != 0) return std::nullopt;
  std::int64_t count = std::numeric_limits<std::int64_t>::max();
  for (const float v : values) {
    const Cell c = *cell_of(v);
    const std::int64_t x = units(v), lo = units(c.lo), hi = units(c.hi);
    if (x < lo || x > hi) return std::nullopt;
    const std::int64_t room = step > 0 ? (hi - x) / step : (x - lo) / -step;
    count = std::min(count, room + 1);
  }
  return Shift{step, count, fine};
}

}  // namespace

float repeat_additions(float x, std::span<const float> deltas, std::uint64_t n) {
  const std::size_t m = deltas.size();
  if (m == 0) return x;
  std::vector<float> path(2 * m + 1);
  const auto run = [&](std::size_t from) {
    for (std::size_t i = 0; i < m; ++i) path[from + i + 1] = path[from + i] + deltas[i];
  };
  while (n > 0) {
    path[0] = x;
    run(0);
    const float once = path[m];
    if (std::bit_cast<std::uint32_t>(once) == std::bit_cast<std::uint32_t>(x)) return x;  // a fixed point
    if (std::isnan(once) && std::isnan(x)) return once;  // NaN stays NaN
    if (n == 1) return once;
    bool jumped = false;
    for (std::uint64_t period = 1; period <= 2 && !jumped; ++period) {
      if (period == 2) run(m);
      const auto shift = uniform_shift(std::span<const float>(path).first(period * m + 1));
      if (!shift) continue;
      const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(shift->count), n / period);
      if (k == 0) continue;
      const std::int64_t start = static_cast<std::int64_t>(static_cast<double>(x) / shift->unit);
      const std::int64_t end = start + static_cast<std::int64_t>(k) * shift->step;
      x = static_cast<float>(static_cast<double>(end) * shift->unit);
      n -= k * period;
      jumped = true;
    }
    if (!jumped) {
      x = once;
      --n;
    }
  }
  return x;
}

}  // namespace detail

namespace {

// Applies `periods` more repetitions of the recorded additions (one period, in order) to each node.
void skip_periods(Activation& accumulated, std::vector<std::pair<std::uint64_t, float>>& trace,
                  std::uint64_t periods) {
  if (periods == 0) return;
  std::stable_sort(trace.begin(), trace.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<float> deltas;
  for (std::size_t i = 0; i < trace.size();) {
    const std::uint64_t id = trace[i].first;
    deltas.clear();
    for (; i < trace.size() && trace[i].first == id; ++i) deltas.push_back(trace[i].second);
    float& value = accumulated[id];
    value = detail::repeat_additions(value, deltas, periods);
  }
}

template <class T>
std::vector<SearchHit> expand(const MemTable<T>& store, std::vector<SearchHit> seeds, std::uint64_t depth,
                              bool degree_normalization, std::uint64_t frontier_cap, bool refractory_fatigue,
                              const std::optional<std::vector<float>>& diffusion_bias, float teleport_alpha,
                              float min_edge_weight, const std::optional<std::vector<std::string>>& labels,
                              std::uint64_t max_edges_per_node, EdgeDirection direction, bool skip_repeats) {
  if (depth == 0 || seeds.empty()) return seeds;
  const GraphView graph = store.graph_view();
  const LabelSet allowed(labels ? &*labels : nullptr);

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

  // The seeds' own activation lives in dense arrays beside the maps: every frontier node hands a restart
  // share to every seed, so with many seeds the maps would be probed seeds × frontier times per level.
  // Each seed's additions still happen one by one in the same order, so the sums are the same.
  const std::size_t n_seeds = shares.size();
  std::vector<std::uint64_t> seed_ids(n_seeds);
  std::vector<float> seed_shares(n_seeds);
  for (std::size_t k = 0; k < n_seeds; ++k) {
    seed_ids[k] = shares[k].first;
    seed_shares[k] = shares[k].second;
  }
  std::vector<float> seed_next(n_seeds, 0.0f);
  std::vector<float> seed_accumulated(n_seeds, 0.0f);
  const auto seed_slot = [&](std::uint64_t id) -> std::ptrdiff_t {
    const auto it = std::lower_bound(seed_ids.begin(), seed_ids.end(), id);
    return it != seed_ids.end() && *it == id ? it - seed_ids.begin() : -1;
  };
  // The maps hold the nodes that are not seeds.
  Activation accumulated;
  Activation next;
  RepeatWatch watch;
  bool skipped = false;
  std::size_t damped_compact_at = 1024;
  accumulated.reserve(seeds.size() * 4);
  for (const SearchHit& s : seeds) {
    const float a = fatigue_factor(s.id) * s.score;
    const auto k = static_cast<std::size_t>(seed_slot(s.id));
    seed_accumulated[k] += a;
    seed_next[k] += a;
  }
  IdValues frontier(n_seeds);
  for (std::size_t k = 0; k < n_seeds; ++k) frontier[k] = {seed_ids[k], seed_next[k]};
  std::fill(seed_next.begin(), seed_next.end(), 0.0f);

  const bool gated = diffusion_bias && !diffusion_bias->empty();
  const float gate_scale = gated ? 1.0f / std::sqrt(static_cast<float>(diffusion_bias->size())) : 0.0f;
  const auto to_seeds = [&](float amount) {
    if (watch.recording()) {
      for (std::size_t k = 0; k < n_seeds; ++k) {
        const float x = seed_shares[k] * amount;
        seed_next[k] += x;
        seed_accumulated[k] += x;
        if (watch.recording()) watch.record(seed_ids[k], x);  // recording stops once the trace is too long
      }
      return;
    }
    for (std::size_t k = 0; k < n_seeds; ++k) {
      const float x = seed_shares[k] * amount;
      seed_next[k] += x;
      seed_accumulated[k] += x;
    }
  };

  std::vector<ExpansionEdge> candidates;
  std::vector<Weighted> weighted;
  bool stopped = false;
  // A hub's out-list is read once per walk for the steps against its edges (walk_tables.hpp).
  EdgesByTarget by_target;
  for (std::uint64_t level = 0; level < depth; ++level) {
    // Inside the caller's region, every EXPANSION_STOP_CHECK_LEVELS levels: a shallow expansion never asks
    // (the first ask of a call polls at once, which may take the interpreter lock), a deep one asks at
    // almost no cost.
    if (level % EXPANSION_STOP_CHECK_LEVELS == EXPANSION_STOP_CHECK_LEVELS - 1 && interrupt::requested()) {
      stopped = true;
      break;
    }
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
        for (std::uint64_t source : graph.incoming_sources(node)) {
          const auto out = graph.out_edges(source);
          if (out.size() < EdgesByTarget::MIN) {
            for (const Edge& edge : out)
              if (edge.target_id == node) candidates.push_back(ExpansionEdge{edge.label, source, edge.weight});
            continue;
          }
          if (const auto* at = by_target.positions(source, out, node))
            for (std::size_t i : *at) candidates.push_back(ExpansionEdge{out[i].label, source, out[i].weight});
        }
      std::erase_if(candidates, [&](const ExpansionEdge& c) {
        const float w = std::fabs(c.weight);
        return !std::isfinite(c.weight) || c.weight == 0.0f || !(w >= min_edge_weight) ||
               !allowed.allows(c.label);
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
        if (const std::ptrdiff_t k = seed_slot(x.neighbour); k >= 0) {
          seed_next[static_cast<std::size_t>(k)] += delta;
          seed_accumulated[static_cast<std::size_t>(k)] += delta;
        } else {
          next[x.neighbour] += delta;
          accumulated[x.neighbour] += delta;
        }
        if (watch.recording()) watch.record(x.neighbour, delta);
      }
    }

    // Only finite positive activation spreads on; the rest keeps its accumulated value.
    frontier.clear();
    frontier.reserve(next.size() + n_seeds);
    for (const auto& [id, v] : next)
      if (std::isfinite(v) && v > 0.0f) frontier.emplace_back(id, v);
    next.clear();
    for (std::size_t k = 0; k < n_seeds; ++k)
      if (std::isfinite(seed_next[k]) && seed_next[k] > 0.0f) frontier.emplace_back(seed_ids[k], seed_next[k]);
    std::fill(seed_next.begin(), seed_next.end(), 0.0f);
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

    if (damped.size() >= damped_compact_at) {  // only the set of damped ids matters
      std::sort(damped.begin(), damped.end());
      damped.erase(std::unique(damped.begin(), damped.end()), damped.end());
      damped_compact_at = 2 * damped.size() + 1024;
    }
    if (skip_repeats && !skipped) {
      const std::uint64_t done = level + 1;
      if (const std::uint64_t period = watch.observe(frontier, done, depth - done)) {
        // The frontier is back where it was `period` levels ago: every further period repeats the same
        // additions, so whole periods are settled per node and only the rest is walked.
        const std::uint64_t periods = (depth - done) / period;
        for (std::size_t k = 0; k < n_seeds; ++k) accumulated[seed_ids[k]] = seed_accumulated[k];
        skip_periods(accumulated, watch.trace(), periods);
        for (std::size_t k = 0; k < n_seeds; ++k) {
          const auto it = accumulated.find(seed_ids[k]);
          seed_accumulated[k] = it->second;
          accumulated.erase(it);
        }
        level += periods * period;
        skipped = true;
      }
    }
  }

  for (std::size_t k = 0; k < n_seeds; ++k) accumulated[seed_ids[k]] = seed_accumulated[k];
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

  if (refractory_fatigue && !stopped) {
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

}  // namespace

template <class T>
std::vector<SearchHit> expand_graph_with_labels(const MemTable<T>& store, std::vector<SearchHit> seeds,
                                                std::uint64_t depth, bool degree_normalization,
                                                std::uint64_t frontier_cap, bool refractory_fatigue,
                                                const std::optional<std::vector<float>>& diffusion_bias,
                                                float teleport_alpha, float min_edge_weight,
                                                const std::optional<std::vector<std::string>>& labels,
                                                std::uint64_t max_edges_per_node, EdgeDirection direction) {
  return expand(store, std::move(seeds), depth, degree_normalization, frontier_cap, refractory_fatigue,
                diffusion_bias, teleport_alpha, min_edge_weight, labels, max_edges_per_node, direction,
                true);
}

template <class T>
std::vector<SearchHit> detail::expand_walking_every_level(
    const MemTable<T>& store, std::vector<SearchHit> seeds, std::uint64_t depth, bool degree_normalization,
    std::uint64_t frontier_cap, bool refractory_fatigue,
    const std::optional<std::vector<float>>& diffusion_bias, float teleport_alpha, float min_edge_weight,
    const std::optional<std::vector<std::string>>& labels, std::uint64_t max_edges_per_node,
    EdgeDirection direction) {
  return expand(store, std::move(seeds), depth, degree_normalization, frontier_cap, refractory_fatigue,
                diffusion_bias, teleport_alpha, min_edge_weight, labels, max_edges_per_node, direction,
                false);
}

#define VZ_INSTANTIATE(T)                                                                                   \
  template std::vector<SearchHit> expand_graph_with_labels<T>(                                             \
      const MemTable<T>&, std::vector<SearchHit>, std::uint64_t, bool, std::uint64_t, bool,                \
      const std::optional<std::vector<float>>&, float, float, const std::optional<std::vector<std::string>>&, \
      std::uint64_t, EdgeDirection);                                                                      \
  template std::vector<SearchHit> detail::expand_walking_every_level<T>(                                   \
      const MemTable<T>&, std::vector<SearchHit>, std::uint64_t, bool, std::uint64_t, bool,                \
      const std::optional<std::vector<float>>&, float, float, const std::optional<std::vector<std::string>>&, \
      std::uint64_t, EdgeDirection);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::traversal
