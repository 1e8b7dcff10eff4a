/*
 * Holds the in-memory store: node payloads by id, vectors in reusable slots, the edge store,
 * property and text indexes, fatigue marks, statistics caches, and an optional DuROro vector index
 * kept current alongside them. Each mutation validates first, then updates slots, payloads and
 * index bookkeeping, and ends in mark_changed. mark_changed bumps the change counter that the
 * statistics caches compare their stamps against. Outside a transaction, each vector change
 * updates DuROro at once. Inside one, that work waits for duroro_sync_tx_entries, and cache
 * clearing waits for set_in_transaction(false). Memory figures for payloads and indexes are
 * followed through each change rather than recomputed.
 */
#include "storage/memtable.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "f16.hpp"
#include "storage/capacity.hpp"
#include "storage/slot_vectors.hpp"
#include "index/duroro_build.hpp"
#include "index/unicode_lower.hpp"
#include "log.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
MemTable<T>::MemTable(std::size_t d) : vectors_(d), dim_(d) {}

// ---------------------------------------------------------------- reads

template <class T>
const Json* MemTable<T>::get_payload(std::uint64_t id) const {
  auto it = payloads_.find(id);
  // The pointer refers into the map entry, so it stays valid only until that payload is replaced
  // or removed.
  return it == payloads_.end() ? nullptr : &it->second.get();
}

template <class T>
std::optional<std::span<const T>> MemTable<T>::get_vector(std::uint64_t id) const {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  // An id without a slot gives nullopt; otherwise vectors_.get decides whether the slot yields a
  // vector.
  return vectors_.get(it->second);
}

template <class T>
std::optional<std::pair<std::uint64_t, std::span<const T>>> MemTable<T>::active_vector_at_slot(
    std::size_t slot) const {
  // Out-of-range slots, freed slots (marked with id 0) and ids whose payload is gone all give
  // nullopt.
  if (slot >= slot_ids_.size()) return std::nullopt;
  const std::uint64_t id = slot_ids_[slot];
  if (id == 0 || !payloads_.contains(id)) return std::nullopt;
  auto v = vectors_.get(slot);
  if (!v) return std::nullopt;
  return std::make_pair(id, *v);
}

template <class T>
std::span<const Edge> MemTable<T>::get_edges(std::uint64_t source) const {
  return edges_.out_edges(source);
}

template <class T>
std::span<const std::uint64_t> MemTable<T>::get_incoming_sources(std::uint64_t target) const {
  return edges_.incoming_sources(target);
}

template <class T>
std::vector<IncomingEdge> MemTable<T>::get_incoming_edges(std::uint64_t target,
                                                          const std::string* label) const {
  return edges_.incoming_edges(target, label);
}

template <class T>
std::vector<std::uint64_t> MemTable<T>::all_node_ids() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(payloads_.size());
  for (const auto& [id, _] : payloads_) ids.push_back(id);
  // Sorting gives ascending ids whatever order the payload map iterates in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

template <class T>
std::uint8_t MemTable<T>::get_fatigue(std::uint64_t id) const {
  ReadGuard g(*fatigue_lock_);
  // A poisoned lock reads as rested, so every id reports 0.
  if (fatigue_lock_->poisoned()) return 0;
  auto it = fatigue_.find(id);
  return it == fatigue_.end() ? 0 : it->second;
}

namespace {
// Only object payloads have fields, so arrays, scalars and null never match. Values are compared
// with json_equal.
bool field_equals(const Json& payload, const std::string& field, const Json& value) {
  if (!payload.is_object()) return false;
  const auto& obj = payload.get_ref<const Json::object_t&>();
  auto it = obj.find(field);
  return it != obj.end() && json_equal(it->second, value);
}
}  // namespace

template <class T>
std::vector<std::uint64_t> MemTable<T>::find_nodes_by_field(const std::string& field,
                                                            const Json& value) const {
  std::vector<std::uint64_t> out;
  for (const auto& [id, entry] : payloads_)
    if (field_equals(entry.get(), field, value)) out.push_back(id);
  return out;
}

template <class T>
std::vector<std::uint64_t> MemTable<T>::find_nodes_by_field_parallel(const std::string& field,
                                                                     const Json& value) const {
  // The entries are collected into a vector first so they can be split by index. Pointers avoid
  // copying the payloads.
  std::vector<std::pair<std::uint64_t, const PayloadEntry*>> entries;
  entries.reserve(payloads_.size());
  for (const auto& [id, entry] : payloads_) entries.emplace_back(id, &entry);
  const std::size_t n = entries.size();
  if (n == 0) return {};
  // Each chunk holds at least 1024 entries, and there are about 64 chunks at most. For example, n
  // = 100000 gives chunks of 1563 and 64 chunks, while n = 2000 gives chunks of 1024 and 2 chunks.
  const std::size_t chunk = std::max<std::size_t>(1024, n / 64 + 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<std::uint64_t>> parts(chunks);
  // Each task writes only its own element of parts, so no lock is taken. Joining parts in chunk
  // order keeps matches in the order the entries were collected.
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * chunk);
    for (std::size_t i = c * chunk; i < end; ++i)
      if (field_equals(entries[i].second->get(), field, value)) parts[c].push_back(entries[i].first);
  });
  std::vector<std::uint64_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------- validation

template <class T>
Result<void> MemTable<T>::validate_vector(std::span<const T> vector) const {
  // Dimension is checked before finiteness, so a short vector holding NaN reports the dimension
  // mismatch.
  if (vector.size() != dim_) return fail(UlvarenError::dimension_mismatch(dim_, vector.size()));
  if (!all_finite(vector)) return fail(UlvarenError::invalid_vector(NON_FINITE_VECTOR));
  return {};
}

template <class T>
Result<void> MemTable<T>::validate_insert_with_id(std::uint64_t id, std::span<const T> vector) const {
  // Id 0 is refused because slot_ids_ uses 0 to mark a freed slot.
  if (id == 0) return fail(UlvarenError::invalid_input(ID_ZERO_RESERVED));
  if (contains(id)) return fail(UlvarenError::node_already_exists(id));
  return validate_vector(vector);
}

template <class T>
Result<void> MemTable<T>::validate_update_vector(std::uint64_t id, std::span<const T> vector) const {
  // The vector is checked before existence, so a wrong-sized vector for a missing id reports the
  // dimension error rather than node_not_found.
  VZ_TRY_VOID(validate_vector(vector));
  if (!contains(id)) return fail(UlvarenError::node_not_found(id));
  return {};
}

template <class T>
Result<void> MemTable<T>::validate_link(std::uint64_t source, std::uint64_t target) const {
  if (!contains(source)) return fail(UlvarenError::node_not_found(source));
  if (!contains(target)) return fail(UlvarenError::node_not_found(target));
  return {};
}

template <class T>
Result<void> MemTable<T>::validate_edge_fields(const std::string& label, const Json& metadata, float weight) {
  if (!std::isfinite(weight)) return fail(UlvarenError::invalid_input(NON_FINITE_WEIGHT));
  if (label.size() > MAX_EDGE_LABEL_BYTES) return fail(UlvarenError::invalid_input(LABEL_TOO_LONG));
  // The text is built only when the bound cannot rule the limit out.
  if (!metadata.is_null() && json_compact_size_bound(metadata) > 0xFFFFFFFFull &&
      json_compact(metadata).size() > 0xFFFFFFFFull)
    return fail(UlvarenError::invalid_input(METADATA_TOO_LARGE));
  return {};
}

// ---------------------------------------------------------------- mutations

template <class T>
void MemTable<T>::place_node(std::uint64_t id, std::span<const T> vector, PayloadEntry payload) {
  const Json& value = payload.get();
  // The fast-tag mask is computed before the slot is chosen so that both the reuse branch and the
  // append branch can store it.
  std::uint64_t mask = 0;
  flatten_and_hash_json("", value, mask);
  // An id that already has a slot is being placed again. That is counted in displaced_slots_, and
  // id_to_slot_ is repointed to the new slot at the end.
  if (id_to_slot_.contains(id)) ++displaced_slots_;
  std::size_t slot;
  // Freed slots are reused last-in-first-out. Overwriting a slot leaves its stored signature out
  // of date, so bq_dirty_ forces a rebuild. Appending needs no flag, because refresh_bq_signatures
  // notices the changed slot count.
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
    vectors_.update(slot, vector);
    slot_ids_[slot] = id;
    fast_tags_[slot] = mask;
    bq_dirty_ = true;
  } else {
    slot = slot_ids_.size();
    vectors_.push(vector);
    slot_ids_.push_back(id);
    fast_tags_.push_back(mask);
  }
  on_payload_inserted(id, value);
  // A replayed insert may land on an id the store holds: its old payload leaves the estimate.
  if (auto old = payloads_.find(id); old != payloads_.end()) count_payload_out(old->second);
  // insert_or_assign reuses the map entry of an existing id; count_payload_in then adds the new
  // entry's bytes to the estimate.
  auto placed = payloads_.insert_or_assign(id, std::move(payload)).first;
  count_payload_in(placed->second);
  id_to_slot_[id] = slot;
}

template <class T>
Result<void> MemTable<T>::insert_with_id(std::uint64_t id, std::span<const T> vector, Json payload) {
  VZ_TRY_VOID(validate_insert_with_id(id, vector));
  return insert_validated(id, vector, PayloadEntry::from_value(std::move(payload)));
}

template <class T>
Result<void> MemTable<T>::insert_with_id(std::uint64_t id, std::span<const T> vector, PayloadEntry payload) {
  VZ_TRY_VOID(validate_insert_with_id(id, vector));
  return insert_validated(id, vector, std::move(payload));
}

template <class T>
Result<void> MemTable<T>::insert_validated(std::uint64_t id, std::span<const T> vector, PayloadEntry payload) {
  std::optional<std::uint64_t> new_next;
  // next_id_ is only ever raised, and the new value is worked out before placing the node, so id
  // 2^64-1 is refused with nothing changed. For example, inserting id 10 while next_id_ is 5 sets
  // it to 11.
  if (id >= next_id_) {
    if (id == std::numeric_limits<std::uint64_t>::max())
      return fail(UlvarenError::invalid_input(ID_SPACE_EXHAUSTED));
    new_next = id + 1;
  }
  place_node(id, vector, std::move(payload));
  if (new_next) next_id_ = *new_next;
  // Inside a transaction, DuROro upkeep waits for duroro_sync_tx_entries at commit.
  if (!in_transaction_) duroro_insert_upkeep(id, id_to_slot_[id], vector);
  mark_changed(true);
  return {};
}

template <class T>
Result<void> MemTable<T>::insert_replayed(std::uint64_t id, std::span<const T> vector, Json payload) {
  // Replay checks only the reserved id and the dimension. A logged insert onto an id the store
  // holds goes through place_node, and next_id_ and DuROro are not touched here.
  if (id == 0) return fail(UlvarenError::invalid_input(ID_ZERO_RESERVED));
  if (vector.size() != dim_) return fail(UlvarenError::dimension_mismatch(dim_, vector.size()));
  place_node(id, vector, PayloadEntry::from_value(std::move(payload)));
  mark_changed(true);
  return {};
}

template <class T>
Result<void> MemTable<T>::update_payload(std::uint64_t id, Json payload) {
  if (!payloads_.contains(id)) return fail(UlvarenError::node_not_found(id));
  return update_payload(id, PayloadEntry::from_value(std::move(payload)));
}

template <class T>
Result<void> MemTable<T>::update_payload(std::uint64_t id, PayloadEntry payload) {
  auto it = payloads_.find(id);
  if (it == payloads_.end()) return fail(UlvarenError::node_not_found(id));
  const Json& value = payload.get();
  std::uint64_t mask = 0;
  flatten_and_hash_json("", value, mask);
  // A node without a slot has no fast tag; otherwise the tag follows the new payload.
  if (auto s = id_to_slot_.find(id); s != id_to_slot_.end()) fast_tags_[s->second] = mask;
  // Indexes are updated while the entry still holds the old payload, because removing its index
  // entries needs the old values.
  on_payload_replaced(id, it->second.get(), value);
  // Replacing a payload moves payload_version_. mark_changed(false) below leaves
  // vector_generation_ alone.
  ++payload_version_;
  count_payload_out(it->second);
  it->second = std::move(payload);
  count_payload_in(it->second);
  mark_changed(false);
  return {};
}

template <class T>
Result<void> MemTable<T>::update_vector(std::uint64_t id, std::span<const T> vector) {
  VZ_TRY_VOID(validate_update_vector(id, vector));
  auto s = id_to_slot_.find(id);
  if (s == id_to_slot_.end()) return fail(UlvarenError::node_not_found(id));
  vectors_.update(s->second, vector);
  // The slot's vector changed, so its stored signature must be rebuilt before it is used again.
  bq_dirty_ = true;
  if (!in_transaction_) duroro_update_upkeep(id, s->second, vector);
  mark_changed(true);
  return {};
}

template <class T>
Result<void> MemTable<T>::upsert_edge(std::uint64_t source, std::uint64_t target, std::string label,
                                      Json metadata, float weight) {
  // A committed transaction's records were validated in list order before the log write (ends present
  // as the list leaves them): looking both ends up again here cost two map probes per edge.
  if (!in_transaction_) VZ_TRY_VOID(validate_link(source, target));
  VZ_TRY_VOID(validate_edge_fields(label, metadata, weight));
  // Unchanged moves nothing, so cached records stay valid. Updated only bumps the counter, which
  // already makes stamped caches miss, without freeing them. Added goes through mark_changed.
  switch (edges_.upsert(source, target, std::move(label), std::move(metadata), weight)) {
    case EdgeStore::UpsertResult::Unchanged:
      break;
    case EdgeStore::UpsertResult::Updated:
      ++change_counter_;
      break;
    case EdgeStore::UpsertResult::Added:
      mark_changed(false);
      break;
  }
  return {};
}

template <class T>
Result<void> MemTable<T>::unlink(std::uint64_t source, std::uint64_t target) {
  // A source with no out-list has no edge to remove: a live source returns success unchanged, and
  // an unknown one gives node_not_found. Removing zero edges also leaves the counter where it is.
  if (!edges_.has_out_list(source)) {
    if (contains(source)) return {};
    return fail(UlvarenError::node_not_found(source));
  }
  if (edges_.unlink(source, target) == 0) return {};
  mark_changed(false);
  return {};
}

template <class T>
Result<void> MemTable<T>::unlink_label(std::uint64_t source, std::uint64_t target, const std::string& label) {
  if (!edges_.has_out_list(source)) {
    if (contains(source)) return {};
    return fail(UlvarenError::node_not_found(source));
  }
  // As in unlink, nothing is marked changed when no edge with this label was removed.
  if (edges_.unlink_label(source, target, label) == 0) return {};
  mark_changed(false);
  return {};
}

template <class T>
Result<void> MemTable<T>::remove(std::uint64_t id) {
  auto pit = payloads_.find(id);
  if (pit == payloads_.end()) return fail(UlvarenError::node_not_found(id));
  // The slot's vector is zeroed, its id is set to 0 and the slot goes onto the free list for
  // place_node to reuse.
  if (auto s = id_to_slot_.find(id); s != id_to_slot_.end()) {
    const std::size_t slot = s->second;
    id_to_slot_.erase(s);
    vectors_.zero_slot(slot);
    slot_ids_[slot] = 0;
    free_slots_.push_back(slot);
  }
  // Indexes are updated and the byte estimate reduced while the payload is still present, before
  // the map entry is erased.
  on_payload_removed(id, pit->second.get());
  count_payload_out(pit->second);
  payloads_.erase(pit);
  edges_.remove_node(id);
  {
    // The fatigue mark belongs to the node a search ranked, not to its id: a node given the id later
    // was never ranked and must start rested.
    WriteGuard g(*fatigue_lock_);
    if (!fatigue_lock_->poisoned()) fatigue_.erase(id);
  }
  // The slot's contents changed, so signatures are rebuilt before their next use.
  bq_dirty_ = true;
  if (!in_transaction_) invalidate_duroro_for_delete(id);
  mark_changed(true);
  return {};
}

template <class T>
void MemTable<T>::mark_changed(bool vectors_changed) {
  ++change_counter_;
  // The caches compare their stamp to change_counter_, so a stale entry is never served; clearing frees
  // them, and takes two locks: a transaction's records clear them once, at the end.
  if (in_transaction_)
    statistics_stale_ = true;
  else
    clear_statistics_caches();
  // vector_generation_ moves only when the caller reports a vector change; edge and payload edits
  // pass false.
  if (vectors_changed) ++vector_generation_;
}

template <class T>
void MemTable<T>::set_in_transaction(bool on) {
  in_transaction_ = on;
  // Leaving a transaction clears the caches once, and only if some record inside it marked them
  // stale.
  if (!on && statistics_stale_) {
    statistics_stale_ = false;
    clear_statistics_caches();
  }
}

// ---------------------------------------------------------------- index upkeep

template <class T>
void MemTable<T>::count_payload_in(PayloadEntry& entry) {
  entry.count_parse_into(payload_bytes_.get());
  payload_bytes_->fetch_add(entry.memory_bytes(), std::memory_order_relaxed);
  // Payloads whose raw text is exactly null are not counted as valued. count_payload_out applies
  // the same test, so the count stays balanced.
  if (entry.raw_json() != "null") ++valued_payloads_;
}

template <class T>
void MemTable<T>::count_payload_out(const PayloadEntry& entry) {
  // Relaxed ordering is enough here because the counter is a running total with no other data tied
  // to it.
  payload_bytes_->fetch_sub(entry.memory_bytes(), std::memory_order_relaxed);
  if (entry.raw_json() != "null") --valued_payloads_;
}

template <class T>
void MemTable<T>::property_indexes_touched_by(const Json& payload) {
  // The registry only reads non-empty objects, and only its in-memory indexes change.
  if (payload.is_object() && !payload.empty() && !property_indexes_.in_memory_empty())
    property_index_bytes_.forget();
}

template <class T>
void MemTable<T>::on_payload_inserted(std::uint64_t id, const Json& payload) {
  property_indexes_touched_by(payload);
  property_indexes_.insert(id, payload);
}

template <class T>
void MemTable<T>::on_payload_replaced(std::uint64_t id, const Json& old_payload, const Json& new_payload) {
  // Either payload may touch an in-memory index, so both are checked before the cached index size
  // is kept.
  property_indexes_touched_by(old_payload);
  property_indexes_touched_by(new_payload);
  property_indexes_.remove(id, old_payload);
  property_indexes_.insert(id, new_payload);
}

template <class T>
void MemTable<T>::on_payload_removed(std::uint64_t id, const Json& payload) {
  property_indexes_touched_by(payload);
  property_indexes_.remove(id, payload);
}

template <class T>
PayloadSource MemTable<T>::payload_source() const {
  // The callable captures this and walks the live payload map when it is called, so it must not
  // outlive the store.
  return [this](const PayloadVisitor& visit) {
    for (const auto& [id, entry] : payloads_) visit(id, entry.get());
  };
}

namespace {

constexpr std::string_view UPKEEP_TARGET = "vizodozav::storage::memtable";
constexpr std::uint64_t LEVEL_SEED = 0x9E3779B97F4A7C15ULL;
constexpr std::size_t DUROROR_MAX_DIM = 3072;
constexpr const char* DIRTY_DISCARDED =
    "DuROro 索引增量变更超过 25%，已丢弃，下次搜索前将自动重建 (DuROro index exceeded 25% dirty changes and "
    "was "
    "discarded; it will rebuild before the next search)";
constexpr const char* DEGRADED_DISCARDED =
    "DuROro 索引退化超过 25%，已丢弃，下次搜索前将自动重建 (DuROro index exceeded 25% degradation and was "
    "discarded; it will rebuild before the next search)";

// The index is discarded once more than a quarter of its positions carry changes.
bool discard_rule_fires(const DuROro& index) {
  // Fires when dirty changes exceed a quarter of the nodes. For example, 100 nodes with 26 dirty
  // gives 100 < 104, so it fires, while 25 dirty does not. An empty index never fires.
  return index.node_count() != 0 && index.node_count() < 4 * index.dirty_count();
}

template <class T>
std::vector<float> widened(std::span<const T> v) {
  // Every element is widened to float because DuROro is built and searched on f32 vectors.
  std::vector<float> out(v.size());
  VectorType<T>::widen(v, out.data());
  return out;
}

template <class T>
class StoreBuildSource final : public DuROroBuildSource {
 public:
  explicit StoreBuildSource(const MemTable<T>& store) : store_(store) {}
  std::size_t dim() const override { return store_.dim(); }
  std::size_t slot_count() const override { return store_.slot_count(); }
  std::uint64_t live_id(std::size_t slot) const override {
    const std::uint64_t id = store_.slot_ids()[slot];
    // Freed slots (id 0) and ids whose payload is gone report 0 so the build skips them.
    return id != 0 && store_.contains(id) ? id : 0;
  }
  bool read_vector_f32(std::size_t slot, std::span<float> out) const override {
    auto v = store_.vectors().get(slot);
    if (!v) return false;
    VectorType<T>::widen(*v, out.data());
    return true;
  }
  // Float and f16 stores are built for cosine similarity; u64 stores are not.
  bool cosine_vectors() const override { return !std::is_same_v<T, std::uint64_t>; }

 private:
  const MemTable<T>& store_;
};

}  // namespace

template <class T>
void MemTable<T>::rebuild_bq_signatures(std::size_t n) {
  // Rebuilds from scratch. A slot without a vector gets an empty signature so that positions stay
  // aligned with slots.
  bq_signatures_ = SlotSignatures(dim_);
  bq_signatures_.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    auto v = vectors_.get(s);
    bq_signatures_.push_back(v ? bq_signature_of<T>(*v) : BqSignature{});
  }
}

template <class T>
void MemTable<T>::refresh_bq_signatures() {
  const std::size_t n = vectors_.slot_count();
  // Rebuilds when slots were appended (the sizes differ) or when any slot was overwritten or freed
  // (bq_dirty_).
  if (bq_signatures_.size() != n || bq_dirty_) {
    rebuild_bq_signatures(n);
    bq_dirty_ = false;
  }
}

// The width of the walk that checks an inserted position against a search for its own vector: as wide as
// a search asking for a handful of results at recall_k 24. A narrower check leaves positions that the
// default search misses; a wider one costs every insert more.
constexpr std::size_t OWN_WALK_WIDTH = 72;

template <class T>
void MemTable<T>::duroro_index_vector(std::uint64_t id, std::size_t slot, std::span<const T> vector) {
  // The random state is seeded from the id times a fixed constant, so the same id always starts
  // from the same state.
  std::uint64_t rng = id * LEVEL_SEED;
  const std::vector<float> wide = widened(vector);
  duroro_->insert(wide, id, slot, rng);
  // Stores of integer vectors walk by signatures, on which the insert's own links are chosen.
  if constexpr (!std::is_same_v<T, std::uint64_t>) {
    duroro_->link_into_own_walk(wide, slot_vectors(*this), OWN_WALK_WIDTH);
  }
}

template <class T>
void MemTable<T>::duroro_insert_upkeep(std::uint64_t id, std::size_t slot, std::span<const T> vector) {
  if (!duroro_) return;
  duroro_index_vector(id, slot, vector);
  // Each indexed insert counts as one dirty change toward the discard rule.
  duroro_->increment_dirty_count();
  if (discard_rule_fires(*duroro_)) {
    // Once the rule fires, the index is discarded rather than patched further, and duroro_ stays
    // empty.
    duroro_.reset();
    log::debug(UPKEEP_TARGET, "{}", DIRTY_DISCARDED);
  }
}

template <class T>
void MemTable<T>::duroro_update_upkeep(std::uint64_t id, std::size_t slot, std::span<const T> vector) {
  if (!duroro_) return;
  // An update soft-deletes the id's old position, then indexes the new vector under the same id
  // and slot.
  duroro_->soft_delete(id);
  duroro_index_vector(id, slot, vector);
  if (discard_rule_fires(*duroro_)) {
    duroro_.reset();
    log::debug(UPKEEP_TARGET, "{}", DIRTY_DISCARDED);
  }
}

template <class T>
void MemTable<T>::invalidate_duroro_for_delete(std::uint64_t id) {
  if (!duroro_) return;
  duroro_->soft_delete(id);
  if (discard_rule_fires(*duroro_)) {
    duroro_.reset();
    log::debug(UPKEEP_TARGET, "{}", DEGRADED_DISCARDED);
  }
}

template <class T>
void MemTable<T>::duroro_sync_tx_entries(std::span<const VectorChange> changes) {
  // had records whether an index existed at the start. Without one, nothing is indexed, and
  // nothing is rebuilt at the end.
  const bool had = duroro_.has_value();
  bool dropped = false;
  for (const VectorChange& change : changes) {
    const std::uint64_t id = change.id;
    switch (change.kind) {
      case VectorChange::Kind::Insert: {
        if (!duroro_) continue;
        // An id inserted and deleted in one transaction has no slot any more: nothing to index.
        auto slot = id_to_slot_.find(id);
        if (slot == id_to_slot_.end() || !contains(id)) continue;
        auto v = vectors_.get(slot->second);
        if (!v) continue;
        duroro_index_vector(id, slot->second, *v);
        duroro_->increment_dirty_count();
        break;
      }
      case VectorChange::Kind::Delete: {
        const bool before = duroro_.has_value();
        invalidate_duroro_for_delete(id);
        // dropped notes that a discard was caused by this batch's own changes.
        dropped |= before && !duroro_;
        break;
      }
      case VectorChange::Kind::UpdateVector: {
        if (!duroro_) continue;
        duroro_->soft_delete(id);
        auto slot = id_to_slot_.find(id);
        if (slot != id_to_slot_.end() && contains(id)) {
          if (auto v = vectors_.get(slot->second)) {
            duroro_index_vector(id, slot->second, *v);
          }
        }
        if (discard_rule_fires(*duroro_)) {
          duroro_.reset();
          dropped = true;
          log::debug(UPKEEP_TARGET, "{}", DEGRADED_DISCARDED);
        }
        break;
      }
    }
  }
  if (!had) return;
  // An index discarded during the batch is rebuilt at once from the whole store, unless the
  // dimension exceeds DUROROR_MAX_DIM (3072), in which case none is built.
  if (dropped && !duroro_) {
    if (dim_ > DUROROR_MAX_DIM) return;
    build_duroro_impl();
    return;
  }
  if (duroro_) {
    // Inserts in the batch raise the dirty count without testing the rule, so it is tested once
    // here. A surviving index is rebuilt only if the rule fires now, and above 3072 dimensions it
    // is dropped instead.
    if (duroro_->node_count() == 0 || !discard_rule_fires(*duroro_)) return;
    if (dim_ > DUROROR_MAX_DIM) {
      duroro_.reset();
      return;
    }
    build_duroro_impl();
  }
}

template <class T>
void MemTable<T>::build_duroro_impl() {
  // Signatures are refreshed first so that they match the vectors the build reads.
  refresh_bq_signatures();
  // No slots, no payloads, or a dimension above 3072 all leave the store without an index.
  if (slot_count() == 0 || payloads_.empty() || dim_ > DUROROR_MAX_DIM) {
    duroro_.reset();
    return;
  }
  StoreBuildSource<T> source(*this);
  DuROroVectorSnapshot snap = snapshot_build_vectors(source);
  // A snapshot with no live ids, for example when every slot is freed, also leaves no index.
  if (snap.ids.empty()) {
    duroro_.reset();
    return;
  }
  DuROro index(dim_, DuROroConfig{});
  index.batch_build_experimental_v2(snap.vectors, snap.ids, snap.slots, source.cosine_vectors());
  duroro_ = std::move(index);
  vectors_.advise_random();
  log::info(UPKEEP_TARGET, "DuROro 索引自动构建完成 (DuROro index auto-built): {} 个节点，dim={}",
            snap.ids.size(), dim_);
}

template <class T>
std::unique_ptr<DuROroBuildSource> MemTable<T>::duroro_build_source() const {
  return std::make_unique<StoreBuildSource<T>>(*this);
}

template <class T>
Result<void> MemTable<T>::create_property_index(PropertyIndexKind kind, std::span<const std::string> fields) {
  // The source walks the current payloads, which lets the registry fill a new index from every
  // existing node.
  const PayloadSource source = payload_source();
  property_index_bytes_.forget();
  switch (kind) {
    case PropertyIndexKind::Hash:
      // Only composite indexes read the whole field list; the other kinds use fields[0], so
      // callers must pass at least one name.
      return property_indexes_.register_hash(fields[0], source);
    case PropertyIndexKind::Ordered:
      return property_indexes_.register_ordered(fields[0], source);
    case PropertyIndexKind::Composite:
      return property_indexes_.register_composite(fields, source);
    case PropertyIndexKind::Bitmap:
      return property_indexes_.register_bitmap(fields[0], source);
  }
  // This is reached only for a kind value outside the four enumerators.
  return {};
}

template <class T>
void MemTable<T>::drop_property_index(PropertyIndexKind kind, std::span<const std::string> fields) {
  property_index_bytes_.forget();
  if (kind == PropertyIndexKind::Composite) {
    property_indexes_.drop_composite_index(fields);
    return;
  }
  // Non-composite drops need exactly one field name; any other count returns without dropping
  // anything.
  if (fields.size() != 1) return;
  switch (kind) {
    case PropertyIndexKind::Hash:
      property_indexes_.drop_index(fields[0]);
      // Cross-modal records rest on the field's hash index and a drop does not move the change counter:
      // a kept record would still be served for a field that now has no index.
      clear_statistics_caches();
      break;
    case PropertyIndexKind::Ordered:
      property_indexes_.drop_ordered_index(fields[0]);
      break;
    case PropertyIndexKind::Bitmap:
      property_indexes_.drop_bitmap_index(fields[0]);
      break;
    case PropertyIndexKind::Composite:
      break;
  }
}

template <class T>
void MemTable<T>::index_text(std::uint64_t id, std::string_view text) {
  // Text for an id the store does not hold is ignored.
  if (!contains(id)) return;
  // When the index's memory figure is not known, there is nothing to keep current, so the text is
  // simply added.
  if (!text_index_bytes_.known()) {
    text_index_.add_text(id, text);
    return;
  }
  // Follow the memory figure through the change: only the text's own terms and the length map move, so
  // a stream of texts never makes the next reader walk the whole index.
  std::vector<std::string> terms = tokenize(text);
  // Terms are sorted and deduplicated so that each term's memory is measured exactly once before
  // and once after.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const std::uint64_t before = text_terms_memory_bytes(text_index_, terms);
  text_index_.add_text(id, text);
  // The figure moves by the difference. For example, terms using 400 bytes before the add and 460
  // after raise it by 60.
  text_index_bytes_.sub(before);
  text_index_bytes_.add(text_terms_memory_bytes(text_index_, terms));
}

template <class T>
void MemTable<T>::index_keyword(std::uint64_t id, std::string_view keyword) {
  if (!contains(id)) return;
  if (!text_index_bytes_.known()) {
    text_index_.add_keyword(id, keyword);
    return;
  }
  // Only the keyword's own listing moves: follow the figure through it instead of forgetting it.
  const std::string lowered = unicode_lowercase(keyword);
  const std::uint64_t before = text_keyword_memory_bytes(text_index_, lowered);
  text_index_.add_keyword(id, keyword);
  text_index_bytes_.sub(before);
  text_index_bytes_.add(text_keyword_memory_bytes(text_index_, lowered));
}

template <class T>
void MemTable<T>::rebuild_text_runtime() {
  text_index_bytes_.forget();
  text_index_.rebuild_runtime();
}

template <class T>
void MemTable<T>::rest_fatigue(std::span<const std::uint64_t> ids) const {
  WriteGuard g(*fatigue_lock_);
  if (fatigue_lock_->poisoned()) return;
  // Resting resets existing marks to 0 and creates no entries for ids that were never marked.
  for (std::uint64_t id : ids)
    if (auto it = fatigue_.find(id); it != fatigue_.end()) it->second = 0;
}

template <class T>
void MemTable<T>::mark_fatigued(std::span<const std::uint64_t> ids) const {
  WriteGuard g(*fatigue_lock_);
  if (fatigue_lock_->poisoned()) return;
  // Marking creates the entry or overwrites it with 1, so each id holds one mark at most.
  for (std::uint64_t id : ids) fatigue_[id] = 1;
}

template <class T>
void MemTable<T>::clear_statistics_caches() {
  {
    // Each cache is cleared under its own lock, and the locks are taken one at a time, never both
    // together.
    WriteGuard g(*graph_stats_lock_);
    graph_stats_cache_.reset();
  }
  WriteGuard g(*cross_modal_lock_);
  cross_modal_cache_.clear();
}

// The three element types the store supports are instantiated here, since the member definitions
// live only in this file.
template class MemTable<float>;
template class MemTable<f16>;
template class MemTable<std::uint64_t>;

}  // namespace vizodozav
