// Small fixed-size records that bind files written one after another into one image (their whole-file
// CRC-32s come from io/file_crc.hpp).
//
// Flush marker P.flush_ok ("UFMK"): ties P to P.vec of the vector-file layout. Version 2 (41 bytes,
// the one written): magic, u8 version, u64 generation, u64 udb_size, u64 vec_size, u32 udb_crc32,
// u32 vec_crc32, u32 CRC-32 of bytes 0..36. Version 1 (29 bytes, read only) stops after vec_size.
// A save writes P.vec first, then P, then the marker, so a crash between them leaves a marker that
// does not match and the pair is refused instead of mixing generations.
//
// Text-index metadata P.text.meta ("UMET", 28 bytes): u32 version 1, u64 size of P, u64 size of
// P.text, u32 CRC-32 of P.text.
//
// Index metadata P.duroro.meta ("QMET", 48 bytes): u32 version 1, u64 size of P, u64 size of P.vec,
// u64 size of P.duroro, u64 live nodes, u32 dim, u32 CRC-32 of P.duroro.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"

namespace vizodozav::file_format {

// ---- flush marker --------------------------------------------------------------------------------

inline constexpr std::size_t FLUSH_MARKER_V1_SIZE = 29;
inline constexpr std::size_t FLUSH_MARKER_V2_SIZE = 41;

struct FlushMarker {
  std::uint8_t version = 2;
  std::uint64_t generation = 0;
  std::uint64_t udb_size = 0;
  std::uint64_t vec_size = 0;
  std::optional<std::uint32_t> udb_crc32;  // version 2 only
  std::optional<std::uint32_t> vec_crc32;  // version 2 only
};

// The 41 bytes of a version 2 marker (the CRC fields taken as 0 when absent), checksum included.
std::array<std::uint8_t, FLUSH_MARKER_V2_SIZE> encode_flush_marker(const FlushMarker& marker);

// Decodes a marker; Corrupted with the marker's texts (length, magic, version, per-version length, CRC).
Result<FlushMarker> decode_flush_marker(std::span<const std::uint8_t> bytes);

// The number of leading bytes of `vec_path` that the marker vouches for, or none when the marker does
// not match P and P.vec. Never fails. A version 2 marker also accepts a vector file longer than its
// vec_size when the CRC-32 of the first vec_size bytes matches: a save appends to P.vec before it
// replaces P and the marker, so a crash there leaves an intact old image followed by unreferenced
// vectors; only the vouched prefix may be used, and the next save truncates the file.
std::optional<std::uint64_t> flush_marker_vec_prefix(const std::string& marker_path,
                                                     const std::string& main_path,
                                                     const std::string& vec_path);
// Whether the marker matches P and P.vec (as flush_marker_vec_prefix). Never fails.
bool validate_flush_marker(const std::string& marker_path, const std::string& main_path,
                           const std::string& vec_path);

// The generation of a readable, well-formed marker of either version, else none. Never fails.
std::optional<std::uint64_t> read_marker_generation(const std::string& marker_path);

// Writes P.flush_ok for the files P and P.vec as they are on disk now (version 2, generation = the
// previous marker's + 1, or 1), through P.flush_ok.tmp. Io on a CRC read, write, sync or rename failure
// (the previous marker then stays in place). Returns the marker written.
Result<FlushMarker> write_flush_marker(const std::string& main_path);

// The two halves of write_flush_marker for a save that replaces P. A marker and its main file cannot be
// replaced together atomically, so the save stages the new marker in P.flush_ok.tmp, describing the
// finished P.tmp and the vector file of the new image (`measured_vec`: P.vec, or the staged P.vec.tmp
// of a full rewrite), forced to disk, before P.tmp is renamed over P, and commits it afterwards.
Result<FlushMarker> stage_flush_marker(const std::string& main_path, const std::string& staged_main_path,
                                       const std::string& measured_vec);
Result<void> commit_flush_marker(const std::string& main_path);

// The files that make the image of P in the vector-file layout. A save replaces, in this order, P,
// then P.flush_ok (from the staged P.flush_ok.tmp), then P.vec (from the staged P.vec.tmp, only after a
// full rewrite); at every instant one marker, committed or staged, matches P and one vector file,
// final or staged. The loader takes the first pair that matches, in the order: P.flush_ok with P.vec,
// P.flush_ok.tmp with P.vec, P.flush_ok with P.vec.tmp, P.flush_ok.tmp with P.vec.tmp. A staged
// vector file counts only when it exists.
struct VouchedImage {
  bool staged_marker = false;   // the matching marker is P.flush_ok.tmp
  bool staged_vectors = false;  // the matching vector file is P.vec.tmp
  std::uint64_t vec_prefix = 0;  // leading bytes of that vector file the marker vouches for
  // The vector file to read.
  std::string vec_path(const std::string& main_path) const {
    return main_path + (staged_vectors ? ".vec.tmp" : ".vec");
  }
  bool settled() const { return !staged_marker && !staged_vectors; }
};
std::optional<VouchedImage> find_vouched_image(const std::string& main_path);

// Moves the staged files of a vouched image to their final names, marker first, so that every
// intermediate state still matches (P.flush_ok with P.vec.tmp). Io on a failed rename or directory sync.
Result<void> settle_image(const std::string& main_path, const VouchedImage& image);

// ---- text-index metadata -------------------------------------------------------------------------

inline constexpr std::size_t TEXT_INDEX_META_SIZE = 28;

// Writes P.text.meta for P and P.text as they are on disk now, through P.text.meta.tmp; a P.text.meta
// that already holds that record is left as it is. Io when a size or the CRC cannot be read (a missing
// P.text included) or the write fails.
Result<void> write_text_index_meta(const std::string& main_path);
// Whether P.text.meta matches P and P.text. Never fails.
bool validate_text_index_meta(const std::string& main_path);

// The text-index metadata of a save that replaces P.text, staged the way the flush marker is: written
// to P.text.meta.tmp for the finished staged text file (and P as it is now), forced to disk, before the
// staged text file is renamed over P.text; committed (renamed over P.text.meta) afterwards. A crash
// between the two renames then leaves a metadata file, committed or staged, that vouches for P.text.
Result<void> stage_text_index_meta(const std::string& main_path, const std::string& staged_text_path);
Result<void> commit_text_index_meta(const std::string& main_path);

// Whether P.text is intact: its size and CRC-32 equal those that P.text.meta, or the staged
// P.text.meta.tmp of an interrupted save, records for it. This is the text file's checksum; whether the
// metadata also binds it to the current P (validate_text_index_meta) is not asked here. A file without
// any readable metadata cannot be verified and counts as not intact. Never fails.
bool text_index_file_intact(const std::string& main_path);
// Whether the text-index metadata file `meta_path` records the size and CRC-32 of `text_path`. Never fails.
bool text_meta_vouches_for(const std::string& meta_path, const std::string& text_path);

// ---- index metadata (P.duroro.meta) -------------------------------------------------------------

inline constexpr std::size_t DURORO_META_SIZE = 48;

struct DuroroMeta {
  std::uint64_t udb_size = 0;
  std::uint64_t vec_size = 0;
  std::uint64_t duroro_size = 0;
  std::uint64_t live_nodes = 0;
  std::uint32_t dim = 0;
  std::uint32_t duroro_crc32 = 0;
};

std::array<std::uint8_t, DURORO_META_SIZE> encode_duroro_meta(const DuroroMeta& meta);
// None unless the bytes are exactly 48 with the magic "QMET" and version 1.
std::optional<DuroroMeta> decode_duroro_meta(std::span<const std::uint8_t> bytes);

// Writes P.duroro.meta for P, P.vec and P.duroro as they are on disk now and the store's live node
// count and dimension, through P.duroro.meta.tmp. Io when P or P.duroro cannot be measured or read, or
// the write fails (a missing P.vec counts as size 0).
Result<DuroroMeta> write_duroro_meta(const std::string& main_path, std::uint64_t live_nodes,
                                     std::uint32_t dim);
// Whether P.duroro.meta matches P, P.vec, P.duroro and the loaded store. Never fails.
bool validate_duroro_meta(const std::string& main_path, std::uint64_t live_nodes, std::uint32_t dim);

}  // namespace vizodozav::file_format
