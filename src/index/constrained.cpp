/*
 * Collects the anchors into ascending distinct ids, enforces the budget on that count, then scores
 * each live anchor directly from the store and orders the hits by a stable sort on the score's
 * total-order key, so ties keep ascending id order.
 */
#include "index/constrained.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "storage/memtable.hpp"
#include "total_order.hpp"
#include "vector.hpp"

namespace vizodozav::constrained {

template <class T>
Result<std::vector<SearchHit>> rank_within(const MemTable<T>& store, std::span<const T> query,
                                           std::span<const std::uint64_t> anchors, std::uint64_t top_k,
                                           std::uint64_t max_anchors) {
  std::vector<std::uint64_t> ids;
  // One anchor is already sorted and distinct, so the sort and dedup are skipped.
  if (anchors.size() == 1) {
    ids.assign(anchors.begin(), anchors.end());
  } else {
    ids.assign(anchors.begin(), anchors.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  // The budget counts distinct ids: anchors {5, 5, 9} against a budget of 2 pass, since two
  // distinct ids remain.
  if (ids.size() > max_anchors)
    return fail(UlvarenError::query_execution(
        fmt::format(fmt::runtime(ANCHOR_BUDGET_EXCEEDED), ids.size(), max_anchors)));
  std::vector<SearchHit> hits;
  hits.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    const std::optional<std::span<const T>> v = store.get_vector(id);
    // An id with no vector or no payload is not a live node and is skipped.
    if (!v) continue;
    const Json* payload = store.get_payload(id);
    if (payload == nullptr) continue;
    const float score = VectorType<T>::similarity(query, *v);
    if (!std::isfinite(score)) continue;
    hits.push_back(SearchHit{id, score, *payload});
  }
  // Ids ascend already, so a stable sort by score alone breaks ties by id.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  // The narrowing cast only runs when top_k is below hits.size(), so it always fits size_t.
  if (hits.size() > top_k) hits.resize(static_cast<std::size_t>(top_k));
  return hits;
}

#define VZ_INSTANTIATE(T)                                                                                \
  template Result<std::vector<SearchHit>> rank_within<T>(const MemTable<T>&, std::span<const T>,        \
                                                         std::span<const std::uint64_t>, std::uint64_t, \
                                                         std::uint64_t);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::constrained
