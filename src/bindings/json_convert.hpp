// Conversions between Python objects and JSON values: payloads, edge metadata, filters, options and
// every structured result cross the boundary through these two functions.
#pragma once

#include <string_view>

#include "json.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

// JSON to Python, recursively: null None, booleans, integers as exact ints (unsigned ones up to
// 2^64-1 included), doubles as float, strings as str (invalid UTF-8 replaced), arrays as new
// lists, objects as new dicts whose keys come in the object's ascending byte order (a key that
// cannot be inserted is left out). Fails (PyErrorSet) only when the interpreter cannot make an
// object or the value is nested too deeply for the interpreter's stack (RecursionError).
PyRef json_to_pyobject(const Json& value);

// Python to JSON, exactly or not at all, with the rules Python users know from json.dumps where they
// lose nothing:
//   None -> null; bool (and NumPy's boolean scalar) -> true / false;
//   int (or subclass) -> an integer when it lies in -2^63 .. 2^64-1 (non-negative ones as unsigned),
//     else ValueError;
//   float (or subclass) -> a double when finite, else ValueError (NaN, infinities);
//   str (or subclass) -> a string, ValueError when it does not encode as UTF-8 (a lone surrogate);
//   dict (or subclass) -> an object, TypeError for a key that is not a str;
//   list, tuple (or subclasses) -> an array;
//   another object without a length: through __index__ an integer as above, else through __float__ a
//     double when the object compares equal to it (ValueError when it does not: Decimal("0.1"));
//   anything else (set, bytes, datetime, UUID, NumPy arrays, ...) -> TypeError.
// Every refusal names the offending element by its path from `root`, as `payload["tags"][2]`, and
// leaves nothing converted. The walk holds strong references to what it visits; a dict or list that
// changes size while walked raises RuntimeError, and nesting deeper than JSON_MAX_DEPTH (a
// self-referencing container, say) raises RecursionError.
Json pyobject_to_json(PyObject* obj, std::string_view root);

}  // namespace vizodozav::py
