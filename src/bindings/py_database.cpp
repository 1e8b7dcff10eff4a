// The class VizodozAV: constructor and open options, life cycle (close, flush, the context manager
// pair, release without close) and the small accessors (dim, node_count, len, in, repr, dtype).
#include "py_database.hpp"
#include "py_uql.hpp"

#include <vector>

#include "args.hpp"
#include "database/config.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "options.hpp"
#include "py_search.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// The largest megabyte count whose shift by 20 still fits in 64 bits: (2^44 − 1) << 20 is 2^64 −
// 2^20, while 2^44 MB would be 2^64 bytes and wrap to zero.
constexpr std::uint64_t MAX_MEMORY_LIMIT_MB = (std::uint64_t{1} << 44) - 1;

// ---- constructor ----

std::string quoted(std::string_view text) {
  // Wraps a default text in double quotes so the generated signature shows it as a Python string
  // literal.
  return "\"" + std::string(text) + "\"";
}

// Spells a default flag as Python's literal, for the signature text.
std::string python_bool(bool v) {
  return v ? "True" : "False";
}

// The open options with the engine's defaults (DatabaseConfig's member initialisers).
const DatabaseConfig DEFAULTS{};

// Each entry gives a name, a required flag and, for the optional ones, the default written as
// Python source, taken from DEFAULTS so the documented values follow DatabaseConfig; memory_limit
// is shown in whole megabytes (>> 20 drops any remainder), and the "None" defaults make
// get_optional below yield an empty value.
const Signature NEW("VizodozAV", "__new__",
                    {{"path", true},
                     {"dim", false, false, std::to_string(DEFAULTS.dim)},
                     {"dtype", false, false, quoted(DEFAULT_ELEMENT_TYPE)},
                     {"sync_mode", false, false, quoted(sync_mode_name(DEFAULTS.sync_mode))},
                     {"load_text_index", false, false, python_bool(DEFAULTS.load_text_index)},
                     {"auto_build_duroro", false, false, python_bool(DEFAULTS.auto_build_duroro)},
                     {"expected_nodes", false, false, "None"},
                     {"memory_limit_mb", false, false, std::to_string(DEFAULTS.memory_limit >> 20)},
                     {"access_mode", false, false, quoted(access_mode_name(DEFAULTS.access_mode))},
                     {"missing_index_policy", false, false,
                      quoted(missing_index_policy_name(DEFAULTS.missing_index_policy))},
                     {"max_query_rows", false, false, "None"},
                     {"row_overflow", false, false, quoted(row_overflow_name(DEFAULTS.row_overflow))}},
                    "Python 侧的 VizodozAV 包装器");

// Reads every argument before checking any text, so a wrong argument type is reported ahead of an
// unknown option text; path and dtype go back through the out-parameters, and dtype is checked
// only by db_new.
DatabaseConfig build_config(const BoundArgs& a, std::string& path, std::string& dtype) {
  path = a.get<std::string>("path");
  // As Python's own file functions do: the file calls would cut the path at the NUL.
  if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  // Converted in signature order; a parameter not given reads its declared default.
  const auto dim = a.get<std::uint64_t>("dim");
  dtype = a.get<std::string>("dtype");
  const auto sync_text = a.get<std::string>("sync_mode");
  const bool load_text_index = a.get<bool>("load_text_index");
  const bool auto_build_duroro = a.get<bool>("auto_build_duroro");
  const auto expected_nodes = a.get_optional<std::uint64_t>("expected_nodes");
  const auto memory_limit_mb = a.get<std::uint64_t>("memory_limit_mb");
  const auto access_text = a.get<std::string>("access_mode");
  const auto policy_text = a.get<std::string>("missing_index_policy");
  const auto max_query_rows = a.get_optional<std::uint64_t>("max_query_rows");
  const auto overflow_text = a.get<std::string>("row_overflow");

  // Starting from the defaults keeps each DatabaseConfig field not assigned below at its engine
  // value.
  DatabaseConfig c = DEFAULTS;
  // The texts are checked in this order and the first failure is the one raised: sync_mode,
  // memory_limit_mb, access_mode, missing_index_policy, row_overflow.
  c.sync_mode = parse_sync_mode(sync_text);
  if (memory_limit_mb > MAX_MEMORY_LIMIT_MB) raise(PyExc_OverflowError, "memory_limit_mb 换算字节时溢出");
  // Megabytes to bytes: 512 becomes 512 × 1,048,576 = 536,870,912.
  c.memory_limit = memory_limit_mb << 20;
  const auto access = parse_access_mode(access_text);
  if (!access) raise(PyExc_ValueError, "access_mode 必须是 read_write / read_only / immutable");
  const auto policy = parse_missing_index_policy(policy_text);
  if (!policy) raise(PyExc_ValueError, "missing_index_policy 必须是 fallback / build_in_memory / error");
  const auto overflow = parse_row_overflow(overflow_text);
  if (!overflow) raise(PyExc_ValueError, "row_overflow 必须是 throw / break");
  c.access_mode = *access;
  c.missing_index_policy = *policy;
  c.row_overflow = *overflow;
  // An omitted or None expected_nodes or max_query_rows stays an empty optional in the config.
  c.expected_nodes = expected_nodes;
  c.max_query_rows = max_query_rows;
  c.dim = dim;
  c.auto_build_duroro = auto_build_duroro;
  c.load_text_index = load_text_index;
  return c;
}

// Opens the database of element type T; an engine failure raises through raise_mapped, otherwise
// the owning pointer moves into the variant alternative for T.
template <class T>
DbBackend open_backend(const std::string& path, const DatabaseConfig& config) {
  auto db = Database<T>::open_with_config(path, config);
  if (!db) raise_mapped(db.error());
  return DbBackend(std::move(*db));
}

// The dtype is matched exactly and only after all other options are validated, so "F32" is
// refused, and a bad sync_mode is reported even when dtype is also wrong.
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match_tuple(NEW, args, kwargs);
    std::string path, dtype;
    const DatabaseConfig config = build_config(a, path, dtype);
    // Value-initialised to the first alternative holding a null pointer; each branch that does not
    // raise replaces it.
    DbBackend backend;
    if (dtype == "f32") {
      backend = open_backend<float>(path, config);
    } else if (dtype == "f16") {
      backend = open_backend<f16>(path, config);
    } else if (dtype == "u64") {
      backend = open_backend<std::uint64_t>(path, config);
    } else {
      raise(PyExc_ValueError, "Unsupported dtype. Use 'f32', 'f16', or 'u64'");
    }
    // A failure to make the object releases the database at once (log buffer pushed, nothing saved).
    return new_object(type, DbState{std::move(backend), std::move(dtype), UseFlag{}});
  });
}

// ---- life cycle ----

void close_database(DbState& s) {
  // Shared by close and __exit__, each of which takes exclusive use of the object first; engine
  // errors go through raise_mapped.
  with_db(s, [](auto& db) {
    auto r = db.close();
    if (!r) raise_mapped(r.error());
  });
}

PyObject* db_close(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    close_database(s);
    return PyRef::none();
  });
}

const Signature CLOSE("VizodozAV", "close", {}, "显式关闭数据库（落盘后释放资源）");
const Signature FLUSH("VizodozAV", "flush", {}, "");
const Signature ENTER("VizodozAV", "__enter__", {}, "");
const Signature EXIT("VizodozAV", "__exit__",
                     {{"_exc_type", false, false, "None"},
                      {"_exc_val", false, false, "None"},
                      {"_exc_tb", false, false, "None"}},
                     "");

// The three arguments are matched only to check the call's shape and then ignored; returning False
// lets an exception raised inside the with block propagate.
PyObject* db_exit(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs::match(EXIT, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    close_database(s);
    return PyRef::borrow(Py_False);
  });
}

// Returns the object itself so `with VizodozAV(...) as db` binds it; no use of the object is
// taken.
PyObject* db_enter(PyObject* self, PyObject*) {
  return boundary([&] { return PyRef::borrow(self); });
}

// Unlike close, an engine error here goes through raise_runtime rather than raise_mapped.
PyObject* db_flush(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    with_db(s, [](auto& db) {
      auto r = db.flush();
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

// ---- accessors ----

const Signature NODE_COUNT("VizodozAV", "node_count", {}, "");
const Signature DIM("VizodozAV", "dim", {}, "");

PyObject* db_dim(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    return py_int(with_db(s, [](auto& db) { return db.dim(); }));
  });
}

PyObject* db_node_count(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    return py_int(with_db(s, [](auto& db) { return db.node_count(); }));
  });
}

// len() must fit a Py_ssize_t, so a count above PY_SSIZE_T_MAX (2^63 − 1 on 64-bit builds) raises
// OverflowError; -1 is the slot's error return that boundary_with hands back on any exception.
Py_ssize_t db_length(PyObject* self) {
  return boundary_with<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const std::uint64_t n = with_db(s, [](auto& db) { return db.node_count(); });
    if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetNone(PyExc_OverflowError);
      throw_error_set();
    }
    return static_cast<Py_ssize_t>(n);
  });
}

int db_contains(PyObject* self, PyObject* value) {
  return boundary_with<int>(-1, [&]() -> int {
    // Binding the single value through a one-parameter signature gives the id the same conversion
    // and errors as other methods' ids; a failed conversion makes `in` raise instead of answering
    // False.
    static const Signature sig("VizodozAV", "__contains__", {{"id", true}});
    PyObject* const args[] = {value};
    BoundArgs a = BoundArgs::match(sig, args, 1, nullptr);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    return with_db(s, [id](auto& db) { return db.contains(id); }) ? 1 : 0;
  });
}

PyObject* db_repr(PyObject* self) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    // Two separate lookups under the one shared use; the text looks like VizodozAV(dtype=f32,
    // nodes=10, dim=128), with the dtype unquoted.
    const std::uint64_t nodes = with_db(s, [](auto& db) { return db.node_count(); });
    const std::uint64_t dim = with_db(s, [](auto& db) { return db.dim(); });
    return make_str("VizodozAV(dtype=" + s.dtype + ", nodes=" + std::to_string(nodes) +
                    ", dim=" + std::to_string(dim) + ")");
  });
}

PyObject* db_get_dtype(PyObject* self, void*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    // Returns the constructor's text, which db_new only accepts as "f32", "f16" or "u64".
    return make_str(s.dtype);
  });
}

// ---- tables ----

PyMethodDef LIFECYCLE_METHODS[] = {
    {"close", cfunc(without_arguments<CLOSE, db_close>), METH_FASTCALL | METH_KEYWORDS, CLOSE.doc()},
    {"flush", cfunc(without_arguments<FLUSH, db_flush>), METH_FASTCALL | METH_KEYWORDS, FLUSH.doc()},
    {"__enter__", cfunc(without_arguments<ENTER, db_enter>), METH_FASTCALL | METH_KEYWORDS, ENTER.doc()},
    {"__exit__", cfunc(db_exit), METH_FASTCALL | METH_KEYWORDS, EXIT.doc()},
    {"node_count", cfunc(without_arguments<NODE_COUNT, db_node_count>), METH_FASTCALL | METH_KEYWORDS,
     NODE_COUNT.doc()},
    {"dim", cfunc(without_arguments<DIM, db_dim>), METH_FASTCALL | METH_KEYWORDS, DIM.doc()},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so assigning dtype raises AttributeError in the interpreter.
PyGetSetDef DB_GETSET[] = {
    {"dtype", db_get_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Every area's methods in one table (the interpreter keeps a pointer to it for the process).
PyMethodDef* all_methods() {
  // Built on the first call and never changed afterwards, so data() stays valid for the life of
  // the process; each area's entries are copied up to its null sentinel and a single sentinel ends
  // the merged table.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t;
    for (PyMethodDef* area :
         {LIFECYCLE_METHODS, node_write_methods(), transaction_methods_of_db(), node_read_methods(),
          index_methods(), settings_methods(), maintenance_methods(), edge_methods(),
          graph_methods(), uql_methods(), search_methods(), hook_methods(), batch_methods()}) {
      for (PyMethodDef* m = area; m->ml_name != nullptr; ++m) t.push_back(*m);
    }
    t.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.data();
}

PyObject* g_db_type = nullptr;

}  // namespace

// Converted as unsigned, so ids at or above 2^63 stay positive Python ints.
PyRef py_int(std::uint64_t v) {
  return PyRef::checked(PyLong_FromUnsignedLongLong(v));
}

PyRef list_of_ids(const std::vector<std::uint64_t>& ids) {
  // Made at its final length; PyList_SetItem takes over the reference that release() gives up, and
  // each slot is filled in order.
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_int(ids[i]).release());
  return list;
}

PyTypeObject* database_type() {
  return type_once(g_db_type, [] {
    // The qualified name puts the class in the builtins module; len() and `in` reach db_length and
    // db_contains through the sequence slots.
    TypeBuilder b("builtins.VizodozAV", sizeof(Object<DbState>));
    b.doc(NEW.doc()).methods(all_methods()).getset(DB_GETSET).state<DbState>();
    b.slot(Py_tp_new, reinterpret_cast<void*>(&db_new));
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&db_repr));
    b.slot(Py_sq_length, reinterpret_cast<void*>(&db_length));
    b.slot(Py_sq_contains, reinterpret_cast<void*>(&db_contains));
    return b.build();
  });
}

}  // namespace vizodozav::py
