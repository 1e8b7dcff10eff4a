#include "gil.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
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

// The exit gate (gil.hpp). A thread counts itself in before it looks at the flag and out once it holds
// the lock, so the exit function, which sets the flag first, knows when every thread that saw it open
// has got through.
std::atomic<bool> g_exiting{false};
std::atomic<long> g_passing{0};
// Threads inside an AcquireGil scope (a hook stage, a signal poll, a batch making its hits). Python code
// run there may give the lock up at any time and take it back inside the interpreter, out of the gate's
// reach: the exit function lets such calls finish first (for a bounded time, a hook may never return).
std::atomic<long> g_inside{0};
constexpr auto EXIT_WAIT_FOR_CALLS = std::chrono::seconds(5);

// Entered with the gate closed: the interpreter is going away, and this thread with it.
[[noreturn]] void wait_for_process_end() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The thread that ran the exit function: it finalises the interpreter and may take the lock as it
// pleases (a finaliser run then may still search).
std::atomic<std::thread::id> g_exit_thread{};

void pass_gate() noexcept {
  g_passing.fetch_add(1);
  if (g_exiting.load() && g_exit_thread.load() != std::this_thread::get_id()) {
    g_passing.fetch_sub(1);
    wait_for_process_end();
  }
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
      restore_thread(state);
      throw;
    }
    restore_thread(state);
  }
};

GilReleasingWaiter g_gil_waiter;

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
  pass_gate();
  PyEval_RestoreThread(state);
  g_passing.fetch_sub(1);
}

PyGILState_STATE ensure_gil() noexcept {
  pass_gate();
  const PyGILState_STATE state = PyGILState_Ensure();
  g_passing.fetch_sub(1);
  return state;
}

void note_interpreter_exit() noexcept {
  g_exit_thread.store(std::this_thread::get_id());
  g_exiting.store(true);
  // A thread that saw the gate open may be waiting for the lock this thread holds: let it have the
  // lock while the interpreter still runs as usual. It goes on to its next wait, which closes on it.
  // Calls into Python code from engine threads are let finish the same way.
  const auto give_up = std::chrono::steady_clock::now() + EXIT_WAIT_FOR_CALLS;
  while (g_passing.load() != 0 || (g_inside.load() != 0 && std::chrono::steady_clock::now() < give_up)) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
  }
}

WaitWithoutGil::WaitWithoutGil() : previous_(set_thread_lock_waiter(&g_gil_waiter)) {}

AcquireGil::AcquireGil() : state_(ensure_gil()) {
  g_inside.fetch_add(1);
  drain_pending_decrefs();
}

AcquireGil::~AcquireGil() {
  g_inside.fetch_sub(1);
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
