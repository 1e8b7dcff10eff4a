// Strict conversions of one Python object to a C++ value, as every method argument uses them.
//
// Accepted types: integers from an int or any object with the index protocol (a float is
// refused); floats from anything with a float conversion (int included); bools from a bool or
// NumPy's boolean scalar only (int refused); texts from a str only. Each conversion throws
// PyErrorSet with the interpreter's or this layer's TypeError, or the interpreter's OverflowError
// for an integer out of range. The argument parser (args.hpp) prefixes TypeErrors with the
// parameter's name; conversions called directly report their own error unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py_ref.hpp"

namespace vizodozav::py {

std::uint64_t to_u64(PyObject* o);
std::int64_t to_i64(PyObject* o);
double to_f64(PyObject* o);
bool to_bool(PyObject* o);
std::string to_str(PyObject* o);
// The UTF-8 text of a str, valid while the object lives (no copy).
std::string_view to_str_view(PyObject* o);

// Whether the object is True/False or NumPy's boolean scalar.
bool is_bool_like(PyObject* o);

// Unsigned integers narrower than 64 bits: OverflowError beyond the type's range.
template <class U>
U to_unsigned(PyObject* o);

// The TypeError "'{type}' object cannot be converted to '{target}'" (throws).
[[noreturn]] void raise_cannot_convert(PyObject* o, std::string_view target);

// Converter<T>::convert(PyObject*) -> T: the conversion the argument parser applies for a
// parameter of type T.
template <class T>
struct Converter;

// Any object, borrowed from the call's arguments.
struct AnyObject {
  PyObject* obj = nullptr;
};
// A list or an instance of a subclass of list (a tuple or other sequence is refused), borrowed.
struct ListArg {
  PyObject* obj = nullptr;
};
// A dict or an instance of a subclass of dict, borrowed.
struct DictArg {
  PyObject* obj = nullptr;
};

template <>
struct Converter<std::uint64_t> {
  static std::uint64_t convert(PyObject* o) { return to_u64(o); }
};
template <>
struct Converter<std::uint32_t> {
  static std::uint32_t convert(PyObject* o) { return to_unsigned<std::uint32_t>(o); }
};
template <>
struct Converter<std::uint16_t> {
  static std::uint16_t convert(PyObject* o) { return to_unsigned<std::uint16_t>(o); }
};
template <>
struct Converter<std::int64_t> {
  static std::int64_t convert(PyObject* o) { return to_i64(o); }
};
template <>
struct Converter<double> {
  static double convert(PyObject* o) { return to_f64(o); }
};
template <>
struct Converter<float> {
  static float convert(PyObject* o) { return static_cast<float>(to_f64(o)); }
};
template <>
struct Converter<bool> {
  static bool convert(PyObject* o) { return to_bool(o); }
};
template <>
struct Converter<std::string> {
  static std::string convert(PyObject* o) { return to_str(o); }
};
template <>
struct Converter<AnyObject> {
  static AnyObject convert(PyObject* o) { return {o}; }
};
template <>
struct Converter<ListArg> {
  static ListArg convert(PyObject* o) {
    if (!PyList_Check(o)) raise_cannot_convert(o, "list");
    return {o};
  }
};
template <>
struct Converter<DictArg> {
  static DictArg convert(PyObject* o) {
    if (!PyDict_Check(o)) raise_cannot_convert(o, "dict");
    return {o};
  }
};

// None means absent.
template <class T>
struct Converter<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return Converter<T>::convert(o);
  }
};

// Any sequence but a str ("Can't extract `str` to `Vec`"), items converted in order. The items are
// held by strong references while converted; an item's failure is raised unchanged.
template <class T>
struct Converter<std::vector<T>> {
  static std::vector<T> convert(PyObject* o);
};

// The length of a sequence argument, refusing a str and a non-sequence like Converter<vector>.
Py_ssize_t sequence_length(PyObject* o);

// How many elements to reserve before walking a sequence of length n. A list or a tuple holds its
// items already, so its length is real; any other sequence reports its length through __len__, which
// may claim far more items than it yields, so only a bounded hint is taken from it and the result
// grows as the items actually arrive.
inline std::size_t sequence_reserve_hint(PyObject* o, Py_ssize_t n) {
  constexpr std::size_t untrusted_cap = 65536;
  const auto len = static_cast<std::size_t>(n);
  if (PyList_Check(o) || PyTuple_Check(o)) return len;
  return len < untrusted_cap ? len : untrusted_cap;
}

template <class T>
std::vector<T> Converter<std::vector<T>>::convert(PyObject* o) {
  const Py_ssize_t n = sequence_length(o);
  std::vector<T> out;
  out.reserve(sequence_reserve_hint(o, n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::checked(PySequence_GetItem(o, i));
    out.push_back(Converter<T>::convert(item.get()));
  }
  return out;
}

template <class U>
U to_unsigned(PyObject* o) {
  const std::uint64_t v = to_u64(o);
  if (v > std::numeric_limits<U>::max()) {
    raise(PyExc_OverflowError, "Python int too large to convert to a " +
                                   std::to_string(std::numeric_limits<U>::digits) + "-bit unsigned integer");
  }
  return static_cast<U>(v);
}

}  // namespace vizodozav::py
