// Interpreter-lock guards and the queue of references released without the lock.
#pragma once

#include "lock.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

// Taking the interpreter lock back at process exit. Once the interpreter finalises, it ends a thread
// that takes the lock from then on (a daemon thread, or an engine thread calling a hook for one) by
// unwinding it, and that unwind cannot pass this module's C++ frames: the process would abort, before
// the databases still open had pushed their logs to disk. Every place where this module takes the
// lock goes through these two functions, and a thread that would take it once the exit has begun
// waits for the process to end instead, as daemon threads are meant to.
//
// Takes the lock with PyEval_RestoreThread / PyGILState_Ensure, or never returns once the exit began.
void restore_thread(PyThreadState* state) noexcept;
PyGILState_STATE ensure_gil() noexcept;
// Called by the module's exit function (registered with the interpreter's atexit at import), with the
// lock held, after the interpreter has joined its non-daemon threads: closes the gate, and lets the
// threads that passed it before take the lock as usual.
void note_interpreter_exit() noexcept;

// Releases the interpreter lock for the guard's scope (long engine work that touches no Python
// object); retakes it on every exit path, exceptions included. Must be created holding the lock.
// While released, this thread waits for engine locks plainly (it has no interpreter lock to give up).
class ReleaseGil {
 public:
  ReleaseGil() : waiter_(set_thread_lock_waiter(nullptr)), state_(PyEval_SaveThread()) {}
  ~ReleaseGil() {
    restore_thread(state_);
    set_thread_lock_waiter(waiter_);
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  LockWaiter* waiter_;
  PyThreadState* state_;
};

// For its scope, makes this thread wait for a busy engine lock without the interpreter lock: the lock
// is released for the wait and retaken once the engine lock is held. A search running a Python hook on
// another thread may hold the store lock while it needs the interpreter lock, and a writer queued
// between them would otherwise block both for good. Every method taking shared use of its object
// installs it (use_flag.hpp). Must be created holding the interpreter lock.
class WaitWithoutGil {
 public:
  WaitWithoutGil();
  ~WaitWithoutGil() { set_thread_lock_waiter(previous_); }
  WaitWithoutGil(const WaitWithoutGil&) = delete;
  WaitWithoutGil& operator=(const WaitWithoutGil&) = delete;

 private:
  LockWaiter* previous_;
};

// Takes the interpreter lock from any thread (an engine worker calling a Python hook, a thread
// the interpreter never saw) and gives it back at the end of the scope. Taking it also releases
// the references queued by decref_later.
class AcquireGil {
 public:
  AcquireGil();
  ~AcquireGil();
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Keeps the interpreter's automatic cycle collections from running for the guard's scope, and puts the
// collector back as it found it (left off when it was off) on every exit path. Making many objects at
// once (a batch's hits) otherwise starts a collection every few hundred of them, each walking the young
// objects and, every tenth, older generations; paused, the first allocation after the scope starts one
// collection for them all. Must be created holding the interpreter lock, and nothing in the scope may run
// Python code (which could switch the collector itself).
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// Queues one reference to be released the next time this module holds the interpreter lock.
// Callable from any thread, with or without the lock; never blocks on the lock itself.
void decref_later(PyObject* o) noexcept;

// Releases every queued reference. Needs the interpreter lock; cheap when the queue is empty.
// Called on entry to every method (error_boundary.hpp) and by AcquireGil.
void drain_pending_decrefs() noexcept;

// A strong reference that may be dropped on a thread that does not hold the interpreter lock (an
// engine object that outlives the call that made it, such as a hook held by a search handle on a
// worker thread). Dropping it queues the release; creating and copying it need the lock.
class GilFreeRef {
 public:
  GilFreeRef() = default;
  explicit GilFreeRef(PyRef r) : p_(r.release()) {}
  ~GilFreeRef() {
    if (p_ != nullptr) decref_later(p_);
  }
  GilFreeRef(const GilFreeRef&) = delete;
  GilFreeRef& operator=(const GilFreeRef&) = delete;
  GilFreeRef(GilFreeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GilFreeRef& operator=(GilFreeRef&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // The object, borrowed; use it only while holding the lock.
  PyObject* get() const { return p_; }
  // A new owned reference to the object (needs the lock).
  PyRef ref() const { return PyRef::borrow(p_); }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace vizodozav::py
