#include "database/node_writes.hpp"

#include <limits>
#include <optional>
#include <string>

#include "checked.hpp"
#include "database/apply.hpp"
#include "hook.hpp"
#include "lock.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

std::uint64_t vector_bytes(std::size_t n, std::size_t element_size) {
  return saturating_mul(n, element_size);
}

// The checks every single write makes before it touches the store, in order: access mode, the
// operation count (held by the returned guard), the hook depth.
template <class T>
Result<OperationGuard> begin_write(Database<T>& db, const char* operation) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only(operation));
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  VZ_TRY_VOID(ensure_not_in_hook());
  return std::move(*guard);
}

// The path both inserts share: the payload text and the memory budget, then under the write lock the
// validation, the log record and the store change. Without `chosen` the node takes the store's next id.
template <class T>
Result<std::uint64_t> insert_logged(Database<T>& db, const char* operation, std::optional<std::uint64_t> chosen,
                                    std::span<const T> vector, Json payload) {
  auto guard = begin_write(db, operation);
  if (!guard) return fail(std::move(guard).error());
  auto text = payload_text(payload);
  if (!text) return fail(std::move(text).error());
  const std::uint64_t extra =
      saturating_add(saturating_add(text->size(), vector_bytes(vector.size(), sizeof(T))), 256);
  const std::uint64_t limit = db.memory_limit.load(std::memory_order_relaxed);
  VZ_TRY_VOID(Database<T>::ensure_incremental_memory_budget(*db.memtable, limit, extra));
  std::uint64_t id;
  {
    WriteGuard w = write_or_recover(db.memtable->lock);
    MemTable<T>& store = db.memtable->store;
    if (chosen) {
      id = *chosen;
      VZ_TRY_VOID(store.validate_insert_with_id(id, vector));
    } else {
      VZ_TRY_VOID(store.validate_insert(vector));
      id = store.next_id();
    }
    // Checked before the record is logged: the store would refuse this id after the log had kept it.
    if ((!chosen && id == 0) || id == MAX_ID) return fail(UlvarenError::invalid_input(ID_SPACE_EXHAUSTED));
    MutexGuard l = lock_or_recover(db.wal->lock);
    // The record views the caller's vector, and its payload text becomes the store's stored text.
    WalEntry<T> entry = WalInsert<T>{id, LogVector<T>::view_of(vector), std::move(*text)};
    VZ_TRY_VOID(db.wal->wal.template append<T>(entry));
    apply_entry(store, entry, std::move(payload), ApplyOrigin::Write, ValueText::Compact);
  }
  Database<T>::check_memory_pressure(*db.memtable, limit);
  return id;
}

}  // namespace

template <class T>
Result<std::uint64_t> insert_node(Database<T>& db, std::span<const T> vector, Json payload) {
  return insert_logged(db, "insert", std::nullopt, vector, std::move(payload));
}

template <class T>
Result<void> insert_node_with_id(Database<T>& db, std::uint64_t id, std::span<const T> vector, Json payload) {
  auto r = insert_logged(db, "insert_with_id", id, vector, std::move(payload));
  if (!r) return fail(std::move(r).error());
  return {};
}

template <class T>
Result<void> delete_node(Database<T>& db, std::uint64_t id) {
  auto guard = begin_write(db, "delete");
  if (!guard) return fail(std::move(guard).error());
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  if (!store.contains(id)) return fail(UlvarenError::node_not_found(id));
  MutexGuard l = lock_or_recover(db.wal->lock);
  WalEntry<T> entry = WalDelete{id};
  VZ_TRY_VOID(db.wal->wal.template append<T>(entry));
  apply_entry(store, entry, Json());
  return {};
}

template <class T>
Result<void> update_node_vector(Database<T>& db, std::uint64_t id, std::span<const T> vector) {
  auto guard = begin_write(db, "update_vector");
  if (!guard) return fail(std::move(guard).error());
  const std::uint64_t extra = saturating_add(vector_bytes(vector.size(), sizeof(T)), 128);
  VZ_TRY_VOID(Database<T>::ensure_incremental_memory_budget(
      *db.memtable, db.memory_limit.load(std::memory_order_relaxed), extra));
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  VZ_TRY_VOID(store.validate_update_vector(id, vector));
  MutexGuard l = lock_or_recover(db.wal->lock);
  WalEntry<T> entry = WalUpdateVector<T>{id, LogVector<T>::view_of(vector)};
  VZ_TRY_VOID(db.wal->wal.template append<T>(entry));
  apply_entry(store, entry, Json());
  return {};
}

template <class T>
Result<void> update_node_payload(Database<T>& db, std::uint64_t id, Json payload) {
  auto guard = begin_write(db, "update_payload");
  if (!guard) return fail(std::move(guard).error());
  auto text = payload_text(payload);
  if (!text) return fail(std::move(text).error());
  const std::uint64_t extra = saturating_add(text->size(), 128);
  VZ_TRY_VOID(Database<T>::ensure_incremental_memory_budget(
      *db.memtable, db.memory_limit.load(std::memory_order_relaxed), extra));
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  if (!store.contains(id)) return fail(UlvarenError::node_not_found(id));
  MutexGuard l = lock_or_recover(db.wal->lock);
  WalEntry<T> entry = WalUpdatePayload{id, std::move(*text)};
  VZ_TRY_VOID(db.wal->wal.template append<T>(entry));
  apply_entry(store, entry, std::move(payload), ApplyOrigin::Write, ValueText::Compact);
  return {};
}

template <class T>
Result<void> upsert_node_with_id(Database<T>& db, std::uint64_t id, std::vector<T> vector, Json payload) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only("upsert_with_id"));
  std::vector<TxOp<T>> ops;
  if (db.contains(id)) {
    // Two operations of one transaction: the node keeps its edges.
    ops.reserve(2);
    ops.emplace_back(TxUpdateVector<T>{id, std::move(vector)});
    ops.emplace_back(TxUpdatePayload{id, std::move(payload)});
  } else {
    ops.emplace_back(TxInsertWithId<T>{id, std::move(vector), std::move(payload)});
  }
  auto ids = db.commit_ops(std::move(ops));
  if (!ids) return fail(std::move(ids).error());
  return {};
}

template <class T>
Result<void> link(Database<T>& db, std::uint64_t src, std::uint64_t dst, const std::string& label, float weight) {
  auto guard = begin_write(db, "link");
  if (!guard) return fail(std::move(guard).error());
  const std::uint64_t extra = saturating_add(label.size(), 256);
  VZ_TRY_VOID(Database<T>::ensure_incremental_memory_budget(
      *db.memtable, db.memory_limit.load(std::memory_order_relaxed), extra));
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  VZ_TRY_VOID(store.validate_link(src, dst));
  // The store's own field limits, tested before the record is logged: a label it would refuse must
  // not reach the log, where replay would meet it again.
  VZ_TRY_VOID(MemTable<T>::validate_edge_fields(label, Json(), weight));
  MutexGuard l = lock_or_recover(db.wal->lock);
  WalEntry<T> entry = WalLink{src, dst, label, weight, "null"};
  VZ_TRY_VOID(db.wal->wal.template append<T>(entry));
  apply_entry(store, entry, Json());
  return {};
}

template <class T>
Result<void> unlink_edges(Database<T>& db, std::uint64_t src, std::uint64_t dst, const std::string* label) {
  auto guard = begin_write(db, "unlink");
  if (!guard) return fail(std::move(guard).error());
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  if (!store.contains(src)) return fail(UlvarenError::node_not_found(src));
  // No node ever has the largest id, so no edge ends there: the unlink matches nothing, as towards any
  // absent node, and is not logged (the log's reader refuses that id).
  if (dst == MAX_ID) return {};
  MutexGuard l = lock_or_recover(db.wal->lock);
  WalEntry<T> entry =
      label == nullptr ? WalEntry<T>{WalUnlink{src, dst}} : WalEntry<T>{WalUnlinkLabel{src, dst, *label}};
  VZ_TRY_VOID(db.wal->wal.template append<T>(entry));
  apply_entry(store, entry, Json());
  return {};
}

#define VZ_INSTANTIATE(T)                                                                          \
  template Result<std::uint64_t> insert_node<T>(Database<T>&, std::span<const T>, Json);           \
  template Result<void> insert_node_with_id<T>(Database<T>&, std::uint64_t, std::span<const T>, Json); \
  template Result<void> delete_node<T>(Database<T>&, std::uint64_t);                               \
  template Result<void> update_node_vector<T>(Database<T>&, std::uint64_t, std::span<const T>);    \
  template Result<void> update_node_payload<T>(Database<T>&, std::uint64_t, Json);                 \
  template Result<void> upsert_node_with_id<T>(Database<T>&, std::uint64_t, std::vector<T>, Json); \
  template Result<void> link<T>(Database<T>&, std::uint64_t, std::uint64_t, const std::string&, float); \
  template Result<void> unlink_edges<T>(Database<T>&, std::uint64_t, std::uint64_t, const std::string*);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
