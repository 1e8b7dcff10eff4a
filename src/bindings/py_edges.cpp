// VizodozAV edge writes: link, unlink, upsert_edge and update_edge. Every engine error is raised as
// RuntimeError with its display text; only the argument conversions raise other classes.
#include <optional>

#include "args.hpp"
#include "database/node_writes.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "py_database.hpp"
#include "signal_scope.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

constexpr const char* EDGE_NOT_FOUND = "指定边不存在";

void ok_or_raise(const Result<void>& r) {
  if (!r) raise_runtime(r.error());
}

// The weight as the interpreter converts it to a double, then rounded to the nearest 32-bit float
// (beyond the 32-bit range it becomes infinite, and the engine refuses it).
float weight_arg(const BoundArgs& a) {
  return static_cast<float>(a.get<double>("weight"));
}

const Signature SIG_LINK("VizodozAV", "link",
                         {{"src", true}, {"dst", true}, {"label", false, false, "\"related\""},
                          {"weight", false, false, "1.0"}},
                         "");

PyObject* db_link(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_LINK, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto src = a.get<std::uint64_t>("src");
    const auto dst = a.get<std::uint64_t>("dst");
    const auto label = a.get<std::string>("label");
    const float weight = weight_arg(a);
    with_db(s, [&](auto& db) { ok_or_raise(link(db, src, dst, label, weight)); });
    return PyRef::none();
  });
}

const Signature SIG_UNLINK("VizodozAV", "unlink",
                           {{"src", true}, {"dst", true}, {"label", false, false, "None"}}, "");

PyObject* db_unlink(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_UNLINK, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto src = a.get<std::uint64_t>("src");
    const auto dst = a.get<std::uint64_t>("dst");
    const auto label = a.get_optional<std::string>("label");
    with_db(s, [&](auto& db) { ok_or_raise(unlink_edges(db, src, dst, label ? &*label : nullptr)); });
    return PyRef::none();
  });
}

const Signature SIG_UPSERT_EDGE("VizodozAV", "upsert_edge",
                                {{"src", true},
                                 {"dst", true},
                                 {"label", true},
                                 {"weight", false, false, "1.0"},
                                 {"metadata", false, false, "None"}},
                                "");

PyObject* db_upsert_edge(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_UPSERT_EDGE, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto src = a.get<std::uint64_t>("src");
    const auto dst = a.get<std::uint64_t>("dst");
    auto label = a.get<std::string>("label");
    const float weight = weight_arg(a);
    PyObject* raw = a.raw("metadata");
    Json metadata = raw == nullptr || raw == Py_None ? Json() : pyobject_to_json(raw, "metadata");
    // As for the node writes: a Ctrl-C while large metadata converted stops the write with nothing
    // written; once written, a Ctrl-C is consumed rather than reporting the write as failed.
    SignalScope signals;
    signals.check_now();
    with_db(s, [&](auto& db) { ok_or_raise(db.upsert_edge(src, dst, std::move(label), std::move(metadata), weight)); });
    signals.settle_after_commit();
    return PyRef::none();
  });
}

const Signature SIG_UPDATE_EDGE("VizodozAV", "update_edge",
                                {{"src", true},
                                 {"dst", true},
                                 {"label", true},
                                 {"weight", false, false, "None"},
                                 {"metadata", false, false, "None"}},
                                "");

PyObject* db_update_edge(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_UPDATE_EDGE, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto src = a.get<std::uint64_t>("src");
    const auto dst = a.get<std::uint64_t>("dst");
    auto label = a.get<std::string>("label");
    const auto weight = a.get_optional<double>("weight");
    PyObject* raw = a.raw("metadata");
    std::optional<Json> metadata;
    if (raw != nullptr && raw != Py_None) metadata = pyobject_to_json(raw, "metadata");
    SignalScope signals;
    signals.check_now();
    with_db(s, [&](auto& db) {
      // Two lock periods, lookup then commit; exclusive use of the object keeps its other writers out.
      std::optional<Edge> stored = db.get_edge(src, dst, label);
      if (!stored) raise_runtime(UlvarenError::invalid_input(EDGE_NOT_FOUND));
      const float w = weight ? static_cast<float>(*weight) : stored->weight;
      Json m = metadata ? std::move(*metadata) : std::move(stored->metadata);
      ok_or_raise(db.upsert_edge(src, dst, std::move(label), std::move(m), w));
    });
    signals.settle_after_commit();
    return PyRef::none();
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"link", VZ_FAST(db_link), SIG_LINK.doc()},
    {"unlink", VZ_FAST(db_unlink), SIG_UNLINK.doc()},
    {"upsert_edge", VZ_FAST(db_upsert_edge), SIG_UPSERT_EDGE.doc()},
    {"update_edge", VZ_FAST(db_update_edge), SIG_UPDATE_EDGE.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* edge_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
