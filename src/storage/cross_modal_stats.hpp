// How the nodes whose payload field equals one value differ from the whole graph: in out-degree
// (degree_skew), in size-biased degree (fanout_skew) and in vector density (vector_density_skew).
// Computed by `MemTable::cross_modal_stats`, cached per (field, value JSON text) and tagged with the
// store's change counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"

namespace vizodozav {

template <class T>
class MemTable;

struct CrossModalStats {
  double degree_skew = 1.0;
  double fanout_skew = 1.0;
  std::optional<double> vector_density_skew;
  std::uint64_t sampled = 0;
  std::uint64_t generation = 0;
  bool operator==(const CrossModalStats&) const = default;
};

// Degree figures rest on the first this-many matching ids.
inline constexpr std::size_t CROSS_MODAL_SAMPLE = 1024;
// Floor of the denominators (2^-52).
inline constexpr double CROSS_MODAL_EPSILON = 2.220446049250313e-16;

// Members "degree_skew", "fanout_skew", "vector_density_skew" (null when absent or not finite),
// "sampled", "generation".
Json graph_stats_to_json(const CrossModalStats& stats);

// The two index reads the statistics rest on.
template <class T>
struct CrossModalSources {
  // Ids whose payload field equals the value through the field's hash index; none when the field has
  // no hash index or the value is not indexable.
  std::function<std::optional<std::vector<std::uint64_t>>(const MemTable<T>&, const std::string&,
                                                          const Json&)>
      lookup;
  // The DuROro index's density skew of these ids and the number of positions it sampled; none without
  // an index or when the measure yields nothing.
  std::function<std::optional<std::pair<double, std::uint64_t>>(const MemTable<T>&,
                                                                std::span<const std::uint64_t>)>
      density;
};

// The store's own sources: its property index registry and its DuROro index.
template <class T>
CrossModalSources<T> store_cross_modal_sources();

// `MemTable::cross_modal_stats` over the given sources (the cache of the store is used and filled).
template <class T>
std::optional<CrossModalStats> cross_modal_stats_with(const MemTable<T>& store, const std::string& field,
                                                      const Json& value, const CrossModalSources<T>& sources);

}  // namespace vizodozav
