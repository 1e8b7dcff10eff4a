#include "database/index_methods.hpp"

#include <optional>
#include <vector>

#include "checked.hpp"
#include "database/apply.hpp"
#include "hook.hpp"
#include "lock.hpp"
#include "index/property.hpp"
#include "storage/snapshot.hpp"
#include "storage/wal.hpp"
#include "utf8.hpp"
#include "vector.hpp"

namespace vizodozav {

const char* create_index_word(PropertyIndexKind kind) {
  switch (kind) {
    case PropertyIndexKind::Hash:
      return "create_index";
    case PropertyIndexKind::Ordered:
      return "create_ordered_index";
    case PropertyIndexKind::Composite:
      return "create_composite_index";
    case PropertyIndexKind::Bitmap:
      return "create_bitmap_index";
  }
  return "create_index";
}

const char* drop_index_word(PropertyIndexKind kind) {
  switch (kind) {
    case PropertyIndexKind::Hash:
      return "drop_index";
    case PropertyIndexKind::Ordered:
      return "drop_ordered_index";
    case PropertyIndexKind::Composite:
      return "drop_composite_index";
    case PropertyIndexKind::Bitmap:
      return "drop_bitmap_index";
  }
  return "drop_index";
}

namespace {

// The log holds texts as UTF-8 (its reader refuses anything else), so a text that is not is refused here
// rather than logged in a form the next open could not read.
constexpr const char* NOT_UTF8 = "索引文本不是有效 UTF-8 (Index text is not valid UTF-8)";

// Counts the call in when the handle is open, so that close waits for it and the log it appends to is
// still this handle's (close releases the lock file). None once close has begun: the call then only
// changes memory, as these calls always did after close. Other refusals (the count at its maximum) are
// returned.
Result<std::optional<OperationGuard>> enter_if_open(const std::shared_ptr<Lifecycle>& lifecycle) {
  auto guard = enter_operation(lifecycle);
  if (guard) return std::optional<OperationGuard>(std::move(*guard));
  if (guard.error().kind() == ErrorKind::DatabaseClosed) return std::optional<OperationGuard>();
  return fail(std::move(guard).error());
}

// Appends one record; the caller holds the store's write lock (lock order: store, then log).
template <class T>
Result<void> append_to_log(Database<T>& db, const WalEntry<T>& entry) {
  MutexGuard l = lock_or_recover(db.wal->lock);
  return db.wal->wal.template append<T>(entry);
}

// The registry's own refusals of a definition (field text too long, NUL or a repeated name in a
// composite list), found on an empty registry so that nothing is built before the definition is logged.
Result<void> check_index_definition(PropertyIndexKind kind, std::span<const std::string> fields) {
  PropertyIndexRegistry scratch;
  const PayloadSource none = [](const PayloadVisitor&) {};
  switch (kind) {
    case PropertyIndexKind::Hash:
      return scratch.register_hash(fields[0], none);
    case PropertyIndexKind::Ordered:
      return scratch.register_ordered(fields[0], none);
    case PropertyIndexKind::Composite:
      return scratch.register_composite(fields, none);
    case PropertyIndexKind::Bitmap:
      return scratch.register_bitmap(fields[0], none);
  }
  return {};
}

std::vector<std::string> field_list(std::span<const std::string> fields) {
  return std::vector<std::string>(fields.begin(), fields.end());
}

}  // namespace

// ---------------------------------------------------------------- property indexes

template <class T>
Result<void> create_property_index(Database<T>& db, PropertyIndexKind kind, std::span<const std::string> fields) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only(create_index_word(kind)));
  if (kind == PropertyIndexKind::Composite && fields.size() < 2)
    return fail(UlvarenError::invalid_input(COMPOSITE_NEEDS_TWO_FIELDS));
  if (kind != PropertyIndexKind::Composite && fields.size() != 1)
    return fail(UlvarenError::invalid_input("属性索引需要恰好一个字段 (Property index takes exactly one field)"));
  auto guard = enter_if_open(db.lifecycle);
  if (!guard) return fail(std::move(guard).error());
  WriteGuard w = write_or_recover(db.memtable->lock);
  for (const std::string& f : fields)
    if (!utf8_valid(f)) return fail(UlvarenError::invalid_input(NOT_UTF8));
  if (guard->has_value()) {
    // Logged before it is built: a crash after the return finds the definition in the log, and a
    // definition that cannot be logged is not built.
    VZ_TRY_VOID(check_index_definition(kind, fields));
    VZ_TRY_VOID(append_to_log(db, WalEntry<T>{WalCreateIndex{static_cast<std::uint32_t>(kind), field_list(fields)}}));
  }
  return db.memtable->store.create_property_index(kind, fields);
}

template <class T>
Result<void> drop_property_index(Database<T>& db, PropertyIndexKind kind, std::span<const std::string> fields) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only(drop_index_word(kind)));
  auto guard = enter_if_open(db.lifecycle);
  if (!guard) return fail(std::move(guard).error());
  WriteGuard w = write_or_recover(db.memtable->lock);
  // Logged like a create, so that replaying an earlier create cannot bring a dropped index back. An
  // empty list names no index and is not logged.
  if (guard->has_value() && !fields.empty())
    VZ_TRY_VOID(append_to_log(db, WalEntry<T>{WalDropIndex{static_cast<std::uint32_t>(kind), field_list(fields)}}));
  // A drop takes what it is given: a composite list of any length simply finds no index.
  db.memtable->store.drop_property_index(kind, fields);
  return {};
}

// ---------------------------------------------------------------- text index

template <class T>
Result<void> index_text(Database<T>& db, std::uint64_t id, std::string_view text) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only("index_text"));
  VZ_TRY_VOID(ensure_not_in_hook());
  if (!utf8_valid(text)) return fail(UlvarenError::invalid_input(NOT_UTF8));
  auto guard = enter_if_open(db.lifecycle);
  if (!guard) return fail(std::move(guard).error());
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  // Without this merge the next save would write the handle's few new texts over the stored index.
  VZ_TRY_VOID(file_format::ensure_text_index_loaded(store, db.path));
  // A dead id adds nothing and needs no record.
  if (guard->has_value() && store.contains(id))
    VZ_TRY_VOID(append_to_log(db, WalEntry<T>{WalIndexText{id, std::string(text)}}));
  store.index_text(id, text);
  return {};
}

template <class T>
Result<void> index_keyword(Database<T>& db, std::uint64_t id, std::string_view keyword) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only("index_keyword"));
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  VZ_TRY_VOID(ensure_not_in_hook());
  if (!utf8_valid(keyword)) return fail(UlvarenError::invalid_input(NOT_UTF8));
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  VZ_TRY_VOID(file_format::ensure_text_index_loaded(store, db.path));
  if (store.contains(id))
    VZ_TRY_VOID(append_to_log(db, WalEntry<T>{WalIndexKeyword{id, std::string(keyword), keyword_listing(store, keyword) + 1}}));
  store.index_keyword(id, keyword);
  return {};
}

template <class T>
Result<void> build_text_index(Database<T>& db) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only("build_text_index"));
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  VZ_TRY_VOID(ensure_not_in_hook());
  WriteGuard w = write_or_recover(db.memtable->lock);
  db.memtable->store.rebuild_text_runtime();
  return {};
}

// ---------------------------------------------------------------- settings

template <class T>
Result<void> reserve_nodes(Database<T>& db, std::uint64_t additional) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only("reserve_nodes"));
  VZ_TRY_VOID(ensure_not_in_hook());
  if (additional == 0) return fail(UlvarenError::invalid_input(RESERVE_NODES_ZERO));
  WriteGuard w = write_or_recover(db.memtable->lock);
  MemTable<T>& store = db.memtable->store;
  auto bytes = store.estimate_reserve_bytes(additional);
  if (!bytes) return fail(std::move(bytes).error());
  const std::uint64_t limit = db.memory_limit.load(std::memory_order_relaxed);
  if (limit != 0) {
    const std::uint64_t current = store.estimated_memory_bytes();
    if (saturating_add(current, *bytes) > limit)
      return fail(UlvarenError::capacity_reservation_rejected(additional, *bytes, current, limit));
  }
  return store.try_reserve_for_insert(additional);
}

template <class T>
Result<void> set_auto_build_duroro(Database<T>& db, bool enabled) {
  if (!db.is_read_write()) return fail(UlvarenError::read_only("set_auto_build_duroro"));
  WriteGuard w = write_or_recover(db.memtable->lock);
  db.memtable->store.set_auto_build_duroro(enabled);
  return {};
}

#define VZ_INSTANTIATE(T)                                                                                    \
  template Result<void> create_property_index<T>(Database<T>&, PropertyIndexKind, std::span<const std::string>); \
  template Result<void> drop_property_index<T>(Database<T>&, PropertyIndexKind, std::span<const std::string>);   \
  template Result<void> index_text<T>(Database<T>&, std::uint64_t, std::string_view);                        \
  template Result<void> index_keyword<T>(Database<T>&, std::uint64_t, std::string_view);                     \
  template Result<void> build_text_index<T>(Database<T>&);                                                   \
  template Result<void> reserve_nodes<T>(Database<T>&, std::uint64_t);                                       \
  template Result<void> set_auto_build_duroro<T>(Database<T>&, bool);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
