// Capacity reservation and memory estimates of the store (the MemTable operations live in
// capacity.cpp): the per-entry costs of the reservation estimate, the free room of a hash map, and the
// sizes of the indexes the whole-store estimate adds.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flat_id_map.hpp"

namespace vizodozav {

template <class T>
class MemTable;
class TextIndex;

// Bytes per additional entry assumed by MemTable::estimate_reserve_bytes.
inline constexpr std::uint64_t RESERVE_PAYLOAD_ENTRY_BYTES = 192;
inline constexpr std::uint64_t RESERVE_ID_MAP_ENTRY_BYTES = 64;
inline constexpr std::uint64_t RESERVE_SLOT_BYTES = 16;  // slot-to-id and fast-tag entries together

// Entries an unordered map can still take without growing. A map that has never allocated its bucket
// array (one bucket) grows on its first insert, so it has no room.
template <class Map>
std::size_t map_free_room(const Map& m) {
  if (m.bucket_count() <= 1) return 0;
  const auto limit = static_cast<std::size_t>(
      std::floor(static_cast<double>(m.bucket_count()) * static_cast<double>(m.max_load_factor())));
  return limit > m.size() ? limit - m.size() : 0;
}
// The same for the flat id maps, which grow at their own fill limit.
template <class V>
std::size_t map_free_room(const FlatIdMap<V>& m) {
  return m.free_room();
}

// Sizes of the indexes held beside the core containers, as the whole-store estimate counts them:
// the DuROro index's own memory figure (0 while the store holds no DuROro index); the text index's
// keyword and posting maps plus 16 bytes per held and free entry of its document lengths; the property
// index registry's estimate.
template <class T>
std::uint64_t duroro_memory_bytes(const MemTable<T>& store);
template <class T>
std::uint64_t text_index_memory_bytes(const MemTable<T>& store);
// The parts of text_index_memory_bytes that indexing a text with these distinct terms can change: the
// terms' own entries (absent ones count 0) and the document-length map. Lets a writer follow the figure
// through add_text in time proportional to the text instead of the index.
std::uint64_t text_terms_memory_bytes(const TextIndex& text, const std::vector<std::string>& terms);
// The part of text_index_memory_bytes one keyword's listing holds (0 when absent), looked up by its
// lowercased form: adding a keyword changes only that listing.
std::uint64_t text_keyword_memory_bytes(const TextIndex& text, std::string_view lowered);
template <class T>
std::uint64_t property_index_memory_bytes(const MemTable<T>& store);

}  // namespace vizodozav
