// The class `Transaction` (PyTransaction): operations buffered in the engine's transaction builder
// and committed as one through Database::commit_ops. Made only by VizodozAV.transaction().
#pragma once

#include "py_ref.hpp"

namespace vizodozav::py {

// The class, created once per process (borrowed).
PyTypeObject* transaction_type();

}  // namespace vizodozav::py
