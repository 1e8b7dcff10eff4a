// VizodozAV graph methods: the neighbourhood walk.
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "database/graph_methods.hpp"
#include "error_boundary.hpp"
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

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"neighbors", VZ_FAST(db_neighbors), SIG_NEIGHBORS.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* graph_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
