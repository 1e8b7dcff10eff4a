/*
 * Decides whether an object's buffer can be read in place as a C-contiguous array of float32,
 * float64 or uint64 values, and holds that buffer while it is read. open() asks for the buffer
 * with its format and checks the element type (through element_of) and the dimension count. It
 * then either keeps the buffer with its rows and columns, or releases it at once and leaves no
 * error set. exports_dimensions only asks whether a buffer of that many dimensions exists,
 * whatever its layout.
 */
#include "buffer_view.hpp"

#include <cstring>
#include <optional>
#include <string_view>

namespace vizodozav::py {

namespace {

// The element type a struct-module format names, with native or little-endian byte order (this
// module is built for little-endian machines only), or nothing.
std::optional<BufferElement> element_of(const char* format, Py_ssize_t itemsize) {
  // By the buffer protocol a null format means unsigned bytes; "B" matches no case below, so such
  // a buffer is refused.
  std::string_view f = format == nullptr ? std::string_view("B") : std::string_view(format);
  if (!f.empty() && (f.front() == '@' || f.front() == '=' || f.front() == '<')) f.remove_prefix(1);
  // Only a single element code is taken, so a repeat count such as "2f" or a struct of several
  // fields is refused.
  if (f.size() != 1) return std::nullopt;
  switch (f.front()) {
    case 'f':
      if (itemsize == 4) return BufferElement::F32;
      break;
    case 'd':
      if (itemsize == 8) return BufferElement::F64;
      break;
    case 'L':
    case 'Q':
      if (itemsize == 8) return BufferElement::U64;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "buffers are read as little-endian");

bool NumericBuffer::open(PyObject* o, int ndim) {
  if (held_ || PyList_Check(o) || PyTuple_Check(o) || PyUnicode_Check(o) || !PyObject_CheckBuffer(o))
    return false;
  if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    // Not contiguous, or the exporter refuses: the sequence walk decides.
    PyErr_Clear();
    return false;
  }
  held_ = true;
  const std::optional<BufferElement> e = element_of(view_.format, view_.itemsize);
  // held_ is reset right after the release so that the destructor does not release the same view a
  // second time.
  if (!e || view_.ndim != ndim || view_.shape == nullptr) {
    PyBuffer_Release(&view_);
    held_ = false;
    return false;
  }
  element_ = *e;
  if (ndim == 1) {
    rows_ = 1;
    cols_ = static_cast<std::size_t>(view_.shape[0]);
  } else {
    rows_ = static_cast<std::size_t>(view_.shape[0]);
    cols_ = static_cast<std::size_t>(view_.shape[1]);
  }
  return true;
}

bool NumericBuffer::exports_dimensions(PyObject* o, int ndim) {
  if (PyList_Check(o) || PyTuple_Check(o) || PyUnicode_Check(o) || !PyObject_CheckBuffer(o)) return false;
  Py_buffer view{};
  if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool match = view.ndim == ndim;
  PyBuffer_Release(&view);
  return match;
}

}  // namespace vizodozav::py
