#include "exceptions.hpp"

#include <array>
#include <optional>
#include <utility>

namespace vizodozav::py {

namespace {

struct ExceptionInfo {
  const char* qualified;  // "vizodozav.ReadOnlyError": the module name and the class name
  const char* plain;
};

constexpr std::array<ExceptionInfo, MODULE_EXCEPTION_COUNT> EXCEPTIONS = {{
    {"vizodozav.ReadOnlyError", "ReadOnlyError"},
    {"vizodozav.RecoveryRequiredError", "RecoveryRequiredError"},
    {"vizodozav.ImmutableArtifactError", "ImmutableArtifactError"},
    {"vizodozav.GenerationBusyError", "GenerationBusyError"},
    {"vizodozav.UnsupportedDatabaseVersionError", "UnsupportedDatabaseVersionError"},
}};

// Created once per process and never released. Creation runs under the interpreter lock and
// nothing between the test and the store can release it, so two threads cannot both create one.
std::array<PyObject*, MODULE_EXCEPTION_COUNT> g_classes{};
PyObject* g_internal_fault = nullptr;

PyObject* create_once(PyObject*& slot, const char* qualified, PyObject* base) {
  if (slot != nullptr) return slot;
  PyObject* cls = PyErr_NewException(qualified, base, nullptr);
  if (cls == nullptr) throw_error_set();
  if (slot != nullptr) {
    Py_DECREF(cls);
  } else {
    slot = cls;
  }
  return slot;
}

std::optional<ModuleException> class_for_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ReadOnly:
      return ModuleException::ReadOnly;
    case ErrorKind::RecoveryRequired:
      return ModuleException::RecoveryRequired;
    case ErrorKind::ImmutableGenerationInvalid:
      return ModuleException::ImmutableArtifact;
    case ErrorKind::GenerationBusy:
      return ModuleException::GenerationBusy;
    case ErrorKind::UnsupportedDatabaseVersion:
      return ModuleException::UnsupportedDbVersion;
    default:
      return std::nullopt;
  }
}

// The class and the one argument of the mapped convention.
std::pair<PyObject*, PyRef> mapped_parts(const UlvarenError& err) {
  if (err.kind() == ErrorKind::InvalidInput) return {PyExc_ValueError, make_str(err.text())};
  PyRef text = make_str(err.message());
  if (auto cls = class_for_kind(err.kind())) return {module_exception(*cls), std::move(text)};
  return {PyExc_RuntimeError, std::move(text)};
}

}  // namespace

const char* module_exception_name(ModuleException e) {
  return EXCEPTIONS[static_cast<std::size_t>(e)].plain;
}

PyObject* module_exception(ModuleException e) {
  const auto i = static_cast<std::size_t>(e);
  return create_once(g_classes[i], EXCEPTIONS[i].qualified, PyExc_RuntimeError);
}

PyObject* internal_fault_class() {
  return create_once(g_internal_fault, "vizodozav.InternalFault", PyExc_BaseException);
}

void set_internal_fault(std::string_view text) noexcept {
  try {
    PyObject* cls = internal_fault_class();
    PyRef msg = make_str(text);
    PyErr_SetObject(cls, msg.get());
  } catch (...) {
    // The class or the message could not be made: the interpreter's own error (memory) stands.
    if (!PyErr_Occurred()) PyErr_NoMemory();
  }
}

void raise_mapped(const UlvarenError& err) {
  auto [cls, arg] = mapped_parts(err);
  PyErr_SetObject(cls, arg.get());
  throw_error_set();
}

void raise_runtime(const UlvarenError& err) {
  PyRef text = make_str(err.message());
  PyErr_SetObject(PyExc_RuntimeError, text.get());
  throw_error_set();
}

PyRef to_py_error(UlvarenError err) {
  auto [cls, arg] = mapped_parts(err);
  return PyRef::checked(PyObject_CallFunctionObjArgs(cls, arg.get(), nullptr));
}

}  // namespace vizodozav::py
