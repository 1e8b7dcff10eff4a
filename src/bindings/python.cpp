// The module entry point: builds the module `vizodozav` once per process and registers, in this
// order, the five exception classes, the twelve classes and the function init_logger.
#include <atomic>
#include <cstdint>

#include "error_boundary.hpp"
#include "gil.hpp"
#include "exceptions.hpp"
#include "logger.hpp"
#include "py_database.hpp"
#include "py_ref.hpp"
#include "py_transaction.hpp"
#include "py_uql.hpp"
#include "records.hpp"
#include "storage/wal_registry.hpp"

namespace vizodozav::py {

namespace {

// One class of the module: its attribute name and the function that gives its class object
// (created once per process).
struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

// The classes in registration order. The query-language class is registered in its place here by the
// component that builds it; until then the entry stays empty and is skipped.
const ClassEntry CLASSES[] = {
    {"PreparedUql", prepared_uql_type},
    {"VizodozAV", database_type},
    {"SearchHit", [] { return record_type(RecordClass::SearchHit); }},
    {"GroupedSearchResult", [] { return record_type(RecordClass::GroupedSearchResult); }},
    {"ReachabilityStep", [] { return record_type(RecordClass::ReachabilityStep); }},
    {"ReachabilityResult", [] { return record_type(RecordClass::ReachabilityResult); }},
    {"Edge", [] { return record_type(RecordClass::Edge); }},
    {"IncomingEdge", [] { return record_type(RecordClass::IncomingEdge); }},
    {"NodeView", [] { return record_type(RecordClass::NodeView); }},
    {"QueryRow", [] { return record_type(RecordClass::QueryRow); }},
    {"HookContext", [] { return record_type(RecordClass::HookContext); }},
    {"Transaction", transaction_type},
};

PyObject* init_logger_fn(PyObject*, PyObject*) {
  return boundary([] {
    init_logger();
    return PyRef::none();
  });
}

PyMethodDef INIT_LOGGER_DEF = {"init_logger", init_logger_fn, METH_NOARGS, "init_logger()\n--\n\n"};

PyObject* at_exit_fn(PyObject*, PyObject*) {
  note_interpreter_exit();
  // Databases the interpreter will not release (a daemon thread can still reach them) would never push
  // the records their logs hold in the buffer.
  wal_registry::push_all();
  Py_RETURN_NONE;
}

// Not an attribute of the module: only the interpreter's atexit holds it.
PyMethodDef AT_EXIT_DEF = {"_at_exit", at_exit_fn, METH_NOARGS, nullptr};

// Runs once the interpreter has finalised, when no Python code can run any more. Exit functions registered
// before the import run after the module's own, and while they run a daemon thread may still write
// (it takes the interpreter lock whenever they give it up): their records would stay in the buffer.
void push_logs_after_finalisation() {
  wal_registry::push_all();
}

// Registers the exit function with the interpreter's atexit, which runs it once the non-daemon threads
// have been joined and before the interpreter starts to finalise (gil.hpp), and the last push of the
// logs with the interpreter's own list of functions called at the end of its finalisation.
void register_at_exit() {
  PyRef atexit = PyRef::checked(PyImport_ImportModule("atexit"));
  PyRef fn = PyRef::checked(PyCFunction_NewEx(&AT_EXIT_DEF, nullptr, nullptr));
  PyRef done = PyRef::checked(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  // A full list (32 functions) only loses the late push; the push of the exit function above stays.
  (void)Py_AtExit(push_logs_after_finalisation);
}

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "vizodozav",
    nullptr,  // no documentation
    0,        // no per-module state: a repeated import calls the entry point again, which hands
              // back the module already built
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The first interpreter that imports the module; -1 until then.
std::atomic<std::int64_t> g_interpreter{-1};
// The module, once built; kept for later imports.
PyObject* g_module = nullptr;

void add(PyObject* module, const char* name, PyObject* value) {
  if (PyModule_AddObjectRef(module, name, value) != 0) throw_error_set();
}

PyRef build_module() {
  PyRef module = PyRef::checked(PyModule_Create(&MODULE_DEF));
  for (std::size_t i = 0; i < MODULE_EXCEPTION_COUNT; ++i) {
    const auto e = static_cast<ModuleException>(i);
    add(module.get(), module_exception_name(e), module_exception(e));
  }
  for (const ClassEntry& c : CLASSES) {
    if (c.type == nullptr) continue;
    add(module.get(), c.name, reinterpret_cast<PyObject*>(c.type()));
  }
  PyRef name = PyRef::checked(PyModule_GetNameObject(module.get()));
  PyRef fn = PyRef::checked(PyCFunction_NewEx(&INIT_LOGGER_DEF, module.get(), name.get()));
  add(module.get(), "init_logger", fn.get());
  // The classes record "builtins" as their module, so help() and other documentation tools would
  // not list them as this module's own; __all__ names every public attribute for them.
  PyRef all = PyRef::checked(PyList_New(0));
  for (std::size_t i = 0; i < MODULE_EXCEPTION_COUNT; ++i) {
    PyRef n = PyRef::checked(PyUnicode_FromString(module_exception_name(static_cast<ModuleException>(i))));
    if (PyList_Append(all.get(), n.get()) != 0) throw_error_set();
  }
  for (const ClassEntry& c : CLASSES) {
    if (c.type == nullptr) continue;
    PyRef n = PyRef::checked(PyUnicode_FromString(c.name));
    if (PyList_Append(all.get(), n.get()) != 0) throw_error_set();
  }
  PyRef logger_name = PyRef::checked(PyUnicode_FromString("init_logger"));
  if (PyList_Append(all.get(), logger_name.get()) != 0) throw_error_set();
  add(module.get(), "__all__", all.get());
  return module;
}

PyObject* module_entry() {
  return boundary([] {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) throw_error_set();
    std::int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      raise(PyExc_ImportError, "vizodozav 模块不支持子解释器 (vizodozav does not support subinterpreters)");
    }
    if (g_module != nullptr) return PyRef::borrow(g_module);
    // A failure drops the partly filled module and remembers nothing: a later import tries again.
    PyRef module = build_module();
    register_at_exit();
    g_module = PyRef(module).release();
    return module;
  });
}

}  // namespace

}  // namespace vizodozav::py

PyMODINIT_FUNC PyInit_vizodozav(void) {
  return vizodozav::py::module_entry();
}
