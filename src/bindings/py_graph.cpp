// VizodozAV graph methods: the neighbourhood walk, and the check and repair of the graph's derived
// indexes. Engine errors are raised as RuntimeError with their display text.
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "database/graph_maintenance.hpp"
#include "database/graph_methods.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "py_database.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

const Signature SIG_NEIGHBORS("VizodozAV", "neighbors",
                              {{"id", true}, {"depth", false, false, "1"}, {"labels", false, false, "None"}}, "");

PyObject* db_neighbors(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_NEIGHBORS, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto id = a.get<std::uint64_t>("id");
    const auto depth = a.get<std::uint64_t>("depth");
    const auto labels = a.get_optional<std::vector<std::string>>("labels");
    const std::vector<std::uint64_t> ids =
        with_db(s, [&](auto& db) { return neighbors(db, id, depth, labels ? &*labels : nullptr); });
    return list_of_ids(ids);
  });
}

const Signature SIG_VALIDATE_GRAPH("VizodozAV", "validate_graph", {}, "");

PyObject* db_validate_graph(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs::match(SIG_VALIDATE_GRAPH, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    // The working maps are gone before the dict is built.
    const Json report = with_db(s, [](auto& db) { return validate_graph(db).to_json(); });
    return json_to_pyobject(report);
  });
}

const Signature SIG_REPAIR_GRAPH_INDEXES("VizodozAV", "repair_graph_indexes", {}, "");

PyObject* db_repair_graph_indexes(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs::match(SIG_REPAIR_GRAPH_INDEXES, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const Json report = with_db(s, [](auto& db) {
      auto r = repair_graph_indexes(db);
      if (!r) raise_runtime(r.error());
      return r->to_json();
    });
    return json_to_pyobject(report);
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"neighbors", VZ_FAST(db_neighbors), SIG_NEIGHBORS.doc()},
    {"validate_graph", VZ_FAST(db_validate_graph), SIG_VALIDATE_GRAPH.doc()},
    {"repair_graph_indexes", VZ_FAST(db_repair_graph_indexes), SIG_REPAIR_GRAPH_INDEXES.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* graph_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
