// VizodozAV graph methods: the neighbourhood walk, Leiden communities, and the check and repair of the graph's derived
// indexes. Engine errors are raised as RuntimeError with their display text.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "database/graph_maintenance.hpp"
#include "database/graph_methods.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "records.hpp"
#include "py_database.hpp"
#include "signal_scope.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// Only id is required; depth defaults to 1 and labels to None, with each default written as Python
// literal text for BoundArgs to read.
const Signature SIG_NEIGHBORS("VizodozAV", "neighbors",
                              {{"id", true}, {"depth", false, false, "1"}, {"labels", false, false, "None"}}, "");

// Checks the arguments, holds the shared use of the database flag for the whole call, and turns
// the engine's node ids into a Python list of ints.
PyObject* db_neighbors(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_NEIGHBORS, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto id = a.get<std::uint64_t>("id");
    const auto depth = a.get<std::uint64_t>("depth");
    const auto labels = a.get_optional<std::vector<std::string>>("labels");
    // A labels value of None becomes a null pointer, while a given list, even an empty one, is
    // passed by address, so the two cases reach neighbors differently.
    const std::vector<std::uint64_t> ids =
        with_db(s, [&](auto& db) { return neighbors(db, id, depth, labels ? &*labels : nullptr); });
    // The list is built while the shared use is still held, since use is destroyed only when the
    // lambda returns.
    return list_of_ids(ids);
  });
}

// The traversal's arguments, shared by reachable, reachable_detailed and query_subgraph.
#define VZ_REACH_PARAMS                                                                                \
  {{"id", true},                                                                                       \
   {"min_depth", false, false, "1"},                                                                   \
   {"max_depth", false, false, "1"},                                                                   \
   {"labels", false, false, "None"},                                                                   \
   {"direction", false, false, "\"outgoing\""},                                                       \
   {"max_visited_nodes", false, false, "10000"},                                                       \
   {"max_results", false, false, "10000"},                                                             \
   {"max_edges", false, false, "50000"}}

// The three signatures carry the same parameter list and differ only in the method name they
// report.
const Signature SIG_REACHABLE("VizodozAV", "reachable", VZ_REACH_PARAMS, "");
const Signature SIG_REACHABLE_DETAILED("VizodozAV", "reachable_detailed", VZ_REACH_PARAMS, "");
const Signature SIG_QUERY_SUBGRAPH("VizodozAV", "query_subgraph", VZ_REACH_PARAMS, "");

#undef VZ_REACH_PARAMS

// Not a Python parameter: every reachable, reachable_detailed and query_subgraph call caps the
// frontier at this size.
constexpr std::size_t FIXED_FRONTIER = 10000;

// The arguments in signature order, then the direction text (ValueError before anything else runs).
struct ReachCall {
  // The node the walk starts from, parameter 0.
  std::uint64_t start;
  // Depth range, labels, direction and limits, all filled in by reach_call.
  ReachabilityConfig config;
};

// Parameter i, or its declared default, read from the signature's text once (under the interpreter lock)
// and kept in `kept`.
template <class T>
T given_or_default(const BoundArgs& a, std::size_t i, std::optional<T>& kept) {
  // An argument the caller passed is read on every call and never cached.
  if (a.given(i)) return a.get<T>(i);
  // The first call that omits parameter i parses its declared default, and later calls return the
  // cached value. Example: reachable(5) parses "10000" for max_results once, and reachable(5,
  // max_results=20) afterwards leaves the cache at 10000.
  if (!kept) kept = a.get_declared<T>(i);
  return *kept;
}

// By position (the order of VZ_REACH_PARAMS): reachable is called often enough that finding names and
// reading defaults cost. The three methods share one list of parameters, hence one set of defaults.
ReachCall reach_call(const BoundArgs& a) {
  // These are function statics, so each cache is filled once for the process and shared by all
  // three signatures. If one signature were given a different default, whichever signature was
  // read first would supply that value to the others.
  static std::optional<std::uint64_t> min_depth, max_depth, max_visited, max_results, max_edges;
  static std::optional<std::string> direction_default;
  ReachCall c;
  c.start = a.get<std::uint64_t>(0);
  c.config.min_depth = given_or_default(a, 1, min_depth);
  c.config.max_depth = given_or_default(a, 2, max_depth);
  // Labels are read through get_optional on every call and are not cached.
  c.config.labels = a.get_optional<std::vector<std::string>>(3);
  // The direction text is read along with the other arguments and checked after all of them, but
  // still before reach_call returns, so a bad value costs no database work.
  const std::string direction = given_or_default(a, 4, direction_default);
  c.config.max_visited_nodes = given_or_default(a, 5, max_visited);
  c.config.max_results = given_or_default(a, 6, max_results);
  c.config.max_examined_edges = given_or_default(a, 7, max_edges);
  // Neither the frontier cap nor truncate is exposed to Python.
  c.config.max_frontier_size = FIXED_FRONTIER;
  c.config.truncate = true;
  // Exact, case-sensitive matches map outgoing to 0, incoming to 1 and both to 2; any other text,
  // such as "Outgoing", raises ValueError.
  if (direction == "outgoing")
    c.config.direction = 0;
  else if (direction == "incoming")
    c.config.direction = 1;
  else if (direction == "both")
    c.config.direction = 2;
  else
    raise(PyExc_ValueError, "direction 必须是 outgoing / incoming / both");
  return c;
}

PyObject* db_reachable(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_REACHABLE, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    // Argument conversion and the direction check run before with_db, so a bad argument raises
    // without touching the database.
    const ReachCall c = reach_call(a);
    // One tree per walk, shared by its results: a result costs one object, its path and steps are read
    // back from the tree when asked for.
    ReachabilityRecords records(with_db(s, [&](auto& db) {
      auto r = reachable_tree(db, c.start, c.config);
      if (!r) raise_runtime(r.error());
      return std::move(*r);
    }));
    // The tree is owned by records, which outlives the loop below, so these references stay valid
    // while results are made.
    const ReachedTree& tree = records.tree();
    const std::vector<ReachedEntry>& entries = tree.entries;
    // Which entries have a step with metadata on their path (parents come before their children); only
    // their results convert metadata, each result its own objects.
    std::vector<char> with_metadata;
    // With no metadata anywhere in the tree, the vector stays empty and the loop below skips
    // metadata conversion for every result.
    if (!tree.metadata.empty()) {
      with_metadata.assign(entries.size(), 0);
      // One forward pass is enough because parents precede children; entry 0 reads no parent and
      // keeps 0. Example: if entry 1 (parent 0) has metadata and entry 2 (parent 1) has none, the
      // flags are 0, 1, 1.
      for (std::size_t j = 1; j < entries.size(); ++j)
        with_metadata[j] = with_metadata[entries[j].parent] || entries[j].metadata != ReachedEntry::NO_METADATA;
    }
    // The list is sized up front, and PyList_SetItem steals each item's reference, so every slot
    // below is filled with a released PyRef.
    PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(tree.results.size())));
    for (std::size_t i = 0; i < tree.results.size(); ++i) {
      const std::size_t entry = tree.results[i];
      std::vector<PyRef> metadata;
      if (!with_metadata.empty() && with_metadata[entry]) {
        // One slot per hop of the result's path, written by hop index as for_each_step reaches
        // each step.
        metadata.resize(entries[entry].depth);
        tree.for_each_step(entry, [&](std::size_t hop, std::size_t k) {
          metadata[hop] = json_to_pyobject(tree.metadata_of(k));
        });
      }
      // release hands the new record's reference to the list slot.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), records.make(entry, std::move(metadata)).release());
    }
    return list;
  });
}

// Sets d[key] = value (keys are given in ascending order, as a JSON object would hand them out).
void set_key(PyObject* d, const char* key, const PyRef& value) {
  // A nonzero return means Python has set an error, and throw_error_set carries it out to
  // boundary. Callers insert keys alphabetically, so a key added out of that order would change
  // the dict's key order.
  if (PyDict_SetItemString(d, key, value.get()) != 0) throw_error_set();
}

// Runs the same walk as reachable, but turns each result into a plain dict with its full path and
// per-step edge details, beside the walk's counters.
PyObject* db_reachable_detailed(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_REACHABLE_DETAILED, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const ReachCall c = reach_call(a);
    // The dicts are made straight from the walk's tree: every result repeats its whole path and steps, so
    // copying them out first (and again into a JSON document) would hold the answer three times over.
    // The values are those the JSON conversion gives: a new object per occurrence, metadata included.
    const ReachedTree tree = with_db(s, [&](auto& db) {
      auto r = reachable_tree(db, c.start, c.config);
      if (!r) raise_runtime(r.error());
      return std::move(*r);
    });
    const std::vector<ReachedEntry>& entries = tree.entries;
    PyRef results = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(tree.results.size())));
    std::vector<std::uint64_t> path;
    for (std::size_t i = 0; i < tree.results.size(); ++i) {
      const std::size_t entry = tree.results[i];
      const std::size_t depth = entries[entry].depth;
      // A path of depth d holds d + 1 ids: the start plus one node per hop. The buffer is reused
      // across results and reset each time. Example: depth 2 gives start, middle node, target.
      path.assign(depth + 1, 0);
      tree.path_into(entry, path);
      // One step dict per hop, placed at index hop by the callback below.
      PyRef steps = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(depth)));
      tree.for_each_step(entry, [&](std::size_t hop, std::size_t k) {
        const ReachedEntry& e = entries[k];
        const std::uint64_t from = tree.from(k);
        PyRef step = PyRef::checked(PyDict_New());
        // When a step went against the stored edge direction, the edge's endpoints are swapped
        // relative to the walk. Example: stepping from 7 to 3 over the edge 3 to 7 gives from 7,
        // to 3, edge_source 3, edge_target 7.
        set_key(step.get(), "edge_source", py_int(e.against ? e.node : from));
        set_key(step.get(), "edge_target", py_int(e.against ? from : e.node));
        set_key(step.get(), "from", py_int(from));
        set_key(step.get(), "label", make_str(tree.label(k)));
        set_key(step.get(), "metadata", json_to_pyobject(tree.metadata_of(k)));
        set_key(step.get(), "to", py_int(e.node));
        // The weight is widened to double for the Python float.
        set_key(step.get(), "weight", PyRef::checked(PyFloat_FromDouble(static_cast<double>(e.weight))));
        PyList_SetItem(steps.get(), static_cast<Py_ssize_t>(hop), step.release());
      });
      PyRef result = PyRef::checked(PyDict_New());
      set_key(result.get(), "depth", py_int(depth));
      set_key(result.get(), "path", list_of_ids(path));
      // Every result reports the walk's start node as its source.
      set_key(result.get(), "source_id", py_int(c.start));
      set_key(result.get(), "steps", steps);
      set_key(result.get(), "target_id", py_int(entries[entry].node));
      PyList_SetItem(results.get(), static_cast<Py_ssize_t>(i), result.release());
    }
    PyRef o = PyRef::checked(PyDict_New());
    set_key(o.get(), "depth_reached", py_int(tree.depth_reached));
    set_key(o.get(), "peak_frontier_size", py_int(tree.peak_frontier_size));
    set_key(o.get(), "results", results);
    set_key(o.get(), "traversed_edges", py_int(tree.traversed_edges));
    set_key(o.get(), "truncated", PyRef::borrow(tree.truncated ? Py_True : Py_False));
    set_key(o.get(), "visited_nodes", py_int(tree.visited_nodes));
    return o;
  });
}

// Returns the nodes and edges around the start node. Unlike reachable_detailed, it assembles a
// Json document first and converts it once at the end.
PyObject* db_query_subgraph(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_QUERY_SUBGRAPH, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const ReachCall c = reach_call(a);
    // g is not const so that payloads, labels and metadata can be moved into the Json rather than
    // copied.
    SubgraphResult g = with_db(s, [&](auto& db) {
      auto r = subgraph_around(db, c.start, c.config);
      if (!r) raise_runtime(r.error());
      return std::move(*r);
    });
    Json nodes = Json::array();
    for (SubgraphNode& n : g.nodes) {
      Json node = Json::object();
      node["id"] = n.id;
      node["payload"] = std::move(n.payload);
      nodes.push_back(std::move(node));
    }
    Json edges = Json::array();
    for (SubgraphEdge& e : g.edges) {
      Json edge = Json::object();
      edge["label"] = std::move(e.label);
      edge["metadata"] = std::move(e.metadata);
      edge["source_id"] = e.source_id;
      edge["target_id"] = e.target_id;
      edge["weight"] = static_cast<double>(e.weight);
      edges.push_back(std::move(edge));
    }
    Json o = Json::object();
    o["edges"] = std::move(edges);
    o["nodes"] = std::move(nodes);
    // The counters are cast to std::uint64_t before they are stored in the Json.
    o["traversed_edges"] = static_cast<std::uint64_t>(g.traversed_edges);
    o["truncated"] = g.truncated;
    o["visited_nodes"] = static_cast<std::uint64_t>(g.visited_nodes);
    return json_to_pyobject(o);
  });
}

// All three parameters are optional, defaulting to a minimum community size of 3, 15 iterations
// and centroid computation switched on.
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
    SignalScope signals;  // Ctrl-C ends the clustering between sweeps and levels
    const LeidenCommunities c = with_db(s, [&](auto& db) {
      auto r = leiden_communities(db, min_size, max_iterations, with_centroids);
      // The stop check runs before the result is inspected, so an interrupted run raises for the
      // interruption even when the engine also returned an error or a result.
      signals.raise_if_stopped();
      if (!r) raise_runtime(r.error());
      return std::move(*r);
    });
    // Each community becomes its own list of ids at the matching index.
    PyRef communities = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(c.communities.size())));
    for (std::size_t i = 0; i < c.communities.size(); ++i)
      PyList_SetItem(communities.get(), static_cast<Py_ssize_t>(i), list_of_ids(c.communities[i]).release());
    PyRef centroids = PyRef::checked(PyDict_New());
    for (const auto& [label, vector] : c.centroids) {
      PyRef values = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(vector.size())));
      for (std::size_t j = 0; j < vector.size(); ++j)
        PyList_SetItem(values.get(), static_cast<Py_ssize_t>(j), PyRef::checked(PyFloat_FromDouble(vector[j])).release());
      // PyDict_SetItem does not steal references, so values and the key int are released by their
      // PyRef owners after insertion.
      if (PyDict_SetItem(centroids.get(), py_int(label).get(), values.get()) != 0) throw_error_set();
    }
    PyRef out = PyRef::checked(PyDict_New());
    // The || chain stops at the first failed insertion and raises it; PyDict_SetItemString does
    // not steal either, so the PyRefs still release their objects.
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
    // The match result is unused: matching only rejects any arguments passed to this method, which
    // has no parameters.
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
    // Unlike every other method in this file, repair takes ExclusiveUse rather than SharedUse on
    // the flag.
    ExclusiveUse use(s.flag);
    const Json report = with_db(s, [](auto& db) {
      auto r = repair_graph_indexes(db);
      if (!r) raise_runtime(r.error());
      // The report is turned into Json inside with_db, so only the Json outlives the callback.
      return r->to_json();
    });
    return json_to_pyobject(report);
  });
}

// Expands to the function pointer and the calling-convention flags, filling two fields of a
// PyMethodDef entry.
#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

// Each entry pairs a Python name with its handler and the docstring from its Signature; the
// all-null entry ends the table.
PyMethodDef METHODS[] = {
    {"neighbors", VZ_FAST(db_neighbors), SIG_NEIGHBORS.doc()},
    {"reachable", VZ_FAST(db_reachable), SIG_REACHABLE.doc()},
    {"reachable_detailed", VZ_FAST(db_reachable_detailed), SIG_REACHABLE_DETAILED.doc()},
    {"query_subgraph", VZ_FAST(db_query_subgraph), SIG_QUERY_SUBGRAPH.doc()},
    {"leiden_cluster", VZ_FAST(db_leiden_cluster), SIG_LEIDEN_CLUSTER.doc()},
    {"validate_graph", VZ_FAST(db_validate_graph), SIG_VALIDATE_GRAPH.doc()},
    {"repair_graph_indexes", VZ_FAST(db_repair_graph_indexes), SIG_REPAIR_GRAPH_INDEXES.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

// Returns the table itself, which has static storage and stays valid for the life of the program.
PyMethodDef* graph_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
