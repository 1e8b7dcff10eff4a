// The query-language methods of VizodozAV and the class PreparedUql (py_uql.cpp).
#pragma once

#include "py_ref.hpp"

namespace vizodozav::py {

// uql, prepare_uql, execute_prepared_uql, uql_mut; ends with its null entry.
PyMethodDef* uql_methods();
// The class PreparedUql, created once per process (borrowed).
PyTypeObject* prepared_uql_type();

}  // namespace vizodozav::py
