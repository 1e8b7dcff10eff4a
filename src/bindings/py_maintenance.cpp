// VizodozAV maintenance: compaction (now, or on a timer in the background), publishing a generation
// manifest for immutable readers, and migration to a new dimension.
#include <cstdint>
#include <string>

#include "args.hpp"
#include "database/config.hpp"
#include "database/manifest_publish.hpp"
#include "database/migrate.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "py_database.hpp"
#include "signal_scope.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

const Signature ENABLE_AUTO_COMPACTION("VizodozAV", "enable_auto_compaction",
                                       {{"interval_secs", false, false,
                                         std::to_string(DEFAULT_COMPACTION_INTERVAL_SECS)}},
                                       "");

const Signature SIG_COMPACT("VizodozAV", "compact", {}, "");

PyObject* db_compact(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    // Ctrl-C gives the compaction up before its new image is renamed into place: nothing changes.
    SignalScope signals;
    with_db(s, [&](auto& db) {
      auto r = db.compact();
      signals.raise_if_stopped();
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

PyObject* db_enable_auto_compaction(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(ENABLE_AUTO_COMPACTION, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto interval = a.get<std::uint64_t>("interval_secs");
    with_db(s, [&](auto& db) {
      auto r = db.enable_auto_compaction(interval);
      if (!r) raise(PyExc_ValueError, r.error().message());
    });
    return PyRef::none();
  });
}

const Signature SIG_DISABLE_AUTO_COMPACTION("VizodozAV", "disable_auto_compaction", {}, "");

PyObject* db_disable_auto_compaction(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    with_db(s, [](auto& db) { db.disable_auto_compaction(); });
    return PyRef::none();
  });
}

const Signature SIG_PUBLISH_GENERATION_MANIFEST("VizodozAV", "publish_generation_manifest",
                                                {{"generation_id", true}},
                                                "");

PyObject* db_publish_generation_manifest(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_PUBLISH_GENERATION_MANIFEST, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto generation_id = a.get<std::string>(0);
    const Json manifest = with_db(s, [&](auto& db) {
      auto m = publish_generation_manifest(db, generation_id);
      if (!m) raise_runtime(m.error());
      return manifest_result_json(*m);
    });
    return json_to_pyobject(manifest);
  });
}

const Signature SIG_MIGRATE("VizodozAV", "migrate", {{"new_path", true}, {"new_dim", true}},
                            "维度迁移：将当前数据库的所有节点和边迁移到一个新维度的数据库。\n"
                            "\n"
                            "向量会被置零（因为维度变了），需要后续调用 update_vector 按节点 ID 逐个更新。\n"
                            "\n"
                            "返回需要更新向量的节点 ID 列表。\n"
                            "\n"
                            "示例：\n"
                            "```python\n"
                            "ids = old_db.migrate(\"new.udb\", new_dim=1536)\n"
                            "new_db = vizodozav.VizodozAV(\"new.udb\", dim=1536)\n"
                            "for nid in ids:\n"
                            "    new_vec = new_model.encode(payloads[nid][\"text\"]).tolist()\n"
                            "    new_db.update_vector(new_vec, nid)\n"
                            "```");

PyObject* db_migrate(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_MIGRATE, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const auto new_path = a.get<std::string>(0);
    const auto new_dim = a.get<std::uint64_t>(1);
    // As Python's own file functions do: the file calls would cut the path at the NUL.
    if (new_path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    // The method keeps the interpreter lock for the whole copy: signals (Ctrl-C) are looked at between
    // nodes and edges, and a raised exception ends the migration as a failure.
    bool interrupted = false;
    const MigrationCheck check = [&interrupted]() -> Result<void> {
      if (PyErr_CheckSignals() == 0) return {};
      interrupted = true;
      return fail(UlvarenError::invalid_input("迁移被信号中断 (Migration interrupted by a signal)"));
    };
    const std::vector<std::uint64_t> ids = with_db(s, [&](auto& db) {
      auto r = migrate_to(db, new_path, new_dim, check);
      if (!r) {
        if (interrupted) throw_error_set();
        raise_runtime(r.error());
      }
      return std::move(*r);
    });
    PyRef list = list_of_ids(ids);
    // The target is written and flushed: a Ctrl-C during its flush (which looks for none) or since is
    // not raised once the call is back, or the caller would lose the ids of a finished migration.
    consume_late_ctrl_c();
    return list;
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"compact", cfunc(without_arguments<SIG_COMPACT, db_compact>), METH_FASTCALL | METH_KEYWORDS,
     SIG_COMPACT.doc()},
    {"enable_auto_compaction", VZ_FAST(db_enable_auto_compaction),
     ENABLE_AUTO_COMPACTION.doc()},
    {"disable_auto_compaction",
     cfunc(without_arguments<SIG_DISABLE_AUTO_COMPACTION, db_disable_auto_compaction>),
     METH_FASTCALL | METH_KEYWORDS, SIG_DISABLE_AUTO_COMPACTION.doc()},
    {"publish_generation_manifest", VZ_FAST(db_publish_generation_manifest),
     SIG_PUBLISH_GENERATION_MANIFEST.doc()},
    {"migrate", VZ_FAST(db_migrate),
     SIG_MIGRATE.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* maintenance_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
