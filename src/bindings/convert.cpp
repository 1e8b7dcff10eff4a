/*
 * Converts single Python objects to C++ values and throws, with a Python error already set, when
 * one is refused. Integers go through the index protocol, so a float is refused. A bool is
 * accepted only as True/False or as a NumPy boolean scalar. That scalar is recognised by its
 * type's module and name, and its type is remembered after the first match.
 */
#include "convert.hpp"

namespace vizodozav::py {

namespace {

// NumPy's boolean scalar type, remembered once met (NumPy is never imported by the module).
PyObject* g_numpy_bool_type = nullptr;

bool attr_equals(PyObject* obj, const char* attr, const char* text) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, attr));
  if (!v) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(v.get())) return false;
  return PyUnicode_CompareWithASCIIString(v.get(), text) == 0;
}

bool is_numpy_bool(PyObject* o) {
  auto* tp = reinterpret_cast<PyObject*>(Py_TYPE(o));
  if (tp == g_numpy_bool_type) return true;
  // Once one NumPy boolean type has been remembered, any other type is refused without looking up
  // its attributes.
  if (g_numpy_bool_type != nullptr) return false;
  if (!attr_equals(tp, "__module__", "numpy")) return false;
  if (!attr_equals(tp, "__name__", "bool_") && !attr_equals(tp, "__name__", "bool")) return false;
  // The type gets a reference of its own so that the cached pointer stays valid for the rest of
  // the process.
  Py_INCREF(tp);
  g_numpy_bool_type = tp;
  return true;
}

}  // namespace

void raise_cannot_convert(PyObject* o, std::string_view target) {
  std::string msg = "'" + type_name_of(o) + "' object cannot be converted to '";
  msg += target;
  msg += "'";
  raise(PyExc_TypeError, msg);
}

bool is_bool_like(PyObject* o) {
  return PyBool_Check(o) || is_numpy_bool(o);
}

std::uint64_t to_u64(PyObject* o) {
  PyRef index = PyRef::checked(PyNumber_Index(o));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both a real result and the failure sentinel, so only PyErr_Occurred
  // tells them apart; a negative int raises OverflowError here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
  return v;
}

std::int64_t to_i64(PyObject* o) {
  PyRef index = PyRef::checked(PyNumber_Index(o));
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw_error_set();
  return v;
}

double to_f64(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw_error_set();
  return v;
}

bool to_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) throw_error_set();
    return t != 0;
  }
  raise_cannot_convert(o, "bool");
}

std::string_view to_str_view(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_cannot_convert(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) throw_error_set();
  return {s, static_cast<std::size_t>(n)};
}

std::string to_str(PyObject* o) {
  return std::string(to_str_view(o));
}

Py_ssize_t sequence_length(PyObject* o) {
  // A str is itself a sequence, so it must be refused before the sequence test, which would accept
  // it.
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_error_set();
  return n;
}

}  // namespace vizodozav::py
