// The main data file P ("UVDB"): its byte layout, the writer of a whole image and the checking reader.
//
// Layout (all integers little-endian, no padding, offsets absolute):
//   header (58 bytes)   magic "UVDB", u16 version, u32 dim, u64 next_id, u64 node_count (slots, free ones
//                       included), u64 payload_offset (58), u64 vector_offset (0 = vectors in P.vec),
//                       u64 edge_offset, u64 bq_offset
//   payload section     per slot: u64 node_id, u32 json_len, json_len bytes of payload text
//                       (a free slot is node_id 0, json_len 0)
//   vector section      embedded layout only: slot count x dim elements, slot-major
//   edge section        per out-edge: u64 src, u64 dst, u16 label_len, label, f32 weight,
//                       u32 metadata_len + compact JSON metadata (version 7 only)
//   signature block     "UBQF", u16 block version 1, u16 words per signature, u64 count, the words;
//                       version 5 files hold a bare u64 count followed by 32- or 48-word signatures.
//                       The block ends exactly at the end of the file.
//
// The writer always writes version 7; the reader accepts versions 5 to 7. The in-memory store is not
// known here: the writer encodes a plain view of it (MainFileWriteView) and the reader hands what it
// decodes, in file order, to a MainFileSink. MainFileImage is a ready owning form of both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "index/bq.hpp"
#include "io/le_cursor.hpp"
#include "io/mapped_file.hpp"
#include "json.hpp"
#include "storage/flush_marker.hpp"

namespace vizodozav {

// Where a save puts the vectors: in the separate vector file P.vec (Mmap) or inside P (Rom).
enum class StorageMode : std::uint8_t { Mmap = 0, Rom = 1 };

namespace file_format {

inline constexpr std::uint64_t MAIN_HEADER_SIZE = 58;
inline constexpr std::uint16_t MAIN_FILE_VERSION = 7;  // the version written
inline constexpr std::uint16_t MAIN_FILE_MIN_VERSION = 5;
inline constexpr std::uint16_t MAIN_FILE_MAX_VERSION = 7;
// Words of 64 bits in one in-memory binary signature (the signatures' own limit); a file may store 1 to
// that many per signature.
inline constexpr std::size_t BQ_SIGNATURE_WORDS = kBqMaxWords;

// The text a sink reports when it cannot allocate the embedded vector block.
inline constexpr std::string_view VECTOR_BLOCK_ALLOCATION_REJECTED =
    "向量块声明的元素数量无法安全分配 (Vector block allocation rejected)";

// InvalidInput "database holds {found} vectors, opened as {opened}" (element sizes 2, 4, 8 named f16,
// f32, u64): the stored sizes show that the files were written with another element type.
UlvarenError element_type_mismatch(std::size_t found_size, std::size_t opened_size);

// ---- little-endian fields ----------------------------------------------------------------------

// The main file's texts for a field that does not lie wholly inside the bytes: "{field} at offset
// {offset}", for an end past the length and for one past 2^64 alike.
inline constexpr io::FieldTexts FIELD_TEXTS{"{} at offset {}", "{} at offset {}"};

// The little-endian integer at `offset`, or Corrupted "{field} at offset {offset}" when it does not lie
// wholly inside the `len` bytes.
Result<std::uint16_t> read_u16_le(const std::uint8_t* bytes, std::size_t len, std::uint64_t offset,
                                  std::string_view field);
Result<std::uint32_t> read_u32_le(const std::uint8_t* bytes, std::size_t len, std::uint64_t offset,
                                  std::string_view field);
Result<std::uint64_t> read_u64_le(const std::uint8_t* bytes, std::size_t len, std::uint64_t offset,
                                  std::string_view field);

// ---- header and signature block ----------------------------------------------------------------

struct MainFileHeader {
  std::uint16_t version = MAIN_FILE_VERSION;
  std::uint32_t dim = 0;
  std::uint64_t next_id = 0;
  std::uint64_t node_count = 0;  // slot records, free slots included
  std::uint64_t payload_offset = MAIN_HEADER_SIZE;
  std::uint64_t vector_offset = 0;
  std::uint64_t edge_offset = 0;
  std::uint64_t bq_offset = 0;
};

// Decodes and checks the header: size, magic, version (UnsupportedDatabaseVersion {found, 5, 7}), then
// payload_offset and edge_offset against the length. Corrupted with the reader's texts otherwise.
Result<MainFileHeader> parse_main_header(const std::uint8_t* bytes, std::size_t len);

// Where the signatures lie: present only with a non-zero count; `chunks` words per signature.
struct BqLayout {
  bool present = false;
  std::uint64_t count = 0;
  std::uint16_t chunks = 0;
  std::uint64_t data_offset = 0;
};

// Locates and checks the signature block that starts at `offset` and must end exactly at `end`.
// Corrupted on every failure.
Result<BqLayout> parse_bq_layout(const std::uint8_t* bytes, std::size_t len, std::uint16_t version,
                                 std::uint64_t offset, std::uint64_t end);

// ---- writer ------------------------------------------------------------------------------------

// One slot record to write: id 0 is a free slot (its payload is ignored and written empty). A slot
// whose id has no payload must be passed as a free slot: a node record always carries its JSON text.
struct SlotRecord {
  std::uint64_t id = 0;
  std::string_view payload;  // the stored JSON text, written byte for byte
};

// One out-edge to write. A null `metadata` is the JSON null.
struct EdgeRecord {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string_view label;
  float weight = 1.0f;
  const Json* metadata = nullptr;
};

// A store image as the writer needs it. Spans point into the caller's memory for the whole call.
struct MainFileWriteView {
  std::uint32_t dim = 0;
  std::uint64_t next_id = 0;
  std::size_t elem_size = 4;                // bytes per vector element: 2 (f16), 4 (f32), 8 (u64)
  std::span<const SlotRecord> slots;        // slot order
  std::span<const EdgeRecord> edges;        // grouped by source in slot order, store order within one
  std::span<const std::uint8_t> vectors;    // Rom: slots x dim elements, slot-major; ignored for Mmap
  std::span<const std::uint64_t> bq_words;  // BQ_SIGNATURE_WORDS words per signature, slot order
  std::uint64_t vector_count = 0;           // reported in the completion log only
};

// Writes the image to P through P.tmp (0666 before the umask, 8 KiB buffered, forced to disk, renamed
// over P and the directory synced). P is untouched on every failure before the rename.
// InvalidInput: an edge label over 65535 bytes, edge metadata over 4 GiB - 1, an edge section whose size
// overflows, a payload text over 4 GiB - 1, a Rom vector block of the wrong length. Io otherwise.
// `before_replace`, when given, runs once P.tmp is complete and forced to disk, just before the rename;
// its error aborts the save (P.tmp removed, P untouched).
Result<void> save_udb(const std::string& path, const MainFileWriteView& view, StorageMode mode,
                      const std::function<Result<void>()>& before_replace = {});

// ---- reader ------------------------------------------------------------------------------------

// Receives what the reader decodes, in file order. Any error a sink returns ends the load with it
// (the store returns the errors of its own checks, e.g. the payload syntax check or edge insertion).
// Call order: begin, then vector_file (vector file layout) or, after the slots, embedded_vectors
// (embedded layout), the slots in slot order, the edges in file order, and signatures when present.
class MainFileSink {
 public:
  virtual ~MainFileSink() = default;
  // The accepted header. `slot_hint` is the slot count clamped to what the payload section can hold:
  // safe to reserve.
  virtual Result<void> begin(const MainFileHeader& header, std::uint64_t slot_hint) = 0;
  // Vector file layout: the vector file holds (and the flush marker vouches for) the vectors of every
  // slot, `slots` x dim elements from its start; map that prefix copy-on-write and remember the path for
  // later writes (also when `slots` is 0: then nothing is mapped).
  virtual Result<void> vector_file(const std::string& vec_path, std::uint64_t slots) = 0;
  // Embedded layout: slots x dim elements, unaligned, pointing into the main file map (copy them).
  // An allocation failure should be Corrupted with VECTOR_BLOCK_ALLOCATION_REJECTED.
  virtual Result<void> embedded_vectors(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> free_slot(std::uint64_t slot) = 0;
  // A node: id is non-zero and unique within the file; the text is not checked here.
  virtual Result<void> live_slot(std::uint64_t slot, std::uint64_t id, std::string_view payload) = 0;
  // The label is UTF-8 and the weight finite; the ends are not checked here (a store's edge insertion
  // refuses an end that is no node with NodeNotFound).
  virtual Result<void> edge(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight,
                            Json&& metadata) = 0;
  // `count` signatures of BQ_SIGNATURE_WORDS words each (words past the stored `chunks` are 0).
  virtual Result<void> signatures(std::uint64_t count, std::uint16_t chunks,
                                  std::vector<std::uint64_t>&& words) = 0;
  // Whether a block of `count` signatures is worth restoring (false: it is skipped unread, as a block
  // without signatures).
  virtual bool keeps_signatures(std::uint64_t /*count*/) const { return true; }
};

// What the reader found besides the sink's data.
struct MainFileInfo {
  MainFileHeader header;
  StorageMode layout = StorageMode::Rom;  // Mmap when the vectors came from a vector file
  // Mmap: which marker and vector file make the image (staged names after an interrupted save).
  VouchedImage image;
  BqLayout bq;
  std::uint64_t file_size = 0;
};

// Reads P: header checks, the signature block, the layout choice (P.vec guarded by P.flush_ok), vectors,
// payloads, edges and signatures, each checked as the format requires. `elem_size` is the element size
// of the opening handle. Errors: Io (open, map), Corrupted (every format check), UnsupportedDatabaseVersion,
// CapacityAllocationFailed (signatures), and whatever the sink returns. The map of P is released before
// returning.
Result<MainFileInfo> read_main_file(const std::string& path, std::size_t elem_size, MainFileSink& sink);

// ---- owning image --------------------------------------------------------------------------------

struct ImageEdge {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
  float weight = 1.0f;
  Json metadata;
};

// A whole main file in plain memory: what the reader decodes and what save_main_file_image writes.
struct MainFileImage {
  MainFileHeader header;  // as read (the writer takes dim and next_id from it)
  StorageMode layout = StorageMode::Rom;
  std::vector<std::uint64_t> slot_ids;  // 0 = free slot
  std::vector<std::string> payloads;    // per slot; empty for free slots
  std::vector<std::uint8_t> vectors;    // Rom: the embedded block
  std::string vec_path;                 // Mmap: the vector file
  MappedFile vector_map;                // Mmap: its copy-on-write map
  std::vector<ImageEdge> edges;
  std::uint16_t bq_chunks = 0;          // as stored (0 when the file had no signatures)
  std::vector<std::uint64_t> bq_words;  // BQ_SIGNATURE_WORDS per signature
};

// read_main_file into an image, with the checks a store makes: payload syntax (PayloadEntry::from_raw)
// and NodeNotFound for an edge end that is no node of the file.
Result<MainFileImage> read_main_file_image(const std::string& path, std::size_t elem_size);

// Writes an image with save_udb (the vectors of a Rom save from `image.vectors`).
Result<void> save_main_file_image(const std::string& path, const MainFileImage& image, std::size_t elem_size,
                                  StorageMode mode);

}  // namespace file_format
}  // namespace vizodozav
