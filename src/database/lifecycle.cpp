/*
 * Counts guarded operations into and out of a handle's shared Lifecycle under its mutex:
 * enter_operation admits one only while the status is Open, and each OperationGuard gives its unit
 * back when destroyed.
 */
#include "database/lifecycle.hpp"

#include <limits>

namespace vizodozav {

OperationGuard::~OperationGuard() {
  if (!lifecycle_) return;  // moved from
  {
    MutexGuard g = lock_or_recover(lifecycle_->mutex);
    const std::uint64_t before = lifecycle_->state.active;
    if (before > 0) lifecycle_->state.active = before - 1;
    // Waking every waiter once the count has reached 0 lets a close that waits for the active
    // count proceed.
    if (before <= 1) lifecycle_->changed.notify_all();
  }
  lifecycle_.reset();
}

Result<OperationGuard> enter_operation(const std::shared_ptr<Lifecycle>& lifecycle) {
  MutexGuard g = lock_or_recover(lifecycle->mutex);
  if (lifecycle->state.status != LifecycleStatus::Open) return fail(UlvarenError::database_closed());
  if (lifecycle->state.active == std::numeric_limits<std::uint64_t>::max())
    return fail(UlvarenError::invalid_input(OPERATION_COUNT_OVERFLOW));
  ++lifecycle->state.active;
  g.release();
  return OperationGuard(lifecycle);
}

}  // namespace vizodozav
