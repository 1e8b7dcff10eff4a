// The one step of Leiden clustering that reads vectors: the members' vectors as 32-bit floats for the
// centroids, once per element type.
#include <type_traits>

#include "f16.hpp"
#include "graph/leiden.hpp"
#include "storage/memtable.hpp"

namespace vizodozav::leiden {

template <class T>
std::unordered_map<std::uint64_t, std::vector<float>> centroid_vectors(const MemTable<T>& store,
                                                                       const LeidenResult& result) {
  std::unordered_map<std::uint64_t, std::vector<float>> vectors;
  vectors.reserve(result.node_communities.size());
  for (const auto& [id, number] : result.node_communities) {
    const auto vector = store.get_vector(id);
    if (!vector) continue;
    std::vector<float> converted(vector->size());
    // f16 widens exactly; a u64 word converts to the nearest float.
    for (std::size_t k = 0; k < vector->size(); ++k) converted[k] = static_cast<float>((*vector)[k]);
    vectors.emplace(id, std::move(converted));
  }
  return vectors;
}

template std::unordered_map<std::uint64_t, std::vector<float>> centroid_vectors(const MemTable<float>&,
                                                                                const LeidenResult&);
template std::unordered_map<std::uint64_t, std::vector<float>> centroid_vectors(const MemTable<f16>&,
                                                                                const LeidenResult&);
template std::unordered_map<std::uint64_t, std::vector<float>> centroid_vectors(const MemTable<std::uint64_t>&,
                                                                                const LeidenResult&);

}  // namespace vizodozav::leiden
