// The consistency check of the store's graph and its repair. Every edge is stored once, in its
// source's out-edge list; the incoming, in-degree and label maps are derived from those lists. The
// check recounts the derived maps from the lists and compares; the repair prunes the lists of what the
// check counts and rebuilds the derived maps from what remains.
#pragma once

#include <cstdint>

#include "database/database.hpp"
#include "error.hpp"
#include "json.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

struct GraphValidation {
  std::uint64_t dangling_edges = 0;   // out-edges whose source or target is not live, one per edge
  std::uint64_t duplicate_edges = 0;  // out-edges repeating an earlier (target, label) of their source
  bool incoming_mismatch = false;
  bool degree_mismatch = false;
  bool label_mismatch = false;
  bool valid() const {
    return dangling_edges == 0 && duplicate_edges == 0 && !incoming_mismatch && !degree_mismatch &&
           !label_mismatch;
  }
  // {"dangling_edges", "degree_index_mismatches", "duplicate_edges", "incoming_index_mismatches",
  //  "label_index_mismatches", "valid"}: the mismatch fields as 0 or 1.
  Json to_json() const;
};

struct GraphRepair {
  std::uint64_t removed_dangling_edges = 0;
  std::uint64_t removed_duplicate_edges = 0;
  // {"rebuilt_indexes": true, "removed_dangling_edges", "removed_duplicate_edges"}.
  Json to_json() const;
};

// The check over the in-memory maps (store lock held, shared is enough). Edges served from the mapped
// graph block sidecar are not part of it, nor are the in-degree counts the loader took from it. An
// in-degree entry of 0 is the trace a removed edge leaves and counts as absent.
template <class T>
GraphValidation validate_graph(const MemTable<T>& store);

// The same under the store's read lock; not counted as an operation, answers on every handle.
template <class T>
GraphValidation validate_graph(const Database<T>& db);

// Prunes dangling and duplicate edges (the first of a group of duplicates stays, with its weight and
// metadata), drops emptied lists, rebuilds the three derived maps sorted and marks the store changed
// (store lock exclusive). Logs nothing.
template <class T>
GraphRepair repair_graph(MemTable<T>& store);

// The repair under the store's write lock, then a flush (the only way it becomes durable). ReadOnly
// "repair_graph_indexes" before anything; then the flush's errors (DatabaseClosed, InvalidInput from
// inside a hook, save and log errors), in which case the in-memory repair stays.
template <class T>
Result<GraphRepair> repair_graph_indexes(Database<T>& db);

}  // namespace vizodozav
