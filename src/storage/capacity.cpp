/*
 * Estimates and reserves memory for a MemTable store. Before a batch insert, reserve_map and
 * reserve_list grow each container, and overflow or allocation exceptions come back as
 * capacity_allocation_failed errors instead of escaping. estimate_reserve_bytes predicts the bytes
 * of that growth, counting only what the spare room does not already cover. estimated_memory_bytes
 * sums kept counters and cached sizes through memory_total, while recount_memory_bytes walks
 * payloads, edges and indexes to rebuild the same parts. advise_cold_vectors_dontneed hands cold
 * vector pages back to the kernel.
 */
#include "storage/capacity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "checked.hpp"
#include "log.hpp"
#include "storage/memtable.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view TARGET = "vizodozav::storage::memtable";

UlvarenError overflow_of(std::string_view part) {
  return UlvarenError::capacity_allocation_failed(fmt::format("{}容量计算溢出", part));
}

UlvarenError reserve_failed(std::string_view what, std::string_view why) {
  return UlvarenError::capacity_allocation_failed(fmt::format("{}预留失败: {}", what, why));
}

// Runs a growing call without letting an allocation failure end the process.
template <class F>
Result<void> non_aborting(std::string_view what, F&& grow) {
  // length_error and bad_alloc get fixed reasons, and any other standard exception keeps its own
  // message. An exception not derived from std::exception is not caught here.
  try {
    grow();
  } catch (const std::length_error&) {
    return fail(reserve_failed(what, "capacity overflow"));
  } catch (const std::bad_alloc&) {
    return fail(reserve_failed(what, "memory allocation failed"));
  } catch (const std::exception& e) {
    return fail(reserve_failed(what, e.what()));
  }
  return {};
}

template <class Map>
Result<void> reserve_map(Map& m, std::uint64_t n, std::string_view what) {
  // This returns at once when the map already has room for n more entries, as map_free_room
  // reports.
  if (map_free_room(m) >= n) return {};
  std::uint64_t want;
  // The sum is checked in 64 bits and against max_size, so the size_t cast below keeps its value.
  if (__builtin_add_overflow(std::uint64_t{m.size()}, n, &want) || want > m.max_size())
    return fail(reserve_failed(what, "capacity overflow"));
  return non_aborting(what, [&] { m.reserve(static_cast<std::size_t>(want)); });
}

template <class V>
Result<void> reserve_list(V& v, std::uint64_t n, std::string_view what) {
  if (v.capacity() - v.size() >= n) return {};
  std::uint64_t want;
  if (__builtin_add_overflow(std::uint64_t{v.size()}, n, &want))
    return fail(reserve_failed(what, "capacity overflow"));
  // The request is at least double the capacity and at least 4, so small batches still grow
  // geometrically. For example, size 10, capacity 10 and n 3 ask for max(13, 20, 4) = 20.
  want = std::max<std::uint64_t>({want, std::uint64_t{v.capacity()} * 2, 4});
  // The check comes after the doubling, because doubling can push the request past max_size.
  if (want > v.max_size()) return fail(reserve_failed(what, "capacity overflow"));
  return non_aborting(what, [&] { v.reserve(static_cast<std::size_t>(want)); });
}

}  // namespace

// The DuROro index is not held by the store yet: 0 until it is.
template <class T>
std::uint64_t duroro_memory_bytes(const MemTable<T>& store) {
  return store.duroro() ? store.duroro()->memory_bytes() : 0;
}

template <class T>
std::uint64_t text_index_memory_bytes(const MemTable<T>& store) {
  const TextIndex& text = store.text_index();
  std::uint64_t total = 0;
  // Each keyword counts its string capacity plus 8 bytes per reserved id. Each posting map counts
  // 16 bytes per entry, used or spare. The sums saturate rather than wrap.
  for (const auto& [keyword, ids] : text.keyword_ids())
    total = saturating_add(total, saturating_add(keyword.capacity(), std::uint64_t{ids.capacity()} * 8));
  for (const auto& [term, frequencies] : text.postings())
    total = saturating_add(total, saturating_add(term.capacity(), 16 * (std::uint64_t{frequencies.size()} +
                                                                        map_free_room(frequencies))));
  const auto& lengths = text.doc_lengths();
  return saturating_add(total, 16 * (std::uint64_t{lengths.size()} + map_free_room(lengths)));
}

// Only the listed terms' postings count, plus the whole document-length map. A term missing from
// the index adds nothing.
std::uint64_t text_terms_memory_bytes(const TextIndex& text, const std::vector<std::string>& terms) {
  std::uint64_t total = 0;
  for (const std::string& t : terms) {
    const auto it = text.postings().find(std::string_view(t));
    if (it == text.postings().end()) continue;
    total = saturating_add(total, saturating_add(it->first.capacity(),
                                                 16 * (std::uint64_t{it->second.size()} + map_free_room(it->second))));
  }
  const auto& lengths = text.doc_lengths();
  return saturating_add(total, 16 * (std::uint64_t{lengths.size()} + map_free_room(lengths)));
}

std::uint64_t text_keyword_memory_bytes(const TextIndex& text, std::string_view lowered) {
  // An unknown keyword costs 0.
  const auto it = text.keyword_ids().find(lowered);
  if (it == text.keyword_ids().end()) return 0;
  return saturating_add(it->first.capacity(), std::uint64_t{it->second.capacity()} * 8);
}

template <class T>
std::uint64_t property_index_memory_bytes(const MemTable<T>& store) {
  return store.property_indexes().estimated_memory_bytes();
}

template <class T>
Result<std::uint64_t> MemTable<T>::estimate_reserve_bytes(std::uint64_t n) const {
  // Vectors that fit in the delta layer's spare elements need no new memory; dim 0 gives no spare
  // slots and avoids a division by zero. For example, dim 4, capacity 40 and 6 deltas (24
  // elements) leave 16/4 = 4 spare slots, so n = 10 is charged for 6.
  const std::uint64_t delta_len = std::uint64_t{vectors_.delta_count()} * dim_;
  const std::uint64_t spare_slots = dim_ == 0 ? 0 : saturating_sub(vectors_.delta_capacity(), delta_len) / dim_;
  std::uint64_t elements, vector_bytes;
  if (__builtin_mul_overflow(saturating_sub(n, spare_slots), std::uint64_t{dim_}, &elements) ||
      __builtin_mul_overflow(elements, std::uint64_t{sizeof(T)}, &vector_bytes))
    return fail(overflow_of("向量增量层"));
  std::uint64_t payload_bytes, id_bytes, slot_bytes;
  // Each part charges only the entries beyond its present spare room, at a fixed estimate per
  // entry. saturating_sub makes a part 0 when the room already suffices.
  if (__builtin_mul_overflow(saturating_sub(n, map_free_room(payloads_)), RESERVE_PAYLOAD_ENTRY_BYTES,
                             &payload_bytes))
    return fail(overflow_of("Payload 映射"));
  if (__builtin_mul_overflow(saturating_sub(n, map_free_room(id_to_slot_)), RESERVE_ID_MAP_ENTRY_BYTES,
                             &id_bytes))
    return fail(overflow_of("ID 映射"));
  if (__builtin_mul_overflow(saturating_sub(n, slot_ids_.capacity() - slot_ids_.size()), RESERVE_SLOT_BYTES,
                             &slot_bytes))
    return fail(overflow_of("槽位数组"));
  std::uint64_t total;
  // Every product and sum is checked, so the estimate is an error rather than a wrapped number.
  if (__builtin_add_overflow(vector_bytes, payload_bytes, &total) ||
      __builtin_add_overflow(total, id_bytes, &total) || __builtin_add_overflow(total, slot_bytes, &total))
    return fail(overflow_of("核心容器"));
  return total;
}

template <class T>
Result<void> MemTable<T>::try_reserve_for_insert(std::uint64_t n) {
  if (n == 0) return {};
  // An n wider than size_t could not be passed to the vector pool unchanged.
  if (n > SIZE_MAX) return fail(UlvarenError::capacity_allocation_failed("向量容量计算溢出"));
  VZ_TRY_VOID(vectors_.try_reserve_nodes(static_cast<std::size_t>(n)));
  VZ_TRY_VOID(reserve_map(payloads_, n, "Payload 映射"));
  VZ_TRY_VOID(reserve_map(id_to_slot_, n, "ID 映射"));
  VZ_TRY_VOID(reserve_list(slot_ids_, n, "槽位数组"));
  VZ_TRY_VOID(reserve_list(fast_tags_, n, "快速标签数组"));
  return {};
}

// The estimate's parts in a fixed order; `payloads`, `edges`, `index`, `text` and `properties` are the ones
// that would need a walk. Every sum saturates.
template <class T>
std::uint64_t memory_total(const MemTable<T>& s, std::uint64_t payloads, std::uint64_t edges,
                           std::uint64_t index, std::uint64_t text, std::uint64_t properties) {
  std::uint64_t total = payloads;
  // merged_size enters as an element count as it stands, while delta vectors become elements
  // through dim.
  const std::uint64_t elements =
      std::uint64_t{s.vectors().merged_size()} + std::uint64_t{s.vectors().delta_count()} * s.dim();
  total = saturating_add(total, elements * sizeof(T));
  total = saturating_add(total, edges);
  // Slot ids count 8 bytes each and id-map entries 16 each.
  total = saturating_add(total, std::uint64_t{s.slot_ids().size()} * 8);
  total = saturating_add(total, index);
  total = saturating_add(total, text);
  total = saturating_add(total, properties);
  total = saturating_add(total, std::uint64_t{s.id_to_slot().size()} * 16);
  return total;
}

template <class T>
std::uint64_t MemTable<T>::estimated_memory_bytes() const {
  // The payload size comes from the running counter. The text and property sizes come from their
  // caches, and their walks run only when the value_or fallback is needed.
  return memory_total(*this, payload_bytes_->load(std::memory_order_relaxed), edges_.memory_bytes(),
                      duroro_memory_bytes(*this),
                      text_index_bytes_.value_or([&] { return text_index_memory_bytes(*this); }),
                      property_index_bytes_.value_or([&] { return property_index_memory_bytes(*this); }));
}

template <class T>
std::uint64_t MemTable<T>::recount_memory_bytes() const {
  std::uint64_t payloads = 0;
  // The fresh walk charges each payload entry's own byte count, 72 bytes per out-edge and 16 per
  // label pair.
  for (const auto& [_, entry] : payloads_) payloads = saturating_add(payloads, entry.memory_bytes());
  std::uint64_t edges = 0;
  for (const auto& [_, list] : edges_.out_lists())
    edges = saturating_add(edges, std::uint64_t{list.size()} * 72);
  for (const auto& [_, pairs] : edges_.labels())
    edges = saturating_add(edges, std::uint64_t{pairs.size()} * 16);
  // Without an index the index part is 0.
  const std::uint64_t index = duroro_ ? duroro_->recount_memory_bytes() : 0;
  return memory_total(*this, payloads, edges, index, text_index_memory_bytes(*this),
                      property_index_memory_bytes(*this));
}

template <class T>
void MemTable<T>::advise_cold_vectors_dontneed() const {
  // With no mapping there are no pages to advise.
  if (!vectors_.has_mapping()) return;
  // The pool gives advice that keeps the contents of privately modified pages, and none at all while
  // the base holds writes not yet saved to the vector file.
  vectors_.advise_dontneed();
  // The logged size is the whole base layer in whole MiB (integer division), not the number of
  // pages actually released.
  log::debug(TARGET, "[VecPool] madvise(DONTNEED)：释放 {} MB 冷页 (releasing cold pages)",
             std::uint64_t{dim_} * vectors_.base_count() * sizeof(T) / 1048576);
}

#define VZ_INSTANTIATE(T)                                                                  \
  template std::uint64_t duroro_memory_bytes<T>(const MemTable<T>&);                       \
  template std::uint64_t text_index_memory_bytes<T>(const MemTable<T>&);                   \
  template std::uint64_t property_index_memory_bytes<T>(const MemTable<T>&);               \
  template Result<std::uint64_t> MemTable<T>::estimate_reserve_bytes(std::uint64_t) const; \
  template Result<void> MemTable<T>::try_reserve_for_insert(std::uint64_t);                \
  template std::uint64_t MemTable<T>::estimated_memory_bytes() const;                      \
  template std::uint64_t MemTable<T>::recount_memory_bytes() const;                        \
  template void MemTable<T>::advise_cold_vectors_dontneed() const;
// Emits every function above once for each element type listed by VZ_FOR_EACH_ELEMENT.
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
