// The module's exception classes and the mapping of engine errors to Python exceptions.
#pragma once

#include <cstddef>
#include <string_view>

#include "error.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

// The module's own exception classes, each derived directly from RuntimeError, in the order the
// module registers them.
enum class ModuleException : std::size_t {
  ReadOnly = 0,          // vizodozav.ReadOnlyError: ErrorKind::ReadOnly
  RecoveryRequired,      // vizodozav.RecoveryRequiredError: ErrorKind::RecoveryRequired
  ImmutableArtifact,     // vizodozav.ImmutableArtifactError: ErrorKind::ImmutableGenerationInvalid
  GenerationBusy,        // vizodozav.GenerationBusyError: ErrorKind::GenerationBusy
  UnsupportedDbVersion,  // vizodozav.UnsupportedDatabaseVersionError: ErrorKind::UnsupportedDatabaseVersion
};
inline constexpr std::size_t MODULE_EXCEPTION_COUNT = 5;

// The plain name under which the module exposes the class ("ReadOnlyError").
const char* module_exception_name(ModuleException e);

// The class object, created once per process on first need (borrowed; lives for the process).
// Throws PyErrorSet only if the interpreter cannot make a class at all.
PyObject* module_exception(ModuleException e);

// The class of internal faults ("vizodozav.InternalFault", derived from BaseException): what an
// InternalFault or any other C++ exception escaping a method becomes. Not a module attribute.
PyObject* internal_fault_class();

// Sets the internal-fault exception with `text`. Never throws.
void set_internal_fault(std::string_view text) noexcept;

// The mapped convention: the module class for its five kinds, ValueError carrying only the inner
// text for InvalidInput, RuntimeError with the display text otherwise. Sets the exception and
// throws PyErrorSet.
[[noreturn]] void raise_mapped(const UlvarenError& err);

// The plain convention: RuntimeError with the display text, whatever the kind.
[[noreturn]] void raise_runtime(const UlvarenError& err);

// The exception value that raise_mapped would raise, made without raising it.
PyRef to_py_error(UlvarenError err);

}  // namespace vizodozav::py
