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
#include "signal_scope.hpp"
#include "vector_convert.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

template <class R>
R value_or_raise(Result<R> r) {
  if (!r) raise_runtime(r.error());
  if constexpr (!std::is_void_v<R>) return std::move(*r);
}

// The single writes convert their payload (a large one takes a while) before the engine is called:
// a Ctrl-C during the conversion stops the write with nothing written, and once the write is done a
// Ctrl-C is consumed rather than raised after the call, which would report a done write as failed (and
// lose the id of an insert).
const Signature SIG_INSERT("VizodozAV", "insert", {{"vector", true}, {"payload", true}}, "");

PyObject* db_insert(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_INSERT, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    Json payload = pyobject_to_json(a.raw(1), "payload");
    SignalScope signals;
    PyRef id = py_int(with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> vector = vector_from_python<T>(a.raw(0));
      signals.check_now();  // a Ctrl-C while a large payload converted: nothing written
      return value_or_raise(insert_node<T>(db, vector, std::move(payload)));
    }));
    signals.settle_after_commit();  // written: the new id reaches the caller
    return id;
  });
}

const Signature SIG_INSERT_WITH_ID("VizodozAV", "insert_with_id",
                                   {{"id", true}, {"vector", true}, {"payload", true}},
                                   "");

PyObject* db_insert_with_id(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_INSERT_WITH_ID, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    Json payload = pyobject_to_json(a.raw(2), "payload");
    SignalScope signals;
    with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> vector = vector_from_python<T>(a.raw(1));
      signals.check_now();
      value_or_raise(db.insert_with_id(id, vector, std::move(payload)));
    });
    signals.settle_after_commit();
    return PyRef::none();
  });
}

const Signature SIG_UPSERT_WITH_ID("VizodozAV", "upsert_with_id",
                                   {{"id", true}, {"vector", true}, {"payload", true}},
                                   "");

PyObject* db_upsert_with_id(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_UPSERT_WITH_ID, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    Json payload = pyobject_to_json(a.raw(2), "payload");
    SignalScope signals;
    with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      std::vector<T> vector = vector_from_python<T>(a.raw(1));
      signals.check_now();
      value_or_raise(upsert_node_with_id<T>(db, id, std::move(vector), std::move(payload)));
    });
    signals.settle_after_commit();
    return PyRef::none();
  });
}

const Signature SIG_DELETE("VizodozAV", "delete", {{"id", true}}, "");

PyObject* db_delete(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_DELETE, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    with_db(s, [&](auto& db) { value_or_raise(delete_node(db, id)); });
    return PyRef::none();
  });
}

const Signature SIG_UPDATE_VECTOR("VizodozAV", "update_vector", {{"vector", true}, {"id", true}}, "");

PyObject* db_update_vector(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    // The vector comes first here, unlike Transaction.update_vector.
    BoundArgs a = BoundArgs::match(SIG_UPDATE_VECTOR, args, nargs, kwnames);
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

const Signature SIG_UPDATE_PAYLOAD("VizodozAV", "update_payload", {{"id", true}, {"payload", true}}, "");

PyObject* db_update_payload(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_UPDATE_PAYLOAD, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    Json payload = pyobject_to_json(a.raw(1), "payload");
    SignalScope signals;
    signals.check_now();
    with_db(s, [&](auto& db) { value_or_raise(update_node_payload(db, id, std::move(payload))); });
    signals.settle_after_commit();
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

// The vectors of a batch: a list whose items are walked one by one, or a 2-D array read through the
// buffer protocol. An array whose element type the database does not take in place (a float array on a
// u64 database) is walked row by row like a list, so its rows meet the same conversions and errors.
struct BatchVectors {
  PyObject* obj = nullptr;
  bool list = false;
  NumericBuffer buffer;  // open: the array is read in place when its element type fits
  bool buffered = false;
  bool in_place = false;
  std::size_t rows = 0;  // a 2-D array walked as a sequence (strided, or of another element type)

  std::size_t size() const {
    if (list) return static_cast<std::size_t>(PyList_Size(obj));
    return buffered ? buffer.rows() : rows;
  }

  template <class T>
  void append_row(std::size_t i, std::vector<T>& out) const {
    if (in_place) {
      append_buffer_elements<T>(buffer, i * buffer.cols(), buffer.cols(), out);
    } else if (list) {
      append_vector_from_python<T>(list_item(obj, i).get(), out);
    } else {
      PyRef row = PyRef::checked(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i)));
      append_vector_from_python<T>(row.get(), out);
    }
  }
};

// A sequence of rows other than a list, a tuple or a buffer exporter (a deque, a UserList, a Sequence class
// of the caller's own), walked as search_batch walks its queries. Text and byte strings are not rows of
// vectors, and buffers of another shape (a 1-D or 3-D array) keep the refusal below.
bool is_row_sequence(PyObject* o) {
  return PySequence_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) &&
         !PyObject_CheckBuffer(o);
}

// Takes parameter i as the vectors of a batch: a list, a tuple, another sequence of rows, or an object
// exporting a 2-D buffer (a NumPy array); anything else raises the parameter's TypeError as a non-list
// always has.
void take_batch_vectors(const BoundArgs& a, std::size_t i, BatchVectors& out) {
  PyObject* o = a.raw(i);
  if (!PyList_Check(o)) {
    if (out.buffer.open(o, 2)) {
      out.obj = o;
      out.buffered = true;
      return;
    }
    if (PyTuple_Check(o) || NumericBuffer::exports_dimensions(o, 2) || is_row_sequence(o)) {
      const Py_ssize_t n = PySequence_Size(o);
      if (n < 0) throw_error_set();
      out.obj = o;
      out.rows = static_cast<std::size_t>(n);
      return;
    }
  }
  out.obj = a.get<ListArg>(i).obj;
  out.list = true;
}

// Converts the rows of a batch, row by row (vector, then payload), into insert operations of kind Op,
// with payload and id filled in by `fill(op, i, payload)`. Every vector goes into one buffer that the operations only view, so a
// batch allocates nothing per vector; the buffer must outlive the operations.
template <class T, class Op, class Fill>
std::vector<TxOp<T>> convert_batch_rows(BatchVectors& vectors, PyObject* payloads, std::size_t n, std::size_t dim,
                                        std::vector<T>& elements, SignalScope& signals, Fill fill) {
  vectors.in_place = vectors.buffered && buffer_fits<T>(vectors.buffer.element());
  std::vector<TxOp<T>> ops;
  ops.reserve(n);
  std::vector<std::size_t> ends;
  ends.reserve(n);
  std::size_t want;
  if (!__builtin_mul_overflow(n, dim, &want) && want <= elements.max_size()) elements.reserve(want);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 1024 == 1023) signals.check_now();  // Ctrl-C while a large batch converts: nothing written
    vectors.append_row<T>(i, elements);
    ends.push_back(elements.size());
    Json payload = pyobject_to_json(list_item(payloads, i).get(), "payloads[" + std::to_string(i) + "]");
    fill(std::get<Op>(ops.emplace_back(std::in_place_type<Op>)), i, std::move(payload));
  }
  // The buffer no longer moves: give each operation its view.
  std::size_t begin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::get<Op>(ops[i]).vector = LogVector<T>::view_of(std::span<const T>(elements).subspan(begin, ends[i] - begin));
    begin = ends[i];
  }
  return ops;
}

const Signature SIG_BATCH_INSERT("VizodozAV", "batch_insert", {{"vectors", true}, {"payloads", true}}, "");

PyObject* db_batch_insert(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_BATCH_INSERT, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    BatchVectors vectors;
    take_batch_vectors(a, 0, vectors);
    const ListArg payloads = a.get<ListArg>(1);
    const Py_ssize_t n = PyList_Size(payloads.obj);
    if (vectors.size() != static_cast<std::size_t>(n))
      raise(PyExc_ValueError, "vectors and payloads must have the same length");
    // Ctrl-C stops the batch until its commit begins, with nothing written; a committed batch returns
    // its ids, and a Ctrl-C that came too late to stop it is consumed rather than losing them.
    SignalScope signals;
    const std::vector<std::uint64_t> ids = with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      std::vector<T> elements;
      auto ops = convert_batch_rows<T, TxInsert<T>>(
          vectors, payloads.obj, static_cast<std::size_t>(n), db.dim(), elements, signals,
          [](TxInsert<T>& op, std::size_t, Json payload) { op.payload = std::move(payload); });
      auto committed = db.commit_ops(std::move(ops));
      if (committed)
        signals.settle_after_commit();
      else
        signals.raise_if_stopped();
      return value_or_raise(std::move(committed));
    });
    PyRef list = list_of_ids(ids);
    // Freeing the batch and making the id list take a while: a Ctrl-C in that time must not be raised
    // once the call is back either, or the interpreter would drop the ids of a committed batch.
    signals.settle_after_commit();
    return list;
  });
}

const Signature SIG_BATCH_INSERT_WITH_IDS("VizodozAV", "batch_insert_with_ids",
                                          {{"ids", true}, {"vectors", true}, {"payloads", true}},
                                          "");

PyObject* db_batch_insert_with_ids(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_BATCH_INSERT_WITH_IDS, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto ids = a.get<std::vector<std::uint64_t>>(0);
    BatchVectors vectors;
    take_batch_vectors(a, 1, vectors);
    const ListArg payloads = a.get<ListArg>(2);
    const std::size_t n = vectors.size();
    if (static_cast<std::size_t>(PyList_Size(payloads.obj)) != n || ids.size() != n)
      raise(PyExc_ValueError, "ids, vectors and payloads must have the same length");
    SignalScope signals;
    with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      std::vector<T> elements;
      auto ops = convert_batch_rows<T, TxInsertWithId<T>>(
          vectors, payloads.obj, ids.size(), db.dim(), elements, signals,
          [&](TxInsertWithId<T>& op, std::size_t i, Json payload) {
            op.id = ids[i];
            op.payload = std::move(payload);
          });
      auto committed = db.commit_ops(std::move(ops));
      if (committed)
        signals.settle_after_commit();
      else
        signals.raise_if_stopped();
      value_or_raise(std::move(committed));
    });
    signals.settle_after_commit();  // committed: a Ctrl-C while the batch was freed is not raised either
    return PyRef::none();
  });
}

const Signature SIG_PATCH_PAYLOAD("VizodozAV", "patch_payload", {{"id", true}, {"patch", true}},
                                  "部分更新节点 Payload（$set / $inc / $unset）\n"
                                  "\n"
                                  "只修改指定字段，其他字段保持不变。\n"
                                  "\n"
                                  "示例：\n"
                                  "```python\n"
                                  "db.patch_payload(id, {\"$set\": {\"name\": \"Alice\"}})\n"
                                  "db.patch_payload(id, {\"$inc\": {\"visits\": 1}})\n"
                                  "db.patch_payload(id, {\"$unset\": {\"old_field\": True}})\n"
                                  "```");

PyObject* db_patch_payload(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_PATCH_PAYLOAD, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    SignalScope signals;
    {
      const Json patch = pyobject_to_json(a.raw(1), "patch");
      signals.check_now();
      with_db(s, [&](auto& db) { value_or_raise(patch_payload(db, id, patch)); });
    }  // a large patch takes a while to free: the settling below comes after it
    signals.settle_after_commit();
    return PyRef::none();
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"insert", VZ_FAST(db_insert), SIG_INSERT.doc()},
    {"insert_with_id", VZ_FAST(db_insert_with_id), SIG_INSERT_WITH_ID.doc()},
    {"upsert_with_id", VZ_FAST(db_upsert_with_id), SIG_UPSERT_WITH_ID.doc()},
    {"delete", VZ_FAST(db_delete), SIG_DELETE.doc()},
    {"update_payload", VZ_FAST(db_update_payload), SIG_UPDATE_PAYLOAD.doc()},
    {"update_vector", VZ_FAST(db_update_vector), SIG_UPDATE_VECTOR.doc()},
    {"batch_insert", VZ_FAST(db_batch_insert), SIG_BATCH_INSERT.doc()},
    {"batch_insert_with_ids", VZ_FAST(db_batch_insert_with_ids),
     SIG_BATCH_INSERT_WITH_IDS.doc()},
    {"patch_payload", VZ_FAST(db_patch_payload),
     SIG_PATCH_PAYLOAD.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* node_write_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
