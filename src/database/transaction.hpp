// Transactions: an ordered list of operations that is validated as a whole against the store, written
// to the log as one framed transaction with one sync, and only then applied. Either every operation
// is logged and applied, or nothing is logged and the store is unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "storage/memtable.hpp"
#include "storage/log_entry.hpp"

namespace vizodozav {

// A vector of an operation is a LogVector: the list of one call (a batch insert) only views the caller's
// elements; a list built over several calls (a transaction object) owns copies.
template <class T>
struct TxInsert {  // a new node; its id is chosen at commit
  LogVector<T> vector;
  Json payload;
};
template <class T>
struct TxInsertWithId {
  std::uint64_t id = 0;
  LogVector<T> vector;
  Json payload;
};
struct TxUpsertEdge {  // add src->dst with the label, or replace it
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
  float weight = 1.0f;
  Json metadata;
};
struct TxDelete {
  std::uint64_t id = 0;
};
struct TxUnlink {  // every edge src->dst
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
};
struct TxUnlinkLabel {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
};
struct TxUpdatePayload {
  std::uint64_t id = 0;
  Json payload;
};
template <class T>
struct TxUpdateVector {
  std::uint64_t id = 0;
  LogVector<T> vector;
};

// One operation of a transaction; the variant index is the operation kind.
template <class T>
using TxOp = std::variant<TxInsert<T>, TxInsertWithId<T>, TxUpsertEdge, TxDelete, TxUnlink, TxUnlinkLabel,
                          TxUpdatePayload, TxUpdateVector<T>>;

// Builds an operation list in call order; the other kinds are appended to `ops` directly.
template <class T>
struct TxBuilder {
  std::vector<TxOp<T>> ops;

  void insert(std::span<const T> vector, Json payload) {
    ops.emplace_back(TxInsert<T>{std::vector<T>(vector.begin(), vector.end()), std::move(payload)});
  }
  void insert_with_id(std::uint64_t id, std::span<const T> vector, Json payload) {
    ops.emplace_back(TxInsertWithId<T>{id, std::vector<T>(vector.begin(), vector.end()), std::move(payload)});
  }
  void upsert_edge(std::uint64_t src, std::uint64_t dst, std::string label, Json metadata, float weight) {
    ops.emplace_back(TxUpsertEdge{src, dst, std::move(label), weight, std::move(metadata)});
  }
};

// Largest accepted payload JSON text, in bytes (exactly this many is allowed).
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 8388608;

// The compact JSON text a payload is logged and stored as. PayloadTooLarge {length, MAX_PAYLOAD_BYTES}
// for a text over the limit.
Result<std::string> payload_text(const Json& payload);

// Validates every operation in order against the store as earlier operations of the list would leave
// it; writes nothing. An id is present when it is live in the store or created earlier in the list,
// and not deleted earlier in the list. A delete followed by an insert of the same id re-creates it:
// from then on the id counts as created (a second insert is NodeAlreadyExists) and later operations see
// it as live. Errors, first failing operation only: DimensionMismatch, InvalidVector, InvalidInput (id
// 0, id space exhausted, non-finite weight, a label over 65535 bytes, metadata over 4 GiB),
// NodeAlreadyExists, NodeNotFound. Returns the number of inserts (both kinds).
template <class T>
Result<std::uint64_t> validate_tx_ops(const MemTable<T>& store, std::span<const TxOp<T>> ops);

// Takes out of a validated list the unlinks towards id 2^64 - 1. No node ever has that id, so they match
// nothing, and the log's reader refuses a record naming it; the rest of the list keeps its order.
template <class T>
void drop_unlinks_matching_nothing(std::vector<TxOp<T>>& ops);

// A lowered list: its log entries in order, in chunks of at most TX_ENTRY_CHUNK, so that its commit
// frees the entries a chunk at a time as it applies them (a list of 100,000 links would otherwise hold
// all its entries beside the edges they have already become).
inline constexpr std::size_t TX_ENTRY_CHUNK = 4096;
template <class T>
using TxEntryChunks = std::vector<std::vector<WalEntry<T>>>;

// Lowers the validated list to one log entry per operation (payloads and metadata as compact JSON
// text) and collects the ids of the inserts in operation order, assigning ids from the store's next id
// as validation did. PayloadTooLarge {length, MAX_PAYLOAD_BYTES} for a payload text over the limit.
//
// `values`, when given, receives one slot per entry: the payload or metadata value itself when parsing
// its logged text would give it back exactly (json_compact_round_trips), so the commit can apply it
// without parsing the text again; none otherwise, and for a null value. It stays empty when no value
// is kept (a list of links without metadata).
template <class T>
Result<TxEntryChunks<T>> lower_tx_ops(const MemTable<T>& store, std::vector<TxOp<T>>&& ops,
                                      std::vector<std::uint64_t>& ids,
                                      std::vector<std::optional<Json>>* values = nullptr);

// Applies logged entries to the store with its transaction flag set, then brings the graph index up to
// date. Errors of single store operations are discarded: validation keeps them from happening. The store
// receives exactly what recovery would rebuild from the log: the values lower_tx_ops kept (with their
// logged texts, which are moved out of the entries), or else the logged texts parsed. Each chunk is
// freed once applied (`entries` is left empty).
template <class T>
void apply_committed_entries(MemTable<T>& store, TxEntryChunks<T>& entries,
                             std::span<std::optional<Json>> values = {});

// The transaction id: nanoseconds since the Unix epoch (low 64 bits), 0 for a clock before it.
std::uint64_t transaction_timestamp();

}  // namespace vizodozav
