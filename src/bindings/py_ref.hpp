// Owned references and the "a Python exception is set" signal of the binding layer.
//
// Every binding source includes the interpreter's header through this one. The build defines
// Py_LIMITED_API (3.11) for the whole module, so only the stable ABI is reachable from here.
//
// Contract: every function of the binding layer runs with the interpreter lock held unless its
// comment says otherwise. A function that fails with a Python exception set throws PyErrorSet;
// the error boundary of the entry point (error_boundary.hpp) turns that into a NULL return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace vizodozav::py {

// Thrown after a Python exception has been set; carries nothing itself.
struct PyErrorSet {};

[[noreturn]] inline void throw_error_set() {
  throw PyErrorSet{};
}

// Sets `type` with the UTF-8 message and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// One owned (strong) reference, or none. Destroying it releases the reference, so it must be
// destroyed with the interpreter lock held; see GilFreeRef (gil.hpp) for references that may be
// dropped anywhere.
class PyRef {
 public:
  PyRef() = default;
  PyRef(std::nullptr_t) {}
  ~PyRef() { Py_XDECREF(p_); }

  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes over a new reference (for example the result of a C API call); may be null.
  static PyRef steal(PyObject* o) {
    PyRef r;
    r.p_ = o;
    return r;
  }
  // Takes over a new reference that must not be null: null means the call failed with an
  // exception set, and PyErrorSet is thrown.
  static PyRef checked(PyObject* o) {
    if (o == nullptr) throw_error_set();
    return steal(o);
  }
  // Adds a reference to a borrowed object; may be null.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return steal(o);
  }
  static PyRef none() { return borrow(Py_None); }

  PyObject* get() const { return p_; }
  // Hands the reference over to the caller (for returning it to the interpreter).
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset() { Py_CLEAR(p_); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A new str from UTF-8 text (invalid sequences replaced, so it fails only on memory exhaustion).
PyRef make_str(std::string_view text);

// The `__name__` of an object's type as UTF-8 ("int", "SearchHit"); "?" when it cannot be read.
std::string type_name_of(PyObject* o);

}  // namespace vizodozav::py
