// Ctrl-C during long engine calls. A `SignalScope` installs, for the call on this thread, the engine's
// poll (interrupt.hpp) as a look for pending signals: at the engine's safe points the poll takes the
// interpreter lock for a moment (the call may have released it) and runs the signal handlers. When a
// handler raises (KeyboardInterrupt for Ctrl-C), its exception is put aside, the engine abandons the
// operation where stopping loses nothing, and `raise_if_stopped` raises that exception once the call is
// back. Must be created holding the interpreter lock, on the thread that makes the engine call.
#pragma once

#include <functional>

#include "interrupt.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

// A Python exception taken out of the interpreter while the lock may be given up, put back afterwards.
struct PendingException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PendingException() = default;
  PendingException(const PendingException&) = delete;
  PendingException& operator=(const PendingException&) = delete;
  bool held() const { return type != nullptr; }
  void restore() {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
  }
  ~PendingException() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
};

// For a call whose work is done and must reach the caller: runs the signal handlers now, so that a
// Ctrl-C that came in meanwhile is consumed here rather than raised once the call is back (which would
// make the interpreter drop the returned value). Exceptions of other handlers are raised (throws
// PyErrorSet). Needs the lock.
void consume_late_ctrl_c();

class SignalScope {
 public:
  SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  // Whether a signal handler raised during the call.
  bool stopped() const { return pending_.held(); }
  // Raises the handler's exception (throws PyErrorSet) when one was put aside; needs the lock.
  void raise_if_stopped();
  // For binding loops that hold the interpreter lock: looks for signals now (at most every 20 ms, as
  // the engine does) and raises the handler's exception at once.
  void check_now();
  // For calls whose work has been committed: the result must reach the caller (a batch's ids), so a
  // Ctrl-C that came too late to stop the commit is consumed here instead of being raised (which would
  // make the interpreter drop the returned value). Exceptions of other signal handlers are raised as
  // usual. Needs the lock.
  void settle_after_commit();

 private:
  PendingException pending_;
  std::function<bool()> poll_;
  interrupt::PollScope scope_;
};

}  // namespace vizodozav::py
