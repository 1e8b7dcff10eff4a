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

  // Cycle collection (py_hooks.cpp): a hook that holds its database (self.db = db) makes a cycle
  // through the hook slot. traverse visits the Python object of an installed hook wrapper; clear
  // installs a NoopHook, which lets the cycle go and the lock file with it.
  int traverse(visitproc visit, void* arg);
  void clear();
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
PyMethodDef* hook_methods();               // py_hooks.cpp: set_hook, clear_hook, load_ffi_hook
PyMethodDef* batch_methods();              // py_batch.cpp: search_batch, clear_search_state

// Small shared helpers of the method sources.
PyRef py_int(std::uint64_t v);
PyRef list_of_ids(const std::vector<std::uint64_t>& ids);
// An edge weight as the records hand it out: widened and rounded to six decimals, half away from zero.
double rounded_weight(float w);

}  // namespace vizodozav::py
