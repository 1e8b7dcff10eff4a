// The companion module `_vizodozav_testing`, built only for the Python tests and never installed.
// It exposes the binding layer (argument parser, use flags, conversions, error mapping, records,
// the logger and the interpreter-lock helpers) through small functions, so that the tests can
// drive them while the public module keeps exactly its own attributes. It links its own copy of
// the binding layer: its exception and record classes are distinct objects from the public
// module's, made by the same code.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "filter.hpp"
#include "gil.hpp"
#include "graph/reachability.hpp"
#include "json_convert.hpp"
#include "log.hpp"
#include "logger.hpp"
#include "options.hpp"
#include "py_search.hpp"
#include "records.hpp"
#include "type_builder.hpp"
#include "use_flag.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// Builds a Python int from an unsigned 64-bit value, so values above the signed 64-bit range
// convert without loss.
PyRef py_u64(std::uint64_t v) {
  return PyRef::checked(PyLong_FromUnsignedLongLong(v));
}

// PyTuple_SetItem steals the reference it is given, so each item is released into the tuple rather
// than shared. The PyRefs left in `items` are empty afterwards, and the tuple keeps the order of
// the vector.
PyRef tuple_of(std::vector<PyRef> items) {
  PyRef t = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return t;
}

// Same ownership pattern as tuple_of: PyList_SetItem steals each fresh int made by py_u64, filling
// slots of a list created at its final length.
PyRef list_of_u64(const std::vector<std::uint64_t>& v) {
  PyRef l = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), py_u64(v[i]).release());
  return l;
}

// ---- Probe: an object with a use flag and methods of every argument shape ----

struct ProbeState {
  // The only per-object state of a Probe; every method that takes a SharedUse or ExclusiveUse
  // guards on this one flag.
  UseFlag flag;
};

// Reaches the ProbeState stored inside the Object<ProbeState> instance that probe_type sizes the
// type for.
UseFlag& flag_of(PyObject* self) {
  return state_of<ProbeState>(self).flag;
}

// Cached type object that type_once fills on the first call to probe_type and returns on later
// calls. probe_type is declared on the next line because probe_new refers to it before its
// definition.
PyObject* g_probe_type = nullptr;
PyTypeObject* probe_type();

// An empty signature, so any positional or keyword argument to Probe() is rejected by match_tuple
// before a ProbeState is made.
PyObject* probe_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const Signature sig("Probe", "__new__", {});
    BoundArgs::match_tuple(sig, args, kwargs);
    return new_object(probe_type(), ProbeState{});
  });
}

// write(a, b, c=None, d=False): exclusive use; a u64, b str, c optional float, d bool.
PyObject* probe_write(PyObject* self, FastArgs args, Py_ssize_t n, PyObject* kw) {
  // Arguments are matched before the exclusive use is taken, but converted after it. A failing
  // conversion therefore unwinds through ExclusiveUse's destructor while the use is held.
  return boundary([&] {
    // The `true` marks a and b as required; c and d may be left out, and get_optional and get_or
    // supply their absence.
    static const Signature sig("Probe", "write", {{"a", true}, {"b", true}, {"c"}, {"d"}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    ExclusiveUse use(flag_of(self));
    const std::uint64_t va = a.get<std::uint64_t>(0);
    const std::string vb = a.get<std::string>(1);
    const std::optional<double> vc = a.get_optional<double>(2);
    const bool vd = a.get_or<bool>(3, false);
    // A missing c comes back as None, and d as a borrowed reference to the True or False
    // singleton.
    return tuple_of({py_u64(va), make_str(vb), vc ? PyRef::checked(PyFloat_FromDouble(*vc)) : PyRef::none(),
                     PyRef::borrow(vd ? Py_True : Py_False)});
  });
}

// read(a): shared use; a u64.
PyObject* probe_read(PyObject* self, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig("Probe", "read", {{"a", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    SharedUse use(flag_of(self));
    // Shared rather than exclusive use, so the flag's handling of concurrent readers and writers
    // can be compared between read and write.
    return py_u64(a.get<std::uint64_t>(0));
  });
}

// exact(a): no use; any object.
PyObject* probe_exact(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig("Probe", "exact", {{"a", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    // Returns the very object passed in, as a borrowed reference with no conversion, so a test can
    // check `probe.exact(x) is x`.
    return PyRef::borrow(a.get<AnyObject>(0).obj);
  });
}

// kwonly(a, *, k, m=None): a keyword-only parameter that is required.
PyObject* probe_kwonly(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    // The third field marks a parameter keyword-only: k is required and keyword-only, m optional
    // and keyword-only. An omitted m is reported as None via given(2).
    static const Signature sig("Probe", "kwonly", {{"a", true}, {"k", true, true}, {"m", false, true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    return tuple_of(
        {PyRef::borrow(a.raw(0)), PyRef::borrow(a.raw(1)), PyRef::borrow(a.given(2) ? a.raw(2) : Py_None)});
  });
}

// PyObject_CallNoArgs returns a new reference, or null when the callback raised; PyRef::checked
// receives either.
PyRef call(PyObject* callback) {
  return PyRef::checked(PyObject_CallNoArgs(callback));
}

// hold_shared(callback) / hold_exclusive(callback): run Python code while holding a use.
PyObject* probe_hold_shared(PyObject* self, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig("Probe", "hold_shared", {{"callback", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    // The callback runs while this shared use is held. If it calls back into the same probe,
    // through read or write, the test sees how the flag treats re-entry under a held use.
    SharedUse use(flag_of(self));
    return call(a.get<AnyObject>(0).obj);
  });
}

PyObject* probe_hold_exclusive(PyObject* self, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig("Probe", "hold_exclusive", {{"callback", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    // The exclusive counterpart of hold_shared: any re-entrant call on this probe from the
    // callback meets a flag already held exclusively.
    ExclusiveUse use(flag_of(self));
    return call(a.get<AnyObject>(0).obj);
  });
}

// hold_shared_released(seconds): shared use kept while the interpreter lock is released, as a
// search does.
PyObject* probe_hold_shared_released(PyObject* self, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig("Probe", "hold_shared_released", {{"seconds", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    // The shared use is taken before the interpreter lock is released and outlives the sleep.
    // Other Python threads can call this probe during the sleep and meet a flag that is in use.
    SharedUse use(flag_of(self));
    const double seconds = a.get<double>(0);
    {
      ReleaseGil released;
      // A fractional number of seconds is accepted through duration<double>; for example, 0.25
      // sleeps a quarter second.
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    return PyRef::none();
  });
}

// The doc strings in the "name($self, ...)\n--\n\n" form are what CPython reads to build each
// method's __text_signature__. Entries with nullptr have no doc and no signature, and the all-null
// entry ends the table.
PyMethodDef PROBE_METHODS[] = {
    {"write", cfunc(probe_write), METH_FASTCALL | METH_KEYWORDS,
     "write($self, a, b, c=None, d=False)\n--\n\n"},
    {"read", cfunc(probe_read), METH_FASTCALL | METH_KEYWORDS, "read($self, a)\n--\n\n"},
    {"exact", cfunc(probe_exact), METH_FASTCALL | METH_KEYWORDS, "exact($self, a)\n--\n\n"},
    {"kwonly", cfunc(probe_kwonly), METH_FASTCALL | METH_KEYWORDS, "kwonly($self, a, *, k, m=None)\n--\n\n"},
    {"hold_shared", cfunc(probe_hold_shared), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"hold_exclusive", cfunc(probe_hold_exclusive), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"hold_shared_released", cfunc(probe_hold_shared_released), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// type_once builds the type a single time and stores it in g_probe_type. Each instance is sized as
// Object<ProbeState> and gets its state set up through .state<ProbeState>().
PyTypeObject* probe_type() {
  return type_once(g_probe_type, [] {
    return TypeBuilder("_vizodozav_testing.Probe", sizeof(Object<ProbeState>))
        .methods(PROBE_METHODS)
        .slot(Py_tp_new, reinterpret_cast<void*>(&probe_new))
        .state<ProbeState>()
        .build();
  });
}

// ---- conversions ----

// convert(kind, value): `value` converted as a parameter of the named kind, so type errors name
// the argument "value"; the converted value comes back as a Python object.
PyObject* convert_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  // The return type is spelled out as PyRef so that the branches ending in raise need no return
  // value.
  return boundary([&]() -> PyRef {
    static const Signature sig(nullptr, "convert", {{"kind", true}, {"value", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    const std::string kind = a.get<std::string>(0);
    // Each kind routes the same argument through a different Converter, then back to Python. For
    // example, "u32" checks the value as a 32-bit unsigned integer but returns it widened through
    // py_u64.
    if (kind == "u64") return py_u64(a.get<std::uint64_t>(1));
    if (kind == "u32") return py_u64(a.get<std::uint32_t>(1));
    if (kind == "i64") return PyRef::checked(PyLong_FromLongLong(a.get<std::int64_t>(1)));
    if (kind == "f64") return PyRef::checked(PyFloat_FromDouble(a.get<double>(1)));
    // The value is narrowed to a 32-bit float and widened back to a double. convert("f32", 0.1)
    // therefore returns the float-rounded value, which differs from the Python float 0.1.
    if (kind == "f32") return PyRef::checked(PyFloat_FromDouble(a.get<float>(1)));
    if (kind == "bool") return PyRef::borrow(a.get<bool>(1) ? Py_True : Py_False);
    if (kind == "str") return make_str(a.get<std::string>(1));
    // None maps to an empty optional and comes back as None; any other value must convert as a
    // u64.
    if (kind == "opt_u64") {
      auto v = a.get_optional<std::uint64_t>(1);
      return v ? py_u64(*v) : PyRef::none();
    }
    if (kind == "vec_u64") return list_of_u64(a.get<std::vector<std::uint64_t>>(1));
    if (kind == "vec_str") {
      auto v = a.get<std::vector<std::string>>(1);
      // Built by appending to an empty list. PyList_Append does not steal, so the temporary string
      // from make_str is released at the end of each statement.
      PyRef l = PyRef::checked(PyList_New(0));
      for (const auto& s : v)
        if (PyList_Append(l.get(), make_str(s).get()) != 0) throw_error_set();
      return l;
    }
    // list and dict return the argument itself once its type has been accepted, with no copy.
    if (kind == "list") return PyRef::borrow(a.get<ListArg>(1).obj);
    if (kind == "dict") return PyRef::borrow(a.get<DictArg>(1).obj);
    // Any kind not matched above, including an empty string, raises ValueError naming the kind.
    raise(PyExc_ValueError, "unknown kind " + kind);
  });
}

// convert_direct(value): a sequence of u64 converted without naming an argument.
PyObject* convert_direct_fn(PyObject*, PyObject* value) {
  // Calls the Converter directly instead of going through BoundArgs, so no parameter name is
  // attached to the conversion's errors.
  return boundary([&] { return list_of_u64(Converter<std::vector<std::uint64_t>>::convert(value)); });
}

PyObject* to_json_fn(PyObject*, PyObject* obj) {
  // Converts with "value" as the path that conversion errors refer to, then prints the result as
  // compact JSON text.
  return boundary([&] { return make_str(json_compact(pyobject_to_json(obj, "value"))); });
}

// Separates nlohmann's three number types: unsigned, signed integer and float. A test can then see
// which one a Python number became. Kinds not listed, such as binary or discarded, come back as
// "other".
const char* kind_of(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_unsigned:
      return "unsigned";
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

PyObject* json_kind_fn(PyObject*, PyObject* obj) {
  return boundary([&] { return make_str(kind_of(pyobject_to_json(obj, "value"))); });
}

// Python to JSON and back, so a test can compare the result with the input to find values the two
// conversions do not preserve.
PyObject* roundtrip_fn(PyObject*, PyObject* obj) {
  return boundary([&] { return json_to_pyobject(pyobject_to_json(obj, "value")); });
}

// json_parse returns either a value or an error; the error text becomes the message of a
// ValueError.
PyObject* from_json_fn(PyObject*, PyObject* text) {
  return boundary([&] {
    auto parsed = json_parse(to_str_view(text));
    if (!parsed) raise(PyExc_ValueError, parsed.error());
    return json_to_pyobject(*parsed);
  });
}

// nested_json(depth): [[...[]...]] with `depth` arrays, built in C++ (beyond the parser's limit).
PyObject* nested_json_fn(PyObject*, PyObject* depth) {
  // The loop starts at 1, so depth d yields d nested arrays. For d = 3: [] becomes [[]] and then
  // [[[]]]. Depths 0 and 1 both give []. The tree is built directly, bypassing the parser, so
  // json_to_pyobject meets depths the parser would refuse.
  return boundary([&] {
    const std::uint64_t d = to_u64(depth);
    Json v = Json::array();
    for (std::uint64_t i = 1; i < d; ++i) v = Json::array({std::move(v)});
    return json_to_pyobject(v);
  });
}

// Returns the filter's debug text instead of the filter, so a test can compare how a dict was
// parsed as a string.
PyObject* dict_to_filter_fn(PyObject*, PyObject* obj) {
  return boundary([&] { return make_str(dict_to_filter(obj).debug()); });
}

// The parsed enum is returned as its underlying integer value.
PyObject* sync_mode_fn(PyObject*, PyObject* text) {
  return boundary([&] { return py_u64(static_cast<std::uint64_t>(parse_sync_mode(to_str_view(text)))); });
}

PyObject* edge_direction_fn(PyObject*, PyObject* text) {
  return boundary(
      [&] { return py_u64(static_cast<std::uint64_t>(parse_edge_direction(to_str_view(text)))); });
}

// ---- errors ----

// An engine error of the given kind (its tag value), with `text` in its text fields.
UlvarenError sample_error(int kind, const std::string& text) {
  // Kinds whose constructors take numbers get fixed sample numbers and ignore `text`;
  // DimensionMismatch is always (4, 3). Any int that names no ErrorKind falls past the switch to
  // the ValueError below.
  switch (static_cast<ErrorKind>(kind)) {
    case ErrorKind::Io:
      return UlvarenError::io_text(text);
    case ErrorKind::Serialization:
      return UlvarenError::serialization(text);
    case ErrorKind::DimensionMismatch:
      return UlvarenError::dimension_mismatch(4, 3);
    case ErrorKind::NodeNotFound:
      return UlvarenError::node_not_found(7);
    case ErrorKind::InvalidVector:
      return UlvarenError::invalid_vector(text);
    case ErrorKind::PayloadTooLarge:
      return UlvarenError::payload_too_large(9000000, 8388608);
    case ErrorKind::NodeAlreadyExists:
      return UlvarenError::node_already_exists(7);
    case ErrorKind::DatabaseLocked:
      return UlvarenError::database_locked(text);
    case ErrorKind::ReadOnly:
      return UlvarenError::read_only(text);
    case ErrorKind::RecoveryRequired:
      return UlvarenError::recovery_required(text);
    case ErrorKind::ImmutableGenerationInvalid:
      return UlvarenError::immutable_generation_invalid(text);
    case ErrorKind::GenerationBusy:
      return UlvarenError::generation_busy(text);
    case ErrorKind::Corrupted:
      return UlvarenError::corrupted(text);
    case ErrorKind::QueryParse:
      return UlvarenError::query_parse(text);
    case ErrorKind::QueryExecution:
      return UlvarenError::query_execution(text);
    case ErrorKind::QueryRowBudgetExceeded:
      return UlvarenError::query_row_budget_exceeded(10);
    case ErrorKind::TraversalBudgetExceeded:
      return UlvarenError::traversal_budget_exceeded(BudgetDimension::Depth, 1, 2, 3, 4);
    case ErrorKind::HookExecution:
      return UlvarenError::hook_execution(text);
    case ErrorKind::HookLoad:
      return UlvarenError::hook_load(text);
    case ErrorKind::WalClosed:
      return UlvarenError::wal_closed();
    case ErrorKind::CapacityReservationRejected:
      return UlvarenError::capacity_reservation_rejected(1, 2, 3, 4);
    case ErrorKind::CapacityAllocationFailed:
      return UlvarenError::capacity_allocation_failed(text);
    case ErrorKind::DatabaseClosed:
      return UlvarenError::database_closed();
    case ErrorKind::UnsupportedWalVersion:
      return UlvarenError::unsupported_wal_version(9, 3);
    case ErrorKind::UnsupportedDatabaseVersion:
      return UlvarenError::unsupported_database_version(9, 1, 4);
    case ErrorKind::ApiRemoved:
      return UlvarenError::api_removed(text, "new_api");
    case ErrorKind::UnsupportedSidecarVersion:
      return UlvarenError::unsupported_sidecar_version("P.pidx", 9, 1, 3, text);
    case ErrorKind::InvalidInput:
      return UlvarenError::invalid_input(text);
    case ErrorKind::DatabaseError:
      return UlvarenError::database_error(text);
  }
  raise(PyExc_ValueError, "unknown error kind");
}

// engine_error(kind, text, mapped): raises the error through the mapped or the plain convention.
PyObject* engine_error_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&]() -> PyRef {
    static const Signature sig(nullptr, "engine_error", {{"kind", true}, {"text", true}, {"mapped", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    // The kind arrives as a u32 and is cast to int for sample_error, so negative kinds are
    // rejected as arguments before the switch is reached.
    const auto kind = a.get<std::uint32_t>(0);
    const std::string text = a.get<std::string>(1);
    const bool mapped = a.get<bool>(2);
    UlvarenError err = sample_error(static_cast<int>(kind), text);
    // `mapped` chooses between the two raising conventions for the same error value, so a test can
    // compare the exceptions each produces.
    if (mapped) raise_mapped(err);
    raise_runtime(err);
  });
}

// error_value(kind, text): the exception to_py_error makes, returned unraised.
PyObject* error_value_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig(nullptr, "error_value", {{"kind", true}, {"text", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    const auto kind = a.get<std::uint32_t>(0);
    // to_py_error's result is returned as a value, not raised, so its class and attributes can be
    // inspected directly.
    return to_py_error(sample_error(static_cast<int>(kind), a.get<std::string>(1)));
  });
}

PyObject* internal_fault_fn(PyObject*, PyObject* text) {
  // Raises through internal_fault inside boundary, so a test sees how boundary surfaces it; the
  // module exports the matching InternalFault class.
  return boundary([&]() -> PyRef { vizodozav::internal_fault(std::string(to_str_view(text))); });
}

PyObject* std_exception_fn(PyObject*, PyObject* text) {
  // A plain std::runtime_error, not an engine error, thrown inside boundary to show how boundary
  // maps a foreign C++ exception.
  return boundary([&]() -> PyRef { throw std::runtime_error(std::string(to_str_view(text))); });
}

// ---- records ----

PyRef object_arg(const BoundArgs& a, std::size_t i) {
  // A borrowed reference to argument i, passed on without conversion.
  return PyRef::borrow(a.get<AnyObject>(i).obj);
}

EdgeFields edge_fields(PyObject* t) {
  // Reuses the argument matcher on a tuple, with no keywords, so a malformed edge tuple gets the
  // same count and type errors as a call, naming these fields. The static signature is built once.
  static const Signature sig(nullptr, "edge",
                             {{"target_id", true}, {"label", true}, {"weight", true}, {"metadata", true}});
  BoundArgs a = BoundArgs::match_tuple(sig, t, nullptr);
  return EdgeFields{a.get<std::uint64_t>(0), a.get<std::string>(1), a.get<double>(2), object_arg(a, 3)};
}

StepFields step_fields(PyObject* t) {
  static const Signature sig(
      nullptr, "step",
      {{"from_id", true}, {"to_id", true}, {"label", true}, {"weight", true}, {"metadata", true}});
  BoundArgs a = BoundArgs::match_tuple(sig, t, nullptr);
  return StepFields{a.get<std::uint64_t>(0), a.get<std::uint64_t>(1), a.get<std::string>(2), a.get<double>(3),
                    object_arg(a, 4)};
}

// Reads the sequence by index up to sequence_length. Each item is held by a PyRef while `make`
// runs, and results keep sequence order.
template <class T, class F>
std::vector<T> each_tuple(PyObject* seq, F&& make) {
  std::vector<T> out;
  const Py_ssize_t n = sequence_length(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::checked(PySequence_GetItem(seq, i));
    out.push_back(make(item.get()));
  }
  return out;
}

PyObject* make_search_hit_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig(nullptr, "make_search_hit",
                               {{"id", true}, {"score", true}, {"payload", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    // The score is converted as a 32-bit float, so a Python float given here is rounded to float
    // precision in the hit.
    return new_search_hit(a.get<std::uint64_t>(0), a.get<float>(1), object_arg(a, 2));
  });
}

PyObject* make_grouped_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig(nullptr, "make_grouped", {{"semantic_hits", true}, {"graph_hits", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    return new_grouped_search_result(object_arg(a, 0), object_arg(a, 1));
  });
}

PyObject* make_edge_fn(PyObject*, PyObject* t) {
  return boundary([&] { return new_edge(edge_fields(t)); });
}

PyObject* make_incoming_edge_fn(PyObject*, PyObject* t) {
  return boundary([&] {
    static const Signature sig(
        nullptr, "incoming_edge",
        {{"source_id", true}, {"target_id", true}, {"label", true}, {"weight", true}, {"metadata", true}});
    BoundArgs a = BoundArgs::match_tuple(sig, t, nullptr);
    return new_incoming_edge(IncomingEdgeFields{a.get<std::uint64_t>(0), a.get<std::uint64_t>(1),
                                                a.get<std::string>(2), a.get<double>(3), object_arg(a, 4)});
  });
}

PyObject* make_node_view_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig(nullptr, "make_node_view",
                               {{"id", true}, {"vector", true}, {"payload", true}, {"edges", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    const std::uint64_t id = a.get<std::uint64_t>(0);
    // Each element of `edges` must be a 4-tuple of the shape edge_fields matches; its errors name
    // the edge fields.
    return new_node_view(id, object_arg(a, 1), object_arg(a, 2),
                         each_tuple<EdgeFields>(a.get<AnyObject>(3).obj, edge_fields));
  });
}

PyObject* make_reachability_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig(
        nullptr, "make_reachability",
        {{"source_id", true}, {"target_id", true}, {"depth", true}, {"path", true}, {"steps", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    // A single path is checked for shape. For s = 1, t = 3, d = 2, the path must be [1, 2, 3] with
    // steps (1, 2) and (2, 3).
    const std::uint64_t s = a.get<std::uint64_t>(0), t = a.get<std::uint64_t>(1), d = a.get<std::uint64_t>(2);
    auto path = a.get<std::vector<std::uint64_t>>(3);
    std::vector<StepFields> steps = each_tuple<StepFields>(a.get<AnyObject>(4).obj, step_fields);
    if (path.size() != d + 1 || steps.size() != d || path.front() != s || path.back() != t)
      raise(PyExc_ValueError, "make_reachability: the path runs from source to target in depth steps");
    // A one-path walk tree; weights pass through the stored 32-bit weight as the engine's do.
    ReachedTree tree;
    // Entry 0 is the source, the root of the tree; each step appends one entry, so the entry for
    // path[k] sits at index k.
    tree.entries.push_back(ReachedEntry{.parent = 0, .depth = 0, .node = s});
    std::vector<PyRef> metadata;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      StepFields& f = steps[i];
      if (f.from_id != path[i] || f.to_id != path[i + 1])
        raise(PyExc_ValueError, "make_reachability: each step runs along the path");
      // Step i becomes entry i + 1, whose parent is entry i. With the example above, step 1 (2 to
      // 3) becomes entries[2] with parent 1 and depth 2. The label field indexes tree.labels, so
      // each step gets its own label slot even when labels repeat.
      tree.entries.push_back(ReachedEntry{.parent = i,
                                           .depth = i + 1,
                                           .node = path[i + 1],
                                           .weight = static_cast<float>(f.weight),
                                           .label = static_cast<std::uint32_t>(tree.labels.size())});
      tree.labels.push_back(f.label);
      // The metadata objects are kept in step order, parallel to entries 1..d, and handed to make
      // below.
      metadata.push_back(std::move(f.metadata));
    }
    // The target's entry is the last one, at index d, so d is recorded as the single result.
    tree.results.push_back(d);
    return ReachabilityRecords(std::move(tree)).make(d, std::move(metadata));
  });
}

PyObject* make_hook_context_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig(nullptr, "make_hook_context",
                               {{"timings", true},
                                {"counts", true},
                                {"custom_data", true},
                                {"observations", true},
                                {"aborted", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    // All four containers pass through as Python objects without type checks; only `aborted` is
    // converted, to bool.
    PyRef timings = object_arg(a, 0), counts = object_arg(a, 1), custom = object_arg(a, 2),
          obs = object_arg(a, 3);
    return new_hook_context(std::move(timings), std::move(counts), std::move(custom), std::move(obs),
                            a.get<bool>(4));
  });
}

PyObject* make_query_row_fn(PyObject*, PyObject* row) {
  // The row object is passed on as given, borrowed, with no conversion.
  return boundary([&] { return new_query_row(PyRef::borrow(row)); });
}

PyObject* quoted_literal_fn(PyObject*, PyObject* text) {
  return boundary([&] { return make_str(quoted_literal(to_str_view(text))); });
}

// ---- logger ----

PyObject* init_logger_fn(PyObject*, PyObject*) {
  return boundary([] {
    init_logger();
    return PyRef::none();
  });
}

// log(level, target, message): one event through the engine's logging facade.
PyObject* log_fn(PyObject*, FastArgs args, Py_ssize_t n, PyObject* kw) {
  return boundary([&] {
    static const Signature sig(nullptr, "log", {{"level", true}, {"target", true}, {"message", true}});
    BoundArgs a = BoundArgs::match(sig, args, n, kw);
    const std::string level = a.get<std::string>(0), target = a.get<std::string>(1),
                      message = a.get<std::string>(2);
    // Any string other than the four listed, including an empty one, logs at Trace.
    log::Level l = level == "error"   ? log::Level::Error
                   : level == "warn"  ? log::Level::Warn
                   : level == "info"  ? log::Level::Info
                   : level == "debug" ? log::Level::Debug
                                      : log::Level::Trace;
    // Every event carries the fixed field k = "v", so a test can check that structured fields
    // reach the logger.
    log::emit(l, target, message, {{"k", "v"}});
    return PyRef::none();
  });
}

// ---- the interpreter lock ----

// drop_later(obj): a thread without the interpreter lock drops one reference to `obj`.
PyObject* drop_later_fn(PyObject*, PyObject* obj) {
  return boundary([&] {
    // The reference is taken while this thread holds the interpreter lock. It is then moved into a
    // worker thread, where `dropped` lets it go without the lock.
    GilFreeRef ref(PyRef::borrow(obj));
    {
      // The worker is started and joined inside the released region, so the drop happens while
      // this thread does not hold the interpreter lock.
      ReleaseGil released;
      std::thread([r = std::move(ref)]() mutable { GilFreeRef dropped(std::move(r)); }).join();
    }
    return PyRef::none();
  });
}

// call_from_thread(callable): a thread the interpreter never saw takes the lock and calls it.
PyObject* call_from_thread_fn(PyObject*, PyObject* callable) {
  return boundary([&] {
    // Written by the worker and read only after join, which orders the worker's writes before the
    // reads below.
    PyRef result;
    bool failed = false;
    {
      ReleaseGil released;
      std::thread([&] {
        // AcquireGil on a thread the interpreter has never seen, covering the path where a thread
        // state must be created for it.
        AcquireGil gil;
        // PyObject_CallNoArgs returns a new reference or null, so the result is stolen, not
        // borrowed.
        result = PyRef::steal(PyObject_CallNoArgs(callable));
        if (!result) {
          failed = true;
          // Python's error indicator belongs to each thread, so the worker clears its own error,
          // and this thread raises a RuntimeError in its place.
          PyErr_Clear();
        }
      }).join();
    }
    if (failed) raise(PyExc_RuntimeError, "the callable failed on the thread");
    return result;
  });
}

PyObject* noop_fn(PyObject*, PyObject*) {
  // The smallest possible call through boundary, taking no arguments and returning None.
  return boundary([] { return PyRef::none(); });
}

// search_config(method, *args, **kwargs): the record the search method `method` builds from those
// arguments (its own signature, query vector included), as a dict of its fields; no search runs.
PyObject* search_config_fn(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    // args[0] is the method name; the rest are forwarded as that method's own arguments.
    if (nargs < 1) raise(PyExc_TypeError, "search_config(method, *args, **kwargs)");
    const std::string method = to_str(args[0]);
    const Signature* sig = search_signature(method);
    if (sig == nullptr) raise(PyExc_ValueError, "unknown search method");
    // With METH_FASTCALL | METH_KEYWORDS, keyword values follow the positional ones in `args`.
    // Shifting both args and nargs by one keeps those values aligned with kwnames, which is passed
    // unchanged.
    BoundArgs a = BoundArgs::match(*sig, args + 1, nargs - 1, kwnames);
    PreparedSearch p = prepare_search(method, a);
    // Only the prepared configuration and its text are turned into a dict; no search is run.
    return search_config_to_dict(p.config, p.text);
  });
}

// Shorthand for table entries: VZ_FAST for functions that take the argument matcher's fastcall
// form, VZ_ONE for single-argument METH_O functions.
#define VZ_FAST(name, fn) \
  { name, cfunc(fn), METH_FASTCALL | METH_KEYWORDS, nullptr }
#define VZ_ONE(name, fn) \
  { name, fn, METH_O, nullptr }

// The all-null entry ends the table, as CPython requires.
PyMethodDef FUNCTIONS[] = {
    VZ_FAST("convert", convert_fn),
    VZ_ONE("convert_direct", convert_direct_fn),
    VZ_ONE("to_json", to_json_fn),
    VZ_ONE("json_kind", json_kind_fn),
    VZ_ONE("roundtrip", roundtrip_fn),
    VZ_ONE("from_json", from_json_fn),
    VZ_ONE("nested_json", nested_json_fn),
    VZ_ONE("dict_to_filter", dict_to_filter_fn),
    VZ_ONE("parse_sync_mode", sync_mode_fn),
    VZ_ONE("parse_edge_direction", edge_direction_fn),
    VZ_FAST("engine_error", engine_error_fn),
    VZ_FAST("error_value", error_value_fn),
    VZ_ONE("internal_fault", internal_fault_fn),
    VZ_ONE("std_exception", std_exception_fn),
    VZ_FAST("make_search_hit", make_search_hit_fn),
    VZ_FAST("make_grouped", make_grouped_fn),
    VZ_ONE("make_edge", make_edge_fn),
    VZ_ONE("make_incoming_edge", make_incoming_edge_fn),
    VZ_FAST("make_node_view", make_node_view_fn),
    VZ_FAST("make_reachability", make_reachability_fn),
    VZ_FAST("make_hook_context", make_hook_context_fn),
    VZ_ONE("make_query_row", make_query_row_fn),
    VZ_ONE("quoted_literal", quoted_literal_fn),
    {"init_logger", init_logger_fn, METH_NOARGS, nullptr},
    VZ_FAST("log", log_fn),
    VZ_ONE("drop_later", drop_later_fn),
    VZ_ONE("call_from_thread", call_from_thread_fn),
    {"noop", noop_fn, METH_NOARGS, nullptr},
    VZ_FAST("search_config", search_config_fn),
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST
#undef VZ_ONE

// A size of -1 tells CPython the module keeps its state in globals and cannot be re-initialised
// per sub-interpreter.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "_vizodozav_testing", nullptr, -1, FUNCTIONS, nullptr, nullptr, nullptr, nullptr,
};

void add(PyObject* module, const char* name, PyObject* value) {
  // PyModule_AddObjectRef does not steal, so the cached type and exception objects keep their own
  // references.
  if (PyModule_AddObjectRef(module, name, value) != 0) throw_error_set();
}

PyObject* module_entry() {
  return boundary([] {
    PyRef module = PyRef::checked(PyModule_Create(&MODULE_DEF));
    // Exports the Probe type, every module exception by index, InternalFault and every record
    // class. These are this module's own copies, distinct objects from the public module's.
    add(module.get(), "Probe", reinterpret_cast<PyObject*>(probe_type()));
    for (std::size_t i = 0; i < MODULE_EXCEPTION_COUNT; ++i) {
      const auto e = static_cast<ModuleException>(i);
      add(module.get(), module_exception_name(e), module_exception(e));
    }
    add(module.get(), "InternalFault", internal_fault_class());
    for (std::size_t i = 0; i < RECORD_CLASS_COUNT; ++i) {
      const auto c = static_cast<RecordClass>(i);
      add(module.get(), record_class_name(c), reinterpret_cast<PyObject*>(record_type(c)));
    }
    return module;
  });
}

}  // namespace

}  // namespace vizodozav::py

// CPython finds the initialiser by the name PyInit_ followed by the module name, so this must
// match "_vizodozav_testing" in MODULE_DEF.
PyMODINIT_FUNC PyInit__vizodozav_testing(void) {
  return vizodozav::py::module_entry();
}
