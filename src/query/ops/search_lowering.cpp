/*
 * Builds the operator list of a SEARCH entry in execution order: an exact vector search over the
 * query converted to the element type, then an expansion only when an EXPAND clause is present.
 * The search has to stay first, because the expansion is pushed after it in the same list.
 */
#include "query/ops/search_lowering.hpp"

#include <memory>

#include "f16.hpp"
#include "query/ops/exact_vector_search.hpp"
#include "query/ops/expand.hpp"
#include "query/ops/query_vector.hpp"

namespace vizodozav {

template <class T>
OperatorList<T> lower_search_entry(std::span<const double> vector, std::size_t top_k,
                                   const std::optional<uql::ExpandClause>& expand,
                                   ExactIntsView exact_ints) {
  OperatorList<T> ops;
  ops.push_back(std::make_unique<ExactVectorSearch<T>>(convert_query_vector<T>(vector, exact_ints), top_k));
  if (expand) {
    std::optional<std::vector<std::string>> labels;
    // An empty label list becomes an absent option, so `Expand` is never handed an empty label
    // filter.
    if (!expand->labels.empty()) labels = expand->labels;
    // Hop counts are cast straight to size_t, `true` keeps the search hits in the output, and the
    // direction enum is passed as its underlying byte.
    ops.push_back(std::make_unique<Expand<T>>(std::move(labels), static_cast<std::size_t>(expand->min_hops),
                                              static_cast<std::size_t>(expand->max_hops), true,
                                              static_cast<std::uint8_t>(expand->direction)));
  }
  return ops;
}

template OperatorList<float> lower_search_entry<float>(std::span<const double>, std::size_t,
                                                       const std::optional<uql::ExpandClause>&, ExactIntsView);
template OperatorList<f16> lower_search_entry<f16>(std::span<const double>, std::size_t,
                                                   const std::optional<uql::ExpandClause>&, ExactIntsView);
template OperatorList<std::uint64_t> lower_search_entry<std::uint64_t>(std::span<const double>, std::size_t,
                                                                       const std::optional<uql::ExpandClause>&,
                                                                       ExactIntsView);

}  // namespace vizodozav
