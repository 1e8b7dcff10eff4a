// Graph expansion from many sources: what the `Expand` operator and the subset selection of the
// analytics operators run. For each source it runs the compact traversal with the context's budgets and
// returns one `ExpandSourceOutput` per source, in source order.
//
// Execution form (the rows come out the same in every form):
// - one source whose own max_depth is 0, or whose estimated reach is below 100000 nodes: serial;
// - a work size (the estimate for one source, the source count otherwise) below the context's
//   `parallel_threshold`, or one thread by the query thread-count rule: serial;
// - otherwise, one source: the level-parallel traversal in `query_pool`; several: the sources in
//   parallel in `query_pool`.
//
// Errors: the traversal's own (validate's NodeNotFound / InvalidInput, the four QueryExecution budget
// texts), `query_pool`'s, and QueryExecution "多源图扩展超过全局遍历预算 (Multi-source expansion exceeds
// global traversal budget)" once the running totals of visited nodes or examined edges (saturating)
// pass the context's `max_visited` / `max_edges`. The totals are checked after every source (serial) or
// kept in shared atomics (parallel), and no traversal starts once they are over or once any traversal
// failed, so a later source's own error can be pre-empted by the global one. In parallel the first
// error recorded wins. An empty source list runs nothing and returns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "graph/reachability.hpp"
#include "query/ops/pipeline.hpp"

namespace vizodozav {

inline constexpr const char* kExpandGlobalBudget =
    "多源图扩展超过全局遍历预算 (Multi-source expansion exceeds global traversal budget)";

// A single source goes level-parallel only from this estimated reach.
inline constexpr std::uint64_t kSingleSourceParallelReach = 100000;

struct ExpandSettings {
  std::optional<std::vector<std::string>> labels;  // absent = every label
  std::size_t min_depth = 1;
  std::size_t max_depth = 1;  // lowered to the context's max_depth for the traversal
  std::uint8_t direction = 0;
};

enum class ExpandForm : std::uint8_t { Serial, SingleSourceParallel, MultiSourceParallel };

struct ExpandPlan {
  ExpandForm form = ExpandForm::Serial;
  std::size_t pool_threads = 1;  // the count to ask `query_pool` for (parallel forms)
};

// e = min(e x max(avg_out_degree, 1), node_count) repeated `hops` times from 1, stopping once it no
// longer changes; NaN degrees count as 1; the result truncated and saturated.
std::uint64_t estimate_reach(double avg_out_degree, std::uint64_t node_count, std::size_t hops);

// The form choice above, on the numbers it depends on (`cpus` = online processors).
ExpandPlan choose_expand_form(std::size_t sources, std::size_t op_max_depth, double avg_out_degree,
                              std::uint64_t node_count, std::size_t parallel_threshold, std::size_t context_threads,
                              std::size_t cpus);

// The traversal configuration built from the settings and the context.
template <class T>
ReachabilityConfig expand_config(const ExpandSettings& settings, const PipelineContext<T>& ctx);

template <class T>
Result<std::vector<ExpandSourceOutput>> run_expansion(std::span<const std::uint64_t> sources,
                                                      const ExpandSettings& settings, PipelineContext<T>& ctx);

// As above with the form given (tests and benchmarks compare the forms on one input).
template <class T>
Result<std::vector<ExpandSourceOutput>> run_expansion_as(std::span<const std::uint64_t> sources,
                                                         const ExpandSettings& settings, PipelineContext<T>& ctx,
                                                         ExpandPlan plan);

}  // namespace vizodozav
