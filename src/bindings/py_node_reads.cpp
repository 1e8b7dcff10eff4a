// VizodozAV plain reads: get, get_payload, get_edge, get_edges, get_incoming_edges, all_node_ids.
// Each copies what it needs under the store's read lock (engine side) and builds the Python objects
// after the lock is released. Absence is None or an empty list; no engine error is raised.
#include <cmath>
#include <vector>

#include "args.hpp"
#include "database/node_reads.hpp"
#include "error_boundary.hpp"
#include "json_convert.hpp"
#include "py_database.hpp"
#include "records.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

}  // namespace

// Weights are handed out rounded to six decimals, half away from zero: a weight stored as the float
// nearest 0.1 reads 0.1.
double rounded_weight(float w) {
  // Example: 0.1f widens to 0.100000001490116..., times 1e6 is about 100000.0015, which rounds to
  // 100000 and divides back to 0.1; the result is a double, not a float.
  return std::round(static_cast<double>(w) * 1000000.0) / 1000000.0;
}

namespace {

// The label is moved out of `e`, so the edge must not be read again; metadata becomes a Python
// object here, and a conversion error throws after the move.
EdgeFields edge_fields(Edge&& e) {
  return EdgeFields{e.target_id, std::move(e.label), rounded_weight(e.weight), json_to_pyobject(e.metadata)};
}

// PyList_New leaves every slot NULL and PyList_SetItem steals the reference released by new_edge;
// if a conversion throws midway, the list is freed with its unfilled slots still NULL, which list
// deallocation allows.
PyRef edge_list(std::vector<Edge>&& edges) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(edges.size())));
  Py_ssize_t i = 0;
  for (Edge& e : edges) PyList_SetItem(list.get(), i++, new_edge(edge_fields(std::move(e))).release());
  return list;
}

// u64 elements become Python ints; any other element type goes through float before double, so the
// Python value carries float precision, e.g. 0.1f reads 0.10000000149011612 rather than 0.1.
template <class T>
PyRef vector_list(const std::vector<T>& v) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item;
    if constexpr (std::is_same_v<T, std::uint64_t>)
      item = PyLong_FromUnsignedLongLong(v[i]);
    else
      item = PyFloat_FromDouble(static_cast<double>(static_cast<float>(v[i])));
    // A failed conversion has already set the Python error; throw_error_set raises it, and the
    // partly filled list is freed with its remaining slots NULL.
    if (item == nullptr) throw_error_set();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

const Signature SIG_GET("VizodozAV", "get", {{"id", true}}, "");

PyObject* db_get(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_GET, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    return with_db(s, [&](auto& db) -> PyRef {
      auto node = read_node(db, id);
      // A missing node gives None before any conversion; otherwise the vector, the payload and
      // each edge are converted in that order, the edges moved out of the read copy.
      if (!node) return PyRef::none();
      PyRef vector = vector_list(node->vector);
      PyRef payload = json_to_pyobject(node->payload);
      std::vector<EdgeFields> edges;
      edges.reserve(node->edges.size());
      for (Edge& e : node->edges) edges.push_back(edge_fields(std::move(e)));
      return new_node_view(id, std::move(vector), std::move(payload), std::move(edges));
    });
  });
}

const Signature SIG_GET_PAYLOAD("VizodozAV", "get_payload", {{"id", true}},
                                "获取节点的 payload（不含向量，比 get() 更轻量）");

PyObject* db_get_payload(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_GET_PAYLOAD, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    // Only the engine read runs inside with_db; the payload becomes a Python object after it
    // returns, and an empty optional becomes None.
    auto payload = with_db(s, [&](auto& db) { return read_payload(db, id); });
    return payload ? json_to_pyobject(*payload) : PyRef::none();
  });
}

const Signature SIG_GET_EDGE("VizodozAV", "get_edge", {{"src", true}, {"dst", true}, {"label", true}}, "");

PyObject* db_get_edge(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_GET_EDGE, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto src = a.get<std::uint64_t>(0);
    const auto dst = a.get<std::uint64_t>(1);
    const auto label = a.get<std::string>(2);
    // The edge is looked up by all three of source, target and label; the copy returned is moved
    // into edge_fields.
    auto edge = with_db(s, [&](auto& db) { return db.get_edge(src, dst, label); });
    return edge ? new_edge(edge_fields(std::move(*edge))) : PyRef::none();
  });
}

const Signature SIG_GET_EDGES("VizodozAV", "get_edges", {{"id", true}}, "获取节点的出边列表");

PyObject* db_get_edges(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_GET_EDGES, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    // The edges are read inside with_db and turned into Python objects by edge_list after it
    // returns.
    return edge_list(with_db(s, [&](auto& db) { return read_edges(db, id); }));
  });
}

const Signature GET_INCOMING_EDGES("VizodozAV", "get_incoming_edges",
                                   {{"id", true}, {"label", false, false, "None"}}, "");

PyObject* db_get_incoming_edges(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(GET_INCOMING_EDGES, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto id = a.get<std::uint64_t>("id");
    const auto label = a.get_optional<std::string>("label");
    std::vector<IncomingEdge> edges =
        with_db(s, [&](auto& db) { return read_incoming_edges(db, id, label ? &*label : nullptr); });
    PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(edges.size())));
    Py_ssize_t i = 0;
    for (IncomingEdge& e : edges) {
      // Incoming edges carry both source and target ids, and their weights are rounded the same
      // way as outgoing ones.
      PyRef edge =
          new_incoming_edge(IncomingEdgeFields{e.source_id, e.target_id, std::move(e.label),
                                               rounded_weight(e.weight), json_to_pyobject(e.metadata)});
      PyList_SetItem(list.get(), i++, edge.release());
    }
    return list;
  });
}

const Signature SIG_ALL_NODE_IDS("VizodozAV", "all_node_ids", {}, "获取所有活跃节点的 ID 列表");

PyObject* db_all_node_ids(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    // Takes no arguments and is listed through without_arguments; list_of_ids builds the id list
    // after with_db returns.
    return list_of_ids(with_db(s, [](auto& db) { return read_all_node_ids(db); }));
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

// Six entries and the null sentinel that ends the table.
PyMethodDef METHODS[] = {
    {"get", VZ_FAST(db_get), SIG_GET.doc()},
    {"get_payload", VZ_FAST(db_get_payload),
     SIG_GET_PAYLOAD.doc()},
    {"get_edge", VZ_FAST(db_get_edge), SIG_GET_EDGE.doc()},
    {"get_edges", VZ_FAST(db_get_edges), SIG_GET_EDGES.doc()},
    {"get_incoming_edges", VZ_FAST(db_get_incoming_edges),
     GET_INCOMING_EDGES.doc()},
    {"all_node_ids", cfunc(without_arguments<SIG_ALL_NODE_IDS, db_all_node_ids>),
     METH_FASTCALL | METH_KEYWORDS, SIG_ALL_NODE_IDS.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* node_read_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
