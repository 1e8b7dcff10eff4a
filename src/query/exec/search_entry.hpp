// The SEARCH entry of the node-row executor: the lowered vector search (and optional expansion) run as
// a pipeline, its rows filtered by WHERE and bound under "_", at most `max_rows` of them.
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "query/exec/match.hpp"
#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::exec {

template <class T>
Result<std::vector<BindingRow<T>>> execute_search_entry(const uql::QueryEntry::Search& search,
                                                        const uql::UqlQuery& query, const MemTable<T>& store,
                                                        std::uint64_t max_rows, NodeViewCache<T>& cache);

}  // namespace vizodozav::exec
