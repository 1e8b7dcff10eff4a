// Query thread pools and the one rule by which parallel operators choose their thread count.
//
// - `query_pool(n)` returns the process-wide pool for the requested count n, building it on first use
//   with max(n, 1) slots whose workers are named "vizodozav-query-{n}-{slot}". Pools are never dropped.
//   Concurrent first callers for one count get one pool. Errors: QueryExecution "创建查询并行线程池失败：
//   {} (Failed to create query parallel thread pool: {})" with the builder's text (a count above
//   `NamedArena::kMaxThreads` included); nothing is stored and a later call tries again.
// - `query_thread_count(threads, cpus)`: t = cpus when `threads` is 0, else min(threads, cpus), with cpus
//   taken as 1 when 0; the result is min(t, 64). A result of 1 means "run the serial form"; anything
//   larger is the count to hand to `query_pool`. The one-argument form asks the OS (`online_cpus()`).
#pragma once

#include <cstddef>
#include <memory>

#include "error.hpp"
#include "threads.hpp"

namespace vizodozav {

using QueryPool = NamedArena;

inline constexpr std::size_t kMaxQueryThreads = 64;

Result<std::shared_ptr<QueryPool>> query_pool(std::size_t requested);

std::size_t query_thread_count(std::size_t context_threads, std::size_t cpus);
std::size_t query_thread_count(std::size_t context_threads);

}  // namespace vizodozav
