#include "signal_scope.hpp"

#include "gil.hpp"

namespace vizodozav::py {

SignalScope::SignalScope()
    : poll_([this] {
        if (pending_.held()) return true;
        AcquireGil gil;
        if (PyErr_CheckSignals() == 0) return false;
        PyErr_Fetch(&pending_.type, &pending_.value, &pending_.traceback);
        return pending_.held();
      }),
      scope_(poll_) {}

void SignalScope::raise_if_stopped() {
  if (!pending_.held()) return;
  pending_.restore();
  throw_error_set();
}

void SignalScope::check_now() {
  interrupt::Region region;
  if (interrupt::requested()) raise_if_stopped();
}

void SignalScope::settle_after_commit() {
  if (pending_.held()) {
    if (PyErr_GivenExceptionMatches(pending_.type, PyExc_KeyboardInterrupt) == 0) {
      raise_if_stopped();
      return;
    }
    PendingException dropped;
    std::swap(dropped.type, pending_.type);
    std::swap(dropped.value, pending_.value);
    std::swap(dropped.traceback, pending_.traceback);
  }
  // A signal that arrived after the engine's last look is still pending in the interpreter, which would
  // raise it as soon as this call returns.
  consume_late_ctrl_c();
}

void consume_late_ctrl_c() {
  if (PyErr_CheckSignals() == 0) return;
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0) {
    PyErr_Clear();
    return;
  }
  throw_error_set();
}

}  // namespace vizodozav::py
