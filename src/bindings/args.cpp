/*
 * Binds the arguments of a Python call to the parameters of a `Signature` and raises `TypeError`
 * with CPython-style messages when they don't fit. A `Signature` is built once from its `Param`
 * list, checks the parameter order, and can also produce a docstring that carries a text
 * signature. `BoundArgs::match` takes the vectorcall layout: positional values first, then keyword
 * values named by `kwnames`. It fills one slot per parameter, then checks the required ones.
 * `match_tuple` flattens a tuple and dict into that layout, the `default_*` helpers parse a
 * parameter's fallback text, and `rethrow_named` prefixes a `TypeError` with the argument's name.
 */
#include "args.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "error.hpp"
#include "error_boundary.hpp"

namespace vizodozav::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Traced for three names: before 'b' it adds ", " and before 'c' it adds ", and ", giving
    // "'a', 'b', and 'c'". With two names no comma is added, giving "'a' and 'b'".
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i == names.size() - 1) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

[[noreturn]] void missing_arguments(const Signature& sig, const char* kind,
                                    const std::vector<const char*>& names) {
  // Produces, for example, "Db.open() missing 2 required positional arguments: 'a' and 'b'".
  // `raise` throws, so this never returns.
  std::string msg = sig.full_name() + " missing " + std::to_string(names.size()) + " required " + kind +
                    (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names);
  raise(PyExc_TypeError, msg);
}

}  // namespace

Signature::Signature(const char* cls, const char* fn, std::initializer_list<Param> params) {
  full_name_ = cls != nullptr ? std::string(cls) + "." + fn + "()" : std::string(fn) + "()";
  if (params.size() > MAX_PARAMS) internal_fault("too many parameters in " + full_name_);
  params_.reserve(params.size());
  name_sizes_.reserve(params.size());
  // Null entries mean "not interned yet"; `interned_names` fills them on first use.
  interned_.assign(params.size(), nullptr);
  for (const Param& p : params) {
    name_sizes_.push_back(std::string_view(p.name).size());
    params_.push_back(p);
    ++count_;
    if (!p.keyword_only) {
      // `positional_` trails `count_` by one only while no keyword-only parameter has been seen.
      // For (a, *, b, c) with c positional, `positional_` is 1 against `count_ - 1` = 2, so it
      // faults.
      if (positional_ != count_ - 1)
        internal_fault("positional parameter after keyword-only in " + full_name_);
      ++positional_;
      if (p.required) {
        // The same trailing check, one level down: once an optional positional appears, a later
        // required one would leave `required_positional_` behind.
        if (required_positional_ != positional_ - 1)
          internal_fault("required after optional in " + full_name_);
        ++required_positional_;
      }
    }
  }
}

Signature::Signature(const char* cls, const char* fn, std::initializer_list<Param> params, std::string_view doc)
    : Signature(cls, fn, params) {
  // A constructor's text signature is named after the class and has no `$self`. Methods get
  // `$self` first, and the ")\n--\n\n" separator ends the signature part that CPython reads as
  // `__text_signature__`.
  const bool constructor = cls != nullptr && std::string_view(fn) == "__new__";
  doc_ = constructor ? std::string(cls) : std::string(fn);
  doc_ += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) doc_ += ", ";
    first = false;
  };
  if (cls != nullptr && !constructor) {
    separate();
    doc_ += "$self";
  }
  bool star = false;
  for (std::size_t i = 0; i < count_; ++i) {
    const Param& p = params_[i];
    // The '*' goes in once, before the first keyword-only parameter, as in "fn(a, *, b=1)".
    if (p.keyword_only && !star) {
      separate();
      doc_ += '*';
      star = true;
    }
    separate();
    doc_ += p.name;
    if (!p.fallback.empty()) doc_ += '=' + p.fallback;
  }
  doc_ += ")\n--\n\n";
  doc_ += doc;
}

std::size_t Signature::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (name.size() == name_sizes_[i] && name == std::string_view(params_[i].name, name_sizes_[i])) return i;
  internal_fault("no parameter " + std::string(name) + " in " + full_name_);
}

const std::vector<PyObject*>& Signature::interned_names() const {
  if (!interned_made_) {
    for (std::size_t i = 0; i < count_; ++i) {
      // If interning failed partway, the names already made are kept and only the rest are retried
      // on the next call.
      if (interned_[i] != nullptr) continue;
      interned_[i] = PyUnicode_InternFromString(params_[i].name);
      if (interned_[i] == nullptr) throw_error_set();
    }
    interned_made_ = true;
  }
  return interned_;
}

bool BoundArgs::default_bool(std::size_t i, const std::string& text) const {
  if (text == "True") return true;
  if (text == "False") return false;
  internal_fault("parameter " + std::string(sig_->param(i).name) + " has no boolean default");
}

std::string BoundArgs::default_text(std::size_t i, const std::string& text) const {
  // A text default must be written with its double quotes; they are stripped, so "\"x\"" gives x.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  internal_fault("parameter " + std::string(sig_->param(i).name) + " has no text default");
}

double BoundArgs::default_double(std::size_t i, const std::string& text) const {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must parse, so "1.5x" or an empty fallback faults.
  if (text.empty() || end != text.c_str() + text.size())
    internal_fault("parameter " + std::string(sig_->param(i).name) + " has no numeric default");
  return v;
}

std::uint64_t BoundArgs::default_u64(std::size_t i, const std::string& text) const {
  std::uint64_t v = 0;
  // `from_chars` into an unsigned type rejects a sign and values that overflow 64 bits.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    internal_fault("parameter " + std::string(sig_->param(i).name) + " has no integer default");
  return v;
}

BoundArgs BoundArgs::match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BoundArgs b(sig);
  const auto n = static_cast<std::size_t>(nargs);
  if (n > sig.positional_) {
    const char* verb = n == 1 ? "was" : "were";
    // With optional positionals the message gives a range, such as "takes from 1 to 3 positional
    // arguments but 4 were given".
    std::string msg = sig.required_positional_ != sig.positional_
                          ? sig.full_name() + " takes from " + std::to_string(sig.required_positional_) +
                                " to " + std::to_string(sig.positional_) + " positional arguments but " +
                                std::to_string(n) + " " + verb + " given"
                          : sig.full_name() + " takes " + std::to_string(sig.positional_) +
                                " positional arguments but " + std::to_string(n) + " " + verb + " given";
    raise(PyExc_TypeError, msg);
  }
  for (std::size_t i = 0; i < n; ++i) b.values_[i] = args[i];

  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  // The interned names are built only when a keyword is actually passed.
  const std::vector<PyObject*>* interned = nkw != 0 ? &sig.interned_names() : nullptr;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (key == nullptr) throw_error_set();
    std::size_t slot = sig.count_;
    // First try pointer identity against the interned names. A key that is not the same object
    // falls through to the text comparison below.
    for (std::size_t i = 0; i < sig.count_; ++i) {
      if ((*interned)[i] == key) {
        slot = i;
        break;
      }
    }
    for (std::size_t i = 0; slot == sig.count_ && i < sig.count_; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, sig.params_[i].name) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == sig.count_) {
      // Formatted from the str itself: a name that is no UTF-8 text (a lone surrogate) is still reported
      // as the unknown keyword it is.
      PyRef msg = PyRef::checked(
          PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'", sig.full_name().c_str(), key));
      PyErr_SetObject(PyExc_TypeError, msg.get());
      throw_error_set();
    }
    // A slot already filled means the same argument was given by position and by keyword, or by a
    // repeated keyword.
    if (b.values_[slot] != nullptr) {
      raise(PyExc_TypeError,
            sig.full_name() + " got multiple values for argument '" + sig.params_[slot].name + "'");
    }
    // Keyword values follow the `nargs` positional values in `args`, in `kwnames` order.
    b.values_[slot] = args[nargs + k];
  }
  b.check_required();
  return b;
}

BoundArgs BoundArgs::match_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
  // A null tuple counts as no positional arguments.
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs < 0) throw_error_set();
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
  PyRef names;
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    // Builds a `kwnames` tuple so that `match` sees the same layout as a vectorcall.
    names = PyRef::checked(PyTuple_New(PyDict_Size(kwargs)));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
      // `PyTuple_SetItem` steals a reference, while `PyDict_Next` only lends the key.
      Py_INCREF(key);
      PyTuple_SetItem(names.get(), k++, key);
      flat.push_back(value);
    }
  }
  // The dict and tuple hold the values for the whole call, so borrowed pointers stay valid.
  return match(sig, flat.data(), nargs, names.get());
}

PyObject* refuse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  return boundary([&]() -> PyRef {
    BoundArgs::match(sig, args, nargs, kwnames);
    // Only a call that gives an argument comes here, and a signature without parameters refuses every one.
    internal_fault("arguments accepted by " + sig.full_name());
  });
}

void BoundArgs::check_required() const {
  // Missing positional arguments are reported first. The raise in `missing_arguments` ends the
  // call, so keyword ones are reported only when every positional is present.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig_->required_positional_; ++i)
    if (values_[i] == nullptr) missing.push_back(sig_->params_[i].name);
  if (!missing.empty()) missing_arguments(*sig_, "positional", missing);
  for (std::size_t i = sig_->positional_; i < sig_->count_; ++i)
    if (sig_->params_[i].required && values_[i] == nullptr) missing.push_back(sig_->params_[i].name);
  if (!missing.empty()) missing_arguments(*sig_, "keyword", missing);
}

void BoundArgs::rethrow_named(std::size_t i) const {
  // Errors other than `TypeError` pass through unchanged. A `TypeError` is replaced by one whose
  // text starts "argument 'x': ", with the original chained as its cause.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_set();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  // `PyErr_Fetch` detaches the traceback, so it is put back on the original exception before that
  // becomes the cause.
  if (trace) PyException_SetTraceback(v.get(), trace.get());
  PyRef text = PyRef::checked(PyObject_Str(v.get()));
  std::string msg =
      "argument '" + std::string(sig_->param(i).name) + "': " + std::string(to_str_view(text.get()));
  PyRef named = PyRef::checked(
      PyObject_CallFunction(PyExc_TypeError, "s#", msg.data(), static_cast<Py_ssize_t>(msg.size())));
  PyException_SetCause(named.get(), v.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, named.get());
  throw_error_set();
}

}  // namespace vizodozav::py
