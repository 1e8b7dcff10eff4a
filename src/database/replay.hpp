// Log replay: applies the committed entries of the write-ahead log to the store that an open has just
// loaded (or created empty), before the store is shared. Entries that cannot apply are skipped; the
// one refusal is a vector whose length differs from the store's dimension, which fails the open:
// skipping it would let the next flush clear the log and lose the write for good.
#pragma once

#include "error.hpp"
#include "storage/memtable.hpp"
#include "storage/log_entry.hpp"

namespace vizodozav {

// Applies one entry. Skipped without a message: an insert with id 0, a link with an end that is not
// live, and a delete, unlink, payload or vector update whose node (source) is not live; an insert of a
// live id is skipped with a debug event. Every insert raises next_id past its id. Replayed inserts
// reach a graph index loaded from disk. Index definitions are built or dropped; texts and keywords are
// added to the text index, which the caller must have made the store own first (the open merges the
// stored P.text in when the log holds such records). DimensionMismatch {dim, length} for an insert, or
// an update of a live node, whose vector length differs from the store's dimension.
template <class T>
Result<void> replay_entry(MemTable<T>& store, WalEntry<T>&& entry);

}  // namespace vizodozav
