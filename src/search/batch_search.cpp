#include "search/batch_search.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace vizodozav {

namespace {

struct PoolSlot {
  std::once_flag once;
  std::variant<std::shared_ptr<NamedArena>, std::string> pool;
  std::atomic<bool> made{false};
  // The process that made the pool. Its workers do not exist in a process forked from it, where
  // tasks enqueued on the pool would never run.
  std::atomic<long> maker_pid{0};
};

PoolSlot& pool_slot() {
  static PoolSlot slot;
  return slot;
}

// TBB runs at most one worker fewer than its allowed parallelism (by default the processors available
// to the process), counting the thread that starts work as the missing one; a batch's caller does no
// work, so a batch on every processor needs as many workers as processors. The limit is raised to that
// for the rest of the process, before the pool's arena asks for its workers; it is never lowered (a
// smaller limit set by the application still wins, TBB applying the smallest one in force). Other
// arenas keep their slot for an entering thread, so none of them gets more workers than before; only
// all arenas together may now have one more.
void allow_batch_workers(std::size_t workers) {
  const std::size_t wanted = workers + 1;
  if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) >= wanted) return;
  // Lives as long as the pool: to the end of the process.
  static auto* raised = new tbb::global_control(tbb::global_control::max_allowed_parallelism, wanted);
  (void)raised;
}

}  // namespace

Result<std::shared_ptr<NamedArena>> batch_search_pool() {
  PoolSlot& slot = pool_slot();
  std::call_once(slot.once, [&] {
    const std::size_t threads = std::clamp<std::size_t>(online_cpus(), 1, BATCH_MAX_PARALLELISM);
    allow_batch_workers(std::min(threads, available_cpus()));
    // The batch's caller never enters the arena (it waits outside), so every slot is a worker's.
    auto made = NamedArena::create(BATCH_POOL_PREFIX, threads, /*keep_entry_slot=*/false);
    if (made) {
      slot.pool = std::move(*made);
      slot.maker_pid.store(static_cast<long>(::getpid()), std::memory_order_relaxed);
      slot.made.store(true, std::memory_order_release);
    } else {
      slot.pool = std::move(made).error();
    }
  });
  if (const auto* text = std::get_if<std::string>(&slot.pool))
    return fail(UlvarenError::invalid_input(fmt::format(fmt::runtime(BATCH_POOL_FAILED), *text)));
  return std::get<std::shared_ptr<NamedArena>>(slot.pool);
}

bool batch_search_pool_exists() {
  return pool_slot().made.load(std::memory_order_acquire);
}

std::size_t batch_pool_workers(const NamedArena& pool) {
  // No more than the arena's worker slots, nor than the workers TBB runs (one fewer than its allowed
  // parallelism).
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(1, std::min(pool.worker_slots(), allowed > 1 ? allowed - 1 : 1));
}

std::size_t batch_chunk_count(std::uint64_t parallelism, std::size_t remaining) {
  std::uint64_t p = parallelism != 0 ? parallelism : available_cpus();
  p = std::min<std::uint64_t>(p, remaining);
  return p < 2 ? 1 : static_cast<std::size_t>(p);
}

namespace {

// What the chunks of one run share; lives on the waiting thread's stack until every chunk has ended.
struct RunState {
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> stop{false};  // set by the poll function
  std::mutex m;
  std::condition_variable done;
  std::size_t chunks_left = 0;
  std::size_t thrown_at = std::numeric_limits<std::size_t>::max();
  std::exception_ptr thrown;

  void record_failure(std::size_t i) {
    std::size_t cur = first_failed.load(std::memory_order_relaxed);
    while (i < cur && !first_failed.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
    }
  }
};

// Runs the claimed queries [from, to) in order; false when the run stopped on the way (stopped by the
// poll or the caller, or failed at or below one of them).
bool run_claim(RunState& state, const std::function<bool(std::size_t)>& run_query, std::atomic<std::uint8_t>* marks,
               std::size_t begin, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (state.stop.load(std::memory_order_relaxed) || i >= state.first_failed.load(std::memory_order_relaxed))
      return false;
    bool ok = false;
    try {
      ok = run_query(i);
    } catch (...) {
      std::lock_guard<std::mutex> g(state.m);
      if (i < state.thrown_at) {
        state.thrown_at = i;
        state.thrown = std::current_exception();
      }
    }
    if (!ok) {
      state.record_failure(i);
      return false;
    }
    if (marks != nullptr) marks[i - begin].store(1, std::memory_order_release);
  }
  return true;
}

// Set while this thread runs a task of a chunked run. A run started from inside such a task (a hook of a
// batch query searching in a batch of its own) must not wait for tasks of the pool: with every worker
// waiting so, nothing would be left to run them. That run's queries are run by its calling thread instead.
thread_local std::size_t t_running_chunk_tasks = 0;

class RunningChunkTask {
 public:
  RunningChunkTask() noexcept { ++t_running_chunk_tasks; }
  ~RunningChunkTask() { --t_running_chunk_tasks; }
  RunningChunkTask(const RunningChunkTask&) = delete;
  RunningChunkTask& operator=(const RunningChunkTask&) = delete;
};

}  // namespace

std::size_t batch_claim_size(std::size_t chunk_size) {
  return std::clamp<std::size_t>((chunk_size + 31) / 32, 1, 32);
}

ChunkRunOutcome run_in_chunks(NamedArena& pool, std::size_t begin, std::size_t end, std::size_t chunk_size,
                              std::size_t claim, const std::function<bool(std::size_t)>& run_query,
                              const std::function<bool()>* poll, const std::function<void(std::size_t)>* on_ready,
                              const std::function<bool()>* on_caller, bool caller_claims) {
  ChunkRunOutcome outcome;
  if (begin >= end) return outcome;
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  RunState state;
  const std::size_t chunks = (end - begin + chunk_size - 1) / chunk_size;
  claim = std::clamp<std::size_t>(claim, 1, chunk_size);
  // The next query not yet claimed. Claims hand out consecutive queries in index order; with claims
  // smaller than a chunk, a worker that starts late or is descheduled holds back only the few it has
  // claimed. Every query runs exactly once.
  std::atomic<std::size_t> next{begin};
  // Which queries have succeeded, when the waiting thread follows the run's progress.
  std::unique_ptr<std::atomic<std::uint8_t>[]> succeeded;
  if (on_ready != nullptr) succeeded = std::make_unique<std::atomic<std::uint8_t>[]>(end - begin);
  std::atomic<std::uint8_t>* const marks = succeeded.get();
  // A calling thread that claims queries takes the place of one task; one that is itself a pool worker
  // running a task takes the place of every task.
  // So does a thread of a process forked after the pool was made: the pool's workers stayed behind in
  // the parent, and a task enqueued here would never run.
  const long maker = pool_slot().maker_pid.load(std::memory_order_relaxed);
  const bool inline_run = t_running_chunk_tasks != 0 || (maker != 0 && maker != static_cast<long>(::getpid()));
  if (inline_run) caller_claims = true;
  const std::size_t tasks = inline_run ? 0 : caller_claims ? chunks - 1 : chunks;
  state.chunks_left = tasks;
  for (std::size_t c = 0; c < tasks; ++c) {
    // Enqueued tasks run on the pool's workers only; nothing may escape them, so every path ends by
    // counting the task out.
    pool.arena().enqueue([&state, &run_query, &next, marks, begin, end, claim] {
      const RunningChunkTask running;
      for (;;) {
        const std::size_t from = next.fetch_add(claim, std::memory_order_relaxed);
        if (from >= end || !run_claim(state, run_query, marks, begin, from, std::min(end, from + claim))) break;
      }
      std::lock_guard<std::mutex> g(state.m);
      if (--state.chunks_left == 0) state.done.notify_all();
    });
  }
  // The tasks use this frame until they end: what the caller's own work throws waits for them.
  std::exception_ptr caller_threw;
  if (on_caller != nullptr) {
    try {
      if (!(*on_caller)()) state.stop.store(true, std::memory_order_relaxed);
    } catch (...) {
      caller_threw = std::current_exception();
      state.stop.store(true, std::memory_order_relaxed);
    }
  }
  {
    using Clock = std::chrono::steady_clock;
    constexpr auto POLL_EVERY = std::chrono::milliseconds(100);
    // Following the progress, the waiting thread looks often enough to hand on finished queries while
    // the workers still run, yet sleeps between looks.
    constexpr auto LOOK_EVERY = std::chrono::microseconds(200);
    std::size_t ready = 0;  // queries from `begin` on that have all succeeded
    auto next_poll = Clock::now() + POLL_EVERY;
    std::unique_lock<std::mutex> g(state.m);
    while (state.chunks_left != 0 || caller_claims) {
      if (marks != nullptr) {
        std::size_t r = ready;
        while (r < end - begin && marks[r].load(std::memory_order_acquire) != 0) ++r;
        if (r > ready) {
          ready = r;
          g.unlock();
          (*on_ready)(begin + ready);
          g.lock();
          continue;
        }
      }
      if (caller_claims) {
        // Claims like a task while queries are left; it needs no waking, and runs while the workers wake.
        const std::size_t from = next.fetch_add(claim, std::memory_order_relaxed);
        if (from < end) {
          g.unlock();
          if (!run_claim(state, run_query, marks, begin, from, std::min(end, from + claim))) caller_claims = false;
          g.lock();
        } else {
          caller_claims = false;
        }
      } else if (marks != nullptr) {
        state.done.wait_for(g, LOOK_EVERY);
      } else {
        state.done.wait_for(g, POLL_EVERY);
      }
      if ((state.chunks_left != 0 || caller_claims) && poll != nullptr && !outcome.interrupted &&
          Clock::now() >= next_poll) {
        g.unlock();
        const bool stop = (*poll)();
        g.lock();
        next_poll = Clock::now() + POLL_EVERY;
        if (stop) {
          outcome.interrupted = true;
          state.stop.store(true, std::memory_order_relaxed);  // no further query starts
        }
      }
    }
  }
  if (caller_threw) std::rethrow_exception(caller_threw);
  const std::size_t f = state.first_failed.load();
  if (f != std::numeric_limits<std::size_t>::max()) {
    outcome.first_failed = f;
    if (state.thrown_at == f) outcome.exception = state.thrown;
  }
  return outcome;
}

}  // namespace vizodozav
