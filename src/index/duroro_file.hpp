// The DuROro index file `P.duroro`: a complete image of the index, so that an open does not rebuild it.
//
// Layout (all integers little-endian, no checksum inside: the metadata file `P.duroro.meta` carries the
// file's CRC-32). A 52-byte header of thirteen 4-byte fields:
//   0 magic "QUIV" | 4 version (1) | 8 dim | 12 N (node_count) | 16 M (m) | 20 M0 (m0) | 24 ef_construction |
//   28 alpha (f32) | 32 entry | 36 max_level | 40 dirty | 44 reserved (0) | 48 W (words per signature plane)
// then, with S = 2·M0 + 1 cells per layer-0 row:
//   pos plane 8·N·W | strong plane 8·N·W | Layer0 4·N·S | Tombstone N | IDs 8·N | SlotIndices 8·N |
//   NodeMaxLayer N | Upper Layers: u32 L (= max_level), then per layer u32 count (= N) and per position a u16
//   degree followed by that many u32 neighbour positions.
// Bytes after the last upper layer are ignored.
//
// The writer and the reader are DuROro::save_to_file and DuROro::load_from_file / load_from_bytes
// (declared with the index). Every format problem the reader finds is an Io error whose text() is one of
// the reader's messages; the caller treats any error as the absence of an index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vizodozav {

inline constexpr char kDuROroMagic[4] = {'Q', 'U', 'I', 'V'};
inline constexpr std::uint32_t kDuROroFileVersion = 1;
inline constexpr std::size_t kDuROroHeaderSize = 52;

// The temporary file of a save: the target with its last extension replaced by "duroro.tmp"
// (`P.duroro` → `P.duroro.tmp`).
std::string duroro_temp_path(const std::string& target);

}  // namespace vizodozav
