// The life cycle of a database handle: the count of guarded operations in progress and the
// Open / Closing / Closed state, shared by the handle and every search handle built from it.
//
// Every guarded operation holds an OperationGuard for its whole run; close marks the handle Closing
// (new operations are refused from then on) and waits until the count drops to 0.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>

#include "error.hpp"
#include "lock.hpp"

namespace vizodozav {

enum class LifecycleStatus : std::uint8_t { Open = 0, Closing = 1, Closed = 2 };

inline constexpr const char* OPERATION_COUNT_OVERFLOW = "数据库活动操作计数溢出";

struct LifecycleState {
  std::uint64_t active = 0;
  LifecycleStatus status = LifecycleStatus::Open;
};

// The mutex-protected state with its condition variable, signalled (all waiters) when the count drops
// to 0 and when a close ends or rolls back. The mutex is held only briefly and never while another
// engine lock is taken.
struct Lifecycle {
  RecoveringMutex mutex;
  std::condition_variable_any changed;
  LifecycleState state;
};

// One unit of the active count; giving it back on destruction (every path).
class OperationGuard {
 public:
  explicit OperationGuard(std::shared_ptr<Lifecycle> lifecycle) : lifecycle_(std::move(lifecycle)) {}
  OperationGuard(OperationGuard&&) noexcept = default;
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();

 private:
  std::shared_ptr<Lifecycle> lifecycle_;
};

// Counts an operation in. DatabaseClosed when the handle is closing or closed; InvalidInput
// OPERATION_COUNT_OVERFLOW when the count is at its maximum. The count is unchanged on refusal.
Result<OperationGuard> enter_operation(const std::shared_ptr<Lifecycle>& lifecycle);

}  // namespace vizodozav
