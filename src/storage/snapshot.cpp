#include "storage/snapshot.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "index/duroro.hpp"
#include "index/property_sidecar.hpp"
#include "interrupt.hpp"
#include "io/fs.hpp"
#include "log.hpp"
#include "storage/flush_marker.hpp"
#include "storage/graph_blocks.hpp"
#include "storage/memtable_builder.hpp"
#include "storage/slot_vectors.hpp"
#include "vector.hpp"

namespace vizodozav::file_format {

namespace {

constexpr std::string_view TARGET = "vizodozav::storage::file_format";
constexpr std::uint64_t DURORO_MAX_DIM = 3072;
// An index read back with at most this many vector components (64 MiB of f32) gets its reciprocal norms
// at load: a pass over its vectors costs a few milliseconds there and makes every later walk by exact
// cosines as cheap as after a build. A larger one is left without them, so that opening it stays a matter
// of mapping its files.
constexpr std::uint64_t RESTORE_NORMS_MAX_COMPONENTS = std::uint64_t{1} << 24;

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void remove_quietly(const std::string& p) {
  (void)fs::remove_file(p);
}

// Which file a path names (device and inode), to tell whether a rename has happened.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identity_of(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}


// Builds a store from what the main-file reader decodes, with the checks a store makes.
template <class T>
class StoreSink final : public MainFileSink {
 public:
  std::optional<MemTableBuilder<T>> builder;

  Result<void> begin(const MainFileHeader& header, std::uint64_t hint) override {
    // A zero dimension cannot describe a vector; every vector computation would divide by it.
    if (header.dim == 0) return fail(UlvarenError::corrupted("文件头维度为 0 (Header dimension is 0)"));
    builder.emplace(header.dim);
    builder->set_next_id(header.next_id);
    slots_ = header.node_count;
    builder->reserve_slots(hint);
    return {};
  }

  Result<void> vector_file(const std::string& vec_path, std::uint64_t slots) override {
    if (slots == 0) return {};
    auto pool = VecPool<T>::open_mapped(vec_path, slots, builder->store().dim());
    if (!pool) return fail(std::move(pool).error());
    builder->vectors() = std::move(*pool);
    return {};
  }

  Result<void> embedded_vectors(std::span<const std::uint8_t> bytes) override {
    const std::size_t dim = builder->store().dim();
    const std::size_t slots = bytes.size() / (dim * sizeof(T));
    // The header's dimension is only backed by the file's bytes when there are vectors to read.
    if (slots == 0) return {};
    std::vector<T> one(dim);
    VecPool<T>& vectors = builder->vectors();
    if (!vectors.try_reserve_nodes(slots))
      return fail(UlvarenError::corrupted(std::string(VECTOR_BLOCK_ALLOCATION_REJECTED)));
    for (std::size_t s = 0; s < slots; ++s) {
      // The block may lie at any alignment: copy each vector out byte-wise.
      std::memcpy(one.data(), bytes.data() + s * dim * sizeof(T), dim * sizeof(T));
      vectors.push(one);
    }
    return {};
  }

  Result<void> free_slot(std::uint64_t slot) override {
    builder->add_free_slot(slot);
    return {};
  }

  Result<void> live_slot(std::uint64_t slot, std::uint64_t id, std::string_view payload) override {
    auto entry = PayloadEntry::from_raw(payload);
    if (!entry) return fail(std::move(entry).error());
    builder->add_live_slot(slot, id, std::move(*entry));
    return {};
  }

  Result<void> edge(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight,
                    Json&& metadata) override {
    return builder->store().upsert_edge(src, dst, std::string(label), std::move(metadata), weight);
  }

  Result<void> signatures(std::uint64_t count, std::uint16_t, std::vector<std::uint64_t>&& words) override {
    SlotSignatures* restored = nullptr;
    try {
      restored = &builder->signatures_for_restore(count);
    } catch (const std::exception& e) {
      return fail(
          UlvarenError::capacity_allocation_failed(std::string("恢复 BQ 签名时分配失败: ") + e.what()));
    }
    for (std::uint64_t i = 0; i < count; ++i) restored->set(i, words.data() + i * kBqMaxWords);
    return {};
  }

  // The store keeps one signature per slot and rebuilds a list of any other length whole before its first
  // use: such a list is left unread. Restored, it could take 48 words of memory for each 8-byte signature of
  // the file (gigabytes for a block of one-word signatures).
  bool keeps_signatures(std::uint64_t count) const override { return count == slots_; }

 private:
  std::uint64_t slots_ = 0;
};

using Definitions = std::vector<std::pair<PropertyIndexKind, std::vector<std::string>>>;

// A registry with the definitions, built from the store's payloads; a definition already registered,
// or a composite list of fewer than two fields, adds nothing.
template <class T>
void rebuild_property_indexes(MemTable<T>& store, const Definitions& definitions) {
  PropertyIndexRegistry fresh;
  const PayloadSource source = store.payload_source();
  for (const auto& [kind, fields] : definitions) {
    if (fields.empty()) continue;
    Result<void> r;
    switch (kind) {
      case PropertyIndexKind::Hash:
        r = fresh.register_hash(fields[0], source);
        break;
      case PropertyIndexKind::Ordered:
        r = fresh.register_ordered(fields[0], source);
        break;
      case PropertyIndexKind::Composite:
        if (fields.size() >= 2) r = fresh.register_composite(fields, source);
        break;
      case PropertyIndexKind::Bitmap:
        r = fresh.register_bitmap(fields[0], source);
        break;
    }
    if (!r)
      log::warn(TARGET, "属性索引定义重建失败 (Property index definition could not be rebuilt): {}",
                r.error().message());
  }
  MemTableBuilder<T>(store).set_property_indexes(std::move(fresh));
}

template <class T>
Result<void> load_duroro_index(MemTable<T>& store, const std::string& path, bool writable,
                               MissingIndexPolicy policy) {
  const std::string index_path = path + ".duroro";
  if (!exists(index_path)) {
    if (policy == MissingIndexPolicy::Error)
      return fail(UlvarenError::immutable_generation_invalid("DuROro sidecar 缺失"));
    return {};
  }
  if (!validate_duroro_meta(path, store.node_count(), static_cast<std::uint32_t>(store.dim()))) {
    log::emit(
        log::Level::Warn, TARGET,
        "DuROro sidecar 元数据缺失或不匹配，已拒绝 (DuROro sidecar metadata missing or mismatched, rejected)",
        {{"repair", writable ? "true" : "false"}});
    // A writable handle's next save replaces or removes the rejected sidecar; the open itself changes
    // no file, so an open that fails later leaves everything as it was.
    if (policy == MissingIndexPolicy::Error)
      return fail(UlvarenError::immutable_generation_invalid("DuROro sidecar 元数据不匹配"));
    return {};
  }
  auto loaded = DuROro::load_from_file(index_path);
  if (!loaded) {
    const std::string msg = loaded.error().message();
    log::warn(TARGET, "DuROro 索引加载失败 (DuROro index load failed)（将在首次查询时自动重建）: {}", msg);
    if (policy == MissingIndexPolicy::Error)
      return fail(UlvarenError::immutable_generation_invalid("DuROro sidecar 损坏: " + msg));
    return {};
  }
  if (store.dim() > DURORO_MAX_DIM) return {};  // no graph index at this dimension
  const std::uint64_t stamp = loaded->edit_stamp();
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, f16>) {
    if (loaded->node_count() * store.dim() <= RESTORE_NORMS_MAX_COMPONENTS)
      loaded->restore_inv_norms(slot_vectors(store));
  }
  MemTableBuilder<T>(store).set_duroro(std::move(*loaded));
  MemTableBuilder<T>(store).set_duroro_on_disk(typename MemTable<T>::DuroroOnDisk{index_path, stamp});
  MemTableBuilder<T>(store).vectors().advise_random();
  return {};
}

template <class T>
Result<void> load_mapped_graph(MemTable<T>& store, const std::string& path) {
  const std::string gidx_path = path + ".gidx";
  if (!exists(gidx_path)) return {};
  // The sidecar is written after P, so a save killed between the two (or one whose sidecar step failed)
  // leaves the sidecar of an earlier save beside the new P, possibly for the same node count. Only a
  // sidecar holding exactly the bytes this P's edges make is served; a sound one of another save is left
  // aside (the edges loaded from P stay), a damaged one still fails the open.
  auto expected = graph_blocks::encode(store);
  if (!expected || expected->empty() || !fs::file_holds(gidx_path, *expected)) {
    const auto written_for = graph_blocks::written_node_count(gidx_path);
    auto other = MappedGraphStore::open(path, written_for.value_or(store.node_count()));
    if (!other) return fail(std::move(other).error());
    log::warn(TARGET,
              "图块 sidecar 不属于当前主数据文件，改用主数据文件中的边 (Graph block sidecar belongs to another "
              "save; serving the edges of the main file): {}",
              gidx_path);
    return {};
  }
  auto graph = MappedGraphStore::open(path, store.node_count());
  if (!graph) return fail(std::move(graph).error());
  if (!*graph) return {};
  // The edges loaded from P are served from the mapped sidecar from now on.
  MemTableBuilder<T>(store).edges().use_mapped(std::move(*graph), store.all_node_ids());
  return {};
}

// Whether P.duroro holds the store's index as it is now (saved or loaded at this path, unchanged since).
template <class T>
bool duroro_file_current(const MemTable<T>& store, const std::string& index_path) {
  if (!store.duroro().has_value()) return false;
  const auto& on_disk = store.duroro_on_disk();
  return on_disk && on_disk->path == index_path && on_disk->stamp == store.duroro()->edit_stamp() &&
         exists(index_path);
}

// The DuROro step of a save: the index and its metadata, or the removal of both. Failures only warn.
// An index that has not changed since it was loaded from or saved to this path is not written again
// (hundreds of megabytes for a large index): only its metadata is, and only when the main file was
// rewritten, since the metadata ties the index file to the main file's size.
template <class T>
void save_duroro_sidecar(MemTable<T>& store, const std::string& path, bool image_rewritten) {
  const std::string index_path = path + ".duroro";
  if (store.duroro().has_value()) {
    const std::uint64_t stamp = store.duroro()->edit_stamp();
    const bool unchanged = duroro_file_current(store, index_path);
    if (unchanged && !image_rewritten) return;
    MemTableBuilder<T>(store).set_duroro_on_disk(std::nullopt);
    if (!unchanged) {
      auto saved = store.duroro()->save_to_file(index_path);
      if (!saved) {
        log::warn(TARGET,
                  "DuROro 索引持久化失败（不影响主数据）(DuROro persist failed, main data unaffected): {}",
                  saved.error().message());
        return;
      }
    }
    auto meta = write_duroro_meta(path, store.node_count(), static_cast<std::uint32_t>(store.dim()));
    if (!meta) {
      log::warn(TARGET, "DuROro 元数据持久化失败 (DuROro metadata persistence failed): {}",
                meta.error().message());
      return;
    }
    MemTableBuilder<T>(store).set_duroro_on_disk(typename MemTable<T>::DuroroOnDisk{index_path, stamp});
    return;
  }
  MemTableBuilder<T>(store).set_duroro_on_disk(std::nullopt);
  remove_quietly(index_path);
  remove_quietly(path + ".duroro.meta");
}

// The error for a P.text that fails its checksum or does not decode: nothing answers from it and nothing
// seals it as valid again; the file stays as it is for the user to restore or remove.
UlvarenError damaged_text_index(const std::string& text_path, std::string_view detail) {
  return UlvarenError::corrupted(fmt::format(
      "TextIndex sidecar 损坏或未通过校验，文件保持原样；请恢复或删除该文件后重新索引文本 (TextIndex sidecar {} is "
      "damaged or fails its checksum; the file was left as it is; restore or remove it, then index the "
      "texts again): {}",
      text_path, detail));
}

constexpr std::string_view TEXT_CHECKSUM_MISMATCH =
    "大小或 CRC32 与 .text.meta 不符 (size or CRC-32 differs from what .text.meta records)";

// The text step of a save, guarding a P.text the store does not own. The texts live in P.text alone, so a
// failure to write the file fails the save (the log, which still holds the texts, is then kept). Steps
// that leave the stored file as it was (binding it to the new P, keeping a damaged file untouched) only
// warn.
template <class T>
Result<void> save_text_sidecar(MemTable<T>& store, const std::string& path) {
  const std::string text_path = path + ".text";
  // A save interrupted between renaming P.text and its metadata left the staged metadata as the only
  // one that vouches for P.text: commit it before this step writes staged files again.
  if (text_meta_vouches_for(path + ".text.meta.tmp", text_path) &&
      !text_meta_vouches_for(path + ".text.meta", text_path)) {
    if (auto settled = commit_text_index_meta(path); !settled) {
      log::warn(TARGET, "TextIndex 元数据持久化失败 (TextIndex metadata persistence failed): {}",
                settled.error().message());
      return {};
    }
  }
  if (!store.text_index_owned() && exists(text_path)) {
    const bool has_texts = !store.text_index().postings().empty() || !store.text_index().keyword_ids().empty();
    if (!has_texts) {
      // Neither loaded nor changed: keep the stored index and tie it to the new main file, but only a file
      // that passes its checksum: a damaged one must not be sealed as valid.
      if (!text_index_file_intact(path)) {
        log::warn(TARGET,
                  "TextIndex sidecar 未通过校验，保持原样不重新绑定 (TextIndex sidecar fails its checksum; left as "
                  "it is, not sealed to the new main file): {}",
                  text_path);
        return {};
      }
      auto meta = write_text_index_meta(path);
      if (!meta)
        log::warn(TARGET, "TextIndex 元数据持久化失败 (TextIndex metadata persistence failed): {}",
                  meta.error().message());
      return {};
    }
    // Texts were added without loading the stored index first: merge them over it.
    auto merged = ensure_text_index_loaded(store, path);
    if (!merged) {
      log::warn(TARGET,
                "TextIndex sidecar 无法合并，已保留磁盘文件不作改动 (TextIndex sidecar could not be merged; "
                "the stored "
                "file was left unchanged): {}",
                merged.error().message());
      return {};
    }
  }
  // The metadata of the new file is staged before the file replaces P.text, so that a crash between the
  // two renames leaves a P.text that its (staged) metadata still vouches for.
  auto saved = store.text_index().save_to_file(
      text_path, [&](const std::string& staged) { return stage_text_index_meta(path, staged); });
  if (!saved) {
    // The staged metadata is this save's own unless P.text was replaced and only it vouches for it.
    if (!text_meta_vouches_for(path + ".text.meta.tmp", text_path) ||
        text_meta_vouches_for(path + ".text.meta", text_path))
      remove_quietly(path + ".text.meta.tmp");
    log::warn(TARGET, "TextIndex 持久化失败（不影响主数据）(TextIndex persist failed): {}",
              saved.error().message());
    return saved;
  }
  MemTableBuilder<T>(store).set_text_index_owned(true);
  if (exists(text_path)) {
    auto meta = commit_text_index_meta(path);
    if (!meta)
      log::warn(TARGET, "TextIndex 元数据持久化失败 (TextIndex metadata persistence failed): {}",
                meta.error().message());
  } else {
    remove_quietly(path + ".text.meta");
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- loading

template <class T>
Result<void> settle_disk_image(MemTable<T>& store, const std::string& path) {
  if (!store.vectors().disk_image_unsettled()) return {};
  if (auto image = find_vouched_image(path); image && !image->settled()) {
    VZ_TRY_VOID(settle_image(path, *image));
    // A mapping of the staged vector file keeps its inode across the rename.
    if (image->staged_vectors && store.vectors().vec_path()) MemTableBuilder<T>(store).vectors().set_vec_path(path + ".vec");
  }
  MemTableBuilder<T>(store).vectors().set_disk_image_unsettled(false);
  return {};
}

template <class T>
Result<void> load_property_indexes(MemTable<T>& store, const std::string& path, MissingIndexPolicy policy,
                                   bool allow_mapped_postings, bool writable) {
  auto loaded = property::load_sidecar(path, store.node_count(), allow_mapped_postings);
  if (!loaded) {
    // A sidecar that is sound but belongs to another generation of P (a crash between writing P and the
    // sidecar) still holds the user's index definitions: rebuild them instead of dropping them, so the
    // next save cannot write them away.
    auto definitions = property::load_sidecar_definitions(path);
    if (policy != MissingIndexPolicy::Error && definitions && *definitions) {
      log::warn(
          TARGET,
          "属性索引 sidecar 与主文件 generation 不匹配，已按其定义从 Payload 重建 (Property index sidecar "
          "belongs to another generation; its definitions were rebuilt from the payloads): {}",
          loaded.error().message());
      rebuild_property_indexes(store, **definitions);
      return {};
    }
    if (policy == MissingIndexPolicy::Error) return fail(std::move(loaded).error());
    if (writable) {
      // A damaged or unreadable sidecar holds the only record of the user's index definitions: a writable
      // handle opened without them would save an empty registry, which removes the file. Refused, the
      // files stay as they are until the sidecar is restored or removed on purpose. (A reader never saves:
      // it opens without the indexes, and lookups scan the payloads.)
      return fail(UlvarenError::corrupted(fmt::format(
          "属性索引 sidecar 损坏，为保留其索引定义已拒绝读写打开；请恢复或删除该文件 (Property index sidecar {} is "
          "damaged; a read-write open was refused so that its index definitions are not lost; restore or "
          "remove the file): {}",
          property::sidecar_path(path), loaded.error().message())));
    }
    log::warn(
        TARGET,
        "属性索引 sidecar 无效，已回退为无索引打开 (Invalid property index sidecar; opened without property "
        "indexes): {}",
        loaded.error().message());
    return {};
  }
  if (!*loaded) return {};
  if ((*loaded)->key_encoding_version >= 2) {
    MemTableBuilder<T>(store).set_property_indexes(std::move(**loaded));
    return {};
  }
  rebuild_property_indexes(store, (*loaded)->index_definitions());
  log::info(TARGET,
            "属性索引旧键编码已在内存重建；下次显式 flush 发布新编码 (Legacy property index keys rebuilt in "
            "memory)");
  return {};
}

template <class T>
Result<void> load_text_index(MemTable<T>& store, const std::string& path, bool writable,
                             MissingIndexPolicy policy) {
  const std::string text_path = path + ".text";
  if (!exists(text_path)) {
    MemTableBuilder<T>(store).set_text_index_owned(true);
    if (policy == MissingIndexPolicy::Error)
      return fail(UlvarenError::immutable_generation_invalid("TextIndex sidecar 缺失"));
    return {};
  }
  MemTableBuilder<T>(store).set_text_index_owned(false);
  // Two questions: is P.text the file a save wrote (its checksum, kept in the metadata), and does the
  // metadata bind it to this P. A file bound to another generation of P (a crash between the saves of P
  // and P.text) is still sound; a file that fails its checksum, or does not decode, is damaged: the
  // texts cannot be rebuilt from anything else, so the open fails naming it rather than answering text
  // searches without it or from it.
  const bool bound = validate_text_index_meta(path);
  const bool intact = bound || text_index_file_intact(path);
  if (!bound) {
    log::emit(log::Level::Warn, TARGET,
              "TextIndex sidecar 元数据缺失或不匹配，已拒绝 (TextIndex sidecar metadata missing or "
              "mismatched, rejected)",
              {{"repair", writable ? "true" : "false"}});
    if (policy == MissingIndexPolicy::Error)
      return fail(UlvarenError::immutable_generation_invalid("TextIndex sidecar 元数据不匹配"));
  }
  if (!intact) return fail(damaged_text_index(text_path, TEXT_CHECKSUM_MISMATCH));
  if (!bound && !writable) return {};  // sound, but of another generation: a reader opens without it
  auto loaded = TextIndex::load_from_file(text_path);
  if (!loaded) {
    const std::string msg = loaded.error().message();
    log::warn(TARGET, "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): {}", msg);
    if (policy == MissingIndexPolicy::Error)
      return fail(UlvarenError::immutable_generation_invalid("TextIndex sidecar 损坏: " + msg));
    return fail(damaged_text_index(text_path, msg));
  }
  if (!bound)
    log::warn(TARGET,
              "TextIndex sidecar 元数据不匹配，已按文件内容加载 (TextIndex sidecar loaded despite mismatched "
              "metadata)");
  MemTableBuilder<T>(store).set_text_index(std::move(*loaded));
  MemTableBuilder<T>(store).set_text_index_owned(true);
  return {};
}

TextIndex merge_text_indexes(const TextIndex& stored, const TextIndex& newer) {
  TextIndex::KeywordIds keywords = stored.keyword_ids();
  TextIndex::Postings postings = stored.postings();
  TextIndex::DocLengths lengths = stored.doc_lengths();
  for (const auto& [keyword, ids] : newer.keyword_ids()) {
    auto& list = keywords[keyword];
    list.insert(list.end(), ids.begin(), ids.end());
  }
  for (const auto& [term, docs] : newer.postings())
    for (const auto& [id, tf] : docs) postings[term][id] = tf;
  for (const auto& [id, len] : newer.doc_lengths()) lengths[id] = len;
  TextIndex merged(std::move(keywords), std::move(postings), std::move(lengths));
  merged.rebuild_runtime();
  return merged;
}

template <class T>
Result<void> ensure_text_index_loaded(MemTable<T>& store, const std::string& path) {
  if (store.text_index_owned()) return {};
  const std::string text_path = path + ".text";
  if (!exists(text_path)) {
    MemTableBuilder<T>(store).set_text_index_owned(true);
    return {};
  }
  if (!text_index_file_intact(path)) return fail(damaged_text_index(text_path, TEXT_CHECKSUM_MISMATCH));
  auto stored = TextIndex::load_from_file(text_path);
  if (!stored) return fail(damaged_text_index(text_path, stored.error().message()));
  MemTableBuilder<T>(store).set_text_index(merge_text_indexes(*stored, store.text_index()));
  MemTableBuilder<T>(store).set_text_index_owned(true);
  return {};
}

template <class T>
Result<MemTable<T>> load(const std::string& path, bool load_text_index_option, bool writable,
                         MissingIndexPolicy policy, bool use_mapped_graph, StorageMode* layout) {
  StoreSink<T> sink;
  auto info = read_main_file(path, sizeof(T), sink);
  if (!info) return fail(std::move(info).error());
  MemTable<T> store = std::move(*sink.builder).finish();
  if (layout != nullptr) *layout = info->layout;
  if (info->layout == StorageMode::Mmap && !info->image.settled()) MemTableBuilder<T>(store).vectors().set_disk_image_unsettled(true);
  VZ_TRY_VOID(load_property_indexes(store, path, policy, !writable, writable));
  if (info->layout == StorageMode::Mmap && use_mapped_graph) VZ_TRY_VOID(load_mapped_graph(store, path));
  VZ_TRY_VOID(load_duroro_index(store, path, writable, policy));
  if (load_text_index_option) {
    VZ_TRY_VOID(load_text_index(store, path, writable, policy));
  } else {
    MemTableBuilder<T>(store).set_text_index_owned(!exists(path + ".text"));
  }
  return store;
}

// ---------------------------------------------------------------- saving

template <class T>
Result<void> save(MemTable<T>& store, const std::string& path, StorageMode mode) {
  const std::string vec_path = path + ".vec";
  VecPool<T>& pool = MemTableBuilder<T>(store).vectors();
  store.refresh_bq_signatures();

  // The index metadata ties P.duroro to P and P.vec by their sizes only, which a vector update leaves as
  // they were. Unless P.duroro already holds the index as it is now, the metadata goes before P is
  // replaced: a crash before the index step has written the new pair then leaves an index that the next
  // open rejects (and a search rebuilds), never one vouched for beside vectors it does not describe.
  if (!duroro_file_current(store, path + ".duroro")) remove_quietly(path + ".duroro.meta");

  std::uint64_t vector_count = 0;
  typename VecPool<T>::SavePlan plan;
  if (mode == StorageMode::Mmap) {
    // Staged files of an earlier, interrupted save may be what the image on disk consists of; move them
    // into place before this save writes staged files again.
    VZ_TRY_VOID(settle_disk_image(store, path));
    // A compaction given up here has written nothing yet; the vector file below is the largest write.
    VZ_TRY_VOID(interrupt::check());
    auto prepared = pool.prepare_save(vec_path);
    if (!prepared) return fail(std::move(prepared).error());
    plan = *prepared;
    vector_count = plan.total;
  } else {
    if (pool.has_mapping() && pool.base_count() > 0 && !pool.merged_valid()) pool.rebuild_merged_cache();
    vector_count = store.slot_ids().size();
  }

  // The plain view the writer encodes: slots in slot order, then each live slot's out-edges.
  std::vector<SlotRecord> slots;
  slots.reserve(store.slot_ids().size());
  std::vector<EdgeRecord> edges;
  for (std::uint64_t id : store.slot_ids()) {
    auto entry = id == 0 ? store.payloads().end() : store.payloads().find(id);
    if (entry == store.payloads().end()) {
      slots.push_back(SlotRecord{0, {}});
      continue;
    }
    slots.push_back(SlotRecord{id, entry->second.raw_json()});
    for (const Edge& e : store.get_edges(id))
      edges.push_back(EdgeRecord{id, e.target_id, e.label, e.weight, &e.metadata});
  }
  std::vector<std::uint64_t> bq_words;
  bq_words.reserve(store.bq_signatures().size() * kBqMaxWords);
  for (std::size_t i = 0; i < store.bq_signatures().size(); ++i) {
    const BqSignature sig = store.bq_signatures()[i];
    bq_words.insert(bq_words.end(), sig.words.begin(), sig.words.end());
  }
  MainFileWriteView view;
  view.dim = static_cast<std::uint32_t>(store.dim());
  view.next_id = store.next_id();
  view.elem_size = sizeof(T);
  view.slots = slots;
  view.edges = edges;
  view.bq_words = bq_words;
  view.vector_count = vector_count;
  if (mode == StorageMode::Rom) {
    const std::span<const T> all = pool.contiguous();
    view.vectors =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(all.data()), all.size_bytes());
  }
  if (mode == StorageMode::Mmap) {
    // The old image (P, P.flush_ok, P.vec) stays whole until P is replaced: an appended delta lies
    // beyond the prefix the old marker vouches for, a rewrite waits in P.vec.tmp. The marker of the new
    // image is staged before P is replaced and vouches for the new P with the new vector file, under
    // whichever name it has; the loader accepts the staged names (find_vouched_image). So at every
    // instant one marker matches P and one vector file, and the log is cleared only after all of it.
    const std::string measured_vec =
        plan.kind == VecPool<T>::SaveKind::Staged ? VecPool<T>::staged_path(vec_path) : vec_path;
    std::optional<FileIdentity> new_main;  // P.tmp, once complete and vouched for by the staged marker
    auto replaced = [&]() -> Result<void> {
      VZ_TRY_VOID(interrupt::check());
      VZ_TRY_VOID(save_udb(path, view, mode, [&]() -> Result<void> {
        VZ_TRY_VOID(interrupt::check());  // a compaction given up before its rename changes nothing
        auto staged = stage_flush_marker(path, path + ".tmp", measured_vec);
        if (!staged) return fail(std::move(staged).error());
        new_main = identity_of(path + ".tmp");
        if (!new_main) return fail(UlvarenError::io_errno(errno, path + ".tmp"));
        return {};
      }));
      VZ_TRY_VOID(commit_flush_marker(path));
      return pool.finish_save(plan, vec_path);
    }();
    if (!replaced) {
      if (!new_main || identity_of(path) != new_main) {
        // P was not replaced: the image on disk is still the settled one this save started from (the
        // settle above), so the staged files are this save's own and nothing vouches with them. Removed,
        // so that a failure (a full disk) does not leave a second vector file taking the room.
        remove_quietly(path + ".tmp");
        remove_quietly(path + ".flush_ok.tmp");
        remove_quietly(VecPool<T>::staged_path(vec_path));
        return replaced;
      }
      // P is the new main file; the staged marker and vector file may be what vouches for it. They are
      // moved into place by the next save or writable open.
      pool.set_disk_image_unsettled(true);
      return replaced;
    }
  } else {
    VZ_TRY_VOID(save_udb(path, view, mode, [] { return interrupt::check(); }));
    if (pool.has_mapping()) pool.make_memory_only();
    remove_quietly(vec_path);
    remove_quietly(path + ".flush_ok");
  }

  return save_sidecars(store, path, true);
}

template <class T>
Result<void> save_sidecars(MemTable<T>& store, const std::string& path, bool image_rewritten) {
  save_duroro_sidecar(store, path, image_rewritten);
  auto texts = save_text_sidecar(store, path);
  VZ_TRY_VOID(property::save_sidecar(store.property_indexes(), path, store.node_count()));
  VZ_TRY_VOID(graph_blocks::save(store, path));
  return texts;
}

#define VZ_INSTANTIATE(T)                                                                               \
  template Result<MemTable<T>> load<T>(const std::string&, bool, bool, MissingIndexPolicy, bool,         \
                                       StorageMode*);                                                   \
  template Result<void> save<T>(MemTable<T>&, const std::string&, StorageMode);                         \
  template Result<void> save_sidecars<T>(MemTable<T>&, const std::string&, bool);                             \
  template Result<void> load_property_indexes<T>(MemTable<T>&, const std::string&, MissingIndexPolicy,  \
                                                 bool, bool);                                           \
  template Result<void> load_text_index<T>(MemTable<T>&, const std::string&, bool, MissingIndexPolicy); \
  template Result<void> ensure_text_index_loaded<T>(MemTable<T>&, const std::string&);            \
  template Result<void> settle_disk_image<T>(MemTable<T>&, const std::string&);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav::file_format
