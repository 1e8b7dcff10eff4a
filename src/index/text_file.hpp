// The text index file `P.text`: the persistent part of a TextIndex (keywords, postings, document
// lengths); the keyword list, the matcher and the cached statistics are rebuilt after loading.
// Written by TextIndex::save_to_file, read by TextIndex::load_from_file (both in text_file.cpp).
//
// Layout, little-endian, no padding:
//   0   4  magic "UIDX"
//   4   4  version u32 = 2
//   8   .. snapshot, by the record encoder (io/record_codec.hpp):
//          keyword_ids  u64 K, then K x (string keyword, u64 C, C x u64 node id)
//          postings     u64 T, then T x (string term, u64 F, F x (u64 node id, u64 term frequency))
//          doc_lengths  u64 D, then D x (u64 node id, u64 length)
// Entries of each map are in the writer's iteration order; a reader must not depend on it. A key
// repeated within a map is taken from its later entry. Bytes after the last map are ignored. The file
// has no checksum of its own: the metadata file `P.text.meta` records its size and CRC-32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vizodozav {

inline constexpr char TEXT_INDEX_MAGIC[4] = {'U', 'I', 'D', 'X'};
inline constexpr std::uint32_t TEXT_INDEX_VERSION = 2;

// The temporary file of a save: `path` with its last extension replaced by "text.tmp" (a file name
// without one gets it appended), so `P.text` is written through `P.text.tmp`.
std::string text_index_temp_path(std::string_view path);

}  // namespace vizodozav
