// The class VizodozAV: constructor and open options, life cycle (close, flush, the context manager
// pair, release without close) and the small accessors (dim, node_count, len, in, repr, dtype).
#include "py_database.hpp"

#include <vector>

#include "args.hpp"
#include "database/config.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "options.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

constexpr std::uint64_t MAX_MEMORY_LIMIT_MB = (std::uint64_t{1} << 44) - 1;

// ---- constructor ----

DatabaseConfig build_config(const BoundArgs& a, std::string& path, std::string& dtype) {
  path = a.get<std::string>(0);
  const auto dim = a.get_or<std::uint64_t>(1, 1536);
  dtype = a.get_or<std::string>(2, "f32");
  const auto sync_text = a.get_or<std::string>(3, "normal");
  const bool load_text_index = a.get_or<bool>(4, false);
  const bool auto_build_duroro = a.get_or<bool>(5, true);
  const auto expected_nodes = a.get_optional<std::uint64_t>(6);
  const auto memory_limit_mb = a.get_or<std::uint64_t>(7, 0);
  const auto access_text = a.get_or<std::string>(8, "read_write");
  const auto policy_text = a.get_or<std::string>(9, "fallback");
  const auto max_query_rows = a.get_optional<std::uint64_t>(10);
  const auto overflow_text = a.get_or<std::string>(11, "throw");

  DatabaseConfig c;
  c.sync_mode = parse_sync_mode(sync_text);
  if (memory_limit_mb > MAX_MEMORY_LIMIT_MB) raise(PyExc_OverflowError, "memory_limit_mb 换算字节时溢出");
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
  c.expected_nodes = expected_nodes;
  c.max_query_rows = max_query_rows;
  c.dim = dim;
  c.storage_mode = StorageMode::Mmap;
  c.auto_build_duroro = auto_build_duroro;
  c.load_text_index = load_text_index;
  return c;
}

template <class T>
DbBackend open_backend(const std::string& path, const DatabaseConfig& config) {
  auto db = Database<T>::open_with_config(path, config);
  if (!db) raise_mapped(db.error());
  return DbBackend(std::move(*db));
}

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "__new__",
                               {{"path", true},
                                {"dim"},
                                {"dtype"},
                                {"sync_mode"},
                                {"load_text_index"},
                                {"auto_build_duroro"},
                                {"expected_nodes"},
                                {"memory_limit_mb"},
                                {"access_mode"},
                                {"missing_index_policy"},
                                {"max_query_rows"},
                                {"row_overflow"}});
    BoundArgs a = BoundArgs::match_tuple(sig, args, kwargs);
    std::string path, dtype;
    const DatabaseConfig config = build_config(a, path, dtype);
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

PyObject* db_exit(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "__exit__", {{"_exc_type"}, {"_exc_val"}, {"_exc_tb"}});
    BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    close_database(s);
    return PyRef::borrow(Py_False);
  });
}

PyObject* db_enter(PyObject* self, PyObject*) {
  return boundary([&] { return PyRef::borrow(self); });
}

PyObject* db_flush(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    with_db(s, [](auto& db) {
      if (!db.is_read_write()) raise_runtime(UlvarenError::read_only("flush"));
      auto guard = db.enter_operation();
      if (!guard) raise_runtime(guard.error());
      auto r = db.flush_inner();
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

// ---- accessors ----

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
    return make_str(s.dtype);
  });
}

// ---- tables ----

PyMethodDef LIFECYCLE_METHODS[] = {
    {"close", db_close, METH_NOARGS, "close($self)\n--\n\n显式关闭数据库（落盘后释放资源）"},
    {"flush", db_flush, METH_NOARGS, "flush($self)\n--\n\n"},
    {"__enter__", db_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", cfunc(db_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {"node_count", db_node_count, METH_NOARGS, "node_count($self)\n--\n\n"},
    {"dim", db_dim, METH_NOARGS, "dim($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef DB_GETSET[] = {
    {"dtype", db_get_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* DB_DOC =
    "VizodozAV(path, dim=1536, dtype=\"f32\", sync_mode=\"normal\", load_text_index=False, "
    "auto_build_duroro=True, expected_nodes=None, memory_limit_mb=0, access_mode=\"read_write\", "
    "missing_index_policy=\"fallback\", max_query_rows=None, row_overflow=\"throw\")\n--\n\n"
    "Python 侧的 VizodozAV 包装器";

// Every area's methods in one table (the interpreter keeps a pointer to it for the process).
PyMethodDef* all_methods() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t;
    for (PyMethodDef* area :
         {LIFECYCLE_METHODS, node_write_methods(), transaction_methods_of_db(), node_read_methods(),
          index_methods(), settings_methods(), maintenance_methods()}) {
      for (PyMethodDef* m = area; m->ml_name != nullptr; ++m) t.push_back(*m);
    }
    t.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.data();
}

PyObject* g_db_type = nullptr;

}  // namespace

PyRef py_int(std::uint64_t v) {
  return PyRef::checked(PyLong_FromUnsignedLongLong(v));
}

PyRef list_of_ids(const std::vector<std::uint64_t>& ids) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_int(ids[i]).release());
  return list;
}

PyTypeObject* database_type() {
  return type_once(g_db_type, [] {
    TypeBuilder b("builtins.VizodozAV", sizeof(Object<DbState>));
    b.doc(DB_DOC).methods(all_methods()).getset(DB_GETSET).state<DbState>();
    b.slot(Py_tp_new, reinterpret_cast<void*>(&db_new));
    b.slot(Py_tp_repr, reinterpret_cast<void*>(&db_repr));
    b.slot(Py_sq_length, reinterpret_cast<void*>(&db_length));
    b.slot(Py_sq_contains, reinterpret_cast<void*>(&db_contains));
    return b.build();
  });
}

}  // namespace vizodozav::py
