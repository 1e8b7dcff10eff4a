// The class `VizodozAV` (PyVizodozAV): one open database of the element type chosen by the
// constructor, its use flag and the dtype text. The methods of the class live in one source per
// API area; each area hands its method table to the class builder (py_database.cpp).
//
// Every method: match the arguments, take shared or exclusive use of the object, convert the
// arguments in signature order, then select the engine of the element type with with_db and run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "database/database.hpp"
#include "f16.hpp"
#include "type_builder.hpp"
#include "use_flag.hpp"

namespace vizodozav::py {

// F32 (0), F16 (1), U64 (2): fixed for the life of the object.
using DbBackend = std::variant<std::unique_ptr<Database<float>>, std::unique_ptr<Database<f16>>,
                               std::unique_ptr<Database<std::uint64_t>>>;

struct DbState {
  DbBackend backend;
  std::string dtype;  // "f32", "f16" or "u64", as given to the constructor
  UseFlag flag;
};

// The element type of a Database<T> reference.
template <class D>
struct db_element;
template <class T>
struct db_element<Database<T>> {
  using type = T;
};
template <class D>
using db_element_t = typename db_element<std::remove_cvref_t<D>>::type;

// The class, created once per process (borrowed).
PyTypeObject* database_type();

// The state of a VizodozAV object (`self` must be one).
inline DbState& db_state(PyObject* self) {
  return state_of<DbState>(self);
}

// Calls f(Database<T>&) with the database of the object's element type.
template <class F>
decltype(auto) with_db(DbState& s, F&& f) {
  return std::visit([&](auto& db) -> decltype(auto) { return std::forward<F>(f)(*db); }, s.backend);
}

// The method tables of the API areas, each ending with its null entry.
PyMethodDef* node_write_methods();         // py_node_writes.cpp
PyMethodDef* node_read_methods();          // py_node_reads.cpp
PyMethodDef* transaction_methods_of_db();  // py_transaction.cpp: VizodozAV.transaction
PyMethodDef* index_methods();              // py_indexes.cpp
PyMethodDef* settings_methods();           // py_settings.cpp: settings and information
PyMethodDef* maintenance_methods();        // py_maintenance.cpp
PyMethodDef* edge_methods();               // py_edges.cpp
PyMethodDef* graph_methods();              // py_graph.cpp

// Small shared helpers of the method sources.
PyRef py_int(std::uint64_t v);
PyRef list_of_ids(const std::vector<std::uint64_t>& ids);

}  // namespace vizodozav::py
