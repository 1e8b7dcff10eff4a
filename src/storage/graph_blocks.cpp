/*
 * Turns a store's in-memory out-edges into the graph block sidecar and reads that sidecar back
 * through a memory mapping. On the writing side, encode_edges packs each source's edge list,
 * encode wraps each list in a checksummed block header and builds the incoming and label directory
 * from the same edges, and save writes the bytes atomically or removes the file when they are
 * empty. On the reading side, open maps the file and parse checks the header, the whole-file CRC
 * and each block, recording each block's byte range; for version 1 it also builds the directories
 * from decoded edges, while for version 2 parse_directory reads them. After open, edges decodes a
 * block lazily, once per source, and the other accessors return views into tables built at open.
 */
#include "storage/graph_blocks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "crc32.hpp"
#include "f16.hpp"
#include "io/file_crc.hpp"
#include "io/fs.hpp"
#include "io/le_cursor.hpp"
#include "json.hpp"
#include "log.hpp"
#include "storage/memtable.hpp"
#include "utf8.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view TARGET = "vizodozav::storage::graph_blocks";
constexpr char MAGIC[4] = {'U', 'G', 'I', 'X'};
// 4 magic + 2 version + 2 zero + 8 node_count + 8 block_count; the first block header starts at
// this offset.
constexpr std::size_t HEADER_LEN = 24;
// 8 source + 4 edge_count + 4 block_len + 4 block_crc + 4 reserved, directly followed by the
// block's edge bytes.
constexpr std::size_t BLOCK_HEADER_LEN = 24;
// 8 target + 4 label_len + 4 metadata_len + 4 weight bits: the part of an edge before its label
// and metadata, so the smallest size an edge can take.
constexpr std::size_t EDGE_FIXED_LEN = 20;

constexpr const char* BAD_HEADER = "图块 sidecar 文件头无效 (Invalid graph block sidecar header)";
constexpr const char* BAD_WHOLE_CRC = "图块 sidecar CRC32 不匹配 (Graph block sidecar CRC32 mismatch)";
constexpr const char* BAD_VERSION = "图块 sidecar 版本不受支持 (Unsupported graph block sidecar version)";
constexpr const char* BAD_GENERATION = "图块 sidecar generation 不匹配 (Graph block generation mismatch)";
constexpr const char* TRAILING_BYTES =
    "图块 sidecar 存在尾部垃圾数据 (Graph block sidecar has trailing bytes)";

using io::load_le;
using io::put_le;

// Message templates handed to the io reads; the placeholder receives the field name, so a failure
// names the field that ran out of range.
constexpr io::FieldTexts FIELD_TEXTS{"图块 {} 偏移溢出", "图块 {} 被截断"};

// Appends the raw bytes of s with no terminator and no length; callers write the length themselves
// beforehand.
void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
             reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
}

// Views the bytes as characters without copying, so the result lives only as long as the bytes it
// views.
std::string_view as_text(std::span<const std::uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Sorting and then dropping adjacent repeats leaves the values ascending and distinct, e.g. {5, 2,
// 5, 1} becomes {1, 2, 5}.
template <class V>
void sort_unique(std::vector<V>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

namespace graph_blocks {

UlvarenError corrupted(std::string_view message) {
  return UlvarenError::corrupted(std::string(message));
}

Result<std::uint64_t> read_u64(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                               std::string_view field) {
  return io::read_le<std::uint64_t>(bytes, offset, field, FIELD_TEXTS);
}

Result<std::array<std::uint8_t, 4>> read_array(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                               std::string_view field) {
  auto b = io::field_bytes(bytes, offset, 4, field, FIELD_TEXTS);
  if (!b) return fail(std::move(b).error());
  std::array<std::uint8_t, 4> a;
  std::memcpy(a.data(), b->data(), 4);
  return a;
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                               std::string_view field) {
  return io::read_le<std::uint32_t>(bytes, offset, field, FIELD_TEXTS);
}

// A length or count above 0xFFFFFFFF would be cut off by its 32-bit field, so it is refused;
// 0xFFFFFFFF itself still fits.
Result<std::uint32_t> checked_u32(std::uint64_t value, std::string_view field) {
  if (value > 0xFFFFFFFFull)
    return fail(UlvarenError::invalid_input(fmt::format(
        "图块 sidecar 字段 {} 超出 32 位上限: {} (Graph block sidecar field {} exceeds the 32-bit "
        "limit: {})",
        field, value, field, value)));
  return static_cast<std::uint32_t>(value);
}

// Edges are written in the order given, each as its 20-byte fixed part followed by the label and
// the compact metadata; no count is written, so a reader needs the block length to find the end.
Result<std::vector<std::uint8_t>> encode_edges(std::span<const Edge> edges) {
  std::vector<std::uint8_t> out;
  std::string meta;
  for (const Edge& e : edges) {
    try {
      // Serialised before any byte of this edge is appended, so a failure returns before a partial
      // edge is in the buffer.
      meta = json_compact(e.metadata);
    } catch (const std::exception& ex) {
      return fail(UlvarenError::invalid_input(fmt::format("边元数据无法序列化: {}", ex.what())));
    }
    auto label_len = checked_u32(e.label.size(), "label_len");
    if (!label_len) return fail(std::move(label_len).error());
    auto meta_len = checked_u32(meta.size(), "metadata_len");
    if (!meta_len) return fail(std::move(meta_len).error());
    put_le<std::uint64_t>(out, e.target_id);
    put_le<std::uint32_t>(out, *label_len);
    put_le<std::uint32_t>(out, *meta_len);
    // The weight's bit pattern is stored unchanged, so decode_edges restores exactly the same
    // float.
    put_le<std::uint32_t>(out, std::bit_cast<std::uint32_t>(e.weight));
    put_bytes(out, e.label);
    put_bytes(out, meta);
  }
  return out;
}

// Walks the block edge by edge until its last byte, checking every length against the bytes left
// before slicing; the edge count is compared only after the loop.
Result<std::vector<Edge>> decode_edges(std::span<const std::uint8_t> bytes,
                                       std::optional<std::uint64_t> expected) {
  std::vector<Edge> out;
  // Every edge takes at least 20 bytes, so the length bounds the reservation whatever `expected` says.
  out.reserve(std::min<std::uint64_t>(expected.value_or(0), bytes.size() / EDGE_FIXED_LEN));
  std::size_t p = 0;
  while (p < bytes.size()) {
    auto target = read_u64(bytes, p, "target");
    if (!target) return fail(std::move(target).error());
    auto label_len = read_u32(bytes, p + 8, "label_len");
    if (!label_len) return fail(std::move(label_len).error());
    auto meta_len = read_u32(bytes, p + 12, "metadata_len");
    if (!meta_len) return fail(std::move(meta_len).error());
    auto weight_bits = read_u32(bytes, p + 16, "weight");
    if (!weight_bits) return fail(std::move(weight_bits).error());
    // Masking off the sign bit and comparing with the pattern of the largest finite float rejects
    // an all-ones exponent: 0x7F800000 (infinity) and every NaN exceed 0x7F7FFFFF.
    if ((*weight_bits & 0x7FFFFFFFu) > 0x7F7FFFFFu) return fail(corrupted("图块边权重不是有限数"));
    const std::size_t label_start = p + EDGE_FIXED_LEN;
    // The read at p + 16 succeeded, so label_start is at most the size and the subtraction cannot
    // wrap; comparing with the bytes left avoids an addition that could overflow.
    if (*label_len > bytes.size() - label_start) return fail(corrupted("图块标签被截断"));
    const std::size_t label_end = label_start + *label_len;
    auto label = bytes.subspan(label_start, *label_len);
    if (!utf8_valid(label)) return fail(corrupted("图块标签不是 UTF-8"));
    if (*meta_len > bytes.size() - label_end) return fail(corrupted("图块元数据被截断"));
    const std::size_t meta_end = label_end + *meta_len;
    auto meta = json_parse(as_text(bytes.subspan(label_end, *meta_len)));
    if (!meta) return fail(corrupted(fmt::format("图块元数据无效: {}", meta.error())));
    out.push_back(
        Edge{*target, std::string(as_text(label)), std::bit_cast<float>(*weight_bits), std::move(*meta)});
    p = meta_end;
  }
  // Without expected, any count is accepted; an empty block yields an empty list.
  if (expected && *expected != out.size())
    return fail(corrupted("图块边数量不匹配 (Graph block edge count mismatch)"));
  return out;
}

// Reads only the first 16 bytes and checks only the magic; neither the version nor any checksum is
// examined.
std::optional<std::uint64_t> written_node_count(const std::string& gidx_path) {
  auto opened = fs::open_regular_for_read(gidx_path);
  if (!opened) return std::nullopt;
  std::uint8_t head[16];
  ssize_t n;
  // pread is retried only when a signal interrupts it; a short read, such as from a file under 16
  // bytes, gives none.
  do {
    n = ::pread(opened->get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, MAGIC, 4) != 0) return std::nullopt;
  return io::load_le<std::uint64_t>(head + 8);
}

// Sources follow all_node_ids order, and the directory maps are std::map with sorted and
// deduplicated lists, so the directory layout does not depend on hash order.
template <class T>
Result<std::vector<std::uint8_t>> encode(const MemTable<T>& store) {
  std::vector<std::uint64_t> sources;
  for (std::uint64_t id : store.all_node_ids())  // ascending
    if (!store.get_edges(id).empty()) sources.push_back(id);
  std::vector<std::uint8_t> out;
  // With no source holding an edge, the empty result tells save to remove the sidecar instead of
  // writing a header with zero blocks.
  if (sources.empty()) return out;

  out.insert(out.end(), MAGIC, MAGIC + 4);
  put_le<std::uint16_t>(out, GRAPH_BLOCKS_VERSION);
  put_le<std::uint16_t>(out, 0);
  // The store's whole node count, not just the sources; parse compares it with the reader's loaded
  // count to reject a sidecar from another save.
  put_le<std::uint64_t>(out, store.node_count());
  put_le<std::uint64_t>(out, sources.size());

  // Filled while the blocks are written, so building the directory needs no second pass over the
  // edges.
  std::map<std::uint64_t, std::vector<std::uint64_t>> incoming;
  std::map<std::string, std::vector<MappedGraphStore::Pair>> by_label;  // bytewise label order
  for (std::uint64_t source : sources) {
    const auto list = store.get_edges(source);
    auto block = encode_edges(list);
    if (!block) return fail(std::move(block).error());
    auto edge_count = checked_u32(list.size(), "edge_count");
    if (!edge_count) return fail(std::move(edge_count).error());
    auto block_len = checked_u32(block->size(), "block_len");
    if (!block_len) return fail(std::move(block_len).error());
    put_le<std::uint64_t>(out, source);
    put_le<std::uint32_t>(out, *edge_count);
    put_le<std::uint32_t>(out, *block_len);
    // Each block carries its own CRC, so a reader can check it at open and decode it later from
    // the mapping alone.
    put_le<std::uint32_t>(out, crc32(block->data(), block->size()));
    put_le<std::uint32_t>(out, 0);
    out.insert(out.end(), block->begin(), block->end());
    for (const Edge& e : list) {
      // A source with several edges to one target is pushed several times here; sort_unique below
      // keeps it once.
      incoming[e.target_id].push_back(source);
      by_label[e.label].emplace_back(source, e.target_id);
    }
  }

  // Built in a separate buffer because the directory's length and CRC precede it in the file.
  std::vector<std::uint8_t> dir;
  put_le<std::uint64_t>(dir, incoming.size());
  for (auto& [target, srcs] : incoming) {
    sort_unique(srcs);
    auto n = checked_u32(srcs.size(), "incoming_sources");
    if (!n) return fail(std::move(n).error());
    put_le<std::uint64_t>(dir, target);
    put_le<std::uint32_t>(dir, *n);
    put_le<std::uint32_t>(dir, 0);
    for (std::uint64_t s : srcs) put_le<std::uint64_t>(dir, s);
  }
  auto label_count = checked_u32(by_label.size(), "label_count");
  if (!label_count) return fail(std::move(label_count).error());
  put_le<std::uint32_t>(dir, *label_count);
  put_le<std::uint32_t>(dir, 0);
  for (auto& [label, pairs] : by_label) {
    // Repeated (source, target) pairs under one label collapse to one.
    sort_unique(pairs);
    auto len = checked_u32(label.size(), "label_len");
    if (!len) return fail(std::move(len).error());
    auto m = checked_u32(pairs.size(), "label_pairs");
    if (!m) return fail(std::move(m).error());
    put_le<std::uint32_t>(dir, *len);
    put_le<std::uint32_t>(dir, *m);
    put_bytes(dir, label);
    for (const auto& [s, t] : pairs) {
      put_le<std::uint64_t>(dir, s);
      put_le<std::uint64_t>(dir, t);
    }
  }

  put_le<std::uint64_t>(out, dir.size());
  put_le<std::uint32_t>(out, crc32(dir.data(), dir.size()));
  put_le<std::uint32_t>(out, 0);
  out.insert(out.end(), dir.begin(), dir.end());
  // Appends the whole-file CRC over every byte written so far, which parse checks first.
  io::append_crc32_trailer(out);
  return out;
}

template <class T>
Result<void> save(const MemTable<T>& store, const std::string& main_path) {
  // The sidecar path is the main path with .gidx appended, e.g. data/p gives data/p.gidx.
  const std::string path = main_path + ".gidx";
  auto out = encode(store);
  if (!out) return fail(std::move(out).error());
  if (out->empty()) {
    ::unlink(path.c_str());  // nothing to describe; a failure to remove is harmless
    return {};
  }
  // The bytes are a function of the edges alone: a save that finds them on disk already (a close after
  // only reading) leaves the file as it is.
  auto written = fs::write_file_atomically_if_changed(path, *out);
  if (!written) return fail(std::move(written).error());
  return {};
}

// Explicit instantiations for the three element types, so callers of the header's templates link
// without seeing these definitions.
template Result<std::vector<std::uint8_t>> encode(const MemTable<float>&);
template Result<std::vector<std::uint8_t>> encode(const MemTable<f16>&);
template Result<std::vector<std::uint8_t>> encode(const MemTable<std::uint64_t>&);
template Result<void> save(const MemTable<float>&, const std::string&);
template Result<void> save(const MemTable<f16>&, const std::string&);
template Result<void> save(const MemTable<std::uint64_t>&, const std::string&);

}  // namespace graph_blocks

// ---------------------------------------------------------------- reading side

Result<std::unique_ptr<MappedGraphStore>> MappedGraphStore::open(const std::string& main_path,
                                                                 std::uint64_t expected_node_count) {
  const std::string path = main_path + ".gidx";
  struct stat st {};
  // Any stat failure, not only a missing file, is reported as no sidecar: a success holding
  // nullptr.
  if (::stat(path.c_str(), &st) != 0) return std::unique_ptr<MappedGraphStore>();
  auto map = MappedFile::open(path, MappedFile::Mode::ReadOnly);
  if (!map) return fail(std::move(map).error());
  // Built with new because the constructor is private and only this factory calls it.
  std::unique_ptr<MappedGraphStore> store(new MappedGraphStore());
  store->map_ = std::move(*map);
  // On failure the store, and with it the mapping, is released before the error is returned.
  VZ_TRY_VOID(store->parse(expected_node_count));
  return store;
}

Result<void> MappedGraphStore::parse(std::uint64_t expected_node_count) {
  using namespace graph_blocks;
  const std::span<const std::uint8_t> file(map_.data(), map_.size());
  const std::size_t n = file.size();
  // 28 bytes is the 24-byte header plus the 4-byte trailer, the least a valid file holds; this
  // also keeps the reservation below from underflowing.
  if (n < 28 || std::memcmp(file.data(), MAGIC, 4) != 0) return fail(corrupted(BAD_HEADER));
  // The whole-file CRC is checked before any field is read; the per-block and directory CRCs are
  // checked again below.
  if (!io::crc32_trailer_matches(file)) return fail(corrupted(BAD_WHOLE_CRC));
  version_ = load_le<std::uint16_t>(file.data() + 4);
  if (version_ != 1 && version_ != 2) return fail(corrupted(BAD_VERSION));
  auto node_count = read_u64(file, 8, "node_count");
  if (!node_count) return fail(std::move(node_count).error());
  auto block_count = read_u64(file, 16, "block_count");
  if (!block_count) return fail(std::move(block_count).error());
  // Blocks exist only for sources that have edges, so more blocks than nodes is refused; e.g. an
  // expected count of 10 with block_count 11 fails.
  if (*node_count != expected_node_count || *block_count > expected_node_count)
    return fail(corrupted(BAD_GENERATION));

  // The table is sized for the blocks the file can hold (each takes at least its 24-byte header): the
  // node count the caller expects may itself come from a sidecar of another save, so it bounds nothing.
  // A count beyond what the file holds fails below, at the first block header past the end.
  blocks_.reserve(std::min<std::uint64_t>(*block_count, (n - HEADER_LEN - 4) / BLOCK_HEADER_LEN));
  std::size_t v = HEADER_LEN;
  for (std::uint64_t b = 0; b < *block_count; ++b) {
    auto source = read_u64(file, v, "source");
    if (!source) return fail(std::move(source).error());
    auto edge_count = read_u32(file, v + 8, "edge_count");
    if (!edge_count) return fail(std::move(edge_count).error());
    auto block_len = read_u32(file, v + 12, "block_len");
    if (!block_len) return fail(std::move(block_len).error());
    auto block_crc = read_u32(file, v + 16, "block_crc");
    if (!block_crc) return fail(std::move(block_crc).error());
    auto reserved = read_u32(file, v + 20, "reserved");
    if (!reserved) return fail(std::move(reserved).error());
    // start is at most n after the reads above, but adding a 32-bit length to it is still checked
    // for overflow before the range test.
    const std::uint64_t start = v + BLOCK_HEADER_LEN;
    std::uint64_t end;
    if (__builtin_add_overflow(start, std::uint64_t{*block_len}, &end))
      return fail(corrupted("图块偏移溢出"));
    if (end > n) return fail(corrupted("图块被截断 (Graph block truncated)"));
    const auto block = file.subspan(start, end - start);
    if (crc32(block.data(), block.size()) != *block_crc)
      return fail(corrupted("图块 CRC32 不匹配 (Graph block CRC32 mismatch)"));
    if (version_ == 1) {
      // No directory in the file: decode once to build the incoming and label tables.
      auto decoded = decode_edges(block, *edge_count);
      if (!decoded) return fail(std::move(decoded).error());
      for (const Edge& e : *decoded) {
        incoming_directory_[e.target_id].push_back(*source);
        label_directory_[e.label].emplace_back(*source, e.target_id);
      }
    }
    // Only the byte range is stored; decoding waits for the first edges call for this source.
    auto [it, inserted] = blocks_.try_emplace(*source, start, end);
    if (!inserted) return fail(corrupted("图块包含重复源节点 (Duplicate graph source block)"));
    // The edge total saturates at UINT64_MAX instead of wrapping; parse_directory bounds its
    // counts by it.
    if (__builtin_add_overflow(total_edges_, std::uint64_t{*edge_count}, &total_edges_))
      total_edges_ = UINT64_MAX;
    v = end;
  }

  // In version 1 the blocks must run up to the trailer; in version 2 the directory follows them
  // and parse_directory returns where it ends.
  if (version_ == 2) {
    auto dir_end = parse_directory(v, expected_node_count);
    if (!dir_end) return fail(std::move(dir_end).error());
    v = *dir_end;
  }
  // Exactly the 4-byte trailer may remain after the last section.
  if (n != v + 4) return fail(corrupted(TRAILING_BYTES));

  // Version 1 lists were filled in file order with repeats; version 2 lists are already sorted, so
  // this pass changes only version 1 tables.
  for (auto& [_, srcs] : incoming_directory_) sort_unique(srcs);
  for (auto& [_, pairs] : label_directory_) sort_unique(pairs);
  return {};
}

// Reads the section at v, checks its length and CRC, then walks the incoming and label tables
// inside it; every count is bounded both by totals from the blocks and by the bytes left, and the
// directory must be used up exactly. Returns the offset just past it.
Result<std::size_t> MappedGraphStore::parse_directory(std::size_t v, std::uint64_t expected_node_count) {
  using namespace graph_blocks;
  const std::span<const std::uint8_t> file(map_.data(), map_.size());
  std::uint64_t at8, at12, at16;
  // The offsets of the CRC, the reserved word and the payload are computed with overflow checks
  // before any is used.
  if (__builtin_add_overflow(v, 8u, &at8) || __builtin_add_overflow(v, 12u, &at12) ||
      __builtin_add_overflow(v, 16u, &at16))
    return fail(corrupted("目录偏移溢出"));
  auto dir_len = read_u64(file, v, "directory_len");
  if (!dir_len) return fail(std::move(dir_len).error());
  auto dir_crc = read_u32(file, at8, "directory_crc");
  if (!dir_crc) return fail(std::move(dir_crc).error());
  auto dir_reserved = read_u32(file, at12, "directory_reserved");
  if (!dir_reserved) return fail(std::move(dir_reserved).error());
  std::uint64_t dir_end;
  if (__builtin_add_overflow(at16, *dir_len, &dir_end)) return fail(corrupted("目录长度溢出"));
  if (dir_end > file.size()) return fail(corrupted("图目录块被截断 (Graph directory block truncated)"));
  const auto dir = file.subspan(at16, *dir_len);
  if (crc32(dir.data(), dir.size()) != *dir_crc)
    return fail(corrupted("图目录块 CRC32 不匹配 (Graph directory block CRC32 mismatch)"));

  std::size_t p = 0;
  auto incoming_count = read_u64(dir, p, "incoming_count");
  if (!incoming_count) return fail(std::move(incoming_count).error());
  p += 8;
  // Each entry needs at least one edge and a node, so more entries than edges or nodes is refused
  // before anything is reserved.
  if (*incoming_count > expected_node_count || *incoming_count > total_edges_)
    return fail(corrupted("反向目录条目数量不合理"));
  // Sized for the entries the directory can hold (16 bytes each at least): the counts it is checked
  // against above are read from the file too.
  incoming_directory_.reserve(std::min<std::uint64_t>(*incoming_count, (dir.size() - p) / 16));
  std::uint64_t listed = 0;
  for (std::uint64_t i = 0; i < *incoming_count; ++i) {
    auto target = read_u64(dir, p, "incoming_target");
    if (!target) return fail(std::move(target).error());
    auto count = read_u32(dir, p + 8, "incoming_sources");
    if (!count) return fail(std::move(count).error());
    auto reserved = read_u32(dir, p + 12, "incoming_reserved");
    if (!reserved) return fail(std::move(reserved).error());
    p += 16;
    // listed totals the sources over all targets; each stands for at least one edge, so the sum
    // may not exceed the block edge total.
    if (__builtin_add_overflow(listed, std::uint64_t{*count}, &listed))
      return fail(corrupted("反向目录计数溢出"));
    if (listed > total_edges_) return fail(corrupted("反向目录边数量超过图块边数量"));
    // Dividing the bytes left by 8 avoids multiplying the count; e.g. 20 bytes left allow 2
    // sources, so a count of 3 fails.
    if ((dir.size() - p) / 8 < *count) return fail(corrupted("反向目录被截断"));
    std::vector<std::uint64_t> sources;
    sources.reserve(*count);
    for (std::uint32_t k = 0; k < *count; ++k, p += 8) {
      auto s = read_u64(dir, p, "incoming_source");
      if (!s) return fail(std::move(s).error());
      sources.push_back(*s);
    }
    // Sorted and deduplicated whatever the file holds, so lookups may assume ascending, distinct
    // sources.
    sort_unique(sources);
    if (!incoming_directory_.try_emplace(*target, std::move(sources)).second)
      return fail(corrupted("反向目录包含重复目标节点"));
  }

  auto label_count = read_u32(dir, p, "label_count");
  if (!label_count) return fail(std::move(label_count).error());
  auto label_reserved = read_u32(dir, p + 4, "label_reserved");
  if (!label_reserved) return fail(std::move(label_reserved).error());
  p += 8;
  // Each label entry needs at least one edge, so more labels than edges is refused.
  if (*label_count > total_edges_) return fail(corrupted("标签目录条目数量不合理"));
  std::uint64_t paired = 0;
  for (std::uint32_t i = 0; i < *label_count; ++i) {
    auto len = read_u32(dir, p, "label_len");
    if (!len) return fail(std::move(len).error());
    auto m = read_u32(dir, p + 4, "label_pairs");
    if (!m) return fail(std::move(m).error());
    p += 8;
    // paired totals the (source, target) pairs over all labels and is capped by the edge total,
    // like listed above.
    if (__builtin_add_overflow(paired, std::uint64_t{*m}, &paired))
      return fail(corrupted("标签目录计数溢出"));
    if (paired > total_edges_) return fail(corrupted("标签目录边数量超过图块边数量"));
    std::uint64_t label_end;
    if (__builtin_add_overflow(std::uint64_t{p}, std::uint64_t{*len}, &label_end))
      return fail(corrupted("标签目录溢出"));
    if (label_end > dir.size()) return fail(corrupted("标签目录截断"));
    const auto label = dir.subspan(p, *len);
    if (!utf8_valid(label)) return fail(corrupted("标签目录不是 UTF-8"));
    p = label_end;
    // Each pair takes 16 bytes; the division form avoids overflow, e.g. 40 bytes left allow 2
    // pairs.
    if ((dir.size() - p) / 16 < *m) return fail(corrupted("标签目录边对被截断"));
    std::vector<Pair> pairs;
    pairs.reserve(*m);
    for (std::uint32_t k = 0; k < *m; ++k, p += 16) {
      auto s = read_u64(dir, p, "label_source");
      if (!s) return fail(std::move(s).error());
      auto t = read_u64(dir, p + 8, "label_target");
      if (!t) return fail(std::move(t).error());
      pairs.emplace_back(*s, *t);
    }
    sort_unique(pairs);
    if (!label_directory_.try_emplace(std::string(as_text(label)), std::move(pairs)).second)
      return fail(corrupted("标签目录包含重复标签"));
  }
  // Bytes left after the last label fail, since the declared length must match the content
  // exactly.
  if (p != dir.size()) return fail(corrupted("图目录块存在尾部垃圾数据"));
  return static_cast<std::size_t>(dir_end);
}

// Returns a pointer into the block entry, which stays put because blocks_ is not changed after
// open.
const std::vector<Edge>* MappedGraphStore::edges(std::uint64_t source) const {
  auto it = blocks_.find(source);
  if (it == blocks_.end()) return nullptr;
  const GraphBlock& block = it->second;
  // call_once makes concurrent first callers wait for one decode; the flag and the list are
  // mutable so this works on a const store.
  std::call_once(block.once, [&] {
    auto decoded = graph_blocks::decode_edges(
        std::span<const std::uint8_t>(map_.data() + block.start, block.end - block.start));
    if (decoded) {
      block.decoded = std::move(*decoded);
    } else {
      // The failure is remembered: the block reads as empty and is not decoded again.
      log::warn(
          TARGET,
          "图块解码失败，源节点 {} 的出边按空列表处理 (Graph block of source {} failed to decode; its edges "
          "read as empty): {}",
          source, source, decoded.error().message());
    }
  });
  // After a failure decoded was never assigned and stays empty, so the caller gets an empty list
  // rather than nullptr.
  return &block.decoded;
}

// The span views the stored vector and stays valid while the store lives.
std::span<const MappedGraphStore::Pair> MappedGraphStore::by_label(const std::string& label) const {
  auto it = label_directory_.find(label);
  if (it == label_directory_.end()) return {};
  return it->second;
}

// Counts come from the label directory: each distinct (source, target) pair under a label adds one
// to its target, e.g. pair (1, 5) under two labels gives target 5 a count of 2. The map is
// pre-sized by the number of incoming targets.
std::unordered_map<std::uint64_t, std::uint64_t> MappedGraphStore::incoming_edge_counts() const {
  std::unordered_map<std::uint64_t, std::uint64_t> counts(incoming_directory_.size());
  for (const auto& [_, pairs] : label_directory_)
    for (const auto& [source, target] : pairs) ++counts[target];
  return counts;
}

std::span<const std::uint64_t> MappedGraphStore::incoming_sources(std::uint64_t target) const {
  auto it = incoming_directory_.find(target);
  if (it == incoming_directory_.end()) return {};
  return it->second;
}

}  // namespace vizodozav
