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

// Gives up the interpreter lock while an engine lock is waited for, and takes it back once that lock
// is held (never the other way round: holding the engine lock while waiting for the interpreter lock
// is safe, as no thread holding the interpreter lock waits for it without releasing first).
class GilReleasingWaiter final : public LockWaiter {
 public:
  void wait(const std::function<void()>& take) override {
    PyThreadState* state = PyEval_SaveThread();
    try {
      take();
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
  }
};

GilReleasingWaiter g_gil_waiter;

}  // namespace

WaitWithoutGil::WaitWithoutGil() : previous_(set_thread_lock_waiter(&g_gil_waiter)) {}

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
