// The argument parser: matches a call's arguments to a method's parameters by position and by
// keyword, then, on the method's request, converts them one by one.
//
// A method proceeds in this order, and the order is visible from Python:
//   1. match  (count and name errors: the TypeError texts below),
//   2. take its use of the object (use_flag.hpp: "Already borrowed"),
//   3. convert the arguments in signature order (TypeError "argument '{}': {}" naming the
//      parameter; an OverflowError or other conversion error unchanged),
//   4. its own work.
//
// Matching errors, where {name} is "Class.method()" (or "function()"):
//   "{name} missing {n} required positional argument(s): 'a', 'b', and 'c'"
//   "{name} missing {n} required keyword argument(s): ..."
//   "{name} got an unexpected keyword argument '{k}'"
//   "{name} got multiple values for argument '{k}'"
//   "{name} takes {n} positional arguments but {m} was/were given"
//   "{name} takes from {lo} to {hi} positional arguments but {m} was/were given"
//
// Each parameter is declared once, with its default as Python spells it: the method's text signature
// (its doc, "link($self, src, dst, label=\"related\")\n--\n\n...") is made from the declaration, and the
// method reads a parameter that was not given as that default. A method in full (METH_FASTCALL |
// METH_KEYWORDS, its table entry's doc LINK.doc()):
//
//   const py::Signature LINK("VizodozAV", "link", {{"src", true}, {"dst", true}, {"label", false, false,
//                            "\"related\""}}, "doc text");
//   PyObject* link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     return py::boundary([&] {
//       py::BoundArgs a = py::BoundArgs::match(LINK, args, nargs, kwnames);
//       py::ExclusiveUse use(state_of<DbState>(self).flag);
//       const auto src = a.get<std::uint64_t>("src");
//       const auto dst = a.get<std::uint64_t>("dst");
//       const auto label = a.get<std::string>("label");  // "related" when not given
//       ...
//       return py::PyRef::none();
//     });
//   }
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

inline constexpr std::size_t MAX_PARAMS = 48;

struct Param {
  const char* name;
  bool required = false;
  bool keyword_only = false;
  // The default as Python spells it ("7200", "\"related\"", "1.0", "True", "None"): shown in the text
  // signature, and what the method reads when the argument is not given. Empty: no default shown.
  std::string fallback{};
};

// Required positional parameters come first, then optional positional ones, then keyword-only
// ones. Made once per method (a function-local static).
class Signature {
 public:
  // `cls` is the class name, or nullptr for a module function; `fn` the method name ("__new__"
  // for a constructor).
  Signature(const char* cls, const char* fn, std::initializer_list<Param> params);
  // The same, with the method's doc text: doc() is then its text signature and that text.
  Signature(const char* cls, const char* fn, std::initializer_list<Param> params, std::string_view doc);

  const std::string& full_name() const { return full_name_; }
  std::size_t size() const { return count_; }
  const Param& param(std::size_t i) const { return params_[i]; }
  // The index of the parameter so named (an internal fault when there is none).
  std::size_t index_of(std::string_view name) const;
  // "fn($self, a, b=default, *, c=default)\n--\n\n" and the doc text (for a constructor, "__new__", the
  // class name and no $self): the doc of the method's table entry.
  const char* doc() const { return doc_.c_str(); }

 private:
  friend class BoundArgs;
  std::string full_name_;
  std::string doc_;
  // The parameters' names as interned str objects, made on the first match (under the interpreter lock)
  // and kept for the process: a keyword given in a call is almost always that very object, so matching
  // tests identity before comparing text.
  const std::vector<PyObject*>& interned_names() const;

  // Sized to the parameters given: a module has about a hundred signatures, all made at import, and a
  // fixed array of MAX_PARAMS entries each would keep some 300 KB of static storage resident for nothing.
  std::vector<Param> params_;
  std::vector<std::size_t> name_sizes_;
  mutable std::vector<PyObject*> interned_;  // one per parameter, null until made
  mutable bool interned_made_ = false;
  std::size_t count_ = 0;
  std::size_t positional_ = 0;           // parameters that may be given by position
  std::size_t required_positional_ = 0;  // the first ones of those
};

// The call's arguments matched to the parameters: borrowed references (the call keeps them alive),
// null for a parameter not given.
class BoundArgs {
 public:
  // Vectorcall-style arguments (METH_FASTCALL | METH_KEYWORDS): `nargs` positional values, then
  // one value per name in the `kwnames` tuple (may be null).
  static BoundArgs match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple-and-dict arguments (tp_new, tp_call); `kwargs` may be null.
  static BoundArgs match_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);

  PyObject* raw(std::size_t i) const { return values_[i]; }
  bool given(std::size_t i) const { return values_[i] != nullptr; }

  // Converts parameter i; it must have been given (a required parameter, or checked with given()).
  template <class T>
  T get(std::size_t i) const {
    return convert_named<T>(i);
  }
  // Converts parameter i, or returns `fallback` when it was not given.
  template <class T>
  T get_or(std::size_t i, T fallback) const {
    if (!given(i)) return fallback;
    return convert_named<T>(i);
  }
  // Converts parameter i; not given and None both give nullopt.
  template <class T>
  std::optional<T> get_optional(std::size_t i) const {
    if (!given(i)) return std::nullopt;
    return convert_named<std::optional<T>>(i);
  }

  // By name: converts the parameter, or, when it was not given, its declared default (Param::fallback).
  template <class T>
  T get(std::string_view name) const {
    return get_declared<T>(sig_->index_of(name));
  }
  // The same by position, for a method called often enough that finding the name costs.
  template <class T>
  T get_declared(std::size_t i) const {
    if (!given(i)) return declared_default<T>(i);
    return convert_named<T>(i);
  }
  // By name, for a parameter whose default is None: not given and None both give nullopt.
  template <class T>
  std::optional<T> get_optional(std::string_view name) const {
    return get_optional<T>(sig_->index_of(name));
  }
  PyObject* raw(std::string_view name) const { return values_[sig_->index_of(name)]; }

 private:
  explicit BoundArgs(const Signature& sig) : sig_(&sig) {}
  void check_required() const;
  // Rewraps a pending TypeError as "argument '{name}': {message}" (the original as its cause).
  [[noreturn]] void rethrow_named(std::size_t i) const;

  // The declared default of parameter i as a T: "True"/"False", an integer, a float, or a quoted text.
  template <class T>
  T declared_default(std::size_t i) const {
    const std::string& text = sig_->param(i).fallback;
    if constexpr (std::is_same_v<T, bool>) {
      return default_bool(i, text);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return default_text(i, text);
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(default_double(i, text));
    } else {
      static_assert(std::is_same_v<T, std::uint64_t>, "defaults are bool, uint64, float or text");
      return default_u64(i, text);
    }
  }
  bool default_bool(std::size_t i, const std::string& text) const;
  std::string default_text(std::size_t i, const std::string& text) const;
  double default_double(std::size_t i, const std::string& text) const;
  std::uint64_t default_u64(std::size_t i, const std::string& text) const;

  template <class T>
  T convert_named(std::size_t i) const {
    PyObject* o = values_[i];
    if (o == nullptr) raise(PyExc_TypeError, "argument '" + std::string(sig_->param(i).name) + "' missing");
    try {
      return Converter<T>::convert(o);
    } catch (const PyErrorSet&) {
      rethrow_named(i);
    }
  }

  const Signature* sig_;
  std::array<PyObject*, MAX_PARAMS> values_{};
};

// A method without parameters (text signature "($self)") takes its call through the parser too, so that
// a surplus argument meets the parser's texts ("{name} takes 0 positional arguments but 1 was given",
// "{name} got an unexpected keyword argument 'k'") as for every other method, rather than the
// interpreter's own wording for argument-less methods. `Body` is the method itself, called only when
// no argument was given. Its table entry: {"close", cfunc(without_arguments<CLOSE, db_close>),
// METH_FASTCALL | METH_KEYWORDS, CLOSE.doc()}.
//
// Raises the parser's TypeError for the arguments given to `sig` and returns null.
PyObject* refuse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept;

template <const Signature& Sig, PyObject* (*Body)(PyObject*, PyObject*)>
PyObject* without_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0 || (kwnames != nullptr && PyTuple_Size(kwnames) != 0))
    return refuse_arguments(Sig, args, nargs, kwnames);
  return Body(self, nullptr);
}

}  // namespace vizodozav::py
