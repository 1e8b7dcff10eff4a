// The property index sidecar file `P.pidx`: the whole PropertyIndexRegistry persisted beside the
// main data file P, so that an open does not rebuild the indexes from the payloads.
//
// Layout (integers little-endian, fixed width):
//   header (36 bytes): "UPDX", format_version u16 (4 written, 1..4 read), key_encoding_version u16
//     (2 written, 1..2 read), main_size u64, main_crc u32, node_count u64, field_count u32,
//     reserved u32;
//   field_count sections: index_kind u8 (absent in format 1: hash), field_len u32, field (UTF-8; a
//     composite definition's names joined by NUL), entry_count u64, then entries:
//       formats 3, 4: key_len u32, key, id_count u64, posting_block_len u64 (= 8 * id_count),
//                     posting_block_crc u32, reserved u32, posting_block (id_count u64 ids);
//       formats 1, 2: key_len u32, key, id_count u64, id_count u64 ids;
//   CRC-32 of every byte before it (u32).
// Sections are written ascending by (field text, kind), entries ascending by key bytes; ids are
// non-zero and strictly ascending.
//
// The sidecar is bound to the exact main file it was written with: its size, CRC-32 and the node
// count must all match on loading, otherwise the whole file is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "io/le_cursor.hpp"
#include "index/property.hpp"

namespace vizodozav::property {

inline constexpr std::uint16_t SIDECAR_FORMAT_VERSION = 4;
inline constexpr std::size_t SIDECAR_HEADER_LEN = 36;
inline constexpr std::size_t SIDECAR_MIN_LEN = 40;  // header + checksum, no sections

// P followed by ".pidx".
std::string sidecar_path(const std::string& main_path);

// Writes the registry's in-memory indexes (mapped postings are not written) to P.pidx through
// P.pidx.tmp and an atomic rename. A registry with no in-memory index deletes P.pidx instead
// (ignoring a failed deletion). Errors: Io for any file failure (the previous P.pidx stays);
// InvalidInput "属性索引字段名过长 (Property index field is too long)" or "属性索引键过长 (Property
// index key is too long)" for a field text or key that does not fit a u32 length.
Result<void> save_sidecar(const PropertyIndexRegistry& registry, const std::string& main_path,
                          std::uint64_t node_count);

// Validates P.pidx against the main file P and the loaded store's node count and returns the
// complete registry (carrying the file's key encoding version), or none when there is no sidecar.
// With `allow_mapped_postings` (handles that cannot write), hash postings of format 3+ files stay
// in a read-only mapping of the file. Errors: Io for opening/mapping the file or reading the main
// file; Corrupted with the exact text of the failed check for any content problem. Every count and
// length read from the file is bounded before anything is allocated for it.
Result<std::optional<PropertyIndexRegistry>> load_sidecar(const std::string& main_path,
                                                          std::uint64_t expected_node_count,
                                                          bool allow_mapped_postings);

// The index definitions (kind, field list) of a P.pidx whose structure and checksums are sound, whether or
// not it belongs to the current main file: what an open keeps of a sidecar left behind by a crash between
// writing the main file and writing the sidecar, so that the indexes can be rebuilt from the payloads.
// None when there is no sidecar; the errors of load_sidecar otherwise (never the generation mismatch).
Result<std::optional<std::vector<std::pair<PropertyIndexKind, std::vector<std::string>>>>>
load_sidecar_definitions(const std::string& main_path);

// The sidecar is read through an io::LeCursor (`read_u16`, `read_u32`, `read_u64`, `read_exact`: each
// checks that pos + size neither overflows nor passes the end, then advances) with these texts:
// Corrupted "属性索引 {field} 偏移溢出 (offset overflow)" and "属性索引 {field} 被截断 (is truncated)".
inline constexpr io::FieldTexts SIDECAR_FIELD_TEXTS{"属性索引 {} 偏移溢出 (offset overflow)",
                                                    "属性索引 {} 被截断 (is truncated)"};

}  // namespace vizodozav::property
