// The whole live database in memory: nodes with slots, vectors and payloads; labelled weighted out-edges
// with their incoming, in-degree and label indexes; the secondary indexes; counters and caches.
//
// The store has no lock of its own around its data: the database keeps it behind the store lock, and
// callers hold that lock shared for reads and exclusively for mutations. Inner leaf locks guard the
// statistics caches and the fatigue map; they are taken only while the store lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "graph_view.hpp"
#include "flat_id_map.hpp"
#include "index/bq.hpp"
#include "index/duroro.hpp"
#include "index/property.hpp"
#include "index/text.hpp"
#include "json.hpp"
#include "lock.hpp"
#include "memo_count.hpp"
#include "node.hpp"
#include "storage/column_pair_stats.hpp"
#include "storage/cross_modal_stats.hpp"
#include "storage/edge_store.hpp"
#include "storage/graph_blocks.hpp"
#include "storage/graph_stats.hpp"
#include "storage/payload_entry.hpp"
#include "storage/vec_pool.hpp"

namespace vizodozav {
class DuROroBuildSource;
template <class T>
class MemTableBuilder;
struct MemTableTestAccess;
}

namespace vizodozav {

// Messages raised by the validations and mutations.
inline constexpr const char* ID_ZERO_RESERVED = "节点 ID 0 为内部保留值";
inline constexpr const char* ID_SPACE_EXHAUSTED = "节点 ID 空间已耗尽";
inline constexpr const char* NON_FINITE_VECTOR =
    "向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 (Vector contains NaN or Infinity; insert rejected)";
inline constexpr const char* NON_FINITE_WEIGHT = "边权重必须是有限浮点数 (Edge weight must be finite)";
// Limits of the main data file's edge records, checked when an edge is validated so that no accepted
// edge can make every later save fail.
inline constexpr const char* METADATA_TOO_LARGE = "单条边元数据不能超过 4 GiB";

// One change of the stored vectors, as the graph index upkeep after a commit or a replay needs it.
struct VectorChange {
  enum class Kind : std::uint8_t { Insert, Delete, UpdateVector };
  Kind kind = Kind::Insert;
  std::uint64_t id = 0;
};

template <class T>
class MemTable {
 public:
  explicit MemTable(std::size_t dim);
  MemTable(MemTable&&) noexcept = default;
  MemTable& operator=(MemTable&&) noexcept = default;

  // ---- reads (store lock shared) ----
  bool contains(std::uint64_t id) const { return payloads_.contains(id); }
  const Json* get_payload(std::uint64_t id) const;
  // True when no node holds a payload other than null (a store of vectors alone): every get_payload then
  // gives null or nothing, and a search hands out null payloads without looking each node up.
  bool payloads_all_null() const { return valued_payloads_ == 0; }
  std::optional<std::span<const T>> get_vector(std::uint64_t id) const;
  std::optional<std::pair<std::uint64_t, std::span<const T>>> active_vector_at_slot(std::size_t slot) const;
  std::span<const Edge> get_edges(std::uint64_t source) const;
  std::span<const std::uint64_t> get_incoming_sources(std::uint64_t target) const;
  std::vector<IncomingEdge> get_incoming_edges(std::uint64_t target,
                                               const std::string* label = nullptr) const;
  std::vector<std::uint64_t> all_node_ids() const;
  std::uint8_t get_fatigue(std::uint64_t id) const;
  std::size_t node_count() const { return payloads_.size(); }
  std::size_t slot_count() const { return slot_ids_.size(); }
  // The graph without the vectors, for algorithms that read no vectors (valid under the store lock).
  GraphView graph_view() const { return GraphView(payloads_, edges_); }
  std::vector<std::uint64_t> find_nodes_by_field(const std::string& field, const Json& value) const;
  // Same result, computed on the data-parallel pool (call from inside it).
  std::vector<std::uint64_t> find_nodes_by_field_parallel(const std::string& field, const Json& value) const;

  // ---- validation (reads only) ----
  Result<void> validate_vector(std::span<const T> vector) const;  // length, then finiteness
  Result<void> validate_insert(std::span<const T> vector) const { return validate_vector(vector); }
  Result<void> validate_insert_with_id(std::uint64_t id, std::span<const T> vector) const;
  Result<void> validate_update_vector(std::uint64_t id, std::span<const T> vector) const;
  Result<void> validate_link(std::uint64_t source, std::uint64_t target) const;
  // The edge's own limits: finite weight, label and metadata sizes the main file can hold.
  static Result<void> validate_edge_fields(const std::string& label, const Json& metadata, float weight);

  // ---- mutations (store lock exclusive); an error means nothing changed ----
  Result<void> insert_with_id(std::uint64_t id, std::span<const T> vector, Json payload);
  Result<void> insert_replayed(std::uint64_t id, std::span<const T> vector, Json payload);
  Result<void> update_payload(std::uint64_t id, Json payload);
  // The same two writes with the payload entry already made (its text taken from the log record).
  Result<void> insert_with_id(std::uint64_t id, std::span<const T> vector, PayloadEntry payload);
  Result<void> update_payload(std::uint64_t id, PayloadEntry payload);
  Result<void> update_vector(std::uint64_t id, std::span<const T> vector);
  Result<void> upsert_edge(std::uint64_t source, std::uint64_t target, std::string label, Json metadata,
                           float weight);
  Result<void> unlink(std::uint64_t source, std::uint64_t target);
  Result<void> unlink_label(std::uint64_t source, std::uint64_t target, const std::string& label);
  Result<void> remove(std::uint64_t id);  // delete
  void mark_changed(bool vectors_changed);
  // Every live node's payload, for building a property index.
  PayloadSource payload_source() const;

  // ---- statistics (store lock shared; each cache is a leaf lock) ----
  // Whole-graph statistics, cached until change_counter moves (storage/graph_stats.cpp).
  GraphStats graph_stats() const;
  // Figures of the nodes whose `field` equals `value` through a hash property index; none when no such
  // index answers, no node matches, or the value has no JSON text (storage/cross_modal_stats.cpp).
  std::optional<CrossModalStats> cross_modal_stats(const std::string& field, const Json& value) const;
  // Statistics of the field pairs of the composite indexes, cached until change_counter moves or the
  // composite definitions change (storage/column_pair_stats.cpp).
  ColumnPairStatsMap column_pair_stats() const;

  // ---- capacity and memory (storage/capacity.cpp) ----
  // Extra bytes n more nodes would need in the per-node containers. CapacityAllocationFailed
  // "{}容量计算溢出" naming the part whose size overflows 64 bits.
  Result<std::uint64_t> estimate_reserve_bytes(std::uint64_t n) const;
  // Room for n more nodes in every per-node container, without aborting on a failed allocation
  // (store lock exclusive). CapacityAllocationFailed naming the container; earlier steps keep their room.
  Result<void> try_reserve_for_insert(std::uint64_t n);
  // Bytes the store holds now (the mapped vector base is not counted: it belongs to the file cache).
  // Constant time: the parts that would need a walk are kept up to date by the mutations.
  std::uint64_t estimated_memory_bytes() const;
  // The same figure counted by walking every part, for checking the running one.
  std::uint64_t recount_memory_bytes() const;
  // Lets the kernel reclaim the pages of the mapped vector base; pages holding unsaved vector writes keep
  // their contents.
  void advise_cold_vectors_dontneed() const;

  // ---- index upkeep ----
  // Replaces the signatures by n fresh ones for slots 0..n-1 (bq_dirty untouched).
  void rebuild_bq_signatures(std::size_t n);
  // Rebuilds the signatures when stale (length differs from the slot count, or bq_dirty) and clears bq_dirty.
  void refresh_bq_signatures();
  // DuROro upkeep of a delete: soft-delete the id, then drop the index when over a quarter is dirty.
  void invalidate_duroro_for_delete(std::uint64_t id);
  // The DuROro upkeep of a committed transaction, or of replayed log records: called after the records
  // were applied (in_transaction clear) with their vector changes in log order (the new vectors are read
  // from the store). May rebuild the index synchronously.
  void duroro_sync_tx_entries(std::span<const VectorChange> changes);
  // Synchronous rebuild of the index from every live slot (drops it when nothing is live).
  void build_duroro_impl();
  // The live vectors as 32-bit floats, for an index build outside the store lock.
  std::unique_ptr<DuROroBuildSource> duroro_build_source() const;
  // Puts an index built from duroro_build_source() in place (store lock exclusive). Cross-modal records
  // kept from before it lack its density figure, and the change counter does not move: drop them.
  void install_duroro(DuROro index) {
    duroro_ = std::move(index);
    clear_statistics_caches();
  }
  // Rebuilds the contiguous copy of the mapped vectors that flat scans read (contiguous()).
  void rebuild_merged_vectors() { vectors_.rebuild_merged_cache(); }

  // ---- the store's parts, read-only (store lock shared) ----
  std::size_t dim() const { return dim_; }
  std::uint64_t next_id() const { return next_id_; }
  // Moves on every change; the statistics caches and the saved-image check compare against it.
  std::uint64_t change_counter() const { return change_counter_; }
  // Moves on every change of a vector or of the slot layout.
  std::uint64_t vector_generation() const { return vector_generation_; }
  // Moves on every payload replacement.
  std::uint64_t payload_version() const { return payload_version_; }
  // Set while a transaction's records are applied: the graph index upkeep waits for the commit's end.
  bool in_transaction() const { return in_transaction_; }
  bool auto_build_duroro() const { return auto_build_duroro_; }
  // Whether `text_index()` is the authority over the text sidecar P.text: it was loaded from it, or there
  // was none. A save never overwrites or deletes a P.text the store does not own (user data that cannot
  // be rebuilt); file_format::ensure_text_index_loaded merges it in before the first text write.
  bool text_index_owned() const { return text_index_owned_; }
  const VecPool<T>& vectors() const { return vectors_; }
  // The id in each slot, 0 for a free slot.
  const std::vector<std::uint64_t>& slot_ids() const { return slot_ids_; }
  // How many times an id the store held was placed again in another slot (a replayed insert, an image
  // listing an id twice), leaving the earlier slot naming it. Only such a slot can name a node that is
  // gone: while this is 0, every non-zero entry of slot_ids() is a live node.
  std::uint64_t displaced_slots() const { return displaced_slots_; }
  const FlatIdMap<std::size_t>& id_to_slot() const { return id_to_slot_; }
  // The payload filter's must-have bits per slot.
  const std::vector<std::uint64_t>& fast_tags() const { return fast_tags_; }
  const std::vector<std::size_t>& free_slots() const { return free_slots_; }
  const std::unordered_map<std::uint64_t, PayloadEntry>& payloads() const { return payloads_; }
  // Out-edges, incoming lists, in-degrees and the label index; on read-only handles also the mapped
  // graph blocks of the image (storage/edge_store.hpp).
  const EdgeStore& edges() const { return edges_; }
  const PropertyIndexRegistry& property_indexes() const { return property_indexes_; }
  const TextIndex& text_index() const { return text_index_; }
  // The graph vector index, absent until built.
  const std::optional<DuROro>& duroro() const { return duroro_; }
  // The index file the graph index was last loaded from or saved to (with its metadata), and the index's
  // edit stamp at that moment: while the stamp is unchanged the file still holds this index.
  struct DuroroOnDisk {
    std::string path;
    std::uint64_t stamp = 0;
  };
  const std::optional<DuroroOnDisk>& duroro_on_disk() const { return duroro_on_disk_; }
  // One-plane signature per slot; current when its length equals the slot count and bq_dirty is clear.
  const SlotSignatures& bq_signatures() const { return bq_signatures_; }
  bool bq_dirty() const { return bq_dirty_; }

  // ---- settings and secondary indexes (store lock exclusive) ----
  // While set, the statistics caches are cleared once when it is cleared instead of at every change.
  void set_in_transaction(bool on);
  void set_auto_build_duroro(bool on) { auto_build_duroro_ = on; }
  // Makes every later generated id larger than `id` (replay of an insert the store may already hold);
  // the largest id leaves next_id as it is.
  void raise_next_id_past(std::uint64_t id) {
    if (id != std::numeric_limits<std::uint64_t>::max() && id + 1 > next_id_) next_id_ = id + 1;
  }
  // Registers a property index over every live payload; the registry's errors (InvalidInput for a
  // repeated or missing field, an index that exists).
  Result<void> create_property_index(PropertyIndexKind kind, std::span<const std::string> fields);
  // Drops the index of that kind over the fields; nothing when there is none.
  void drop_property_index(PropertyIndexKind kind, std::span<const std::string> fields);
  // Text index writes for a live node (nothing for an absent id), and the rebuild of its search state.
  void index_text(std::uint64_t id, std::string_view text);
  void index_keyword(std::uint64_t id, std::string_view keyword);
  void rebuild_text_runtime();
  // Graph expansion fatigue, behind its leaf lock (nothing when the lock is poisoned): written under
  // the store lock held shared, by the one search with fatigue the search-state mutex lets run.
  void rest_fatigue(std::span<const std::uint64_t> ids) const;
  void mark_fatigued(std::span<const std::uint64_t> ids) const;
  // The fatigue map's leaf lock, for a caller that must wait for it its own way, and the clearing of the
  // map under it (held exclusively; a poisoned map is left alone, silently).
  RecoveringSharedMutex& fatigue_lock() const { return *fatigue_lock_; }
  void clear_fatigue_locked() const {
    if (!fatigue_lock_->poisoned()) fatigue_.clear();
  }
  // The edge maps for the graph repair, which prunes and rebuilds them and then calls mark_changed.
  EdgeStore& edges_for_repair() { return edges_; }

 private:
  template <class U>
  friend class MemTableBuilder;
  friend struct MemTableTestAccess;
  template <class U>
  friend std::optional<CrossModalStats> cross_modal_stats_with(const MemTable<U>&, const std::string&,
                                                               const Json&, const CrossModalSources<U>&);

  // ---- fields, in teardown order (owned parts first), then plain values ----
  VecPool<T> vectors_;
  SlotSignatures bq_signatures_;
  TextIndex text_index_;
  std::unordered_map<std::uint64_t, PayloadEntry> payloads_;
  EdgeStore edges_;
  // Statistics caches, each behind its own leaf lock (a poisoned lock is used silently). The graph
  // statistics are valid while their counter equals change_counter; cross-modal entries carry theirs.
  mutable std::unique_ptr<RecoveringSharedMutex> graph_stats_lock_ = std::make_unique<RecoveringSharedMutex>();
  mutable std::optional<std::pair<std::uint64_t, GraphStats>> graph_stats_cache_;
  mutable std::unique_ptr<RecoveringSharedMutex> cross_modal_lock_ = std::make_unique<RecoveringSharedMutex>();
  mutable std::map<std::pair<std::string, std::string>, CrossModalStats> cross_modal_cache_;
  mutable std::unique_ptr<RecoveringSharedMutex> pair_stats_lock_ = std::make_unique<RecoveringSharedMutex>();
  mutable std::optional<ColumnPairStatsCache> pair_stats_cache_;
  // Fatigue of graph expansion per node (level 0 when absent), behind its own leaf lock.
  mutable std::unique_ptr<RecoveringSharedMutex> fatigue_lock_ = std::make_unique<RecoveringSharedMutex>();
  mutable std::unordered_map<std::uint64_t, std::uint8_t> fatigue_;
  std::vector<std::uint64_t> slot_ids_;
  FlatIdMap<std::size_t> id_to_slot_;
  std::vector<std::uint64_t> fast_tags_;
  std::vector<std::size_t> free_slots_;
  PropertyIndexRegistry property_indexes_;
  std::optional<DuROro> duroro_;
  std::optional<DuroroOnDisk> duroro_on_disk_;
  std::size_t dim_;
  std::uint64_t next_id_ = 1;
  std::uint64_t change_counter_ = 0;
  std::uint64_t vector_generation_ = 0;
  std::uint64_t payload_version_ = 0;
  std::uint64_t displaced_slots_ = 0;
  bool bq_dirty_ = false;
  bool auto_build_duroro_ = true;
  bool in_transaction_ = false;
  bool statistics_stale_ = false;  // a change during the transaction left the caches to clear
  bool text_index_owned_ = true;
  // Running parts of the memory estimate (storage/capacity.cpp). Payload bytes: added and taken by every
  // path that places, replaces or drops a payload, and by a payload's first parse (under the shared lock,
  // hence atomic; boxed so that the entries' pointer to it survives a move of the store). The text and
  // property indexes' bytes: remembered until one of them changes.
  std::unique_ptr<std::atomic<std::uint64_t>> payload_bytes_ =
      std::make_unique<std::atomic<std::uint64_t>>(0);
  MemoCount text_index_bytes_{0};
  // Entries in payloads_ whose text is anything but "null"; kept by the same calls as the payload bytes.
  std::size_t valued_payloads_ = 0;
  MemoCount property_index_bytes_{0};

  // Counts an entry now held in payloads_ (and its first parse); uncounts one about to leave it.
  void count_payload_in(PayloadEntry& entry);
  void count_payload_out(const PayloadEntry& entry);
  // The property indexes will change if the payload reaches any in-memory index.
  void property_indexes_touched_by(const Json& payload);

  void on_payload_inserted(std::uint64_t id, const Json& payload);
  void on_payload_replaced(std::uint64_t id, const Json& old_payload, const Json& new_payload);
  void on_payload_removed(std::uint64_t id, const Json& payload);
  void duroro_insert_upkeep(std::uint64_t id, std::size_t slot, std::span<const T> vector);
  // Inserts the vector into the graph index and links the new position into the walk a search for it takes.
  void duroro_index_vector(std::uint64_t id, std::size_t slot, std::span<const T> vector);
  void duroro_update_upkeep(std::uint64_t id, std::size_t slot, std::span<const T> vector);
  void clear_statistics_caches();

  // Places a node in a slot and registers its payload (steps shared by both inserts).
  void place_node(std::uint64_t id, std::span<const T> vector, PayloadEntry payload);
  // insert_with_id after its validation.
  Result<void> insert_validated(std::uint64_t id, std::span<const T> vector, PayloadEntry payload);
};

}  // namespace vizodozav
