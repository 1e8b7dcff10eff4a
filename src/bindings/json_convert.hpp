// Conversions between Python objects and JSON values: payloads, edge metadata, filters, options and
// every structured result cross the boundary through these two functions.
#pragma once

#include "json.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

// JSON to Python, recursively: null None, booleans, integers as exact ints (unsigned ones up to
// 2^64-1 included), doubles as float, strings as str (invalid UTF-8 replaced), arrays as new
// lists, objects as new dicts whose keys come in the object's ascending byte order (a key that
// cannot be inserted is left out). Fails (PyErrorSet) only when the interpreter cannot make an
// object or the value is nested too deeply for the interpreter's stack (RecursionError).
PyRef json_to_pyobject(const Json& value);

// Python to JSON, the first rule that applies deciding:
//   1. None -> null
//   2. bool (and NumPy's boolean scalar) -> true / false
//   3. int (or subclass), else any object with the index protocol -> an integer, when the value fits
//      a signed 64-bit integer or an unsigned one up to 2^64-1 (non-negative ones as unsigned)
//   4. anything with a float conversion -> a double; NaN and infinities -> null
//   5. str (or subclass) -> a string, when it encodes as UTF-8
//   6. dict (or subclass) -> an object; items whose key is not a str are skipped
//   7. list (or subclass) -> an array
//   8. anything else -> null
// Errors of the protocols tried in rules 3 and 4 are swallowed. The walk holds strong references
// to what it visits; a dict or list that changes size while walked raises RuntimeError, and
// nesting deeper than JSON_MAX_DEPTH (a self-referencing container, say) raises RecursionError.
Json pyobject_to_json(PyObject* obj);

}  // namespace vizodozav::py
