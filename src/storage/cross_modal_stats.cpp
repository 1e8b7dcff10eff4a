/*
 * Measures how the nodes whose payload field equals one value differ from the whole store in edges
 * and vectors, and caches the record per field and compact value text. cross_modal_stats_with
 * first checks the cache under a read lock and accepts an entry only when its generation equals
 * the store's change counter. On a miss it gets the matching ids and density through the given
 * sources, derives the degree ratios from the edges, and stores the record under a write lock.
 * MemTable::cross_modal_stats runs it over the store's own sources.
 */
#include "storage/cross_modal_stats.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "f16.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {
Json finite_or_null(double x) {
  return std::isfinite(x) ? Json(x) : Json(nullptr);
}

// Equality lookup through the field's hash property index (ascending ids).
template <class T>
std::optional<std::vector<std::uint64_t>> property_hash_lookup(const MemTable<T>& store,
                                                               const std::string& field, const Json& value) {
  return store.property_indexes().lookup(field, value);
}

// The DuROro index's density skew over the ids; none without an index.
template <class T>
std::optional<std::pair<double, std::uint64_t>> duroro_density_skew(const MemTable<T>& store,
                                                                    std::span<const std::uint64_t> ids) {
  if (!store.duroro()) return std::nullopt;
  auto skew = store.duroro()->vector_density_skew(ids);
  if (!skew) return std::nullopt;
  return std::make_pair(skew->first, static_cast<std::uint64_t>(skew->second));
}
}  // namespace

Json graph_stats_to_json(const CrossModalStats& s) {
  Json o = Json::object();
  o["degree_skew"] = finite_or_null(s.degree_skew);
  o["fanout_skew"] = finite_or_null(s.fanout_skew);
  o["vector_density_skew"] = s.vector_density_skew ? finite_or_null(*s.vector_density_skew) : Json(nullptr);
  o["sampled"] = s.sampled;
  o["generation"] = s.generation;
  return o;
}

template <class T>
CrossModalSources<T> store_cross_modal_sources() {
  return CrossModalSources<T>{property_hash_lookup<T>, duroro_density_skew<T>};
}

template <class T>
std::optional<CrossModalStats> cross_modal_stats_with(const MemTable<T>& store, const std::string& field,
                                                      const Json& value,
                                                      const CrossModalSources<T>& sources) {
  // The compact text keys the cache; a value that cannot be printed yields no statistics and
  // leaves the cache untouched.
  std::string text;
  try {
    text = json_compact(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto key = std::make_pair(field, std::move(text));
  {
    // The read lock is dropped before computing, so two readers that miss together both compute
    // and the later insert overwrites the earlier one.
    ReadGuard g(*store.cross_modal_lock_);
    if (auto it = store.cross_modal_cache_.find(key);
        it != store.cross_modal_cache_.end() && it->second.generation == store.change_counter())
      return it->second;
  }

  auto ids = sources.lookup ? sources.lookup(store, field, value) : std::nullopt;
  // With no hash index, an unindexable value or no match, nothing is computed or cached.
  if (!ids || ids->empty()) return std::nullopt;
  const std::size_t m = std::min(ids->size(), CROSS_MODAL_SAMPLE);
  const GraphStats gs = store.graph_stats();
  std::optional<std::pair<double, std::uint64_t>> density;
  if (sources.density) density = sources.density(store, *ids);

  CrossModalStats r;
  // A store with no edges at all gets neutral ratios of 1.0 for both degree figures.
  if (gs.edge_count == 0) {
    r.degree_skew = 1.0;
    r.fanout_skew = 1.0;
  } else {
    std::uint64_t s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint64_t d = store.get_edges((*ids)[i]).size();
      s1 = saturating_add(s1, d);
      s2 = saturating_add(s2, saturating_mul(d, d));
    }
    // Example: sampled degrees 2 and 4 give s1 = 6 and s2 = 20, so the local mean is 3 and the
    // local fanout 20/6 ≈ 3.33; with an average out-degree of 1.5, degree_skew is 2.
    const double local_mean = static_cast<double>(s1) / static_cast<double>(m);
    const double local_fanout = s1 == 0 ? 0.0 : static_cast<double>(s2) / static_cast<double>(s1);
    std::uint64_t g1 = 0, g2 = 0;
    // The global fanout scans every payload id rather than a sample, so its cost grows with the
    // store.
    for (const auto& [id, _] : store.payloads()) {
      const std::uint64_t d = store.get_edges(id).size();
      g1 = saturating_add(g1, d);
      g2 = saturating_add(g2, saturating_mul(d, d));
    }
    const double global_fanout =
        g1 == 0 ? 1.0 : std::max(static_cast<double>(g2) / static_cast<double>(g1), CROSS_MODAL_EPSILON);
    r.degree_skew = std::max(local_mean / std::max(gs.avg_out_degree, CROSS_MODAL_EPSILON), 0.0);
    r.fanout_skew = std::max(local_fanout / global_fanout, 0.0);
  }
  if (density) {
    r.vector_density_skew = density->first;
    // The reported sample is the smaller of the degree sample and the positions the density
    // measure used.
    r.sampled = std::min<std::uint64_t>(m, density->second);
  } else {
    r.sampled = m;
  }
  r.generation = store.change_counter();

  WriteGuard g(*store.cross_modal_lock_);
  store.cross_modal_cache_.insert_or_assign(std::move(key), r);
  return r;
}

template <class T>
std::optional<CrossModalStats> MemTable<T>::cross_modal_stats(const std::string& field,
                                                              const Json& value) const {
  // Built once per element type on the first call and reused afterwards.
  static const CrossModalSources<T> sources = store_cross_modal_sources<T>();
  return cross_modal_stats_with(*this, field, value, sources);
}

#define VZ_INSTANTIATE(T)                                                                                 \
  template CrossModalSources<T> store_cross_modal_sources<T>();                                           \
  template std::optional<CrossModalStats> cross_modal_stats_with<T>(                                      \
      const MemTable<T>&, const std::string&, const Json&, const CrossModalSources<T>&);                  \
  template std::optional<CrossModalStats> MemTable<T>::cross_modal_stats(const std::string&, const Json&) \
      const;
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
