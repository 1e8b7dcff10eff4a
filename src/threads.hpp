// Worker threads shared by the query layer and the search stages: processor counts and a named TBB
// arena (a fixed-size work-stealing pool whose workers carry a recognisable thread name).
//
// Contract:
// - `online_cpus()` is the number of processors the operating system reports online; 1 when the query
//   fails or reports 0. `available_cpus()` is the number of processors in this thread's affinity mask
//   (what a container or `taskset` leaves us); `online_cpus()` when the mask cannot be read.
// - `NamedArena::create(name_prefix, threads, keep_entry_slot)` builds an arena of max(threads, 1)
//   slots. With `keep_entry_slot` (the default) one slot is kept for a thread entering the arena through
//   `execute`, which then works beside the workers; without it every slot may hold a worker, for an
//   arena that is only handed work by `arena().enqueue` from threads that wait outside it. Every TBB
//   worker that enters the arena is renamed "{name_prefix}{slot}" (slot counted from 0). Linux keeps at
//   most 15 bytes of a thread name: the OS name is cut to that, the full name stays readable for logs
//   through `current_thread_name()`. A name that the OS refuses is ignored; it never fails the arena.
//   Creation fails only when TBB cannot build the arena (a count above `kMaxThreads`, no memory for
//   the slots, a refused thread); the error is a text saying why, which the caller wraps in its own
//   error.
// - `execute(f)` runs f inside the arena on the calling thread, so TBB algorithms called by f spread
//   over the arena's workers (this is the pool's "install"); it returns what f returns. Exceptions
//   thrown by f (or by TBB tasks it spawned) come back out of execute: bodies that must not throw
//   catch inside.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <tbb/task_arena.h>

namespace vizodozav {

std::size_t online_cpus();
std::size_t available_cpus();

// The full name given to the current thread by a named arena (or by `set_current_thread_name`), or ""
// for a thread that was never named.
const std::string& current_thread_name();
// Names the calling thread: the whole name is kept for logs, the OS gets its first 15 bytes (cut at a
// UTF-8 boundary). Never fails.
void set_current_thread_name(std::string name);

class NamedArena {
 public:
  // Largest slot count an arena may have; more would not fit TBB's concurrency type or would reserve
  // slots for threads that can never run.
  static constexpr std::size_t kMaxThreads = 65536;

  // The error is a description of why the arena could not be built.
  static std::expected<std::shared_ptr<NamedArena>, std::string> create(std::string name_prefix,
                                                                        std::size_t threads,
                                                                        bool keep_entry_slot = true);

  ~NamedArena();
  NamedArena(const NamedArena&) = delete;
  NamedArena& operator=(const NamedArena&) = delete;

  // Number of slots (worker threads that may run at once, the calling thread included).
  std::size_t threads() const { return threads_; }
  // Slots a worker may take: all of them, or all but the one kept for an entering thread (at least 1).
  std::size_t worker_slots() const { return keep_entry_slot_ && threads_ > 1 ? threads_ - 1 : threads_; }
  const std::string& name_prefix() const { return prefix_; }

  template <class F>
  decltype(auto) execute(F&& f) {
    return arena_->execute(std::forward<F>(f));
  }

  tbb::task_arena& arena() { return *arena_; }

 private:
  class Namer;
  NamedArena(std::string prefix, std::size_t threads, bool keep_entry_slot);

  std::string prefix_;
  std::size_t threads_;
  bool keep_entry_slot_;
  std::unique_ptr<tbb::task_arena> arena_;
  std::unique_ptr<Namer> namer_;
};

}  // namespace vizodozav
