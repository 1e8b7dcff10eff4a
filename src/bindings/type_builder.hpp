// Builds the module's classes over PyType_FromSpec, and lays C++ state out behind the object header.
//
// Every class is a heap type that cannot be subclassed from Python, has no attribute dictionary
// and no weak references, and whose full name is "builtins.{Name}" (it records no module name).
// A class whose state holds Python references takes part in the cycle collector.
#pragma once

#include <concepts>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "gil.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

// An instance of a built class: the object header, then the C++ state.
template <class State>
struct Object {
  PyObject ob_base;
  State state;
};

template <class State>
State& state_of(PyObject* o) {
  return reinterpret_cast<Object<State>*>(o)->state;
}

// A method-table entry's function, whatever its calling convention.
template <class F>
PyCFunction cfunc(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// tp_new of a class without a constructor: TypeError "No constructor defined for {Name}".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

class TypeBuilder {
 public:
  // `type_name` ("builtins.SearchHit") and the tables given later must live for the process.
  TypeBuilder(const char* type_name, std::size_t basicsize);

  // Documentation text; null or empty leaves the class without one.
  TypeBuilder& doc(const char* text);
  TypeBuilder& methods(PyMethodDef* table);
  TypeBuilder& getset(PyGetSetDef* table);
  TypeBuilder& slot(int id, void* fn);
  TypeBuilder& no_constructor() { return slot(Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)); }
  // Dealloc, and for states with Python references traverse and clear, of Object<State>.
  template <class State>
  TypeBuilder& state();

  // A new reference to the class; throws PyErrorSet on failure.
  PyRef build();

 private:
  const char* name_;
  std::size_t basicsize_;
  unsigned flags_ = Py_TPFLAGS_DEFAULT;
  std::vector<PyType_Slot> slots_;
};

// Creates the class once per process: `make` runs the first time; the class lives for the process.
// Runs under the interpreter lock, which nothing releases between the test and the store.
template <class Make>
PyTypeObject* type_once(PyObject*& slot, Make&& make) {
  if (slot == nullptr) {
    PyRef t = std::forward<Make>(make)();
    if (slot == nullptr) slot = t.release();
  }
  return reinterpret_cast<PyTypeObject*>(slot);
}

// Allocates an instance of `type` and moves `state` into it.
template <class State>
PyRef new_object(PyTypeObject* type, State&& state) {
  static_assert(std::is_nothrow_move_constructible_v<std::remove_cvref_t<State>>);
  using S = std::remove_cvref_t<State>;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (o == nullptr) throw_error_set();
  // Nothing between the allocation and the construction can run Python code, so the collector
  // never sees the zeroed state.
  new (&state_of<S>(o)) S(std::forward<State>(state));
  return PyRef::steal(o);
}

// Visits one held reference for the cycle collector; returns the visitor's result.
inline int visit_ref(const PyRef& r, visitproc visit, void* arg) {
  return r ? visit(r.get(), arg) : 0;
}

namespace detail {

template <class State>
void dealloc_state(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  state_of<State>(self).~State();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
  // The state may have held engine objects that queue their Python references for release (a database's
  // hook): release them now, while the lock is held, rather than at some later call into the module.
  drain_pending_decrefs();
}

template <class State>
int traverse_state(PyObject* self, visitproc visit, void* arg) {
  if (int r = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg)) return r;
  return state_of<State>(self).traverse(visit, arg);
}

template <class State>
int clear_state(PyObject* self) {
  state_of<State>(self).clear();
  return 0;
}

template <class S>
concept HoldsReferences = requires(S& s, visitproc v, void* a) {
  { s.traverse(v, a) } -> std::same_as<int>;
  s.clear();
};

}  // namespace detail

template <class State>
TypeBuilder& TypeBuilder::state() {
  slot(Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc_state<State>));
  if constexpr (detail::HoldsReferences<State>) {
    flags_ |= Py_TPFLAGS_HAVE_GC;
    slot(Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_state<State>));
    slot(Py_tp_clear, reinterpret_cast<void*>(&detail::clear_state<State>));
  }
  return *this;
}

}  // namespace vizodozav::py
