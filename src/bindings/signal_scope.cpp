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

}  // namespace vizodozav::py
