#include "json_convert.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "convert.hpp"

namespace vizodozav::py {

namespace {

constexpr const char* DEPTH_MESSAGE = "JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)";

// Keeps the interpreter's own recursion accounting in step with ours, so a deep walk ends with
// RecursionError long before the C stack is at risk.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw_error_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---- JSON to Python ----

PyRef to_python(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return PyRef::borrow(v.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_integer:
      return PyRef::checked(PyLong_FromLongLong(v.get_ref<const Json::number_integer_t&>()));
    case Json::value_t::number_unsigned:
      return PyRef::checked(PyLong_FromUnsignedLongLong(v.get_ref<const Json::number_unsigned_t&>()));
    case Json::value_t::number_float:
      return PyRef::checked(PyFloat_FromDouble(v.get_ref<const Json::number_float_t&>()));
    case Json::value_t::string:
      return make_str(v.get_ref<const Json::string_t&>());
    case Json::value_t::array: {
      RecursionGuard guard(" while converting JSON to Python");
      const auto& items = v.get_ref<const Json::array_t&>();
      PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
      Py_ssize_t i = 0;
      for (const Json& item : items) PyList_SetItem(list.get(), i++, to_python(item).release());
      return list;
    }
    case Json::value_t::object: {
      RecursionGuard guard(" while converting JSON to Python");
      PyRef dict = PyRef::checked(PyDict_New());
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        PyRef value = to_python(item);
        PyRef k =
            PyRef::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        if (!k || PyDict_SetItem(dict.get(), k.get(), value.get()) != 0) {
          if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_error_set();
          PyErr_Clear();  // a key that cannot be inserted is left out
        }
      }
      return dict;
    }
    default:
      return PyRef::none();
  }
}

// ---- Python to JSON ----

// Rule 3: the object's integer value, when it has one that fits 64 bits.
std::optional<Json> as_integer(PyObject* o) {
  PyRef index;
  PyObject* v = o;
  if (!PyLong_Check(o)) {
    if (!PyIndex_Check(o)) return std::nullopt;
    index = PyRef::steal(PyNumber_Index(o));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
    v = index.get();
  }
  int overflow = 0;
  const long long s = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (s == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow == 0) {
    // Non-negative integers enter the system as unsigned (their one canonical kind).
    if (s >= 0) return Json(static_cast<Json::number_unsigned_t>(s));
    return Json(static_cast<Json::number_integer_t>(s));
  }
  if (overflow > 0) {
    // Above the signed range but within 2^64-1: kept exact as unsigned.
    const unsigned long long u = PyLong_AsUnsignedLongLong(v);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return Json(static_cast<Json::number_unsigned_t>(u));
  }
  return std::nullopt;
}

// Rule 4: the object's float conversion, when it has one that succeeds.
std::optional<double> as_double(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  // Only objects that can answer are asked, so plain strings and containers raise nothing.
  if (!PyFloat_Check(o) && !PyLong_Check(o) && PyType_GetSlot(type, Py_nb_float) == nullptr &&
      PyType_GetSlot(type, Py_nb_index) == nullptr) {
    return std::nullopt;
  }
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

Json from_double(double d) {
  return std::isfinite(d) ? Json(d) : Json(nullptr);
}

// Rule 5: a str that encodes as UTF-8; null otherwise (a lone surrogate).
Json from_str(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return Json(std::string(s, static_cast<std::size_t>(n)));
}

Json from_number(PyObject* o) {
  if (auto i = as_integer(o)) return std::move(*i);
  if (auto d = as_double(o)) return from_double(*d);
  return nullptr;
}

Json to_json(PyObject* o, std::size_t depth);

void enter_container(std::size_t depth) {
  if (depth >= JSON_MAX_DEPTH) raise(PyExc_RecursionError, DEPTH_MESSAGE);
}

Json from_dict(PyObject* d, std::size_t depth) {
  enter_container(depth);
  RecursionGuard guard(" while converting a Python object to JSON");
  Json out = Json::object();
  const Py_ssize_t size = PyDict_Size(d);
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(d, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) continue;
    // Strong references: converting the value may run Python code that changes the dict.
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key.get(), &n);
    if (s == nullptr) {
      PyErr_Clear();  // a key that is not valid text is skipped like a key that is not a str
      continue;
    }
    std::string name(s, static_cast<std::size_t>(n));
    Json item = to_json(value.get(), depth + 1);
    if (PyDict_Size(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    out[std::move(name)] = std::move(item);
  }
  return out;
}

Json from_list(PyObject* l, std::size_t depth) {
  enter_container(depth);
  RecursionGuard guard(" while converting a Python object to JSON");
  const Py_ssize_t size = PyList_Size(l);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(l, i));
    if (!item) throw_error_set();
    out.push_back(to_json(item.get(), depth + 1));
    if (PyList_Size(l) != size) raise(PyExc_RuntimeError, "list changed size during iteration");
  }
  return out;
}

Json to_json(PyObject* o, std::size_t depth) {
  if (o == Py_None) return nullptr;
  if (PyBool_Check(o)) return o == Py_True;
  // The exact built-in types first: none of them has a protocol that could change the outcome of
  // the ordered rules below, and they are nearly everything a payload holds.
  if (PyUnicode_CheckExact(o)) return from_str(o);
  if (PyLong_CheckExact(o) || PyFloat_CheckExact(o)) return from_number(o);
  if (PyDict_CheckExact(o)) return from_dict(o, depth);
  if (PyList_CheckExact(o)) return from_list(o, depth);
  // The rules in order, for subclasses and foreign objects.
  if (is_bool_like(o)) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) throw_error_set();
    return t != 0;
  }
  if (auto i = as_integer(o)) return std::move(*i);
  if (auto d = as_double(o)) return from_double(*d);
  if (PyUnicode_Check(o)) return from_str(o);
  if (PyDict_Check(o)) return from_dict(o, depth);
  if (PyList_Check(o)) return from_list(o, depth);
  return nullptr;
}

}  // namespace

PyRef json_to_pyobject(const Json& value) {
  return to_python(value);
}

Json pyobject_to_json(PyObject* obj) {
  return to_json(obj, 0);
}

}  // namespace vizodozav::py
