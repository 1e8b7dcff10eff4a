// One error boundary per entry point: nothing thrown inside a method crosses into the interpreter.
//
//   static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
//     return py::boundary([&] { ... return result_ref; });
//   }
//
// PyErrorSet means the exception is already set; InternalFault and every other C++ exception
// become the module's internal-fault exception carrying their text. On entry the references
// queued by decref_later are released (the caller holds the interpreter lock).
#pragma once

#include <exception>
#include <type_traits>

#include "error.hpp"
#include "exceptions.hpp"
#include "gil.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

// Runs `body` and returns its value; on any exception returns `failure` with a Python exception set.
template <class R, class F>
R boundary_with(R failure, F&& body) noexcept {
  drain_pending_decrefs();
  try {
    return std::forward<F>(body)();
  } catch (const PyErrorSet&) {
  } catch (const InternalFault& f) {
    set_internal_fault(f.what());
  } catch (const std::exception& e) {
    set_internal_fault(e.what());
  } catch (...) {
    set_internal_fault("unknown C++ exception");
  }
  if (!PyErr_Occurred()) set_internal_fault("error reported without an exception set");
  return failure;
}

// For entry points that return an object: the body returns a PyRef (a new reference).
template <class F>
PyObject* boundary(F&& body) noexcept {
  return boundary_with<PyObject*>(nullptr, [&]() -> PyObject* { return std::forward<F>(body)().release(); });
}

}  // namespace vizodozav::py
