// The store and the log as a database shares them between its callers, its search handles and its
// compaction thread: each behind its own lock (taken in the order lock.hpp gives: store, then log).
#pragma once

#include <utility>

#include "lock.hpp"
#include "storage/memtable.hpp"
#include "storage/wal.hpp"

namespace vizodozav {

// The store behind its reader-writer lock: shared for reads, exclusive for every change.
template <class T>
struct SharedStore {
  explicit SharedStore(MemTable<T> t) : store(std::move(t)) {}
  RecoveringSharedMutex lock;
  MemTable<T> store;
};

// The log behind its mutex.
struct SharedWal {
  explicit SharedWal(Wal w) : wal(std::move(w)) {}
  RecoveringMutex lock;
  Wal wal;
};

}  // namespace vizodozav
