// The process-wide pool of batch searches and the chunked run of a batch's queries on it.
//
// The pool is a named TBB arena ("vizodozav-query-{}", one slot per online processor, 1 to 64) made on
// the first batch that needs it and never replaced; a failure to make it is remembered and reported by
// every later batch ("创建批量查询线程池失败: {}"). Every database of every element type shares it.
//
// A batch's queries are handed to the pool's workers; the calling thread does not run them but waits,
// waking about every 100 ms to ask its poll function whether to stop (the Python binding checks for
// Ctrl-C there). Stopping, like a failure, lets running chunks finish their current query and skips
// every query not begun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "error.hpp"
#include "threads.hpp"

namespace vizodozav {

inline constexpr std::uint64_t BATCH_MAX_PARALLELISM = 64;
inline constexpr const char* BATCH_POOL_PREFIX = "vizodozav-query-";
inline constexpr const char* BATCH_POOL_FAILED = "创建批量查询线程池失败: {}";

// The pool, made on first call (concurrent first calls wait for the one creation); InvalidInput
// BATCH_POOL_FAILED with the remembered text when it could not be made.
Result<std::shared_ptr<NamedArena>> batch_search_pool();
// Whether batch_search_pool() has been called successfully in this process (for tests and diagnostics).
bool batch_search_pool_exists();

// How many chunks the `remaining` queries after the first are cut into: the given parallelism when it is
// not 0, else the processors available to the process; then at most `remaining`, at least 1.
std::size_t batch_chunk_count(std::uint64_t parallelism, std::size_t remaining);
// How many of the pool's threads can run enqueued chunks at once: its size (every slot is a worker's),
// and no more than the workers TBB grants the process (the pool raises TBB's default of one fewer than
// the processors by one, up to the processors available to the process). A batch cuts no more chunks
// than this, so that no chunk waits for another to end while processors idle.
std::size_t batch_pool_workers(const NamedArena& pool);

// The outcome of a chunked run: the smallest query index that failed (none when all ran), the exception
// that query threw (null when it failed with an error value), and whether the poll function stopped it.
struct ChunkRunOutcome {
  std::optional<std::size_t> first_failed;
  std::exception_ptr exception;
  bool interrupted = false;
};

// How many consecutive queries a worker claims at a time when no hook needs whole chunks: about a 32nd of
// a chunk of `chunk_size`, 1 to 32.
std::size_t batch_claim_size(std::size_t chunk_size);

// Runs run_query(i) for i in [begin, end) on the pool. The run has as many tasks as the range has
// chunks of `chunk_size` queries, so the chunk size sets how many workers share it; each task claims
// the next `claim` queries not yet claimed (1 to chunk_size), runs them in index order, and claims again
// until none is left. With `claim` equal to the chunk size every chunk is run whole by one worker; with
// smaller claims a worker that starts late or is held up delays only the few queries it claimed.
// run_query returns false when query i failed; an exception it throws counts as its failure and is kept.
// After a failure at index f, no query with an index above f starts, while queries below f still run,
// so `first_failed` is the first failing query in query order whatever the timing. `poll`, when given,
// is called on the waiting thread about every 100 ms; true stops the run (no further query starts).
// `on_ready`, when given, is called on the waiting thread while the tasks run, each time the run of
// queries from `begin` that have all succeeded grows, with the index just past that run; the queries
// below it have ended for good, so their results may be taken while the others still run. It must not
// throw. `on_caller`, when given, runs on the calling thread once the tasks are enqueued, before it waits
// for them (the workers wake meanwhile); false stops the run (no further query starts). With
// `caller_claims`, the calling thread takes the place of one task: one task fewer is enqueued, and the
// calling thread then claims queries as a task does while any are left. A run started on a thread that is
// running a task of a chunked run enqueues nothing: its calling thread claims every query itself, so that
// workers never all wait for tasks that no worker is free to run.
// Returns once every task has ended.
ChunkRunOutcome run_in_chunks(NamedArena& pool, std::size_t begin, std::size_t end, std::size_t chunk_size,
                              std::size_t claim, const std::function<bool(std::size_t)>& run_query,
                              const std::function<bool()>* poll = nullptr,
                              const std::function<void(std::size_t)>* on_ready = nullptr,
                              const std::function<bool()>* on_caller = nullptr, bool caller_claims = false);

}  // namespace vizodozav
