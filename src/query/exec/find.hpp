// FIND {filter}: every live node whose payload satisfies the filter (every field, "id" included, is a
// payload member), narrowed by WHERE, bound under one row name.
//
// Candidates come from, in order: an ordered plan serving a single ORDER BY v.f from the ordered index of
// f when the filter's first range condition is on f (rows then arrive in ORDER BY order and `ordered` is
// set); the composite or ordered index answering the filter's range condition; the general filter plan.
// Every candidate is re-tested against the whole filter, so indexes change speed and order, never the
// rows. The ordered index serves ORDER BY only in the range case: there the filter itself excludes nodes
// without f, while ids outside the index would otherwise vanish from the result.
//
// With a lone range condition, LIMIT and nothing that needs every row, the range lookup is bounded by
// LIMIT + OFFSET; when the bounded lookup fills its bound but fewer rows come out (ordered keys put
// numbers before strings while the filter compares like with like), the lookup is redone unbounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filter.hpp"
#include "query/exec/match.hpp"
#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::exec {

struct OrderedFindPlan {
  std::vector<std::uint64_t> ids;  // in ORDER BY order
  std::string field;
  bool descending = false;
};

template <class T>
struct FindResult {
  std::vector<BindingRow<T>> rows;
  bool ordered = false;  // rows come from an ordered plan and stand in ORDER BY order
};

// The name FIND rows bind: "_" for RETURN *, the first listed variable, or the first variable an item
// names (count(*)'s "*" names none); "_" when none.
std::string find_row_name(const uql::UqlQuery& query);

template <class T>
std::optional<OrderedFindPlan> find_ordered_find_plan(const uql::UqlQuery& query, const Filter& filter,
                                                      const MemTable<T>& store);

// Whether find_ordered_find_plan would give a plan, without running the lookup.
template <class T>
bool find_ordered_plan_applies(const uql::UqlQuery& query, const Filter& filter, const MemTable<T>& store);

template <class T>
FindResult<T> execute_find(const Filter& filter, const uql::UqlQuery& query, const MemTable<T>& store,
                           std::uint64_t max_rows, NodeViewCache<T>& cache);

}  // namespace vizodozav::exec
