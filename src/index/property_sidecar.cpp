/*
 * Saves and loads the property index registry as a sidecar file, named after the main database
 * file with ".pidx" appended. save_sidecar flattens the four index maps into sections sorted by
 * field text and kind, each holding key-sorted entries with their node ids in CRC-32 checked
 * blocks. It records the main file's size, CRC-32 and the node count in the header and ends the
 * file with a CRC trailer. read_sidecar checks the trailer, magic, versions and, when bound to the
 * main file, the recorded generation, then rebuilds every section while validating lengths, keys
 * and id order. When allowed, hash sections of format 3 and later stay in the mapping as byte
 * ranges, and a shared pointer keeps that mapping alive.
 */
#include "index/property_sidecar.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include "checked.hpp"
#include "crc32.hpp"
#include "io/file_crc.hpp"
#include "io/fs.hpp"
#include "io/le_cursor.hpp"
#include "io/mapped_file.hpp"
#include "utf8.hpp"

namespace vizodozav::property {

namespace {

// Checked by the reader at offset 0, after the trailer CRC.
constexpr char MAGIC[4] = {'U', 'P', 'D', 'X'};
constexpr std::uint16_t KEY_ENCODING_WRITTEN = PROPERTY_KEY_ENCODING_VERSION;

using io::load_le;
using io::put_le;



// Splits the NUL-joined composite field text back into names: "a\0b" gives ["a","b"], and an empty
// text gives one empty string.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
}

// `text` views either a registry key or an element of composite_texts. `index` points into the
// registry, so both must outlive the write loop.
struct Section {
  std::string_view text;  // field name, or composite names joined by NUL
  PropertyIndexKind kind;
  const void* index;
};

}  // namespace

std::string sidecar_path(const std::string& main_path) {
  return main_path + ".pidx";
}

// ---- Writer --------------------------------------------------------------------------------------

Result<void> save_sidecar(const PropertyIndexRegistry& registry, const std::string& main_path,
                          std::uint64_t node_count) {
  const std::string path = sidecar_path(main_path);
  // An empty registry writes nothing, and the unlink result is ignored.
  if (registry.in_memory_empty()) {
    ::unlink(path.c_str());  // no index: no sidecar; a failed deletion is harmless
    return {};
  }
  struct stat st {};
  // The main file's size and CRC bind the sidecar to this generation; read_sidecar compares both
  // when bound.
  if (::stat(main_path.c_str(), &st) != 0) return fail(UlvarenError::io_errno(errno, main_path));
  auto main_crc = io::file_crc32(main_path);
  if (!main_crc) return fail(std::move(main_crc).error());

  // Views into these strings are taken only after every text has been pushed, so growth of the
  // vector cannot invalidate them.
  std::vector<std::string> composite_texts;  // owners of the NUL-joined field texts
  composite_texts.reserve(registry.composite_indexes.size());
  std::vector<Section> sections;
  for (const auto& [f, idx] : registry.hash_indexes) sections.push_back({f, PropertyIndexKind::Hash, &idx});
  for (const auto& [f, idx] : registry.ordered_indexes)
    sections.push_back({f, PropertyIndexKind::Ordered, &idx});
  for (const auto& [def, idx] : registry.composite_indexes) {
    std::string text;
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      if (i) text.push_back('\0');
      text += def.fields[i];
    }
    composite_texts.push_back(std::move(text));
  }
  {
    std::size_t i = 0;
    // Pairs each text with its index by position, relying on both loops walking the unchanged map
    // in the same order.
    for (const auto& [def, idx] : registry.composite_indexes) {
      sections.push_back({composite_texts[i++], PropertyIndexKind::Composite, &idx});
    }
  }
  for (const auto& [f, idx] : registry.bitmap_indexes)
    sections.push_back({f, PropertyIndexKind::Bitmap, &idx});
  // Sorting by text and then kind makes the section order independent of map iteration, so the
  // same registry yields the same bytes.
  std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
    if (a.text != b.text) return a.text < b.text;
    return static_cast<int>(a.kind) < static_cast<int>(b.kind);
  });
  std::string buf;
  // Header: magic 4, format u16, key encoding u16, main size u64, main CRC u32, node count u64,
  // section count u32, reserved u32, which totals 36 bytes.
  buf.append(MAGIC, 4);
  put_le<std::uint16_t>(buf, SIDECAR_FORMAT_VERSION);
  put_le<std::uint16_t>(buf, KEY_ENCODING_WRITTEN);
  put_le<std::uint64_t>(buf, static_cast<std::uint64_t>(st.st_size));
  put_le<std::uint32_t>(buf, *main_crc);
  put_le<std::uint64_t>(buf, node_count);
  put_le<std::uint32_t>(buf, static_cast<std::uint32_t>(sections.size()));
  put_le<std::uint32_t>(buf, 0);

  struct Entry {
    std::string_view key;
    std::span<const std::uint64_t> ids;
  };
  std::vector<Entry> entries;
  // Reserved per bitmap section, so push_back never reallocates while `entries` holds spans into
  // earlier elements.
  std::vector<IdList> bitmap_ids;  // owners of the ids of bitmap entries
  for (const Section& s : sections) {
    // Section layout: kind byte, u32 text length, text, u64 entry count, then the entries.
    buf.push_back(static_cast<char>(s.kind));
    if (s.text.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(UlvarenError::invalid_input("属性索引字段名过长 (Property index field is too long)"));
    }
    put_le<std::uint32_t>(buf, static_cast<std::uint32_t>(s.text.size()));
    buf += s.text;
    entries.clear();
    bitmap_ids.clear();
    switch (s.kind) {
      case PropertyIndexKind::Hash:
        for (const auto& [k, ids] : static_cast<const HashPropertyIndex*>(s.index)->postings) {
          entries.push_back({k.bytes(), ids});
        }
        break;
      case PropertyIndexKind::Ordered: {
        const auto& tree = static_cast<const OrderedPropertyIndex*>(s.index)->tree;
        for (const auto& [k, ids] : tree.entries(tree.size())) entries.push_back({k, *ids});
        break;
      }
      case PropertyIndexKind::Composite: {
        const auto& tree = static_cast<const CompositePropertyIndex*>(s.index)->tree;
        for (const auto& [k, ids] : tree.entries(tree.size())) entries.push_back({k, *ids});
        break;
      }
      case PropertyIndexKind::Bitmap: {
        const auto& bitmaps = static_cast<const BitmapPropertyIndex*>(s.index)->bitmaps;
        bitmap_ids.reserve(bitmaps.size());
        for (const auto& [k, bm] : bitmaps) {
          bitmap_ids.push_back(bm.ids());
          entries.push_back({k.bytes(), bitmap_ids.back()});
        }
        break;
      }
    }
    // The hash and bitmap maps have no fixed order; sorting by key bytes keeps the output
    // deterministic.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    put_le<std::uint64_t>(buf, entries.size());
    for (const Entry& e : entries) {
      if (e.key.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(UlvarenError::invalid_input("属性索引键过长 (Property index key is too long)"));
      }
      put_le<std::uint32_t>(buf, static_cast<std::uint32_t>(e.key.size()));
      buf += e.key;
      // Entry layout after the key: u64 id count, u64 block length (8 per id), u32 block CRC, u32
      // reserved zero, then the ids little-endian.
      put_le<std::uint64_t>(buf, e.ids.size());
      put_le<std::uint64_t>(buf, 8 * static_cast<std::uint64_t>(e.ids.size()));
      const std::size_t crc_at = buf.size();
      put_le<std::uint32_t>(buf, 0);  // the block's CRC-32, filled in below
      put_le<std::uint32_t>(buf, 0);
      const std::size_t block_at = buf.size();
      // A little-endian host copies the ids raw; other hosts convert each id, and both produce the
      // same bytes.
      if constexpr (std::endian::native == std::endian::little) {
        buf.append(reinterpret_cast<const char*>(e.ids.data()), e.ids.size_bytes());
      } else {
        for (std::uint64_t id : e.ids) put_le<std::uint64_t>(buf, id);
      }
      // The placeholder is patched through the saved offset, because appending may have moved
      // buf's storage. The CRC covers only this entry's id block.
      io::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(buf.data()) + crc_at,
                                  crc32(buf.data() + block_at, buf.size() - block_at));
    }
  }
  // The CRC trailer covers everything before it. The reader checks it first and treats the last 4
  // bytes as no part of any section.
  io::append_crc32_trailer(buf);
  // A close after only reading saves the same bytes again: the file on disk is then left as it is.
  auto written = fs::write_file_atomically_if_changed(path, buf);
  if (!written) return fail(std::move(written).error());
  return {};
}

// ---- Reader --------------------------------------------------------------------------------------

namespace {

// The whole reader. `bind_to_main`: refuse a sidecar written with another main file or node count; without
// it, a structurally sound sidecar of another generation is read with its own node count as the bound.
Result<std::optional<PropertyIndexRegistry>> read_sidecar(const std::string& main_path,
                                                          std::uint64_t expected_node_count,
                                                          bool allow_mapped_postings, bool bind_to_main) {
  // A stat failure on the sidecar means no sidecar: an empty optional is returned, not an error.
  const std::string path = sidecar_path(main_path);
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) return std::optional<PropertyIndexRegistry>();

  auto mapped = MappedFile::open(path, MappedFile::Mode::ReadOnly);
  if (!mapped) return fail(std::move(mapped).error());
  // Shared with the registry when hash postings stay in the mapping; released on every refusal.
  auto mapping = std::make_shared<MappedFile>(std::move(*mapped));
  // The length is checked before anything is read.
  if (mapping->size() < SIDECAR_MIN_LEN) {
    return fail(UlvarenError::corrupted("属性索引文件头被截断 (Property index header is truncated)"));
  }
  const std::span<const std::uint8_t> bytes(mapping->data(), mapping->size());

  // Every later parse step then works on bytes that passed the whole-file checksum.
  if (!io::crc32_trailer_matches(bytes)) {
    return fail(UlvarenError::corrupted("属性索引 CRC32 不匹配 (Property index CRC32 mismatch)"));
  }
  if (std::memcmp(bytes.data(), MAGIC, 4) != 0) {
    return fail(UlvarenError::corrupted("属性索引魔数无效 (Invalid property index magic)"));
  }
  io::LeCursor cur(bytes, SIDECAR_FIELD_TEXTS, 4);
// Reads one field with the cursor, returning its error on a short read and binding the value as
// `var`.
#define VZ_READ(var, reader, name)                       \
  auto var##_r = cur.reader(name);                       \
  if (!var##_r) return fail(std::move(var##_r).error()); \
  const auto var = *var##_r
  VZ_READ(format_version, read_u16, "format_version");
  VZ_READ(key_encoding, read_u16, "key_encoding_version");
  // Format 2 added the kind byte, format 3 the checksummed id blocks, and format 4 the Composite
  // and Bitmap kinds.
  if (key_encoding < 1 || key_encoding > 2 || format_version < 1 || format_version > 4) {
    return fail(UlvarenError::corrupted(fmt::format(
        "不支持的属性索引版本 (Unsupported property index version): {}/{}", format_version, key_encoding)));
  }
  VZ_READ(main_size, read_u64, "main_size");
  VZ_READ(main_crc, read_u32, "main_crc");
  VZ_READ(node_count, read_u64, "node_count");
  VZ_READ(field_count, read_u32, "field_count");
  VZ_READ(reserved, read_u32, "reserved");
  (void)reserved;

  if (bind_to_main) {
    struct stat main_st {};
    // Binding re-reads the whole main file to compute its CRC.
    if (::stat(main_path.c_str(), &main_st) != 0) return fail(UlvarenError::io_errno(errno));
    auto actual_crc = io::file_crc32(main_path);
    if (!actual_crc) return fail(std::move(actual_crc).error());
    if (node_count != expected_node_count || main_size != static_cast<std::uint64_t>(main_st.st_size) ||
        main_crc != *actual_crc) {
      return fail(
          UlvarenError::corrupted("属性索引与主数据库 generation 不匹配 (Property index does not match the main "
                                  "database generation)"));
    }
  } else {
    (void)main_size;
    (void)main_crc;
    // Unbound, the sidecar's own node count becomes the bound for entry and id counts below.
    expected_node_count = node_count;
  }
  // A count beyond the node count + 1024 is refused only when the rest of the file cannot hold that many
  // sections (each takes at least its kind, field length and entry count). A store may well keep more
  // indexes than that, few nodes or none with many indexed fields, and the writer saves all of them;
  // refusing such a sidecar would refuse the next open of a database that was saved without fault.
  const std::uint64_t min_section_len = format_version >= 2 ? 13 : 12;
  const std::uint64_t rest = cur.remaining();
  const std::uint64_t section_bytes = rest >= 4 ? rest - 4 : 0;  // the trailing checksum is no section
  if (field_count > saturating_add(expected_node_count, 1024) &&
      field_count > section_bytes / min_section_len) {
    return fail(UlvarenError::corrupted("属性索引字段数量不合理 (Unreasonable property index field count)"));
  }

  PropertyIndexRegistry reg;
  reg.key_encoding_version = key_encoding;
  // Collects mapped hash postings; it joins the registry only if non-empty.
  auto directory = std::make_shared<MappedPostingStore>();
  // Saturating, so a node count near 2^64 cannot wrap the bound.
  const std::uint64_t max_entries = saturating_add(expected_node_count, 1);
  const bool blocks = format_version >= 3;

  for (std::uint32_t s = 0; s < field_count; ++s) {
    PropertyIndexKind kind = PropertyIndexKind::Hash;
    if (format_version >= 2) {
      auto kb = cur.read_exact(1, "index_kind");
      if (!kb) return fail(std::move(kb).error());
      const std::uint8_t k = (*kb)[0];
      // Kinds run from 0 to 3, and formats before 4 allow only Hash and Ordered.
      if (k > 3 || (format_version < 4 && k > 1)) {
        return fail(UlvarenError::corrupted("属性索引 kind 无效 (Invalid property index kind)"));
      }
      kind = static_cast<PropertyIndexKind>(k);
    }
    VZ_READ(field_len, read_u32, "field_len");
    if (field_len > PROPERTY_FIELD_TEXT_MAX) {
      return fail(UlvarenError::corrupted("属性索引字段名过长 (Property index field is too long)"));
    }
    auto field_bytes = cur.read_exact(field_len, "field");
    if (!field_bytes) return fail(std::move(field_bytes).error());
    if (!utf8_valid(*field_bytes)) return fail(UlvarenError::corrupted("属性索引字段名不是 UTF-8"));
    const std::string field(reinterpret_cast<const char*>(field_bytes->data()), field_bytes->size());

    // Only hash sections of block formats are left in the mapping, and only when the caller allows
    // it.
    const bool mapped_section = blocks && allow_mapped_postings && kind == PropertyIndexKind::Hash;
    std::optional<CompositeDefinition> def;
    bool duplicate = false;
    switch (kind) {
      case PropertyIndexKind::Hash:
        duplicate = reg.hash_indexes.contains(field);
        break;
      case PropertyIndexKind::Ordered:
        duplicate = reg.ordered_indexes.contains(field);
        break;
      case PropertyIndexKind::Composite:
        // Composite duplicates are compared as field lists rather than as raw text.
        def = CompositeDefinition{split_nul(field)};
        duplicate = reg.composite_indexes.contains(*def);
        break;
      case PropertyIndexKind::Bitmap:
        duplicate = reg.bitmap_indexes.contains(field);
        break;
    }
    if (duplicate)
      return fail(UlvarenError::corrupted("属性索引包含重复字段 (Property index contains duplicate fields)"));

    VZ_READ(entry_count, read_u64, "entry_count");
    if (entry_count > max_entries) {
      return fail(UlvarenError::corrupted("属性索引键数量不合理 (Unreasonable property index key count)"));
    }

    HashPropertyIndex hash;
    IdArtMap tree;
    BitmapPropertyIndex bitmap;
    for (std::uint64_t e = 0; e < entry_count; ++e) {
      VZ_READ(key_len, read_u32, "key_len");
      if (key_len > PROPERTY_KEY_MAX)
        return fail(UlvarenError::corrupted("属性索引键过长 (Property index key is too long)"));
      auto key_bytes = cur.read_exact(key_len, "key");
      if (!key_bytes) return fail(std::move(key_bytes).error());
      auto key = PropertyKey::from_encoded_kind(
          std::string(reinterpret_cast<const char*>(key_bytes->data()), key_bytes->size()), kind);
      if (!key) return fail(std::move(key).error());
      VZ_READ(id_count, read_u64, "id_count");
      if (id_count > expected_node_count) {
        return fail(UlvarenError::corrupted("属性索引 ID 数量不合理 (Unreasonable property index ID count)"));
      }

      // The ids: a checksummed block (formats 3+), or inline values (formats 1, 2).
      std::span<const std::uint8_t> block;
      std::uint64_t block_start = 0;
      if (blocks) {
        // At 2^61 ids, 8 × id_count would reach 2^64 and wrap; below that, the comparison that
        // follows is exact.
        if (id_count >= (std::uint64_t{1} << 61))
          return fail(UlvarenError::corrupted("属性索引 posting 长度溢出"));
        VZ_READ(block_len, read_u64, "posting_block_len");
        if (block_len != 8 * id_count) {
          return fail(
              UlvarenError::corrupted("属性索引 posting block 长度无效 (Invalid property posting block length)"));
        }
        VZ_READ(block_crc, read_u32, "posting_block_crc");
        VZ_READ(block_reserved, read_u32, "posting_block_reserved");
        (void)block_reserved;
        // The block's absolute file offset, kept as the start of the mapped range.
        block_start = cur.pos();
        auto b = cur.read_exact(block_len, "posting_block");
        if (!b) return fail(std::move(b).error());
        block = *b;
        if (crc32(block.data(), block.size()) != block_crc) {
          return fail(UlvarenError::corrupted(
              "属性索引 posting block CRC32 不匹配 (Property posting block CRC32 mismatch)"));
        }
      }
      const char* bad_ids = "属性索引 NodeId 无效或未严格排序 (Invalid or unsorted property index NodeId)";
      IdList ids;
      if (blocks) {
        std::uint64_t prev = 0;
        // Ids must be nonzero and strictly increasing: 3,5,9 passes, while 3,3 or a leading 0
        // fails.
        for (std::size_t i = 0; i < block.size(); i += 8) {
          const auto id = load_le<std::uint64_t>(block.data() + i);
          if (id == 0 || (i > 0 && id <= prev)) return fail(UlvarenError::corrupted(bad_ids));
          prev = id;
        }
        // A mapped section copies nothing, so `ids` stays empty.
        if (!mapped_section) {
          ids.resize(block.size() / 8);  // bounded by the block already read from the file
          for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = load_le<std::uint64_t>(block.data() + 8 * i);
        }
      } else {
        // Inline ids: reserve no more than the bytes left could hold; a short file fails on reading.
        ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(id_count, cur.remaining() / 8)));
        for (std::uint64_t i = 0; i < id_count; ++i) {
          VZ_READ(id, read_u64, "node_id");
          ids.push_back(id);
        }
        // The same rule as for blocks, applied after all inline ids are read.
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (ids[i] == 0 || (i > 0 && ids[i] <= ids[i - 1])) return fail(UlvarenError::corrupted(bad_ids));
        }
      }

      const char* dup_key = "属性索引包含重复键 (Property index contains duplicate keys)";
      if (mapped_section) {
        // Records the block's byte range [start, end) within the file under (field, key); the ids
        // stay in the mapping.
        directory->postings.insert_or_assign(std::make_pair(field, std::move(*key)),
                                             std::make_pair(block_start, block_start + block.size()));
        continue;
      }
      switch (kind) {
        case PropertyIndexKind::Hash:
          if (!hash.postings.emplace(std::move(*key), std::move(ids)).second)
            return fail(UlvarenError::corrupted(dup_key));
          break;
        case PropertyIndexKind::Ordered:
        case PropertyIndexKind::Composite:
          // A true result from insert is taken to mean the key was already present.
          if (tree.insert(key->bytes(), std::move(ids))) return fail(UlvarenError::corrupted(dup_key));
          break;
        case PropertyIndexKind::Bitmap: {
          auto [it, fresh] = bitmap.bitmaps.try_emplace(std::move(*key));
          if (!fresh) return fail(UlvarenError::corrupted(dup_key));
          for (std::uint64_t id : ids) it->second.add(id);
          break;
        }
      }
    }
    // A mapped hash section adds no hash_indexes entry; its postings reach the registry only
    // through `directory`.
    if (mapped_section) continue;
    switch (kind) {
      case PropertyIndexKind::Hash:
        reg.hash_indexes.emplace(field, std::move(hash));
        break;
      case PropertyIndexKind::Ordered:
        reg.ordered_indexes.emplace(field, OrderedPropertyIndex{std::move(tree)});
        break;
      case PropertyIndexKind::Composite:
        reg.composite_indexes.emplace(std::move(*def), CompositePropertyIndex{std::move(tree)});
        break;
      case PropertyIndexKind::Bitmap:
        reg.bitmap_indexes.emplace(field, std::move(bitmap));
        break;
    }
  }
#undef VZ_READ
  // Every byte up to the 4-byte trailer must have been consumed.
  if (cur.pos() != bytes.size() - 4)
    return fail(UlvarenError::corrupted("属性索引包含尾部垃圾数据 (Property index contains trailing bytes)"));
  // The directory takes ownership of the mapping so its ranges stay valid; with no mapped
  // postings, the mapping is released on return.
  if (!directory->postings.empty()) {
    directory->owner = std::move(mapping);
    directory->mapping = bytes;
    reg.mapped_postings = std::move(directory);
  }
  return std::optional<PropertyIndexRegistry>(std::move(reg));
}

}  // namespace

Result<std::optional<PropertyIndexRegistry>> load_sidecar(const std::string& main_path,
                                                          std::uint64_t expected_node_count,
                                                          bool allow_mapped_postings) {
  // Bound to the main file: a sidecar from another generation or node count is refused as
  // corrupted.
  return read_sidecar(main_path, expected_node_count, allow_mapped_postings, true);
}

Result<std::optional<std::vector<std::pair<PropertyIndexKind, std::vector<std::string>>>>>
load_sidecar_definitions(const std::string& main_path) {
  // Unbound, so the 0 node count is replaced by the file's own; nothing is mapped, and only the
  // index definitions are kept.
  auto reg = read_sidecar(main_path, 0, false, false);
  if (!reg) return fail(std::move(reg).error());
  // No sidecar yields an empty optional rather than an error.
  if (!*reg) return std::optional<std::vector<std::pair<PropertyIndexKind, std::vector<std::string>>>>();
  return std::optional((*reg)->index_definitions());
}

}  // namespace vizodozav::property
