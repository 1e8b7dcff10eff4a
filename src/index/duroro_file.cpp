/*
 * Writes the in-memory DuROro index to disk as one flat little-endian image and reads it back,
 * checking counts, section lengths and neighbour positions before search can use them.
 * save_to_file streams the header and sections through a buffered writer into a temporary file,
 * and renames it over the target only after a successful flush, sync and close. load_from_file
 * maps the file and hands its bytes to load_from_bytes. That reader parses the header, claims each
 * fixed-size section in file order, reads the variable-length upper layers, rebuilds the id map
 * and then installs the fields. Layer-0 rows are widened to the file stride on save and narrowed
 * again after load.
 */
#include "index/duroro_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "checked.hpp"
#include "huge_pages.hpp"
#include "index/duroro.hpp"
#include "index/duroro_build.hpp"
#include "io/fs.hpp"
#include "io/le_cursor.hpp"
#include "io/mapped_file.hpp"
#include "io/record_codec.hpp"
#include "io/unique_fd.hpp"
#include "log.hpp"

namespace vizodozav {

namespace {

// Log target shared by the save and load messages.
constexpr std::string_view kLogTarget = "vizodozav::index::duroro";

// Wraps a format problem as an Io error carrying the message text, the form every reader failure
// below takes.
UlvarenError invalid_data(std::string text) {
  return UlvarenError::io_text(std::move(text));
}

// End of a section of count × width bytes starting at `offset`, or an overflow error "{name} 长度溢出".
Result<std::size_t> checked_end(std::size_t offset, std::size_t count, std::size_t width, const char* name) {
  // Both steps are checked: a product or sum beyond the integer range gives an empty optional,
  // which becomes the overflow error; e.g. offset 52, count 10, width 4 gives end 92.
  const auto len = checked_mul(count, width);
  const auto end = len ? checked_add(offset, *len) : std::nullopt;
  if (!end) return fail(invalid_data(fmt::format("{} 长度溢出", name)));
  return static_cast<std::size_t>(*end);
}

}  // namespace

// Example: "dir/idx.bin" becomes "dir/idx.duroro.tmp", and a target without an extension simply
// gains ".duroro.tmp".
std::string duroro_temp_path(const std::string& target) {
  std::filesystem::path p(target);
  p.replace_extension("duroro.tmp");
  return p.string();
}

Result<void> DuROro::save_to_file(const std::string& path) const {
  const std::string tmp = duroro_temp_path(path);
  // The bytes go to a staged temporary beside the target, so a failed or interrupted save never
  // leaves a half-written file under the target name.
  io::UniqueFd fd(fs::create_staged(tmp));
  if (!fd) return fail(fs::staged_create_error(tmp, errno));

  BufferedFileWriter w(std::move(fd), 0);
  RecordEncoder enc(w);
  // Words per signature plane; each node contributes this many 64-bit words to the pos plane and
  // as many again to the strong plane.
  const std::size_t words = bq_.words_per_vec();
  // The field order here must match the fixed offsets load_from_bytes reads: magic at 0, version
  // at 4, and so on up to words at 48.
  w.put(kDuROroMagic, 4);
  enc.u32(kDuROroFileVersion);
  enc.u32(static_cast<std::uint32_t>(dim_));
  enc.u32(static_cast<std::uint32_t>(node_count_));
  enc.u32(static_cast<std::uint32_t>(m_));
  enc.u32(static_cast<std::uint32_t>(m0_));
  enc.u32(static_cast<std::uint32_t>(ef_construction_));
  enc.f32(alpha_);
  enc.u32(entry_point_);
  enc.u32(static_cast<std::uint32_t>(max_level_));
  enc.u32(static_cast<std::uint32_t>(dirty_count_));
  // The reserved field at offset 44, which the reader skips.
  enc.u32(0);
  enc.u32(static_cast<std::uint32_t>(words));
  // All pos signatures come first, then all strong ones, giving two contiguous planes of count ×
  // words words each.
  for (std::size_t i = 0; i < bq_.count(); ++i) enc.elements(bq_.pos(i));
  for (std::size_t i = 0; i < bq_.count(); ++i) enc.elements(bq_.strong(i));
  // Rows are held as narrow as their degrees allow; the file has 2·m0 + 1 cells per row.
  const std::size_t file_stride = 2 * m0_ + 1;
  // Rows already at the file stride are written as one block.
  if (layer0_stride_ == file_stride) {
    enc.elements(std::span<const std::uint32_t>(layer0_));
  } else {
    // The row buffer starts filled with kEmptyCell, and each node copies the same number of cells
    // over its front, so the tail stays empty. Example: m0 = 16 gives 33 cells per file row; held
    // rows of 17 cells leave 16 kEmptyCell cells in every written row.
    std::vector<std::uint32_t> row(file_stride, kEmptyCell);
    for (std::size_t p = 0; p < node_count_; ++p) {
      const std::uint32_t* cells = layer0_.data() + p * layer0_stride_;
      std::copy(cells, cells + std::min(layer0_stride_, file_stride), row.begin());
      enc.elements(std::span<const std::uint32_t>(row));
    }
  }
  // Tombstones and node max layers go out as one byte per node; ids and slot indices go out as
  // 8-byte words.
  w.put(tombstones_.data(), tombstones_.size());
  enc.elements(std::span<const std::uint64_t>(ids_));
  enc.elements(std::span<const std::uint64_t>(slot_indices_));
  w.put(node_max_layer_.data(), node_max_layer_.size());
  // Upper layers carry their own counts because their lists vary in length: one u32 node count per
  // layer and one u16 degree before each list.
  enc.u32(static_cast<std::uint32_t>(upper_layers_.size()));
  for (const auto& layer : upper_layers_) {
    enc.u32(static_cast<std::uint32_t>(layer.size()));
    for (const auto& list : layer) {
      enc.u16(static_cast<std::uint16_t>(list.size()));
      enc.elements(std::span<const std::uint32_t>(list));
    }
  }
  // The first error wins; on failure the temporary file is removed and the target is untouched.
  int err = w.sticky_error();
  if (err == 0) err = w.flush();
  if (err == 0) err = w.sync();
  if (err != 0) {
    // On an error the writer is abandoned rather than closed, so close is reached only after flush
    // and sync have succeeded.
    w.abandon();
  } else {
    err = w.close();
  }
  if (err != 0) {
    (void)fs::remove_file(tmp);
    return fail(UlvarenError::io_errno(err, tmp));
  }
  // The rename is the commit point: until it succeeds the old target stays intact, and a failed
  // rename also removes the temporary.
  if (auto moved = fs::robust_rename_and_sync(tmp, path); !moved) {
    (void)fs::remove_file(tmp);
    return moved;
  }

  log::info(kLogTarget, "DuROro 索引已持久化 (DuROro index persisted)：{} 个节点，dim={}，max_level={}",
            node_count_, dim_, max_level_);
  return {};
}

Result<DuROro> DuROro::load_from_file(const std::string& path) {
  // Mapping failures pass through unchanged.
  auto map = MappedFile::open(path, MappedFile::Mode::ReadOnly);
  if (!map) return fail(std::move(map).error());
  // A file too small to hold a header is refused by the reader like any short input.
  if (map->size() < kDuROroHeaderSize) return load_from_bytes({});
  // The reader walks the bytes front to back once, which is why sequential access is advised.
  map->advise(MappedFile::Advice::Sequential);
  return load_from_bytes({map->data(), map->size()});
}

Result<DuROro> DuROro::load_from_bytes(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  const std::uint8_t* b = bytes.data();
  if (len < kDuROroHeaderSize) return fail(invalid_data("DuROro 文件太小 (DuROro file too small)"));
  if (std::memcmp(b, kDuROroMagic, 4) != 0) {
    return fail(invalid_data(
        fmt::format("无效的 DuROro magic (Invalid DuROro magic): [{}, {}, {}, {}]", b[0], b[1], b[2], b[3])));
  }
  // Header fields are read at their fixed offsets; offset 44 is reserved and never read.
  const auto version = io::load_le<std::uint32_t>(b + 4);
  if (version != kDuROroFileVersion) {
    return fail(invalid_data(fmt::format("不支持的 DuROro 版本 (Unsupported DuROro version): {}", version)));
  }
  const std::size_t dim = io::load_le<std::uint32_t>(b + 8);
  const std::size_t n = io::load_le<std::uint32_t>(b + 12);
  const std::size_t m = io::load_le<std::uint32_t>(b + 16);
  const std::size_t m0 = io::load_le<std::uint32_t>(b + 20);
  const std::size_t ef_construction = io::load_le<std::uint32_t>(b + 24);
  // alpha is stored as the raw bits of an f32.
  const float alpha = std::bit_cast<float>(io::load_le<std::uint32_t>(b + 28));
  const std::uint32_t entry = io::load_le<std::uint32_t>(b + 32);
  const std::size_t max_level = io::load_le<std::uint32_t>(b + 36);
  const std::size_t dirty = io::load_le<std::uint32_t>(b + 40);
  const std::size_t words = io::load_le<std::uint32_t>(b + 48);

  if (dim < 1 || dim > kMaxDim) {
    return fail(invalid_data(fmt::format("DuROro 维度 {} 超出安全范围 1..={} ", dim, kMaxDim)));
  }
  // m below 2 would make the level multiplier 1/ln(m) infinite (or negative): refuse it with the rest.
  if (n == 0 || m < 2 || m0 == 0 || !std::isfinite(alpha) || !(alpha > 0.0f)) {
    return fail(invalid_data("DuROro 头部参数非法"));
  }
  // The entry point must name an existing node position.
  if (entry >= n || max_level > n) return fail(invalid_data("DuROro 入口或层级超出节点范围"));
  // One bit per dimension, rounded up to whole 64-bit words: dim 100 and dim 128 both need 2
  // words, while dim 129 needs 3.
  const std::size_t expected_words = (dim + 63) / 64;
  if (words != expected_words) {
    return fail(
        invalid_data(fmt::format("DuROro BQ chunks 不匹配: 期望 {}，实际 {}", expected_words, words)));
  }

  const std::size_t plane = n * words;  // at most 2^32 · 48: no overflow
  std::size_t off = kDuROroHeaderSize;
  // Each of the two signature planes takes 8·plane bytes.
  if (len < off + 16 * plane) return fail(invalid_data("BQ 签名数据不完整 (BQ signature data incomplete)"));
  std::vector<std::uint64_t> pos(plane), strong(plane);
  io::load_le_array(b + off, plane, pos.data());
  io::load_le_array(b + off + 8 * plane, plane, strong.data());
  off += 16 * plane;

  const std::size_t stride = 2 * m0 + 1;
  // Claims the next section of count × width bytes: it checks for overflow and for an end past the
  // input, advances off past the section and returns its start. Sections must be claimed in file
  // order, because each one starts where the previous one ended.
  auto section = [&](const char* name, std::size_t count, std::size_t width,
                     const char* short_message) -> Result<std::size_t> {
    auto end = checked_end(off, count, width, name);
    if (!end) return end;
    if (*end > len) return fail(invalid_data(short_message));
    const std::size_t start = off;
    off = *end;
    return start;
  };

  std::size_t cells = 0;
  // Layer0 holds n rows of stride cells; e.g. n = 1000 and m0 = 16 give 33 000 cells of 4 bytes.
  if (__builtin_mul_overflow(n, stride, &cells)) return fail(invalid_data("Layer0 长度溢出"));
  auto l0_at = section("Layer0", cells, 4, "Layer0 数据不完整 (Layer0 data incomplete)");
  if (!l0_at) return fail(l0_at.error());
  auto tomb_at = section("Tombstone", n, 1, "Tombstone 数据不完整 (Tombstone data incomplete)");
  if (!tomb_at) return fail(tomb_at.error());
  auto ids_at = section("IDs", n, 8, "IDs 数据不完整 (IDs data incomplete)");
  if (!ids_at) return fail(ids_at.error());
  auto slots_at = section("SlotIndices", n, 8, "SlotIndices 数据不完整 (SlotIndices data incomplete)");
  if (!slots_at) return fail(slots_at.error());
  auto levels_at = section("NodeMaxLayer", n, 1, "NodeMaxLayer 数据不完整 (NodeMaxLayer data incomplete)");
  if (!levels_at) return fail(levels_at.error());

  // Nothing is stored into idx until every fixed-size section is known to fit the input.
  DuROro idx;
  // Reserving before the resize gives the huge-page advice a buffer of its final size before any
  // cell is written.
  idx.layer0_.reserve(cells);
  advise_huge_pages(idx.layer0_.data(), cells * sizeof(std::uint32_t));
  idx.layer0_.resize(cells);
  io::load_le_array(b + *l0_at, cells, idx.layer0_.data());
  idx.tombstones_.resize(n);
  // Any nonzero byte counts as deleted. Stored values are normalised to 0 or 1, which the deleted
  // count summed below relies on.
  for (std::size_t i = 0; i < n; ++i) idx.tombstones_[i] = b[*tomb_at + i] != 0 ? 1 : 0;
  idx.ids_.resize(n);
  io::load_le_array(b + *ids_at, n, idx.ids_.data());
  idx.slot_indices_.resize(n);
  io::load_le_array(b + *slots_at, n, idx.slot_indices_.data());
  idx.node_max_layer_.assign(b + *levels_at, b + *levels_at + n);

  // Upper layers. Lists are allocated as they are read, so memory follows the bytes actually present.
  if (len - off < 4) return fail(invalid_data("Upper Layers header 不完整 (Upper Layers header incomplete)"));
  const std::size_t layers = io::load_le<std::uint32_t>(b + off);
  off += 4;
  // The file must list one upper layer per level, matching max_level, and each layer must list all
  // n positions.
  if (layers != max_level) return fail(invalid_data("DuROro upper layer 数量与 max_level 不一致"));
  idx.upper_layers_.reserve(layers);
  for (std::size_t l = 0; l < layers; ++l) {
    if (len - off < 4)
      return fail(invalid_data("Upper layer 节点数不完整 (Upper layer node count incomplete)"));
    const std::size_t count = io::load_le<std::uint32_t>(b + off);
    off += 4;
    if (count != n) return fail(invalid_data("DuROro upper layer 节点数与索引节点数不一致"));
    auto& layer = idx.upper_layers_.emplace_back();
    // Each list needs at least its 2-byte degree, so the remaining bytes bound how many lists can
    // follow; a count larger than the data cannot force a large reservation.
    layer.reserve(std::min(count, (len - off) / 2));
    for (std::size_t p = 0; p < count; ++p) {
      if (len - off < 2) return fail(invalid_data("Upper adj 度数不完整 (Upper adj degree incomplete)"));
      const std::size_t degree = io::load_le<std::uint16_t>(b + off);
      off += 2;
      // Dividing the remaining bytes, rather than multiplying the degree, keeps this check free of
      // overflow.
      if ((len - off) / 4 < degree) {
        return fail(invalid_data("Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)"));
      }
      auto& list = layer.emplace_back(degree);
      io::load_le_array(b + off, degree, list.data());
      off += 4 * degree;
      // Neighbour positions are checked after the copy; any one at or beyond n rejects the file.
      for (std::uint32_t v : list) {
        if (v >= n) return fail(invalid_data("DuROro upper layer 邻居越界"));
      }
    }
  }

  // Ids: never 0, and never live at two positions. A live index holds an id at several positions after a
  // vector update or a delete and re-insert; every earlier position is then deleted, and the id maps to its
  // newest position.
  idx.id_to_pos_.reserve(n);
  // Example: id 7 at position 2 (deleted) and again at position 5 maps to 5; if position 2 were
  // live, the file would be refused.
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint64_t id = idx.ids_[p];
    if (id == 0) return fail(invalid_data("DuROro 节点 ID 为 0 或重复"));
    auto [it, fresh] = idx.id_to_pos_.try_emplace(id, static_cast<std::uint32_t>(p));
    if (!fresh) {
      if (idx.tombstones_[it->second] == 0) return fail(invalid_data("DuROro 节点 ID 为 0 或重复"));
      it->second = static_cast<std::uint32_t>(p);
    }
  }

  // Each row holds its degree in cell 0 and that many neighbour positions after it, so the degree
  // can be at most 2·m0, the stride minus one.
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t* row = idx.layer0_.data() + p * stride;
    if (row[0] > 2 * m0) return fail(invalid_data("DuROro Layer0 degree 越界"));
    for (std::uint32_t i = 1; i <= row[0]; ++i) {
      if (row[i] >= n) return fail(invalid_data("DuROro Layer0 邻居越界"));
    }
  }

  idx.bq_ = Bq2Store::from_raw(std::move(pos), std::move(strong), words);
  idx.dim_ = dim;
  idx.node_count_ = n;
  idx.m_ = m;
  idx.m0_ = m0;
  // Narrowing runs only after the rows are validated at the file stride. It returns the stride the
  // index keeps, which save_to_file widens back to 2·m0 + 1.
  idx.layer0_stride_ = narrow_layer0_rows(idx.layer0_, n, stride, m0 + 1);
  idx.ef_construction_ = ef_construction;
  // m ≥ 2 was checked above, so this is finite and positive; m = 16 gives about 0.36.
  idx.level_mult_ = 1.0 / std::log(static_cast<double>(m));
  idx.max_level_ = max_level;
  idx.dirty_count_ = dirty;
  idx.alpha_ = alpha;
  idx.entry_point_ = entry;

  std::size_t deleted = 0;
  for (std::uint8_t t : idx.tombstones_) deleted += t;
  log::info(kLogTarget,
            "DuROro 索引从磁盘加载完成 (DuROro index loaded from disk)：{} "
            "个节点，dim={}，max_level={}，tombstone={}",
            n, dim, max_level, deleted);
  // Called last, once every field of the index is in place.
  idx.refresh_layer1();
  return idx;
}

}  // namespace vizodozav
