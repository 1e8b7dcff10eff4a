#include "storage/file_format.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include "interrupt.hpp"
#include "io/file_crc.hpp"
#include "io/fs.hpp"
#include "io/record_codec.hpp"
#include "log.hpp"
#include "node.hpp"
#include "storage/flush_marker.hpp"
#include "storage/payload_entry.hpp"
#include "utf8.hpp"

namespace vizodozav::file_format {

static_assert(std::endian::native == std::endian::little, "the file formats are read and written natively");

namespace {

constexpr std::string_view LOG_TARGET = "vizodozav::storage::file_format";
constexpr std::uint64_t PAYLOAD_RECORD_HEAD = 12;  // node_id + json_len
constexpr std::uint64_t EDGE_RECORD_HEAD = 18;     // src_id + dst_id + label_len
constexpr std::uint64_t EDGE_RECORD_FIXED = 26;    // head + weight + metadata_len
constexpr std::uint64_t BQ_BLOCK_HEAD = 16;
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

const char* element_type_for_size(std::size_t size) {
  switch (size) {
    case 2:
      return "f16";
    case 4:
      return "f32";
    case 8:
      return "u64";
  }
  return "?";
}

}  // namespace

UlvarenError element_type_mismatch(std::size_t found, std::size_t opened) {
  return UlvarenError::invalid_input(
      fmt::format("数据库向量类型为 {}，但以 {} 打开 (database holds {} vectors, opened as {})",
                  element_type_for_size(found), element_type_for_size(opened), element_type_for_size(found),
                  element_type_for_size(opened)));
}

namespace {

bool fits(std::size_t len, std::uint64_t offset, std::uint64_t width) {
  return offset <= len && len - offset >= width;
}

std::string metadata_text(const EdgeRecord& e) {
  return e.metadata != nullptr ? json_compact(*e.metadata) : std::string("null");
}

// ---- reader internals ------------------------------------------------------------------------------

struct Reader {
  const std::uint8_t* bytes;
  std::size_t len;
  std::uint16_t version;
  std::size_t elem_size;
  MainFileSink& sink;
  std::string_view path;  // named by the header-consistency errors
};

// The writer lays the sections out back to back (header, payloads, embedded vectors, edges, signatures),
// so each header offset is implied by the sections before it. A header field that disagrees (a flipped
// bit in vector_offset would otherwise read vectors out of the edge section) is damage.
Result<void> section_mismatch(const Reader& r, std::string_view what, std::uint64_t header_value,
                              std::uint64_t implied) {
  return fail(UlvarenError::corrupted(fmt::format(
      "主数据文件头与各段大小不符 (main file header does not match its sections): {}: {} = {}，按各段应为 {}",
      r.path, what, header_value, implied)));
}

// The slot count clamped to what a payload section of [start, bound) can hold (12 bytes per record).
std::uint64_t slot_hint(const MainFileHeader& h, std::uint64_t bound) {
  const std::uint64_t room = bound > h.payload_offset ? (bound - h.payload_offset) / PAYLOAD_RECORD_HEAD : 0;
  return std::min(h.node_count, room);
}

// Returns the end of the last payload record.
Result<std::uint64_t> load_payloads(Reader& r, std::uint64_t node_count, std::uint64_t next_id, std::uint64_t start,
                                    std::uint64_t bound, std::uint64_t hint) {
  // bound <= len is guaranteed by the callers, so every read below lies inside the file.
  std::vector<std::uint64_t> ids;
  ids.reserve(hint);
  std::uint64_t pos = start;
  for (std::uint64_t slot = 0; slot < node_count; ++slot) {
    if (pos > bound || bound - pos < PAYLOAD_RECORD_HEAD) {
      return fail(UlvarenError::corrupted("Payload 块溢出 (Payload block overflow)"));
    }
    auto id = read_u64_le(r.bytes, r.len, pos, "payload node_id");
    if (!id) return fail(id.error());
    auto json_len = read_u32_le(r.bytes, r.len, pos + 8, "payload json_len");
    if (!json_len) return fail(json_len.error());
    if (*id == 0 && *json_len == 0) {
      VZ_TRY_VOID(r.sink.free_slot(slot));
      pos += PAYLOAD_RECORD_HEAD;
      continue;
    }
    if (bound - pos - PAYLOAD_RECORD_HEAD < *json_len)
      return fail(UlvarenError::corrupted("JSON 数据溢出 (JSON data overflow)"));
    // A node id of 0 is reserved; a record carrying text under it is damage, not a free slot.
    if (*id == 0)
      return fail(UlvarenError::corrupted("Payload 记录的节点 ID 为 0 (Payload record with node id 0)"));
    const std::string_view text(reinterpret_cast<const char*>(r.bytes + pos + PAYLOAD_RECORD_HEAD),
                                *json_len);
    VZ_TRY_VOID(r.sink.live_slot(slot, *id, text));
    ids.push_back(*id);
    pos += PAYLOAD_RECORD_HEAD + *json_len;
  }
  // One slot per id: a repeated id would give two slots to one node. Ids are usually ascending in slot
  // order (no reused slots), which needs no sort.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  const auto dup = std::adjacent_find(ids.begin(), ids.end());
  if (dup != ids.end()) {
    return fail(
        UlvarenError::corrupted(fmt::format("Payload 记录的节点 ID 重复 (Duplicate payload node id): {}", *dup)));
  }
  // The store never hands out an id below its next id, and raises the next id past every id it takes: a
  // header whose next id is not above every node's would make each later insert report an id that is
  // already taken while its node is never stored.
  if (!ids.empty() && ids.back() >= next_id) {
    return fail(UlvarenError::corrupted(fmt::format(
        "主数据文件头的 next_id 不大于已有节点 ID (main file header next_id is not above its node ids): {}: "
        "next_id = {}，最大节点 ID {}",
        r.path, next_id, ids.back())));
  }
  return pos;
}

Result<void> load_edges(Reader& r, std::uint64_t start, std::uint64_t end) {
  // end <= len (it is bq_offset, checked against the length, or the length itself).
  std::uint64_t pos = start;
  while (pos <= end && end - pos >= EDGE_RECORD_HEAD) {
    auto src = read_u64_le(r.bytes, r.len, pos, "edge src_id");
    if (!src) return fail(src.error());
    auto dst = read_u64_le(r.bytes, r.len, pos + 8, "edge dst_id");
    if (!dst) return fail(dst.error());
    auto label_len = read_u16_le(r.bytes, r.len, pos + 16, "edge label_len");
    if (!label_len) return fail(label_len.error());
    pos += EDGE_RECORD_HEAD;
    if (end - pos < std::uint64_t{*label_len} + 4)
      return fail(UlvarenError::corrupted("边记录被截断 (Edge record truncated)"));
    const std::string_view label(reinterpret_cast<const char*>(r.bytes + pos), *label_len);
    if (auto fault = utf8_first_fault(label)) {
      return fail(
          UlvarenError::corrupted(fmt::format("标签解码错误 (Label decode error): {}", utf8_fault_text(*fault))));
    }
    auto weight_bits = read_u32_le(r.bytes, r.len, pos + *label_len, "edge weight");
    if (!weight_bits) return fail(weight_bits.error());
    const float weight = std::bit_cast<float>(*weight_bits);
    if (!std::isfinite(weight))
      return fail(UlvarenError::corrupted("边权重不是有限浮点数 (Edge weight is not finite)"));
    pos += std::uint64_t{*label_len} + 4;
    Json metadata;  // null for versions 5 and 6
    if (r.version >= 7) {
      auto meta_len = read_u32_le(r.bytes, r.len, pos, "edge metadata_len");
      if (!meta_len) return fail(meta_len.error());
      pos += 4;
      if (pos > end || end - pos < *meta_len) return fail(UlvarenError::corrupted("边元数据被截断"));
      const std::string_view text(reinterpret_cast<const char*>(r.bytes + pos), *meta_len);
      auto parsed = json_parse(text);
      if (!parsed) return fail(UlvarenError::corrupted(fmt::format("边元数据解析失败: {}", parsed.error())));
      metadata = std::move(*parsed);
      pos += *meta_len;
    }
    VZ_TRY_VOID(r.sink.edge(*src, *dst, label, weight, std::move(metadata)));
  }
  if (pos != end) return fail(UlvarenError::corrupted("边块尾部存在不完整数据 (Incomplete edge block tail)"));
  return {};
}

// slots x dim x element size, with the overflow texts of the embedded vector block.
Result<std::uint64_t> vector_block_bytes(std::uint64_t slots, std::uint32_t dim, std::size_t elem_size) {
  std::uint64_t count = 0, bytes = 0;
  if (__builtin_mul_overflow(slots, std::uint64_t{dim}, &count)) {
    return fail(UlvarenError::corrupted("向量元素数量溢出 (Vector element count overflow)"));
  }
  if (__builtin_mul_overflow(count, std::uint64_t{elem_size}, &bytes)) {
    return fail(UlvarenError::corrupted("向量块长度溢出 (Vector block size overflow)"));
  }
  return bytes;
}

// The element size (2, 4 or 8 bytes) other than `elem_size` for which `bytes` is exactly the vector
// block of `slots` x `dim`, or 0. Neither file records the element type; where the stored sizes decide
// it, a handle of another type must not read the vectors as its own.
std::size_t other_element_size(std::uint64_t bytes, std::uint64_t slots, std::uint32_t dim,
                               std::size_t elem_size) {
  if (slots == 0 || dim == 0) return 0;
  for (const std::size_t candidate : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    if (candidate == elem_size) continue;
    std::uint64_t want = 0;
    if (__builtin_mul_overflow(slots, std::uint64_t{dim}, &want) ||
        __builtin_mul_overflow(want, std::uint64_t{candidate}, &want))
      continue;
    if (want == bytes) return candidate;
  }
  return 0;
}

Result<void> load_v1_rom(Reader& r, const MainFileHeader& h, std::uint64_t edge_end) {
  if (h.edge_offset >= h.vector_offset) {
    if (const std::size_t found =
            other_element_size(h.edge_offset - h.vector_offset, h.node_count, h.dim, r.elem_size);
        found != 0) {
      auto exact = vector_block_bytes(h.node_count, h.dim, r.elem_size);
      if (!exact || *exact != h.edge_offset - h.vector_offset)
        return fail(element_type_mismatch(found, r.elem_size));
    }
  }
  VZ_TRY_VOID(r.sink.begin(h, slot_hint(h, h.vector_offset)));
  auto bytes = vector_block_bytes(h.node_count, h.dim, r.elem_size);
  if (!bytes) return fail(bytes.error());
  std::uint64_t block_end = 0;
  if (__builtin_add_overflow(h.vector_offset, *bytes, &block_end)) {
    return fail(UlvarenError::corrupted("向量块结束偏移溢出 (Vector block end overflow)"));
  }
  if (block_end > r.len)
    return fail(UlvarenError::corrupted("向量块超出文件大小 (Vector block exceeds file size)"));
  auto payload_end =
      load_payloads(r, h.node_count, h.next_id, h.payload_offset, h.vector_offset, slot_hint(h, h.vector_offset));
  if (!payload_end) return fail(payload_end.error());
  if (h.vector_offset != 0) {
    if (*payload_end != h.vector_offset) return section_mismatch(r, "vector_offset", h.vector_offset, *payload_end);
    if (block_end != h.edge_offset) return section_mismatch(r, "edge_offset", h.edge_offset, block_end);
  } else if (*payload_end != h.edge_offset) {
    // vector_offset 0 without a vector file: an image without slots, whose edges follow the header.
    return section_mismatch(r, "edge_offset", h.edge_offset, *payload_end);
  }
  VZ_TRY_VOID(r.sink.embedded_vectors({r.bytes + h.vector_offset, static_cast<std::size_t>(*bytes)}));
  return load_edges(r, h.edge_offset, edge_end);
}

// `vec_limit`: the leading bytes of the vector file that the flush marker vouches for.
Result<void> load_v2(Reader& r, const MainFileHeader& h, std::uint64_t edge_end, const std::string& vec_path,
                     std::uint64_t vec_limit) {
  if (h.node_count > 0) {
    // Every save writes a vector file of exactly slots x dim x element size and vouches for all of it.
    auto exact = vector_block_bytes(h.node_count, h.dim, r.elem_size);
    if (!exact || *exact != vec_limit) {
      if (const std::size_t found = other_element_size(vec_limit, h.node_count, h.dim, r.elem_size); found != 0)
        return fail(element_type_mismatch(found, r.elem_size));
    }
  }
  VZ_TRY_VOID(r.sink.begin(h, slot_hint(h, h.edge_offset)));
  if (h.node_count > 0) {
    auto expected = vector_block_bytes(h.node_count, h.dim, r.elem_size);
    if (!expected) return fail(expected.error());
    struct stat st {};
    if (::stat(vec_path.c_str(), &st) != 0) return fail(UlvarenError::io_errno(errno));
    const std::uint64_t usable = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), vec_limit);
    if (usable < *expected) {
      return fail(UlvarenError::corrupted(fmt::format(
          "向量文件大小不匹配 (Vec file size mismatch): 文件 {} 字节, 预期最少 {} 字节", usable, *expected)));
    }
    if (*expected > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(UlvarenError::io_errno(EFBIG));  // a mapping length must fit a signed 64-bit size
    }
  }
  VZ_TRY_VOID(r.sink.vector_file(vec_path, h.node_count));
  auto payload_end = load_payloads(r, h.node_count, h.next_id, h.payload_offset, h.edge_offset,
                                   slot_hint(h, h.edge_offset));
  if (!payload_end) return fail(payload_end.error());
  if (*payload_end != h.edge_offset) return section_mismatch(r, "edge_offset", h.edge_offset, *payload_end);
  return load_edges(r, h.edge_offset, edge_end);
}

Result<void> load_bq_block(Reader& r, const BqLayout& layout) {
  if (!layout.present || !r.sink.keeps_signatures(layout.count)) return {};
  std::vector<std::uint64_t> words;
  try {
    // count <= file length / 8 (the block was measured against the file), so this is bounded.
    words.assign(layout.count * BQ_SIGNATURE_WORDS, 0);
  } catch (const std::exception& e) {
    return fail(
        UlvarenError::capacity_allocation_failed(fmt::format("恢复 BQ 签名时分配失败: {}", e.what())));
  }
  const std::uint64_t stored = layout.count * layout.chunks;
  if (fits(r.len, layout.data_offset, stored * 8)) {
    const std::uint8_t* src = r.bytes + layout.data_offset;
    for (std::uint64_t i = 0; i < layout.count; ++i) {
      std::memcpy(words.data() + i * BQ_SIGNATURE_WORDS, src + i * layout.chunks * 8, layout.chunks * 8);
    }
  } else {
    for (std::uint64_t i = 0; i < layout.count; ++i) {
      for (std::uint64_t j = 0; j < layout.chunks; ++j) {
        auto w = read_u64_le(r.bytes, r.len, layout.data_offset + (i * layout.chunks + j) * 8, "BQ chunk");
        if (!w) return fail(w.error());
        words[i * BQ_SIGNATURE_WORDS + j] = *w;
      }
    }
  }
  VZ_TRY_VOID(r.sink.signatures(layout.count, layout.chunks, std::move(words)));
  log::info(LOG_TARGET,
            "从 .udb 恢复了 {} 个 BQ 签名，每个 {} chunks (Restored {} BQ signatures with {} chunks each)",
            layout.count, layout.chunks, layout.count, layout.chunks);
  return {};
}

// Builds a MainFileImage; checks payload syntax and edge ends against the nodes read, as a store would.
class ImageSink final : public MainFileSink {
 public:
  ImageSink(MainFileImage& image, std::size_t elem_size) : img_(image), elem_size_(elem_size) {}

  Result<void> begin(const MainFileHeader& header, std::uint64_t hint) override {
    img_.header = header;
    img_.slot_ids.reserve(hint);
    img_.payloads.reserve(hint);
    return {};
  }
  Result<void> vector_file(const std::string& vec_path, std::uint64_t slots) override {
    img_.layout = StorageMode::Mmap;
    img_.vec_path = vec_path;
    const std::uint64_t bytes = slots * img_.header.dim * elem_size_;  // checked by the reader
    if (bytes > 0) {
      auto map =
          MappedFile::open(vec_path, MappedFile::Mode::PrivateCopyOnWrite, static_cast<std::size_t>(bytes));
      if (!map) return fail(map.error());
      map->advise(MappedFile::Advice::Sequential);
      img_.vector_map = std::move(*map);
    }
    return {};
  }
  Result<void> embedded_vectors(std::span<const std::uint8_t> bytes) override {
    img_.layout = StorageMode::Rom;
    try {
      img_.vectors.assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      return fail(UlvarenError::corrupted(std::string(VECTOR_BLOCK_ALLOCATION_REJECTED)));
    }
    return {};
  }
  Result<void> free_slot(std::uint64_t) override {
    img_.slot_ids.push_back(0);
    img_.payloads.emplace_back();
    return {};
  }
  Result<void> live_slot(std::uint64_t, std::uint64_t id, std::string_view payload) override {
    auto entry = PayloadEntry::from_raw(payload);  // the syntax check a store makes
    if (!entry) return fail(entry.error());
    img_.slot_ids.push_back(id);
    img_.payloads.emplace_back(payload);
    live_.insert(id);
    return {};
  }
  Result<void> edge(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight,
                    Json&& metadata) override {
    if (!live_.contains(src)) return fail(UlvarenError::node_not_found(src));
    if (!live_.contains(dst)) return fail(UlvarenError::node_not_found(dst));
    img_.edges.push_back(ImageEdge{src, dst, std::string(label), weight, std::move(metadata)});
    return {};
  }
  Result<void> signatures(std::uint64_t, std::uint16_t chunks, std::vector<std::uint64_t>&& words) override {
    img_.bq_chunks = chunks;
    img_.bq_words = std::move(words);
    return {};
  }

 private:
  MainFileImage& img_;
  std::size_t elem_size_;
  std::unordered_set<std::uint64_t> live_;
};

// Whether P agrees with its flush markers: true when neither P.flush_ok nor P.flush_ok.tmp is a
// well-formed marker, or when one that is matches P's size (and, version 2, its CRC-32).
bool main_file_vouched(const std::string& path) {
  bool any_marker = false;
  for (const std::string& marker_path : {path + ".flush_ok", path + ".flush_ok.tmp"}) {
    auto raw = fs::read_file_capped(marker_path, FLUSH_MARKER_V2_SIZE);
    if (!raw) continue;
    auto marker = decode_flush_marker(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
    if (!marker) continue;
    any_marker = true;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != marker->udb_size) continue;
    if (!marker->udb_crc32) return true;
    auto crc = io::file_crc32(path);
    if (crc && *crc == *marker->udb_crc32) return true;
  }
  return !any_marker;
}

}  // namespace

// ---- little-endian fields ----------------------------------------------------------------------

Result<std::uint16_t> read_u16_le(const std::uint8_t* bytes, std::size_t len, std::uint64_t offset,
                                  std::string_view field) {
  return io::read_le<std::uint16_t>({bytes, len}, offset, field, FIELD_TEXTS);
}

Result<std::uint32_t> read_u32_le(const std::uint8_t* bytes, std::size_t len, std::uint64_t offset,
                                  std::string_view field) {
  return io::read_le<std::uint32_t>({bytes, len}, offset, field, FIELD_TEXTS);
}

Result<std::uint64_t> read_u64_le(const std::uint8_t* bytes, std::size_t len, std::uint64_t offset,
                                  std::string_view field) {
  return io::read_le<std::uint64_t>({bytes, len}, offset, field, FIELD_TEXTS);
}

// ---- header and signature block ----------------------------------------------------------------

Result<MainFileHeader> parse_main_header(const std::uint8_t* b, std::size_t len) {
  if (len < MAIN_HEADER_SIZE) return fail(UlvarenError::corrupted("文件头过小 (File too small for header)"));
  if (std::memcmp(b, "UVDB", 4) != 0) {
    return fail(UlvarenError::corrupted(fmt::format(
        "文件魔数无效 (Invalid file magic): 期望 UVDB，实际 [{}, {}, {}, {}]", b[0], b[1], b[2], b[3])));
  }
  MainFileHeader h;
  h.version = io::load_le<std::uint16_t>(b + 4);
  if (h.version < MAIN_FILE_MIN_VERSION || h.version > MAIN_FILE_MAX_VERSION) {
    return fail(
        UlvarenError::unsupported_database_version(h.version, MAIN_FILE_MIN_VERSION, MAIN_FILE_MAX_VERSION));
  }
  // The 58 bytes are present, so these reads cannot fail.
  h.dim = *read_u32_le(b, len, 6, "header dim");
  h.next_id = *read_u64_le(b, len, 10, "header next_id");
  h.node_count = *read_u64_le(b, len, 18, "header node_count");
  h.payload_offset = *read_u64_le(b, len, 26, "header payload_offset");
  h.vector_offset = *read_u64_le(b, len, 34, "header vector_offset");
  h.edge_offset = *read_u64_le(b, len, 42, "header edge_offset");
  h.bq_offset = *read_u64_le(b, len, 50, "header bq_offset");
  if (h.payload_offset > len) {
    return fail(UlvarenError::corrupted(fmt::format(
        "payload_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", h.payload_offset, len)));
  }
  if (h.edge_offset > len) {
    return fail(UlvarenError::corrupted(
        fmt::format("edge_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", h.edge_offset, len)));
  }
  return h;
}

Result<BqLayout> parse_bq_layout(const std::uint8_t* bytes, std::size_t len, std::uint16_t version,
                                 std::uint64_t offset, std::uint64_t end) {
  if (offset > end) {
    return fail(UlvarenError::corrupted(
        fmt::format("bq_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", offset, end)));
  }
  BqLayout layout;
  if (version == 5) {
    std::uint64_t count_end = 0;
    if (__builtin_add_overflow(offset, std::uint64_t{8}, &count_end)) {
      return fail(UlvarenError::corrupted("BQ 块计数偏移溢出 (BQ count offset overflow)"));
    }
    if (count_end > end) return fail(UlvarenError::corrupted("BQ 块缺少计数字段 (BQ count field truncated)"));
    auto count = read_u64_le(bytes, len, offset, "BQ count");
    if (!count) return fail(count.error());
    if (*count == 0) {
      if (end != count_end) {
        return fail(
            UlvarenError::corrupted("v5 BQ 空块后存在多余数据 (Trailing data after empty v5 BQ block)"));
      }
      return layout;
    }
    const std::uint64_t rest = end - count_end;
    if (rest < *count || rest % *count != 0 || (rest / *count) % 8 != 0) {
      return fail(UlvarenError::corrupted(
          fmt::format("v5 BQ 块长度与签名数量不匹配 (Invalid v5 BQ block geometry): {} / {}", rest, *count)));
    }
    const std::uint64_t words = rest / *count / 8;
    if (words != 32 && words != 48) {
      return fail(UlvarenError::corrupted(
          fmt::format("v5 BQ 签名布局未知 (Unknown v5 BQ signature layout): {} chunks", words)));
    }
    layout.present = true;
    layout.count = *count;
    layout.chunks = static_cast<std::uint16_t>(words);
    layout.data_offset = count_end;
    return layout;
  }

  std::uint64_t head_end = 0;
  if (__builtin_add_overflow(offset, BQ_BLOCK_HEAD, &head_end))
    return fail(UlvarenError::corrupted("BQ 块头偏移溢出"));
  if (head_end > end || !fits(len, offset, BQ_BLOCK_HEAD)) {
    return fail(UlvarenError::corrupted("BQ 格式头被截断 (BQ format header truncated)"));
  }
  if (std::memcmp(bytes + offset, "UBQF", 4) != 0)
    return fail(UlvarenError::corrupted("BQ 格式魔数无效 (Invalid BQ format magic)"));
  auto block_version = read_u16_le(bytes, len, offset + 4, "BQ block version");
  if (!block_version) return fail(block_version.error());
  if (*block_version != 1) {
    return fail(UlvarenError::corrupted(
        fmt::format("不支持的 BQ 块版本 (Unsupported BQ block version): {}", *block_version)));
  }
  auto chunks = read_u16_le(bytes, len, offset + 6, "BQ chunks");
  if (!chunks) return fail(chunks.error());
  if (*chunks == 0 || *chunks > BQ_SIGNATURE_WORDS) {
    return fail(
        UlvarenError::corrupted(fmt::format("BQ chunks 超出范围 (BQ chunks out of range): {}", *chunks)));
  }
  auto count = read_u64_le(bytes, len, offset + 8, "BQ count");
  if (!count) return fail(count.error());
  std::uint64_t body = 0, block_end = 0;
  if (__builtin_mul_overflow(*count, std::uint64_t{*chunks} * 8, &body))
    return fail(UlvarenError::corrupted("BQ 块长度溢出"));
  if (__builtin_add_overflow(head_end, body, &block_end))
    return fail(UlvarenError::corrupted("BQ 块结束偏移溢出"));
  if (block_end != end) {
    return fail(UlvarenError::corrupted(
        fmt::format("BQ 块长度不匹配 (BQ block length mismatch): 期望 {}，实际 {}", block_end, end)));
  }
  if (*count > 0) {
    layout.present = true;
    layout.count = *count;
    layout.chunks = *chunks;
    layout.data_offset = head_end;
  }
  return layout;
}

// ---- writer ------------------------------------------------------------------------------------

Result<void> save_udb(const std::string& path, const MainFileWriteView& view, StorageMode mode,
                      const std::function<Result<void>()>& before_replace) {
  const bool external = mode == StorageMode::Mmap;
  const std::uint64_t slots = view.slots.size();

  // Size pass: every offset goes into the header, so measure all sections before writing a byte.
  std::uint64_t payload_bytes = 0;
  for (const auto& s : view.slots) {
    if (s.id == 0) {
      payload_bytes += PAYLOAD_RECORD_HEAD;
      continue;
    }
    // json_len is 32 bits wide; a longer text would be cut and corrupt every later record.
    if (s.payload.size() > U32_MAX)
      return fail(UlvarenError::invalid_input("单个 Payload 文本不能超过 4 GiB"));
    payload_bytes += PAYLOAD_RECORD_HEAD + s.payload.size();
  }
  std::uint64_t edge_bytes = 0;
  for (const auto& e : view.edges) {
    if (e.label.size() > MAX_EDGE_LABEL_BYTES) {
      return fail(UlvarenError::invalid_input(LABEL_TOO_LONG));
    }
    const std::string meta = metadata_text(e);
    if (meta.size() > U32_MAX) return fail(UlvarenError::invalid_input("单条边元数据不能超过 4 GiB"));
    if (__builtin_add_overflow(edge_bytes, EDGE_RECORD_FIXED + e.label.size() + meta.size(), &edge_bytes)) {
      return fail(UlvarenError::invalid_input("边块大小溢出"));
    }
  }
  if (view.bq_words.size() % BQ_SIGNATURE_WORDS != 0) {
    return fail(UlvarenError::invalid_input("BQ 签名字数必须是 48 的整数倍"));
  }
  const std::uint64_t signatures = view.bq_words.size() / BQ_SIGNATURE_WORDS;

  std::uint64_t vector_bytes = 0;
  if (!external) {
    auto bytes = vector_block_bytes(slots, view.dim, view.elem_size);
    if (!bytes || *bytes != view.vectors.size()) {
      return fail(UlvarenError::invalid_input(
          fmt::format("嵌入向量块长度与槽位数量不一致: {} 字节，{} 个槽位", view.vectors.size(), slots)));
    }
    vector_bytes = *bytes;
  }
  const std::uint64_t payload_end = MAIN_HEADER_SIZE + payload_bytes;
  MainFileHeader h;
  h.version = MAIN_FILE_VERSION;
  h.dim = view.dim;
  h.next_id = view.next_id;
  h.node_count = slots;
  h.payload_offset = MAIN_HEADER_SIZE;
  h.vector_offset = external ? 0 : payload_end;
  h.edge_offset = payload_end + vector_bytes;
  h.bq_offset = h.edge_offset + edge_bytes;

  const std::string tmp = path + ".tmp";
  io::UniqueFd fd(fs::create_staged(tmp));
  if (!fd) return fail(fs::staged_create_error(tmp, errno));
  {
    BufferedFileWriter w(std::move(fd), 0);
    RecordEncoder enc(w);
    w.put("UVDB", 4);
    enc.u16(h.version);
    enc.u32(h.dim);
    enc.u64(h.next_id);
    enc.u64(h.node_count);
    enc.u64(h.payload_offset);
    enc.u64(h.vector_offset);
    enc.u64(h.edge_offset);
    enc.u64(h.bq_offset);
    // A save inside an interrupt::Region (a compaction) may be given up while it writes: P.tmp is removed
    // and P stays as it was.
    std::size_t records = 0;
    auto given_up = [&] { return (++records & 4095) == 0 && interrupt::requested(); };
    bool stopped = false;
    for (const auto& s : view.slots) {
      if (given_up()) {
        stopped = true;
        break;
      }
      if (s.id == 0) {
        enc.u64(0);
        enc.u32(0);
        continue;
      }
      enc.u64(s.id);
      enc.u32(static_cast<std::uint32_t>(s.payload.size()));
      w.put(s.payload.data(), s.payload.size());
    }
    if (!stopped && !external) w.put(view.vectors.data(), view.vectors.size());
    for (const auto& e : view.edges) {
      if (stopped || given_up()) {
        stopped = true;
        break;
      }
      enc.u64(e.src);
      enc.u64(e.dst);
      enc.u16(static_cast<std::uint16_t>(e.label.size()));
      w.put(e.label.data(), e.label.size());
      enc.u32(std::bit_cast<std::uint32_t>(e.weight));
      // Serialised again rather than kept from the size pass: the text is deterministic and keeping
      // every metadata text would double the memory the save needs.
      const std::string meta = metadata_text(e);
      enc.u32(static_cast<std::uint32_t>(meta.size()));
      w.put(meta.data(), meta.size());
    }
    w.put("UBQF", 4);
    enc.u16(1);
    enc.u16(static_cast<std::uint16_t>(BQ_SIGNATURE_WORDS));
    enc.u64(signatures);
    enc.elements(view.bq_words);
    if (stopped || interrupt::requested()) {
      w.abandon();
      (void)fs::remove_file(tmp);
      return fail(interrupt::error());
    }
    // The first error wins: a failed write, then the flush, the sync and the close.
    int err = w.sticky_error();
    if (err == 0) err = w.flush();
    if (err == 0) err = w.sync();
    if (err == 0) {
      err = w.close();
    } else {
      w.abandon();
    }
    if (err != 0) {
      (void)fs::remove_file(tmp);
      return fail(UlvarenError::io_errno(err, tmp));
    }
  }
  if (before_replace) {
    if (auto staged = before_replace(); !staged) {
      (void)fs::remove_file(tmp);
      return staged;
    }
  }
  if (auto moved = fs::robust_rename_and_sync(tmp, path); !moved) {
    // A failed rename leaves P.tmp behind, a failed directory sync does not (then it is P already).
    (void)fs::remove_file(tmp);
    return moved;
  }
  log::info(LOG_TARGET,
            "持久化完成 (Flush completed): {} 个槽位(含删除), {} 个向量, {} 个 BQ 签名, 模式 (Mode): {}",
            slots, view.vector_count, signatures, external ? "Mmap" : "Rom");
  return {};
}

// ---- reader ------------------------------------------------------------------------------------

Result<MainFileInfo> read_main_file(const std::string& path, std::size_t elem_size, MainFileSink& sink) {
  auto map = MappedFile::open(path, MappedFile::Mode::ReadOnly);
  if (!map) return fail(map.error());
  const std::uint8_t* bytes = map->data();
  const std::size_t len = map->size();

  auto header = parse_main_header(bytes, len);
  if (!header) return fail(header.error());
  const MainFileHeader& h = *header;
  auto bq = parse_bq_layout(bytes, len, h.version, h.bq_offset, len);
  if (!bq) return fail(bq.error());
  const std::uint64_t edge_end = h.bq_offset != 0 ? h.bq_offset : len;

  MainFileInfo info;
  info.header = h;
  info.bq = *bq;
  info.file_size = len;
  Reader r{bytes, len, h.version, elem_size, sink, path};
  if (h.payload_offset < MAIN_HEADER_SIZE)
    return fail(section_mismatch(r, "payload_offset", h.payload_offset, MAIN_HEADER_SIZE).error());

  const std::string vec_path = path + ".vec";
  bool external = false;
  if (h.vector_offset == 0) {
    struct stat st {};
    const bool vec_exists = ::stat(vec_path.c_str(), &st) == 0;
    const bool staged_vec_exists = ::stat((vec_path + ".tmp").c_str(), &st) == 0;
    if (vec_exists || staged_vec_exists) {
      // The vectors live in a vector file: only a flush marker that matches it and P proves they belong
      // together (a save interrupted between its renames leaves the match under staged names).
      const auto image = find_vouched_image(path);
      if (image) {
        info.layout = StorageMode::Mmap;
        info.image = *image;
        external = true;
        VZ_TRY_VOID(load_v2(r, h, edge_end, image->vec_path(path), image->vec_prefix));
      } else if (vec_exists) {
        return fail(UlvarenError::corrupted(
            "拒绝不完整的 .udb/.vec generation：.flush_ok 缺失或不匹配，WAL 不能证明基础向量可完整重建"));
      }
    }
    if (!external && h.node_count > 0) {
      // Read as embedded vectors this would fail on an empty payload section; say what is missing.
      return fail(UlvarenError::corrupted(fmt::format("缺少向量文件 (missing vector file) {}", vec_path)));
    }
    // No vector file to check the marker against, but the marker still vouches for P itself: when a
    // well-formed marker exists, one (committed or staged) must match P's size and checksum.
    if (!external && !main_file_vouched(path)) {
      return fail(UlvarenError::corrupted(fmt::format(
          "主数据文件与 flush marker 不符 (main file does not match its flush marker): {}", path)));
    }
  }
  if (!external) {
    info.layout = StorageMode::Rom;
    VZ_TRY_VOID(load_v1_rom(r, h, edge_end));
  }
  VZ_TRY_VOID(load_bq_block(r, *bq));
  return info;
}

Result<MainFileImage> read_main_file_image(const std::string& path, std::size_t elem_size) {
  MainFileImage image;
  ImageSink sink(image, elem_size);
  auto info = read_main_file(path, elem_size, sink);
  if (!info) return fail(info.error());
  image.layout = info->layout;
  return image;
}

Result<void> save_main_file_image(const std::string& path, const MainFileImage& image, std::size_t elem_size,
                                  StorageMode mode) {
  std::vector<SlotRecord> slots;
  slots.reserve(image.slot_ids.size());
  for (std::size_t i = 0; i < image.slot_ids.size(); ++i) {
    slots.push_back(SlotRecord{image.slot_ids[i], i < image.payloads.size()
                                                      ? std::string_view(image.payloads[i])
                                                      : std::string_view()});
  }
  std::vector<EdgeRecord> edges;
  edges.reserve(image.edges.size());
  for (const auto& e : image.edges) edges.push_back(EdgeRecord{e.src, e.dst, e.label, e.weight, &e.metadata});
  MainFileWriteView view;
  view.dim = image.header.dim;
  view.next_id = image.header.next_id;
  view.elem_size = elem_size;
  view.slots = slots;
  view.edges = edges;
  view.vectors = image.vectors;
  view.bq_words = image.bq_words;
  view.vector_count = slots.size();
  return save_udb(path, view, mode);
}

}  // namespace vizodozav::file_format
