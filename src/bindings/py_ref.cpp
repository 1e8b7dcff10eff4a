/*
 * Raises a Python exception from UTF-8 text, builds str objects, and reads the name of an object's
 * type.
 */
#include "py_ref.hpp"

namespace vizodozav::py {

void raise(PyObject* type, std::string_view message) {
  PyRef text = make_str(message);
  PyErr_SetObject(type, text.get());
  throw_error_set();
}

PyRef make_str(std::string_view text) {
  return PyRef::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::string type_name_of(PyObject* o) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (name) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n))
      return std::string(s, static_cast<std::size_t>(n));
  }
  // Clears any exception either failed call left, so returning "?" leaves none pending.
  PyErr_Clear();
  return "?";
}

}  // namespace vizodozav::py
