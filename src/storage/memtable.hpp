// The whole live database in memory: nodes with slots, vectors and payloads; labelled weighted out-edges
// with their incoming, in-degree and label indexes; the secondary indexes; counters and caches.
//
// The store has no lock of its own around its data: the database keeps it behind the store lock, and
// callers hold that lock shared for reads and exclusively for mutations. Inner leaf locks guard the
// statistics caches and the fatigue map; they are taken only while the store lock is held.
#pragma once

#include <cstdint>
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
#include "index/bq.hpp"
#include "index/duroro.hpp"
#include "index/property.hpp"
#include "index/text.hpp"
#include "json.hpp"
#include "lock.hpp"
#include "node.hpp"
#include "storage/column_pair_stats.hpp"
#include "storage/cross_modal_stats.hpp"
#include "storage/edge_store.hpp"
#include "storage/graph_blocks.hpp"
#include "storage/graph_stats.hpp"
#include "storage/payload_entry.hpp"
#include "storage/vec_pool.hpp"
#include "storage/wal.hpp"

namespace vizodozav {
class DuROroBuildSource;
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

template <class T>
class MemTable {
 public:
  explicit MemTable(std::size_t dim);
  MemTable(MemTable&&) noexcept = default;
  MemTable& operator=(MemTable&&) noexcept = default;

  // ---- reads (store lock shared) ----
  bool contains(std::uint64_t id) const { return payloads.contains(id); }
  const Json* get_payload(std::uint64_t id) const;
  std::optional<std::span<const T>> get_vector(std::uint64_t id) const;
  std::optional<std::pair<std::uint64_t, std::span<const T>>> active_vector_at_slot(std::size_t slot) const;
  std::span<const Edge> get_edges(std::uint64_t source) const;
  std::span<const std::uint64_t> get_incoming_sources(std::uint64_t target) const;
  std::vector<IncomingEdge> get_incoming_edges(std::uint64_t target,
                                               const std::string* label = nullptr) const;
  std::vector<std::uint64_t> all_node_ids() const;
  std::uint8_t get_fatigue(std::uint64_t id) const;
  std::size_t node_count() const { return payloads.size(); }
  std::size_t slot_count() const { return slot_ids.size(); }
  // The graph without the vectors, for algorithms that read no vectors (valid under the store lock).
  GraphView graph_view() const { return GraphView(payloads, edges); }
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
  std::uint64_t estimated_memory_bytes() const;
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
  // were applied (in_transaction clear), in log order. May rebuild the index synchronously.
  void duroro_sync_tx_entries(std::span<const WalEntry<T>> entries);
  // Synchronous rebuild of the index from every live slot (drops it when nothing is live).
  void build_duroro_impl();
  // The live vectors as 32-bit floats, for an index build outside the store lock.
  std::unique_ptr<DuROroBuildSource> duroro_build_source() const;

  // ---- fields, in teardown order (owned parts first), then plain values ----
  VecPool<T> vectors;
  // One-plane signature per slot; current when its length equals the slot count and bq_dirty is clear.
  std::vector<BqSignature> bq_signatures;
  TextIndex text_index;
  std::unordered_map<std::uint64_t, PayloadEntry> payloads;
  // Out-edges, incoming lists, in-degrees and the label index; on read-only handles also the mapped
  // graph blocks of the image (storage/edge_store.hpp).
  EdgeStore edges;
  // Statistics caches, each behind its own leaf lock (a poisoned lock is used silently). The graph
  // statistics are valid while their counter equals change_counter; cross-modal entries carry theirs.
  mutable std::unique_ptr<RecoveringSharedMutex> graph_stats_lock = std::make_unique<RecoveringSharedMutex>();
  mutable std::optional<std::pair<std::uint64_t, GraphStats>> graph_stats_cache;
  mutable std::unique_ptr<RecoveringSharedMutex> cross_modal_lock = std::make_unique<RecoveringSharedMutex>();
  mutable std::map<std::pair<std::string, std::string>, CrossModalStats> cross_modal_cache;
  mutable std::unique_ptr<RecoveringSharedMutex> pair_stats_lock = std::make_unique<RecoveringSharedMutex>();
  mutable std::optional<ColumnPairStatsCache> pair_stats_cache;
  // Fatigue of graph expansion per node (level 0 when absent), behind its own leaf lock.
  mutable std::unique_ptr<RecoveringSharedMutex> fatigue_lock = std::make_unique<RecoveringSharedMutex>();
  std::unordered_map<std::uint64_t, std::uint8_t> fatigue;
  std::vector<std::uint64_t> slot_ids;
  std::unordered_map<std::uint64_t, std::size_t> id_to_slot;
  std::vector<std::uint64_t> fast_tags;
  std::vector<std::size_t> free_slots;
  PropertyIndexRegistry property_indexes;
  // The graph vector index, absent until built.
  std::optional<DuROro> duroro;
  std::size_t dim;
  std::uint64_t next_id = 1;
  std::uint64_t change_counter = 0;
  std::uint64_t vector_generation = 0;
  std::uint64_t payload_version = 0;
  bool bq_dirty = false;
  bool auto_build_duroro = true;
  bool in_transaction = false;
  // Whether `text_index` is the authority over the text sidecar P.text: it was loaded from it, or there
  // was none. A save never overwrites or deletes a P.text the store does not own (user data that cannot
  // be rebuilt); file_format::ensure_text_index_loaded merges it in before the first text write.
  bool text_index_owned = true;

 private:
  void on_payload_inserted(std::uint64_t id, const Json& payload);
  void on_payload_replaced(std::uint64_t id, const Json& old_payload, const Json& new_payload);
  void on_payload_removed(std::uint64_t id, const Json& payload);
  void duroro_insert_upkeep(std::uint64_t id, std::size_t slot, std::span<const T> vector);
  void duroro_update_upkeep(std::uint64_t id, std::size_t slot, std::span<const T> vector);
  void clear_statistics_caches();

  // Places a node in a slot and registers its payload (steps shared by both inserts).
  void place_node(std::uint64_t id, std::span<const T> vector, Json payload);
};

}  // namespace vizodozav
