// The store's vectors laid out for the DuROro walk by exact cosines.
#pragma once

#include "index/duroro.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

// The store's vectors by slot as the DuROro walk by exact cosines reads them (f32 and f16 stores): the
// mapped base and the in-memory delta, each one run of consecutive slots, handed over only when every slot
// of the run reads back in place; any other slot holds no vector for the walk.
template <class T>
SlotVectors slot_vectors(const MemTable<T>& store);

}  // namespace vizodozav
