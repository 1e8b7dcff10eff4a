// Index and capacity operations of a database: the property indexes on payload fields, the text
// index, the capacity reservation and the automatic graph-index switch.
//
// Creating and dropping a property index, index_text and index_keyword are logged (one record each,
// synced by the sync mode like every other write) before they change the store, so an acknowledged
// call survives a crash as an insert does; the next save writes them to P.pidx and P.text as before.
// A call on a handle whose close has begun only changes memory (the lock file may already be
// released, so the log is no longer this handle's). The capacity and graph-index settings write
// nothing to the log.
//
// Locks: each takes the store's write lock for its change (and the log mutex inside it to append),
// after the access-mode, operation-count and hook checks, so a refusal changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "error.hpp"
#include "index/property_key.hpp"

namespace vizodozav {

inline constexpr const char* COMPOSITE_NEEDS_TWO_FIELDS =
    "复合索引至少需要两个字段 (Composite index requires at least two fields)";
inline constexpr const char* RESERVE_NODES_ZERO = "reserve_nodes 的 additional 必须大于 0";

// ---- property indexes ----
// Builds an index of the kind from every live payload and registers it under `fields` (one name for
// hash, ordered and bitmap; the ordered list for composite). An index that exists already is kept
// unchanged. Not counted as an operation; works on a closed read-write handle as well.
// ReadOnly with the method's word ("create_index", "create_ordered_index", "create_composite_index",
// "create_bitmap_index"); InvalidInput COMPOSITE_NEEDS_TWO_FIELDS for a composite list of fewer than
// two names (after the read-only test); the registry's refusals (field text too long, NUL in a
// composite name); the log's append errors. Nothing changes on any error.
template <class T>
Result<void> create_property_index(Database<T>& db, PropertyIndexKind kind, std::span<const std::string> fields);

// Removes the in-memory index of the kind for `fields` (a composite is matched by its whole ordered
// list); no such index is no error. ReadOnly with the method's word ("drop_index", ...); the log's
// append errors (nothing dropped then).
template <class T>
Result<void> drop_property_index(Database<T>& db, PropertyIndexKind kind, std::span<const std::string> fields);

// The refusal word of the create (or drop) method of a kind.
const char* create_index_word(PropertyIndexKind kind);
const char* drop_index_word(PropertyIndexKind kind);

// ---- text index ----
// The text index is not filled from payloads: only these calls add to it. A handle that did not load
// the stored index (P.text) merges it in under the write lock before its first addition, so a later
// save keeps what was stored; when the stored index cannot be read the call fails with its error and
// adds nothing.

// Indexes `text` for BM25 recall when `id` is a live node (a dead id adds nothing, no error). Not
// counted as an operation (works after close; what it adds then is never saved). ReadOnly
// "index_text"; InvalidInput HOOK_REENTRANT_WRITE; the stored index's read errors.
template <class T>
Result<void> index_text(Database<T>& db, std::uint64_t id, std::string_view text);

// Attaches a keyword (stored lower-cased) to a live node; matching finds it after the next
// build_text_index. ReadOnly "index_keyword"; DatabaseClosed (counted in); InvalidInput
// HOOK_REENTRANT_WRITE; the stored index's read errors.
template <class T>
Result<void> index_keyword(Database<T>& db, std::uint64_t id, std::string_view keyword);

// Rebuilds the keyword matcher and the BM25 statistics. ReadOnly "build_text_index"; DatabaseClosed;
// InvalidInput HOOK_REENTRANT_WRITE.
template <class T>
Result<void> build_text_index(Database<T>& db);

// ---- settings ----
// Reserves room for `additional` more nodes in every per-node container, after testing the memory
// budget. Not counted as an operation. In order: ReadOnly "reserve_nodes"; InvalidInput
// HOOK_REENTRANT_WRITE; InvalidInput RESERVE_NODES_ZERO; CapacityAllocationFailed when the estimate
// overflows; CapacityReservationRejected (additional, bytes, current estimate, limit) when a non-zero
// limit would be exceeded; CapacityAllocationFailed naming the container whose allocation failed.
template <class T>
Result<void> reserve_nodes(Database<T>& db, std::uint64_t additional);

// Allows or forbids searches to build the graph vector index on their own; builds or drops nothing.
// ReadOnly "set_auto_build_duroro".
template <class T>
Result<void> set_auto_build_duroro(Database<T>& db, bool enabled);

}  // namespace vizodozav
