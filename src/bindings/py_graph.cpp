// VizodozAV graph methods: the neighbourhood walk, Leiden communities, and the check and repair of the graph's derived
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

const Signature SIG_LEIDEN_CLUSTER("VizodozAV", "leiden_cluster",
                                   {{"min_community_size", false, false, "3"},
                                    {"max_iterations", false, false, "15"},
                                    {"compute_centroids", false, false, "True"}},
                                   "Leiden 社区聚类\n"
                                   "\n"
                                   "基于图谱边结构进行 Leiden/Louvain 近似社区发现。\n"
                                   "返回一个字典，包含:\n"
                                   "- communities: list[list[int]] — 每个社区的节点 ID 列表\n"
                                   "- centroids: dict[int, list[float]] — 社区质心向量（可选）\n"
                                   "- num_clusters: int — 发现的社区总数\n"
                                   "\n"
                                   "示例：\n"
                                   "```python\n"
                                   "result = db.leiden_cluster(min_community_size=3, max_iterations=15)\n"
                                   "for community in result[\"communities\"]:\n"
                                   "    print(f\"社区: {community}\")\n"
                                   "```");

PyObject* db_leiden_cluster(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_LEIDEN_CLUSTER, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto min_size = a.get<std::uint64_t>("min_community_size");
    const auto max_iterations = a.get<std::uint64_t>("max_iterations");
    const auto with_centroids = a.get<bool>("compute_centroids");
    const LeidenCommunities c = with_db(s, [&](auto& db) {
      auto r = leiden_communities(db, min_size, max_iterations, with_centroids);
      if (!r) raise_runtime(r.error());
      return std::move(*r);
    });
    PyRef communities = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(c.communities.size())));
    for (std::size_t i = 0; i < c.communities.size(); ++i)
      PyList_SetItem(communities.get(), static_cast<Py_ssize_t>(i), list_of_ids(c.communities[i]).release());
    PyRef centroids = PyRef::checked(PyDict_New());
    for (const auto& [label, vector] : c.centroids) {
      PyRef values = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(vector.size())));
      for (std::size_t j = 0; j < vector.size(); ++j)
        PyList_SetItem(values.get(), static_cast<Py_ssize_t>(j), PyRef::checked(PyFloat_FromDouble(vector[j])).release());
      if (PyDict_SetItem(centroids.get(), py_int(label).get(), values.get()) != 0) throw_error_set();
    }
    PyRef out = PyRef::checked(PyDict_New());
    if (PyDict_SetItemString(out.get(), "communities", communities.get()) != 0 ||
        PyDict_SetItemString(out.get(), "centroids", centroids.get()) != 0 ||
        PyDict_SetItemString(out.get(), "num_clusters", py_int(c.num_clusters).get()) != 0)
      throw_error_set();
    return out;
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
    {"leiden_cluster", VZ_FAST(db_leiden_cluster), SIG_LEIDEN_CLUSTER.doc()},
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
