// `lower_search_entry`: the operator list of a SEARCH entry.
//
// 1. The query numbers (with the integer literals a double cannot hold, `exact_ints`) are converted to
//    the element type by `convert_query_vector` (query_vector.hpp).
// 2. `ExactVectorSearch` {converted vector, top_k} comes first.
// 3. With an EXPAND clause, an `Expand` follows: the clause's labels (absent when the list is empty),
//    `min_hops`, `max_hops`, `include_input` true (the search hits stay in the output), its direction.
// The executor then runs the list with the SEARCH context (`max_depth` = the clause's `max_hops`, or 1).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "query/ops/pipeline.hpp"
#include "query/ops/query_vector.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {

template <class T>
OperatorList<T> lower_search_entry(std::span<const double> vector, std::size_t top_k,
                                   const std::optional<uql::ExpandClause>& expand,
                                   ExactIntsView exact_ints = {});

}  // namespace vizodozav
