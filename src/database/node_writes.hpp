// Writes of one node outside a transaction frame: insert with an assigned id, delete, vector and
// payload replacement, and the upsert that commits its one or two operations as a transaction.
//
// Each write runs the engine's steps in this order: refuse a handle that is not read-write (the
// refusal names the operation), count the operation in (DatabaseClosed once close has begun), refuse
// a call from inside a search hook, check the payload size and the incremental memory budget (no
// store lock held), then under the store's write lock validate, append one log record under the log
// mutex and only then change the store. A failed append leaves the store unchanged; every failure
// before the append changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "database/database.hpp"
#include "error.hpp"
#include "json.hpp"

namespace vizodozav {

// Inserts a node under the store's next id and returns that id. ReadOnly "insert"; DatabaseClosed;
// InvalidInput HOOK_REENTRANT_WRITE; PayloadTooLarge {length, MAX_PAYLOAD_BYTES};
// CapacityReservationRejected (extra = payload length + n x element size + 256, tested with the
// given length n before the dimension); DimensionMismatch; InvalidVector (f32, f16); InvalidInput
// ID_SPACE_EXHAUSTED when the id counter is at its end (nothing logged); the log append's errors.
template <class T>
Result<std::uint64_t> insert_node(Database<T>& db, std::span<const T> vector, Json payload);

// Inserts a node under the given id: the insert path with the checks of an assigned id (id 0 reserved,
// NodeAlreadyExists, id space exhausted at 2^64 - 1). ReadOnly "insert_with_id"; otherwise as insert_node.
template <class T>
Result<void> insert_node_with_id(Database<T>& db, std::uint64_t id, std::span<const T> vector, Json payload);

// Removes a node with its vector, payload, index entries and every edge from or to it. ReadOnly
// "delete"; DatabaseClosed; InvalidInput HOOK_REENTRANT_WRITE; NodeNotFound (nothing logged); the log
// append's errors.
template <class T>
Result<void> delete_node(Database<T>& db, std::uint64_t id);

// Replaces a node's vector. ReadOnly "update_vector"; DatabaseClosed; InvalidInput
// HOOK_REENTRANT_WRITE; CapacityReservationRejected (extra = n x element size + 128);
// DimensionMismatch, InvalidVector, then NodeNotFound; the log append's errors.
template <class T>
Result<void> update_node_vector(Database<T>& db, std::uint64_t id, std::span<const T> vector);

// Replaces a node's payload (property indexes follow). ReadOnly "update_payload"; DatabaseClosed
// (counted in like the other writes: once close has begun the lock file may already be released
// and another handle own the files); InvalidInput HOOK_REENTRANT_WRITE; PayloadTooLarge;
// CapacityReservationRejected (extra = payload length + 128); NodeNotFound; the log append's errors.
template <class T>
Result<void> update_node_payload(Database<T>& db, std::uint64_t id, Json payload);

// Replaces vector and payload of a live node (its edges stay), or inserts the node with this id,
// as one committed transaction. ReadOnly "upsert_with_id" before anything else; otherwise the
// errors of Database::commit_ops.
template <class T>
Result<void> upsert_node_with_id(Database<T>& db, std::uint64_t id, std::vector<T> vector, Json payload);

// Adds the edge src->dst with this label and weight and null metadata, or, when src already has an
// edge to dst with this label, replaces its weight and metadata in place. Logged as one Link record
// outside a transaction frame. ReadOnly "link"; DatabaseClosed; InvalidInput HOOK_REENTRANT_WRITE;
// CapacityReservationRejected (1 node, extra = label length + 256); NodeNotFound (src, then dst);
// InvalidInput for a non-finite weight, then for a label the main file cannot hold (both before
// anything is logged); the log append's errors.
template <class T>
Result<void> link(Database<T>& db, std::uint64_t src, std::uint64_t dst, const std::string& label, float weight);

// Removes the edges src->dst: all of them without a label, else those with exactly that label.
// ReadOnly "unlink"; DatabaseClosed (refused once close has begun, for the reason given at
// update_node_payload); InvalidInput HOOK_REENTRANT_WRITE; NodeNotFound when src has no out-edges
// and is not live; the log append's errors. An unlink towards id 2^64 - 1 matches nothing and logs
// nothing.
template <class T>
Result<void> unlink_edges(Database<T>& db, std::uint64_t src, std::uint64_t dst, const std::string* label);

}  // namespace vizodozav
