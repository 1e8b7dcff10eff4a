/*
 * Hands the pool's vectors to the exact-cosine walk as at most two raw runs: base slots from 0,
 * then delta slots from base_count. A run is kept only if its first and last vectors lie
 * (count-1)*dim elements apart; otherwise that part stays unset. Instantiated for f32 and f16.
 */
#include "storage/slot_vectors.hpp"

#include "vector.hpp"

namespace vizodozav {

template <class T>
SlotVectors slot_vectors(const MemTable<T>& store) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 2);
  SlotVectors sv;
  sv.half = sizeof(T) == 2;
  const auto& pool = store.vectors();
  const std::size_t dim = pool.dim();
  if (dim == 0) return sv;
  const auto run = [&](std::size_t from, std::size_t count) -> const T* {
    if (count == 0) return nullptr;
    const auto head = pool.get(from);
    const auto tail = pool.get(from + count - 1);
    // Contiguity is judged from the two ends only: with dim 4 and count 3, tail must start 8
    // elements past head.
    if (!head || !tail || tail->data() != head->data() + (count - 1) * dim) return nullptr;
    return head->data();
  };
  const std::size_t base = pool.base_count();
  if (const T* p = run(0, base)) {
    sv.first = p;
    sv.first_count = base;
  }
  if (const T* p = run(base, pool.delta_count())) {
    sv.second = p;
    sv.second_from = base;
    sv.second_count = pool.delta_count();
  }
  return sv;
}

template SlotVectors slot_vectors<float>(const MemTable<float>&);
template SlotVectors slot_vectors<f16>(const MemTable<f16>&);

}  // namespace vizodozav
