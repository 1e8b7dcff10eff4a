#include "json_convert.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"

namespace vizodozav::py {

namespace {

constexpr const char* INT_RANGE_MESSAGE =
    "整数超出 JSON 可保存的范围 (integer out of range: JSON integers hold -2^63 .. 2^64-1)";
constexpr const char* FLOAT_RANGE_MESSAGE =
    "非有限浮点数无法表示为 JSON (Out of range float values are not JSON compliant)";
constexpr const char* STRING_TEXT_MESSAGE =
    "字符串无法编码为 UTF-8 (string is not valid UTF-8: it holds a lone surrogate)";
constexpr const char* KEY_TEXT_MESSAGE =
    "对象的键无法编码为 UTF-8 (key is not valid UTF-8: it holds a lone surrogate)";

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

// One step of the path from the converted root to the value being looked at: a dict key (its UTF-8
// text, valid while the walk holds the key) or a list or tuple position.
struct PathStep {
  std::string_view key;
  Py_ssize_t index = -1;
};

// A walk over one root object. The path is kept as borrowed steps and rendered only when a value is
// refused, so a conversion that succeeds pays one push and one pop per container item.
class ToJson {
 public:
  explicit ToJson(std::string_view root) : root_(root) {}

  Json convert(PyObject* o) { return to_json(o, 0); }

 private:
  std::string_view root_;
  std::vector<PathStep> path_;

  // The path as Python code would write it: payload["tags"][2].
  std::string path() const {
    std::string out(root_);
    for (const PathStep& s : path_) {
      if (s.index >= 0) {
        out += '[';
        out += std::to_string(s.index);
        out += ']';
      } else {
        out += '[';
        out += Json(std::string(s.key)).dump();
        out += ']';
      }
    }
    return out;
  }

  [[noreturn]] void refuse(PyObject* type, std::string_view what) const {
    raise(type, path() + ": " + std::string(what));
  }

  [[noreturn]] void refuse_type(PyObject* o) const {
    const std::string name = type_name_of(o);
    refuse(PyExc_TypeError,
           "类型 " + name + " 无法表示为 JSON (Object of type " + name + " is not JSON serializable)");
  }

  // Integers hold exactly: -2^63 .. 2^64-1, non-negative ones as unsigned (their one canonical kind).
  Json from_int(PyObject* v) const {
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (s == -1 && overflow == 0 && PyErr_Occurred()) throw_error_set();
    if (overflow == 0) {
      if (s >= 0) return Json(static_cast<Json::number_unsigned_t>(s));
      return Json(static_cast<Json::number_integer_t>(s));
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(v);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
        return Json(static_cast<Json::number_unsigned_t>(u));
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error_set();
      PyErr_Clear();
    }
    refuse(PyExc_ValueError, std::string(INT_RANGE_MESSAGE));
  }

  Json from_double(double d) const {
    if (!std::isfinite(d))
      refuse(PyExc_ValueError,
             std::string(FLOAT_RANGE_MESSAGE) + ": " + (std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"));
    return Json(d);
  }

  std::string_view utf8_of(PyObject* s, const char* message) const {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error_set();
      PyErr_Clear();
      refuse(PyExc_ValueError, message);
    }
    return {p, static_cast<std::size_t>(n)};
  }

  // Objects that only offer the number protocols (NumPy scalars, Decimal, user types): an integer
  // through __index__, else a double through __float__ when the object compares equal to it, so
  // Decimal("0.1") is refused where Decimal("0.5") and numpy.float32(0.1) pass. Sized objects (arrays,
  // whose one-element forms answer __float__) are never read as numbers.
  std::optional<Json> from_number_protocols(PyObject* o) const {
    PyTypeObject* type = Py_TYPE(o);
    if (PyType_GetSlot(type, Py_sq_length) != nullptr || PyType_GetSlot(type, Py_mp_length) != nullptr)
      return std::nullopt;
    if (PyType_GetSlot(type, Py_nb_index) != nullptr) {
      PyRef index = PyRef::steal(PyNumber_Index(o));
      if (index) return from_int(index.get());
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_error_set();
      PyErr_Clear();
    }
    if (PyType_GetSlot(type, Py_nb_float) == nullptr) return std::nullopt;
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_error_set();
      PyErr_Clear();
      return std::nullopt;
    }
    if (!std::isfinite(d)) return from_double(d);
    PyRef as_float = PyRef::checked(PyFloat_FromDouble(d));
    const int same = PyObject_RichCompareBool(o, as_float.get(), Py_EQ);
    if (same < 0) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_error_set();
      PyErr_Clear();
    }
    if (same != 1) {
      const std::string name = type_name_of(o);
      refuse(PyExc_ValueError,
             "类型 " + name + " 的值无法精确表示为 JSON 数字 (value of type " + name + " is not exactly a float)");
    }
    return Json(d);
  }

  void enter_container(std::size_t depth) const {
    if (depth >= JSON_MAX_DEPTH) raise(PyExc_RecursionError, JSON_TOO_DEEP);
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
      // Strong references: converting the value may run Python code that changes the dict.
      PyRef key = PyRef::borrow(k);
      PyRef value = PyRef::borrow(v);
      if (!PyUnicode_Check(key.get()))
        refuse(PyExc_TypeError,
               "对象的键必须是 str (keys must be str, not " + type_name_of(key.get()) + ")");
      const std::string_view name = utf8_of(key.get(), KEY_TEXT_MESSAGE);
      path_.push_back(PathStep{name, -1});
      Json item = to_json(value.get(), depth + 1);
      path_.pop_back();
      if (PyDict_Size(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      out[std::string(name)] = std::move(item);
    }
    return out;
  }

  // A list or a tuple, element by element.
  Json from_sequence(PyObject* l, bool is_list, std::size_t depth) {
    enter_container(depth);
    RecursionGuard guard(" while converting a Python object to JSON");
    const Py_ssize_t size = is_list ? PyList_Size(l) : PyTuple_Size(l);
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::borrow(is_list ? PyList_GetItem(l, i) : PyTuple_GetItem(l, i));
      if (!item) throw_error_set();
      path_.push_back(PathStep{{}, i});
      out.push_back(to_json(item.get(), depth + 1));
      path_.pop_back();
      if (is_list && PyList_Size(l) != size) raise(PyExc_RuntimeError, "list changed size during iteration");
    }
    return out;
  }

  Json to_json(PyObject* o, std::size_t depth) {
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    // The exact built-in types first: they are nearly everything a payload holds.
    if (PyUnicode_CheckExact(o)) return Json(std::string(utf8_of(o, STRING_TEXT_MESSAGE)));
    if (PyLong_CheckExact(o)) return from_int(o);
    if (PyFloat_CheckExact(o)) return from_double(PyFloat_AsDouble(o));
    if (PyDict_CheckExact(o)) return from_dict(o, depth);
    if (PyList_CheckExact(o)) return from_sequence(o, true, depth);
    // Subclasses and foreign objects.
    if (is_bool_like(o)) {
      const int t = PyObject_IsTrue(o);
      if (t < 0) throw_error_set();
      return t != 0;
    }
    if (PyLong_Check(o)) return from_int(o);
    if (PyFloat_Check(o)) {
      const double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) throw_error_set();
      return from_double(d);
    }
    if (PyUnicode_Check(o)) return Json(std::string(utf8_of(o, STRING_TEXT_MESSAGE)));
    if (PyDict_Check(o)) return from_dict(o, depth);
    if (PyList_Check(o)) return from_sequence(o, true, depth);
    if (PyTuple_Check(o)) return from_sequence(o, false, depth);
    if (auto number = from_number_protocols(o)) return std::move(*number);
    refuse_type(o);
  }
};

}  // namespace

PyRef json_to_pyobject(const Json& value) {
  return to_python(value);
}

Json pyobject_to_json(PyObject* obj, std::string_view root) {
  return ToJson(root).convert(obj);
}

}  // namespace vizodozav::py
