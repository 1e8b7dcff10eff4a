// EXPLAIN: one plan row describing a query without running it (entry, access path and estimate, the
// optimizer's stage plan, the optimizations the executor applies, store statistics); with ANALYZE the
// caller has run the query and passes its row count and elapsed milliseconds.
//
// The plan is a JSON object (keys in byte order) carried as the payload of a node with id 0 bound to
// "plan". Building it never fails: a record that cannot be converted, or a non-finite number, is null.
// Stage queries are planned over the stage list the pipeline runs (the query-level WHERE and RANK after
// the stages as final stages); the "predicate" line shows the query's own WHERE.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "query/exec/values.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav {
template <class T>
class MemTable;
}

namespace vizodozav::exec {

struct ExplainAnalysis {
  std::uint64_t rows = 0;
  double elapsed_ms = 0.0;
};

template <class T>
std::vector<BindingRow<T>> generate_explain_plan(const uql::UqlQuery& query, const MemTable<T>& store,
                                                 std::optional<ExplainAnalysis> analysis);

// Milliseconds between two monotonic readings, 0.0 when the second lies before the first.
double elapsed_ms_between(std::int64_t start_ns, std::int64_t end_ns);
std::int64_t monotonic_ns();

}  // namespace vizodozav::exec
