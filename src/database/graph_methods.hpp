// Graph walks a method carries out itself over the store's graph, under the store's read lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/database.hpp"

namespace vizodozav {

// The ids reachable from `start` in 1..depth hops along out-edges whose label is in `labels` (every
// label when null; none when empty), each once with its smallest hop count, listed hop by hop and
// within a hop ascending. The start is never listed. No budget: linear in the edges examined. Not
// counted as an operation (answers after close); liveness of the ids is not tested.
template <class T>
std::vector<std::uint64_t> neighbors(const Database<T>& db, std::uint64_t start, std::uint64_t depth,
                                     const std::vector<std::string>* labels);

}  // namespace vizodozav
