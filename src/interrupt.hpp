// Stopping long calls at safe points (Ctrl-C in the Python module).
//
// The caller of a long operation installs a poll on its own thread for the duration of the call
// (`PollScope`); the Python module's poll looks for a pending signal. Engine code marks the stretches of
// work it can abandon without losing anything (`Region`) and asks `requested()` at safe points inside
// them: between batches of an index build, between Leiden levels and sweeps, before a compaction's
// rename, before a batch's commit. Outside a region, or on a thread without a poll (the compaction
// thread, the worker pools, the C++ callers), `requested()` is always false, so shared code such as the
// index build can check freely: a build reached from a write's upkeep is never abandoned.
//
// Once the poll has said stop, `requested()` stays true for the rest of the scope, so every level of an
// operation unwinds; the operation returns `error()` and leaves the database as it was before the call.
// The poll is asked at most every 20 ms (it may take the interpreter lock); between polls a check costs
// one clock read.
#pragma once

#include <functional>

#include "error.hpp"

namespace vizodozav::interrupt {

// Installs `poll` (true: stop) for this thread until the scope ends; scopes nest, the inner one wins.
class PollScope {
 public:
  explicit PollScope(const std::function<bool()>& poll);
  ~PollScope();
  PollScope(const PollScope&) = delete;
  PollScope& operator=(const PollScope&) = delete;

  // Whether the poll asked to stop during this scope.
  bool stopped() const;

 private:
  const std::function<bool()>* previous_poll_;
  bool previous_stopped_;
  long long previous_next_poll_;
};

// Marks work on this thread that may be abandoned: `requested()` answers only inside a region.
class Region {
 public:
  Region();
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
};

// Whether the installed poll asks to stop; false outside a region or without a poll.
bool requested();

// The error an operation stopped at a safe point returns.
UlvarenError error();

// requested() as a result: error() when a stop is requested.
Result<void> check();

}  // namespace vizodozav::interrupt
