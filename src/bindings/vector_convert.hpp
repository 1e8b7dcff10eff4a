// Vectors from Python, per element type, as every write converts them:
//   f32  each item by the float protocol to a double, rounded to the nearest 32-bit float;
//   f16  the same 32-bit float, then rounded to binary16 (nearest even; beyond its range to an
//        infinity, which the engine's validation then refuses);
//   u64  each item an integer in 0..2^64-1 (a float is refused, a negative or too large integer
//        raises the conversion's OverflowError), taken exactly.
// Any sequence but a str is accepted ("Can't extract `str` to `Vec`"); the length is left to the
// engine. Lists and tuples are read item by item without copying the sequence; a C-contiguous array
// whose elements the element type takes exactly as the item walk would (float32 or float64 for f32
// and f16, uint64 for u64) is read in place through the buffer protocol (buffer_view.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "buffer_view.hpp"
#include "convert.hpp"
#include "f16.hpp"

namespace vizodozav::py {

template <>
struct Converter<f16> {
  static f16 convert(PyObject* o) { return f32_to_f16(static_cast<float>(to_f64(o))); }
};

// One element of a vector of element type T.
template <class T>
T vector_item(PyObject* item) {
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(to_f64(item));
  } else if constexpr (std::is_same_v<T, f16>) {
    return f32_to_f16(static_cast<float>(to_f64(item)));
  } else {
    static_assert(std::is_same_v<T, std::uint64_t>);
    // An exact int skips the index protocol's new reference.
    if (PyLong_Check(item)) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(item);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
      return v;
    }
    return to_u64(item);
  }
}

// Room for n more elements, growing geometrically so that appending many vectors stays linear.
template <class T>
void reserve_more(std::vector<T>& out, std::size_t n) {
  if (out.capacity() - out.size() >= n) return;
  out.reserve(std::max(out.size() + n, out.capacity() * 2));
}

// Whether buffers of element type `e` are read in place for vectors of element type T. Any other pairing
// is walked item by item, which keeps its own conversions and errors (a float for u64 is refused).
template <class T>
bool buffer_fits(BufferElement e) {
  if constexpr (std::is_same_v<T, std::uint64_t>)
    return e == BufferElement::U64;
  else
    return e == BufferElement::F32 || e == BufferElement::F64;
}

// Appends `count` elements of the buffer from element `first` on, converted as vector_item would
// convert them: doubles rounded to 32-bit floats (then to binary16 for f16), words taken as they are.
template <class T>
void append_buffer_elements(const NumericBuffer& b, std::size_t first, std::size_t count,
                            std::vector<T>& out) {
  if (count == 0) return;
  const std::size_t at = out.size();
  out.resize(at + count);
  T* dst = out.data() + at;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    std::memcpy(dst, static_cast<const std::uint64_t*>(b.data()) + first, count * sizeof(std::uint64_t));
  } else {
    auto convert = [&](const auto* src) {
      for (std::size_t i = 0; i < count; ++i) {
        const float f = static_cast<float>(src[i]);
        if constexpr (std::is_same_v<T, float>)
          dst[i] = f;
        else
          dst[i] = f32_to_f16(f);
      }
    };
    if (b.element() == BufferElement::F32)
      convert(static_cast<const float*>(b.data()) + first);
    else
      convert(static_cast<const double*>(b.data()) + first);
  }
}

// Appends the vector's elements to `out` (a batch converts all its vectors into one buffer); errors of
// the sequence or of an item are raised unchanged, and `out` may then hold some of the elements.
template <class T>
void append_vector_from_python(PyObject* o, std::vector<T>& out) {
  const bool list = PyList_Check(o) != 0;
  if (list || PyTuple_Check(o)) {
    // The items are held while converted: a conversion protocol may change the list.
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    reserve_more(out, static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* borrowed = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
      if (borrowed == nullptr) throw_error_set();
      if constexpr (!std::is_same_v<T, std::uint64_t>) {
        // An exact float has no protocol that could run Python code.
        if (PyFloat_CheckExact(borrowed)) {
          const double d = PyFloat_AsDouble(borrowed);
          if constexpr (std::is_same_v<T, float>)
            out.push_back(static_cast<float>(d));
          else
            out.push_back(f32_to_f16(static_cast<float>(d)));
          continue;
        }
      }
      PyRef item = PyRef::borrow(borrowed);
      out.push_back(vector_item<T>(item.get()));
    }
    return;
  }
  if (NumericBuffer b; b.open(o, 1) && buffer_fits<T>(b.element())) {
    reserve_more(out, b.cols());
    append_buffer_elements<T>(b, 0, b.cols(), out);
    return;
  }
  const Py_ssize_t n = sequence_length(o);
  reserve_more(out, sequence_reserve_hint(o, n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::checked(PySequence_GetItem(o, i));
    out.push_back(vector_item<T>(item.get()));
  }
}

// The whole vector; errors of the sequence or of an item are raised unchanged.
template <class T>
std::vector<T> vector_from_python(PyObject* o) {
  std::vector<T> out;
  append_vector_from_python<T>(o, out);
  return out;
}

// A vector parameter whose conversion errors name the parameter (the transaction methods).
template <class T>
struct VectorArg {
  std::vector<T> values;
};

template <class T>
struct Converter<VectorArg<T>> {
  static VectorArg<T> convert(PyObject* o) { return {vector_from_python<T>(o)}; }
};

}  // namespace vizodozav::py
