// The query-language methods of VizodozAV (uql, prepare_uql, execute_prepared_uql, uql_mut) and the
// class PreparedUql. Every method keeps the interpreter lock throughout; the engine holds the store's
// read lock only around the executor, and rows become Python objects after it is released.
//
// Errors: uql and uql_mut raise every engine error as RuntimeError with its display text; prepare_uql
// and execute_prepared_uql map them (ValueError for invalid input, the module classes for theirs).
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "py_database.hpp"
#include "py_uql.hpp"
#include "query/exec/database_uql.hpp"
#include "records.hpp"
#include "signal_scope.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

constexpr const char* PARAM_NOT_FINITE = "Prepared UQL 参数必须是有限数值 (Prepared UQL parameter must be finite)";
constexpr const char* PARAM_KIND =
    "Prepared UQL 参数仅支持 null/bool/string/number (Prepared UQL parameters only support null/bool/string/number)";

struct PreparedState {
  std::shared_ptr<const uql::PreparedUql> prepared;
  UseFlag flag;
};

PyObject* g_prepared_type = nullptr;

// ---- values to Python ----

template <class T>
PyRef node_dict(const exec::RowNode<T>& n) {
  PyRef d = PyRef::checked(PyDict_New());
  auto put = [&](const char* key, PyRef value) {
    if (PyDict_SetItemString(d.get(), key, value.get()) != 0) throw_error_set();
  };
  put("id", py_int(n.id));
  put("payload", json_to_pyobject(n.payload));
  put("num_edges", py_int(n.edges.size()));
  return d;
}

template <class T>
PyRef value_to_py(const exec::UqlValue<T>& v) {
  return std::visit(
      [](const auto& x) -> PyRef {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, exec::NodeRef<T>>) {
          return x ? node_dict(*x) : PyRef::none();
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          return PyRef::checked(PyLong_FromLongLong(x));
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          return PyRef::checked(PyLong_FromUnsignedLongLong(x));
        } else if constexpr (std::is_same_v<X, double>) {
          return PyRef::checked(PyFloat_FromDouble(x));
        } else if constexpr (std::is_same_v<X, std::string>) {
          return make_str(x);
        } else if constexpr (std::is_same_v<X, bool>) {
          return PyRef::checked(PyBool_FromLong(x ? 1 : 0));
        } else if constexpr (std::is_same_v<X, exec::IdList>) {
          return list_of_ids(x);
        } else if constexpr (std::is_same_v<X, std::vector<Json>>) {
          PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(x.size())));
          for (std::size_t i = 0; i < x.size(); ++i)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), json_to_pyobject(x[i]).release());
          return list;
        } else {
          return PyRef::none();
        }
      },
      v);
}

// The rows of uql: one dict per row, columns in RETURN order; a failed insertion raises.
template <class T>
PyRef convert_rows(const std::vector<exec::ValueRow<T>>& rows) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyRef d = PyRef::checked(PyDict_New());
    for (const auto& [name, value] : rows[i].columns) {
      PyRef key = make_str(name);
      PyRef v = value_to_py<T>(value);
      if (PyDict_SetItem(d.get(), key.get(), v.get()) != 0) throw_error_set();
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_query_row(std::move(d)).release());
  }
  return list;
}

// The JSON form of one value (non-finite floats become null).
template <class T>
Json value_to_json(const exec::UqlValue<T>& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, exec::NodeRef<T>>) {
          if (!x) return Json();
          Json o = Json::object();
          o["id"] = x->id;
          o["num_edges"] = static_cast<std::uint64_t>(x->edges.size());
          o["payload"] = x->payload;
          return o;
        } else if constexpr (std::is_same_v<X, double>) {
          return std::isfinite(x) ? Json(x) : Json();
        } else if constexpr (std::is_same_v<X, exec::NullValue>) {
          return Json();
        } else if constexpr (std::is_same_v<X, std::vector<Json>>) {
          return Json(x);
        } else {
          return Json(x);
        }
      },
      v);
}

// The rows of execute_prepared_uql: every row as a JSON object first (keys in byte order), then dicts.
template <class T>
PyRef convert_rows_json(const std::vector<exec::ValueRow<T>>& rows) {
  std::vector<Json> objects;
  objects.reserve(rows.size());
  for (const auto& row : rows) {
    Json o = Json::object();
    for (const auto& [name, value] : row.columns) o[name] = value_to_json<T>(value);
    objects.push_back(std::move(o));
  }
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(objects.size())));
  for (std::size_t i = 0; i < objects.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_query_row(json_to_pyobject(objects[i])).release());
  return list;
}

// ---- parameters ----

bool has_float_conversion(PyObject* v) {
  if (PyFloat_Check(v)) return true;
  PyRef t = PyRef::steal(reinterpret_cast<PyObject*>(Py_TYPE(v)));
  Py_INCREF(t.get());
  int has = PyObject_HasAttrString(t.get(), "__float__");
  return has == 1;
}

uql::UqlParamValue param_value(PyObject* v) {
  if (v == Py_None) return uql::UqlNull{};
  if (is_bool_like(v)) return PyObject_IsTrue(v) == 1;
  const bool integer_like = PyLong_Check(v) || PyIndex_Check(v);
  if (integer_like) {
    PyRef index = PyRef::steal(PyNumber_Index(v));
    if (index) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(x == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(x);
      // Node ids and payload integers reach 2^64-1: such a value stays exact (a float would stand for
      // thousands of ids around it, so `a.id == $x` would match its neighbours too).
      if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<std::uint64_t>(u);
      }
    } else {
      // An exception raised by the object's own conversion is the caller's to see, never a null,
      // unless the object also converts to a float.
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* trace = nullptr;
      PyErr_Fetch(&type, &value, &trace);
      const bool floatable = has_float_conversion(v);
      PyErr_Restore(type, value, trace);
      if (!floatable) throw_error_set();
    }
    PyErr_Clear();
  }
  // An integer beyond 64 bits (or below -2^63) binds as a float, also when the object converts only
  // through __index__ (float() takes that way too).
  if (!PyUnicode_Check(v) && !PyDict_Check(v) && !PyList_Check(v) && (integer_like || has_float_conversion(v))) {
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      // An int too large for a float (OverflowError) is as unusable as an infinite one.
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        raise_mapped(UlvarenError::invalid_input(PARAM_NOT_FINITE));
      }
      throw_error_set();
    }
    if (!std::isfinite(d)) raise_mapped(UlvarenError::invalid_input(PARAM_NOT_FINITE));
    return d;
  }
  if (PyUnicode_Check(v)) return to_str(v);
  if (PyDict_Check(v) || PyList_Check(v)) raise_mapped(UlvarenError::invalid_input(PARAM_KIND));
  return uql::UqlNull{};
}

uql::UqlParams param_map(PyObject* dict) {
  uql::UqlParams params;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyRef k = PyRef::steal(key);
    Py_INCREF(key);
    PyRef val = PyRef::steal(value);
    Py_INCREF(value);
    std::string name = to_str(k.get());
    params.insert_or_assign(std::move(name), param_value(val.get()));
  }
  return params;
}

// ---- methods ----

const Signature SIG_UQL("VizodozAV", "uql", {{"query", true}},
                        "执行 UQL (Ulvaren Query Language) 统一查询\n"
                        "支持三种入口：MATCH (图遍历) / FIND (文档过滤) / SEARCH (向量检索)\n\n"
                        "示例：\n"
                        "```python\n"
                        "# 图遍历\n"
                        "rows = db.uql('MATCH (a)-[:knows]->(b) WHERE b.age > 18 RETURN b')\n"
                        "for row in rows:\n"
                        "    print(row.row[\"b\"])  # dict: id 与 payload\n\n"
                        "# 文档过滤\n"
                        "rows = db.uql('FIND {type: \"event\", heat: {$gte: 0.7}} RETURN *')\n"
                        "```");

PyObject* db_uql(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_UQL, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto text = a.get<std::string>(0);
    return with_db(s, [&](auto& db) -> PyRef {
      auto rows = exec::database_uql(db, text);
      if (!rows) raise_runtime(rows.error());
      return convert_rows(*rows);
    });
  });
}

const Signature SIG_PREPARE("VizodozAV", "prepare_uql", {{"query", true}}, "");

PyObject* db_prepare_uql(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_PREPARE, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto text = a.get<std::string>(0);
    auto prepared = with_db(s, [&](auto& db) { return exec::database_prepare_uql(db, text); });
    if (!prepared) raise_mapped(prepared.error());
    return new_object(prepared_uql_type(),
                      PreparedState{std::make_shared<const uql::PreparedUql>(std::move(*prepared)), UseFlag{}});
  });
}

const Signature SIG_EXECUTE("VizodozAV", "execute_prepared_uql", {{"prepared", true}, {"parameters", true}}, "");

PyObject* db_execute_prepared_uql(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_EXECUTE, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    PyObject* prepared_obj = a.get<AnyObject>(0).obj;
    if (Py_TYPE(prepared_obj) != prepared_uql_type())
      raise(PyExc_TypeError,
            "argument 'prepared': '" + type_name_of(prepared_obj) + "' object cannot be converted to 'PreparedUql'");
    PyObject* dict = a.get<DictArg>(1).obj;
    PreparedState& ps = state_of<PreparedState>(prepared_obj);
    SharedUse prepared_use(ps.flag);
    std::shared_ptr<const uql::PreparedUql> prepared = ps.prepared;  // kept alive through the call
    const uql::UqlParams params = param_map(dict);
    return with_db(s, [&](auto& db) -> PyRef {
      auto rows = exec::database_execute_prepared(db, *prepared, params);
      if (!rows) raise_mapped(rows.error());
      return convert_rows_json(*rows);
    });
  });
}

const Signature SIG_UQL_MUT("VizodozAV", "uql_mut", {{"query", true}},
                            "执行 UQL 写操作（CREATE / SET / DELETE / DETACH DELETE）\n\n"
                            "返回 dict：{\"affected\": int, \"created_ids\": list[int]}\n\n"
                            "示例：\n"
                            "```python\n"
                            "r = db.uql_mut('CREATE (a {name: \"Alice\", age: 30})')\n"
                            "print(r)  # {'affected': 1, 'created_ids': [1]}\n"
                            "db.uql_mut('MATCH (a {name: \"Alice\"}) SET a.age == 31')\n"
                            "db.uql_mut('MATCH (a {name: \"Alice\"}) DELETE a')\n"
                            "```");

PyObject* db_uql_mut(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_UQL_MUT, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto text = a.get<std::string>(0);
    // As for a batch: Ctrl-C before the commit's log append gives the statement up with nothing written;
    // once committed, its answer reaches the caller, and a Ctrl-C that came too late to stop it is
    // consumed rather than raised after the call (the interpreter would drop the created ids).
    SignalScope signals;
    auto result = with_db(s, [&](auto& db) { return exec::database_uql_mut(db, text); });
    if (!result) {
      signals.raise_if_stopped();
      raise_runtime(result.error());
    }
    signals.settle_after_commit();
    PyRef d = PyRef::checked(PyDict_New());
    PyRef affected = py_int(result->affected);
    if (PyDict_SetItemString(d.get(), "affected", affected.get()) != 0) throw_error_set();
    PyRef ids = list_of_ids(result->created_ids);
    if (PyDict_SetItemString(d.get(), "created_ids", ids.get()) != 0) throw_error_set();
    signals.settle_after_commit();
    return d;
  });
}

// ---- PreparedUql ----

const Signature SIG_PARAMETER_NAMES("PreparedUql", "parameter_names", {}, "");

PyObject* prepared_parameter_names(PyObject* self, PyObject*) {
  return boundary([&] {
    PreparedState& ps = state_of<PreparedState>(self);
    SharedUse use(ps.flag);
    const auto& names = ps.prepared->parameters();
    PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const auto& n : names) PyList_SetItem(list.get(), i++, make_str(n).release());
    return list;
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"uql", VZ_FAST(db_uql), SIG_UQL.doc()},
    {"prepare_uql", VZ_FAST(db_prepare_uql), SIG_PREPARE.doc()},
    {"execute_prepared_uql", VZ_FAST(db_execute_prepared_uql), SIG_EXECUTE.doc()},
    {"uql_mut", VZ_FAST(db_uql_mut), SIG_UQL_MUT.doc()},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef PREPARED_METHODS[] = {
    {"parameter_names", cfunc(without_arguments<SIG_PARAMETER_NAMES, prepared_parameter_names>),
     METH_FASTCALL | METH_KEYWORDS, SIG_PARAMETER_NAMES.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* uql_methods() {
  return METHODS;
}

PyTypeObject* prepared_uql_type() {
  return type_once(g_prepared_type, [] {
    TypeBuilder b("builtins.PreparedUql", sizeof(Object<PreparedState>));
    b.methods(PREPARED_METHODS).no_constructor().state<PreparedState>();
    return b.build();
  });
}

}  // namespace vizodozav::py
