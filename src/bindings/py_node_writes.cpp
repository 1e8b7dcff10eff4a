// VizodozAV node writes: insert, insert_with_id, upsert_with_id, delete, update_vector,
// update_payload, the batch inserts and patch_payload. Every engine error is raised as RuntimeError
// with its display text; only the argument conversions raise other classes.
#include <vector>

#include "args.hpp"
#include "database/node_writes.hpp"
#include "database/payload_patch.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "py_database.hpp"
#include "vector_convert.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

template <class R>
R value_or_raise(Result<R> r) {
  if (!r) raise_runtime(r.error());
  if constexpr (!std::is_void_v<R>) return std::move(*r);
}

PyObject* db_insert(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "insert", {{"vector", true}, {"payload", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    Json payload = pyobject_to_json(a.raw(1));
    return py_int(with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> vector = vector_from_python<T>(a.raw(0));
      return value_or_raise(insert_node<T>(db, vector, std::move(payload)));
    }));
  });
}

PyObject* db_insert_with_id(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "insert_with_id",
                               {{"id", true}, {"vector", true}, {"payload", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    Json payload = pyobject_to_json(a.raw(2));
    with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> vector = vector_from_python<T>(a.raw(1));
      value_or_raise(db.insert_with_id(id, vector, std::move(payload)));
    });
    return PyRef::none();
  });
}

PyObject* db_upsert_with_id(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "upsert_with_id",
                               {{"id", true}, {"vector", true}, {"payload", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    Json payload = pyobject_to_json(a.raw(2));
    with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      std::vector<T> vector = vector_from_python<T>(a.raw(1));
      value_or_raise(upsert_node_with_id<T>(db, id, std::move(vector), std::move(payload)));
    });
    return PyRef::none();
  });
}

PyObject* db_delete(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "delete", {{"id", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    with_db(s, [&](auto& db) { value_or_raise(delete_node(db, id)); });
    return PyRef::none();
  });
}

PyObject* db_update_vector(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    // The vector comes first here, unlike Transaction.update_vector.
    static const Signature sig("VizodozAV", "update_vector", {{"vector", true}, {"id", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> vector = vector_from_python<T>(a.raw(0));
      const auto id = a.get<std::uint64_t>(1);
      value_or_raise(update_node_vector<T>(db, id, vector));
    });
    return PyRef::none();
  });
}

PyObject* db_update_payload(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "update_payload", {{"id", true}, {"payload", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    Json payload = pyobject_to_json(a.raw(1));
    with_db(s, [&](auto& db) { value_or_raise(update_node_payload(db, id, std::move(payload))); });
    return PyRef::none();
  });
}

// Item i of a list, held while it is converted (a conversion protocol may change the list).
PyRef list_item(PyObject* list, std::size_t i) {
  return PyRef::borrow([&] {
    PyObject* item = PyList_GetItem(list, static_cast<Py_ssize_t>(i));
    if (item == nullptr) throw_error_set();
    return item;
  }());
}

PyObject* db_batch_insert(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "batch_insert", {{"vectors", true}, {"payloads", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const ListArg vectors = a.get<ListArg>(0);
    const ListArg payloads = a.get<ListArg>(1);
    const Py_ssize_t n = PyList_Size(payloads.obj);
    if (PyList_Size(vectors.obj) != n)
      raise(PyExc_ValueError, "vectors and payloads must have the same length");
    const std::vector<std::uint64_t> ids = with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      std::vector<TxOp<T>> ops;
      ops.reserve(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        std::vector<T> vector = vector_from_python<T>(list_item(vectors.obj, i).get());
        Json payload = pyobject_to_json(list_item(payloads.obj, i).get());
        ops.emplace_back(TxInsert<T>{std::move(vector), std::move(payload)});
      }
      return value_or_raise(db.commit_ops(std::move(ops)));
    });
    return list_of_ids(ids);
  });
}

PyObject* db_batch_insert_with_ids(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "batch_insert_with_ids",
                               {{"ids", true}, {"vectors", true}, {"payloads", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto ids = a.get<std::vector<std::uint64_t>>(0);
    const ListArg vectors = a.get<ListArg>(1);
    const ListArg payloads = a.get<ListArg>(2);
    const Py_ssize_t n = PyList_Size(vectors.obj);
    if (PyList_Size(payloads.obj) != n || static_cast<Py_ssize_t>(ids.size()) != n)
      raise(PyExc_ValueError, "ids, vectors and payloads must have the same length");
    with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      std::vector<TxOp<T>> ops;
      ops.reserve(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        std::vector<T> vector = vector_from_python<T>(list_item(vectors.obj, i).get());
        Json payload = pyobject_to_json(list_item(payloads.obj, i).get());
        ops.emplace_back(TxInsertWithId<T>{ids[i], std::move(vector), std::move(payload)});
      }
      value_or_raise(db.commit_ops(std::move(ops)));
    });
    return PyRef::none();
  });
}

PyObject* db_patch_payload(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    static const Signature sig("VizodozAV", "patch_payload", {{"id", true}, {"patch", true}});
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    const Json patch = pyobject_to_json(a.raw(1));
    with_db(s, [&](auto& db) { value_or_raise(patch_payload(db, id, patch)); });
    return PyRef::none();
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"insert", VZ_FAST(db_insert), "insert($self, vector, payload)\n--\n\n"},
    {"insert_with_id", VZ_FAST(db_insert_with_id), "insert_with_id($self, id, vector, payload)\n--\n\n"},
    {"upsert_with_id", VZ_FAST(db_upsert_with_id), "upsert_with_id($self, id, vector, payload)\n--\n\n"},
    {"delete", VZ_FAST(db_delete), "delete($self, id)\n--\n\n"},
    {"update_payload", VZ_FAST(db_update_payload), "update_payload($self, id, payload)\n--\n\n"},
    {"update_vector", VZ_FAST(db_update_vector), "update_vector($self, vector, id)\n--\n\n"},
    {"batch_insert", VZ_FAST(db_batch_insert), "batch_insert($self, vectors, payloads)\n--\n\n"},
    {"batch_insert_with_ids", VZ_FAST(db_batch_insert_with_ids),
     "batch_insert_with_ids($self, ids, vectors, payloads)\n--\n\n"},
    {"patch_payload", VZ_FAST(db_patch_payload),
     "patch_payload($self, id, patch)\n--\n\n"
     "部分更新节点 Payload（$set / $inc / $unset）\n"
     "\n"
     "只修改指定字段，其他字段保持不变。\n"
     "\n"
     "示例：\n"
     "```python\n"
     "db.patch_payload(id, {\"$set\": {\"name\": \"Alice\"}})\n"
     "db.patch_payload(id, {\"$inc\": {\"visits\": 1}})\n"
     "db.patch_payload(id, {\"$unset\": {\"old_field\": True}})\n"
     "```"},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* node_write_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
