// The first failure of a parallel operator body, carried back to the thread that runs the operator.
//
// Workers record an error value (`record`) or, from inside a `catch (...)`, the exception in flight
// (`record_current`); the first one recorded wins and later ones are dropped. `stopped()` tells workers
// that something failed, so they start no further work. After the parallel region, `result()` on the
// calling thread gives back: nothing when no worker failed; the recorded error; CapacityAllocationFailed
// `allocation_text` for an allocation failure; any other exception (an internal fault) rethrown on the
// calling thread, where the caller's boundary turns it into the internal-fault error.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"

namespace vizodozav {

class WorkerFailure {
 public:
  explicit WorkerFailure(const char* allocation_text) : allocation_text_(allocation_text) {}

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  void record(UlvarenError e) {
    std::lock_guard lock(mutex_);
    if (!error_ && !fault_) error_ = std::move(e);
    stop_.store(true, std::memory_order_relaxed);
  }

  // Call from inside a catch block only.
  void record_current() {
    std::lock_guard lock(mutex_);
    if (!error_ && !fault_) fault_ = std::current_exception();
    stop_.store(true, std::memory_order_relaxed);
  }

  // Runs f, recording anything it throws.
  template <class F>
  void guard(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      record_current();
    }
  }

  Result<void> result() {
    if (error_) return fail(std::move(*error_));
    if (fault_) {
      try {
        std::rethrow_exception(fault_);
      } catch (const std::bad_alloc&) {
        return fail(UlvarenError::capacity_allocation_failed(allocation_text_));
      }
    }
    return {};
  }

 private:
  const char* allocation_text_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<UlvarenError> error_;
  std::exception_ptr fault_;
};

}  // namespace vizodozav
