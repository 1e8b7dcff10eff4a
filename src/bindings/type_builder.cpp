/*
 * Collects type slots in a builder and turns them into a heap class through PyType_FromSpec.
 * `slot` replaces an entry with the same id, so the last call for a slot wins. `build` appends the
 * zero terminator to a copy, leaving the builder's own list unchanged. `no_constructor_new` is the
 * tp_new installed by classes that refuse construction.
 */
#include "type_builder.hpp"

namespace vizodozav::py {

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  // PyType_GetName gives a new reference; if it fails, its own error is returned in place of the
  // TypeError.
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

TypeBuilder::TypeBuilder(const char* type_name, std::size_t basicsize)
    : name_(type_name), basicsize_(basicsize) {}

TypeBuilder& TypeBuilder::doc(const char* text) {
  if (text != nullptr && *text != '\0') slot(Py_tp_doc, const_cast<char*>(text));
  return *this;
}

TypeBuilder& TypeBuilder::methods(PyMethodDef* table) {
  return slot(Py_tp_methods, table);
}

TypeBuilder& TypeBuilder::getset(PyGetSetDef* table) {
  return slot(Py_tp_getset, table);
}

TypeBuilder& TypeBuilder::slot(int id, void* fn) {
  for (PyType_Slot& s : slots_) {
    if (s.slot == id) {
      s.pfunc = fn;
      return *this;
    }
  }
  slots_.push_back(PyType_Slot{id, fn});
  return *this;
}

PyRef TypeBuilder::build() {
  std::vector<PyType_Slot> slots = slots_;
  slots.push_back(PyType_Slot{0, nullptr});
  PyType_Spec type{};
  type.name = name_;
  type.basicsize = static_cast<int>(basicsize_);
  type.itemsize = 0;
  type.flags = flags_;
  type.slots = slots.data();
  // A null class from PyType_FromSpec becomes a thrown PyErrorSet through `checked`.
  return PyRef::checked(PyType_FromSpec(&type));
}

}  // namespace vizodozav::py
