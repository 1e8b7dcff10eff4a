#include "gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace vizodozav::py {

namespace {

// The queue is a plain vector under a mutex: pushes are rare (objects dropped on engine threads)
// and the flag lets the common drain on method entry skip the mutex.
struct PendingDecrefs {
  std::mutex mu;
  std::vector<PyObject*> items;
  std::atomic<bool> nonempty{false};
};

PendingDecrefs& pending() {
  // Leaked on purpose: it may be used by threads still running while the process exits.
  static PendingDecrefs* q = new PendingDecrefs();
  return *q;
}

}  // namespace

AcquireGil::AcquireGil() : state_(PyGILState_Ensure()) {
  drain_pending_decrefs();
}

AcquireGil::~AcquireGil() {
  PyGILState_Release(state_);
}

void decref_later(PyObject* o) noexcept {
  if (o == nullptr) return;
  PendingDecrefs& q = pending();
  try {
    std::lock_guard lock(q.mu);
    q.items.push_back(o);
    q.nonempty.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: keeping the object alive for good is the safe choice.
  }
}

void drain_pending_decrefs() noexcept {
  PendingDecrefs& q = pending();
  if (!q.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> items;
  {
    std::lock_guard lock(q.mu);
    items.swap(q.items);
    q.nonempty.store(false, std::memory_order_release);
  }
  // Releasing may run finalizers that queue more; they are picked up by the next drain.
  for (PyObject* o : items) Py_DECREF(o);
}

}  // namespace vizodozav::py
