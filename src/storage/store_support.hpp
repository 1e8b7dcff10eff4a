// What the engine needs of the store beyond its mutations: memory estimates and reservation, cold-page
// advice, signature refresh, the graph index's transaction upkeep and the property index statistics.
//
// Each helper forwards to the store's own operation. While a store operation is still missing from
// MemTable, the helper answers with a conservative stand-in computed from the state the store exposes
// (no graph index, no property indexes), so the engine's callers never change when the store grows.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "storage/memtable.hpp"
#include "storage/wal.hpp"

namespace vizodozav::store_support {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The store's estimate of its resident bytes.
template <class T>
std::uint64_t estimated_memory_bytes(const MemTable<T>& s) {
  if constexpr (requires { s.estimated_memory_bytes(); }) {
    return s.estimated_memory_bytes();
  } else {
    std::uint64_t total = 0;
    for (const auto& [id, entry] : s.payloads) {
      total = saturating_add(total, entry.raw_json().size());
      if (entry.is_parsed()) total = saturating_add(total, estimate_json_memory(entry.get()));
    }
    const std::uint64_t merged = s.vectors.merged_valid() ? s.vectors.slot_count() : 0;
    total = saturating_add(total, (merged + s.vectors.delta_count()) * s.dim * sizeof(T));
    for (const auto& [id, list] : s.edges) total = saturating_add(total, list.size() * 72);
    total = saturating_add(total, s.slot_ids.size() * 8);
    for (const auto& [label, list] : s.labels) total = saturating_add(total, list.size() * 16);
    total = saturating_add(total, s.id_to_slot.size() * 16);
    return total;
  }
}

// Extra bytes room for n more nodes would take; CapacityAllocationFailed on overflow.
template <class T>
Result<std::uint64_t> estimate_reserve_bytes(const MemTable<T>& s, std::uint64_t n) {
  if constexpr (requires { s.estimate_reserve_bytes(n); }) {
    return s.estimate_reserve_bytes(n);
  } else {
    auto overflow = [](const char* part) {
      return fail(UlvarenError::capacity_allocation_failed(std::string(part) + "容量计算溢出"));
    };
    auto room = [](const auto& map) -> std::uint64_t {
      const auto cap =
          static_cast<std::uint64_t>(static_cast<double>(map.bucket_count()) * map.max_load_factor());
      return cap > map.size() ? cap - map.size() : 0;
    };
    auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    const std::uint64_t dim = s.dim == 0 ? 1 : s.dim;
    const std::uint64_t spare = (s.vectors.delta_capacity() - s.vectors.delta_count() * s.dim) / dim;
    std::uint64_t elements, vec_bytes, payload_bytes, id_bytes, slot_bytes, total;
    if (__builtin_mul_overflow(minus(n, spare), s.dim, &elements) ||
        __builtin_mul_overflow(elements, sizeof(T), &vec_bytes))
      return overflow("向量增量层");
    if (__builtin_mul_overflow(minus(n, room(s.payloads)), 192, &payload_bytes))
      return overflow("Payload 映射");
    if (__builtin_mul_overflow(minus(n, room(s.id_to_slot)), 64, &id_bytes)) return overflow("ID 映射");
    if (__builtin_mul_overflow(minus(n, s.slot_ids.capacity() - s.slot_ids.size()), 16, &slot_bytes))
      return overflow("槽位数组");
    if (__builtin_add_overflow(vec_bytes, payload_bytes, &total) ||
        __builtin_add_overflow(total, id_bytes, &total) || __builtin_add_overflow(total, slot_bytes, &total))
      return overflow("核心容器");
    return total;
  }
}

// Reserves room for n more nodes in every per-node container; CapacityAllocationFailed naming the
// container that could not grow.
template <class T>
Result<void> try_reserve_for_insert(MemTable<T>& s, std::uint64_t n) {
  if constexpr (requires { s.try_reserve_for_insert(n); }) {
    return s.try_reserve_for_insert(n);
  } else {
    if (n == 0) return {};
    VZ_TRY_VOID(s.vectors.try_reserve_nodes(n));
    auto grow = [](auto& container, std::uint64_t more, const char* what) -> Result<void> {
      try {
        std::uint64_t want;
        if (__builtin_add_overflow(static_cast<std::uint64_t>(container.size()), more, &want) ||
            want > container.max_size())
          throw std::length_error("capacity overflow");
        container.reserve(want);
      } catch (const std::bad_alloc&) {
        return fail(UlvarenError::capacity_allocation_failed(std::string(what) +
                                                             "预留失败: memory allocation failed"));
      } catch (const std::length_error&) {
        return fail(
            UlvarenError::capacity_allocation_failed(std::string(what) + "预留失败: capacity overflow"));
      }
      return {};
    };
    VZ_TRY_VOID(grow(s.payloads, n, "Payload 映射"));
    VZ_TRY_VOID(grow(s.id_to_slot, n, "ID 映射"));
    VZ_TRY_VOID(grow(s.slot_ids, n, "槽位数组"));
    VZ_TRY_VOID(grow(s.fast_tags, n, "快速标签数组"));
    return {};
  }
}

// Tells the platform the mapped vector file's pages are not needed soon (contents kept).
template <class T>
void advise_cold_vectors(const MemTable<T>& s) {
  if constexpr (requires { s.advise_cold_vectors_dontneed(); }) {
    s.advise_cold_vectors_dontneed();
  } else {
    s.vectors.advise_dontneed();
  }
}

// Recomputes the binary signatures when their count differs from the slot count or they are marked
// stale, and clears the mark.
template <class T>
void refresh_bq_signatures(MemTable<T>& s) {
  if constexpr (requires {
                  s.rebuild_bq_signatures(std::size_t{0});
                  s.bq_signatures.size();
                }) {
    const std::size_t slots = s.vectors.slot_count();
    if (s.bq_signatures.size() != slots || s.bq_dirty) {
      s.rebuild_bq_signatures(slots);
      s.bq_dirty = false;
    }
  }
}

// Brings the graph index up to date with the operations of a committed transaction.
template <class T>
void duroro_sync_tx_entries(MemTable<T>& s, std::span<const WalEntry<T>> entries) {
  if constexpr (requires { s.duroro_sync_tx_entries(entries); }) {
    s.duroro_sync_tx_entries(entries);
  } else if constexpr (requires { s.duroro_sync_tx_entries(std::vector<WalEntry<T>>{}); }) {
    s.duroro_sync_tx_entries(std::vector<WalEntry<T>>(entries.begin(), entries.end()));
  }
}

// The statistics of every property index, each as its JSON record, in registry order.
template <class T>
Json property_index_stats(const MemTable<T>& s) {
  Json out = Json::array();
  if constexpr (requires { s.property_indexes.stats().front().to_json(); }) {
    for (const auto& st : s.property_indexes.stats()) out.push_back(st.to_json());
  }
  return out;
}

}  // namespace vizodozav::store_support

namespace vizodozav::store_support {

// The store's binary signatures as flat words, 48 per signature, in slot order (empty while the store
// keeps none).
template <class T>
std::vector<std::uint64_t> signature_words(const MemTable<T>& s) {
  std::vector<std::uint64_t> out;
  if constexpr (requires { s.bq_signatures.front().words; }) {
    out.reserve(s.bq_signatures.size() * 48);
    for (const auto& sig : s.bq_signatures) out.insert(out.end(), sig.words.begin(), sig.words.end());
  }
  return out;
}

// Installs `count` signatures of 48 words each and marks them current.
template <class T>
Result<void> set_signatures(MemTable<T>& s, std::uint64_t count, std::vector<std::uint64_t>&& words) {
  if constexpr (requires { s.bq_signatures.front().words; }) {
    using Sig = std::decay_t<decltype(s.bq_signatures.front())>;
    std::vector<Sig> sigs;
    try {
      sigs.resize(count);
    } catch (const std::exception& e) {
      return fail(
          UlvarenError::capacity_allocation_failed(std::string("恢复 BQ 签名时分配失败: ") + e.what()));
    }
    for (std::uint64_t i = 0; i < count; ++i)
      for (std::size_t j = 0; j < sigs[i].words.size() && i * 48 + j < words.size(); ++j)
        sigs[i].words[j] = words[i * 48 + j];
    s.bq_signatures = std::move(sigs);
    s.bq_dirty = false;
  } else {
    (void)s;
    (void)count;
    (void)words;
  }
  return {};
}

}  // namespace vizodozav::store_support

namespace vizodozav::store_support {

// Tells the platform the mapped vector file will be read in random order (graph index searches).
template <class T>
void advise_random_vectors(const MemTable<T>& s) {
  if constexpr (requires { s.vectors.advise_random(); }) s.vectors.advise_random();
}

}  // namespace vizodozav::store_support
