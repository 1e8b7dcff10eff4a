// The graph block sidecar `P.gidx`: every node's out-edges grouped per source into separately
// checksummed edge blocks, then (version 2) a directory of incoming sources per target and of
// (source, target) pairs per label, then a CRC-32 of the whole file.
//
// Layout (little-endian; nothing aligned):
//   header   "UGIX", u16 version (2 written; 1 and 2 read), u16 0, u64 node_count, u64 block_count
//   block    u64 source, u32 edge_count, u32 block_len, u32 block_crc, u32 reserved, edge block
//   edge     u64 target, u32 label_len, u32 metadata_len, f32 weight, label, metadata JSON text
//   dir (v2) u64 directory_len, u32 directory_crc, u32 reserved, directory:
//              u64 incoming_count, { u64 target, u32 n, u32 reserved, n x u64 source },
//              u32 label_count, u32 reserved, { u32 label_len, u32 m, label, m x (u64 source, u64 target) }
//   trailer  u32 CRC-32 of every byte before it
//
// `MappedGraphStore` is the reading side, held by the store of a read-only handle: incoming and label
// tables are built at open; a source's edges are decoded from its block on first use, once.
// `graph_blocks::save` is the only writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "io/mapped_file.hpp"
#include "node.hpp"

namespace vizodozav {

template <class T>
class MemTable;

namespace graph_blocks {

inline constexpr std::uint16_t GRAPH_BLOCKS_VERSION = 2;

// One edge block: per edge target, label_len, metadata_len, weight bits, label, compact metadata text.
// InvalidInput "边元数据无法序列化: {}" when metadata cannot be written as JSON text, or the 32-bit
// limit error below when a label or a metadata text does not fit its 32-bit length.
Result<std::vector<std::uint8_t>> encode_edges(std::span<const Edge> edges);

// Decodes one edge block; with `expected` the number of edges must match. Corrupted on any violation.
Result<std::vector<Edge>> decode_edges(std::span<const std::uint8_t> bytes,
                                       std::optional<std::uint64_t> expected = std::nullopt);

// Range-guarded little-endian reads. Corrupted "图块 {} 偏移溢出" when offset + width overflows,
// "图块 {} 被截断" when it runs past the range; the placeholder is the field name.
Result<std::uint64_t> read_u64(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                               std::string_view field);
Result<std::array<std::uint8_t, 4>> read_array(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                               std::string_view field);
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                               std::string_view field);

// A Corrupted error carrying a fixed message.
UlvarenError corrupted(std::string_view message);

// The writer's 32-bit fields (counts and lengths) must hold their value: InvalidInput
// "图块 sidecar 字段 {} 超出 32 位上限: {} (Graph block sidecar field {} exceeds the 32-bit limit: {})"
// instead of a silently truncated file.
Result<std::uint32_t> checked_u32(std::uint64_t value, std::string_view field);

// The bytes `save` writes for the store's in-memory out-edges; empty when no live node has an out-edge
// (no sidecar). Errors as `save`.
template <class T>
Result<std::vector<std::uint8_t>> encode(const MemTable<T>& store);

// The node count `P.gidx` (at `gidx_path`) was written for, read from its header; none when the file
// cannot be read or does not start like a sidecar.
std::optional<std::uint64_t> written_node_count(const std::string& gidx_path);

// Writes `P.gidx` from the store's in-memory out-edges (through `P.gidx.tmp` and an atomic rename), or
// removes it when no live node has an out-edge; a `P.gidx` that already holds those bytes is left as it
// is. InvalidInput for unserialisable metadata or a count or
// length beyond 32 bits; Io for any file failure (the previous `P.gidx` then stays). The caller holds
// the store lock.
template <class T>
Result<void> save(const MemTable<T>& store, const std::string& main_path);

}  // namespace graph_blocks

// Read-only view of a graph block sidecar. Immutable after open except for each block's decoded edge
// list, which is initialised once (concurrent first readers wait for the one that decodes).
class MappedGraphStore {
 public:
  using Pair = std::pair<std::uint64_t, std::uint64_t>;

  // nullptr when `P.gidx` cannot be inspected (absent). Io when it cannot be opened or mapped;
  // Corrupted (with the message of the failed check) for any format violation, including a node count
  // other than `expected_node_count` (the live nodes just loaded).
  static Result<std::unique_ptr<MappedGraphStore>> open(const std::string& main_path,
                                                        std::uint64_t expected_node_count);

  MappedGraphStore(const MappedGraphStore&) = delete;
  MappedGraphStore& operator=(const MappedGraphStore&) = delete;

  // The source's out-edges, decoded on first use; nullptr when there is no block for it. A block that
  // fails to decode reads as an empty list (a warning naming the source is logged once).
  const std::vector<Edge>* edges(std::uint64_t source) const;
  // The label's (source, target) pairs, ascending without repeats; empty when the label has no entry.
  std::span<const Pair> by_label(const std::string& label) const;
  // Sources (ascending, distinct) with at least one edge to the target; empty when none.
  std::span<const std::uint64_t> incoming_sources(std::uint64_t target) const;

  const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& incoming_directory() const {
    return incoming_directory_;
  }
  const std::unordered_map<std::string, std::vector<Pair>>& label_directory() const {
    return label_directory_;
  }
  // Per target, the number of edges that point at it: one per (source, label) of the label directory,
  // as a source holds one edge per target and label. The incoming directory lists each source once
  // however many edges it has to the target, so it cannot give the in-degree.
  std::unordered_map<std::uint64_t, std::uint64_t> incoming_edge_counts() const;
  std::uint64_t total_edges() const { return total_edges_; }
  std::size_t block_count() const { return blocks_.size(); }
  std::uint16_t version() const { return version_; }

 private:
  struct GraphBlock {
    GraphBlock(std::size_t s, std::size_t e) : start(s), end(e) {}
    mutable std::once_flag once;
    mutable std::vector<Edge> decoded;
    std::size_t start;
    std::size_t end;
  };

  MappedGraphStore() = default;
  Result<void> parse(std::uint64_t expected_node_count);
  Result<std::size_t> parse_directory(std::size_t v, std::uint64_t expected_node_count);

  MappedFile map_;
  std::unordered_map<std::uint64_t, GraphBlock> blocks_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> incoming_directory_;
  std::unordered_map<std::string, std::vector<Pair>> label_directory_;
  std::uint64_t total_edges_ = 0;
  std::uint16_t version_ = 0;
};

}  // namespace vizodozav
