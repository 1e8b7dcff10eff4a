// Spreading-activation expansion: the graph stage of the hybrid search and of the query language's
// depth-bounded activation operator.
//
// The seeds' scores spread for a bounded number of levels over labelled, weighted edges, with a restart
// share that flows back to the seeds each level (a personalised-PageRank style teleport). Edges labelled
// "inhibition" and edges of negative weight subtract activation; optional dampings scale what a node
// receives: by its in-degree, by a relevance gate from a bias vector and the node's vector, and by
// refractory fatigue for nodes that ranked at the top of the previous search with fatigue.
//
// Every walk goes in ascending node id order, which fixes every floating-point sum: the result does not
// depend on hash-map order or on the order in which edges were inserted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node.hpp"
#include "search/search_config.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}  // namespace vizodozav

namespace vizodozav::traversal {

// Fatigue damping factor, degree damping exponent, and how many top hits a search with fatigue marks.
inline constexpr float FATIGUE_DAMPING = 0.15f;
inline constexpr float DEGREE_DAMPING_EXPONENT = 0.55f;
inline constexpr std::size_t FATIGUE_MARKED_HITS = 15;
// The label whose edges always subtract activation, byte for byte.
inline constexpr const char* INHIBITION_LABEL = "inhibition";
// Inside an `interrupt::Region` the expansion asks for a stop once every this many levels (so a shallow
// one never asks).
inline constexpr std::uint64_t EXPANSION_STOP_CHECK_LEVELS = 64;

// Expands the seeds (each score is the node's initial activation) for at most `depth` levels and returns
// every live node reached, seeds included, scored by its accumulated activation (zero and negative
// included), best first under the IEEE total order, equal scores by ascending id, each with a copy of its
// stored payload. `depth` 0 or no seeds: the seeds come back unchanged and nothing else happens.
//
// `frontier_cap` (0 = none) bounds the nodes carried into the next level; `max_edges_per_node` (0 = all)
// the edges followed per node and level; `teleport_alpha` is clamped to [0, 1]; edges followed have a
// finite, non-zero weight of absolute value at least `min_edge_weight` and, when `labels` is given, one of
// its labels (an empty list admits none). `diffusion_bias` (absent or empty = no gate) is read over the
// first min(dimension, its length) elements of each neighbour's vector.
//
// The caller holds the store's read lock. With `refractory_fatigue` the store's fatigue map is read per
// node and written at the end (its own leaf lock, twice at most); a poisoned fatigue lock suppresses the
// writes silently. Callers with fatigue on serialise such searches (the database's search-state mutex).
// Cannot fail. Memory: one entry per reached node; work per level is bounded by the frontier and edge caps.
//
// Levels that repeat are not walked: once the frontier comes back, bit for bit, to a state it had some
// levels earlier (a period of up to 64 levels is seen at once, a longer one within about twice its
// length), every further period of levels adds the same amounts in the same order, and the remaining
// periods are settled per node in a time that does not grow with `depth`. The result is bit for
// bit the one a walk of every level gives, for every depth (2^64-1 included) once the levels repeat; a
// frontier that dies out ends the walk as before. Rounding can keep the levels from ever repeating (many
// seeds whose activation keeps flowing back to the seeds): then every level is walked, and a deep walk
// takes a time that grows with `depth`. Inside an `interrupt::Region` a stop request ends the walk
// between levels (asked every EXPANSION_STOP_CHECK_LEVELS levels; the result is then partial and fatigue
// is not written: the caller drops it). While it
// watches for a repeat the walk keeps one period of additions (at most 2^22 of them; a larger graph walks
// every level).
template <class T>
std::vector<SearchHit> expand_graph_with_labels(const MemTable<T>& store, std::vector<SearchHit> seeds,
                                                std::uint64_t depth, bool degree_normalization,
                                                std::uint64_t frontier_cap, bool refractory_fatigue,
                                                const std::optional<std::vector<float>>& diffusion_bias,
                                                float teleport_alpha, float min_edge_weight,
                                                const std::optional<std::vector<std::string>>& labels,
                                                std::uint64_t max_edges_per_node, EdgeDirection direction);

namespace detail {

// x after n repetitions of adding `deltas` to it one after another in f32 (x = x + d, rounded each time),
// bit for bit, in a time that does not grow with n: runs of repetitions that shift every intermediate sum
// by the same amount, within one spacing of f32 and keeping its parity, are taken in one step.
float repeat_additions(float x, std::span<const float> deltas, std::uint64_t n);

// expand_graph_with_labels walking every level, for tests that compare it with the skipping walk.
template <class T>
std::vector<SearchHit> expand_walking_every_level(const MemTable<T>& store, std::vector<SearchHit> seeds,
                                                  std::uint64_t depth, bool degree_normalization,
                                                  std::uint64_t frontier_cap, bool refractory_fatigue,
                                                  const std::optional<std::vector<float>>& diffusion_bias,
                                                  float teleport_alpha, float min_edge_weight,
                                                  const std::optional<std::vector<std::string>>& labels,
                                                  std::uint64_t max_edges_per_node, EdgeDirection direction);

}  // namespace detail

}  // namespace vizodozav::traversal
