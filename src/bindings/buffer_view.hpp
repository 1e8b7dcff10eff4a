// Numeric arrays read in place through the buffer protocol (a NumPy array, an array.array, a memoryview).
//
// Only C-contiguous buffers of native float32, float64 or uint64 elements are taken; every other
// exporter (another element type, another byte order, a strided view, an object without the protocol)
// gives nothing, and the caller then walks the object as a sequence, item by item. The fast path reads
// exactly the values the item-by-item walk would read, so both give the same vectors and, through the
// engine's validation, the same errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py_ref.hpp"

namespace vizodozav::py {

enum class BufferElement { F32, F64, U64 };

// A buffer held for the guard's life; released on every path.
class NumericBuffer {
 public:
  NumericBuffer() = default;
  ~NumericBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  NumericBuffer(const NumericBuffer&) = delete;
  NumericBuffer& operator=(const NumericBuffer&) = delete;

  // Takes the object's buffer when it is a C-contiguous array of `ndim` dimensions with a supported
  // element type; false (nothing held, no Python error set) otherwise. Lists, tuples and str are never
  // asked: they are walked as sequences.
  bool open(PyObject* o, int ndim);

  // Whether the object exports a buffer of `ndim` dimensions of any layout or element type (an array
  // that open() does not take in place, to be walked as a sequence instead).
  static bool exports_dimensions(PyObject* o, int ndim);

  BufferElement element() const { return element_; }
  // Rows and columns of a 2-D buffer; for a 1-D buffer rows() is 1 and cols() its length.
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  const void* data() const { return view_.buf; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  BufferElement element_ = BufferElement::F32;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

}  // namespace vizodozav::py
