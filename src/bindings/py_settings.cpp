// VizodozAV settings and information: the memory budget and estimate, capacity reservation, the log's
// sync mode, the automatic graph-index switch; index_info, storage_info and graph_stats. None counts
// itself in as an operation, so all of them also answer after close.
#include <cstdint>

#include "args.hpp"
#include "database/index_methods.hpp"
#include "database/storage_info.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "options.hpp"
#include "py_database.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// Limits of 2^44 MiB and more do not fit 64 bits in bytes.
constexpr std::uint64_t MEMORY_LIMIT_MB_END = std::uint64_t{1} << 44;

// The single parameter mb is optional and defaults to the text "0", so set_memory_limit() with no
// argument passes 0, which the docstring describes as no limit.
const Signature SET_MEMORY_LIMIT("VizodozAV", "set_memory_limit", {{"mb", false, false, "0"}},
                                 "设置内核内存预算（MiB），0 表示不限制。");

// Binds mb, takes exclusive use of the handle, rejects values whose byte count would not fit 64
// bits, then gives the engine the limit in bytes; for example mb = 512 becomes 512 << 20 =
// 536870912 bytes.
PyObject* db_set_memory_limit(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SET_MEMORY_LIMIT, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto mb = a.get<std::uint64_t>("mb");
    // The check runs before the shift: the largest accepted value, 2^44 - 1, gives 2^64 - 2^20
    // bytes, while 2^44 itself would wrap to 0 bytes.
    if (mb >= MEMORY_LIMIT_MB_END) raise(PyExc_OverflowError, "内存上限换算字节时溢出");
    with_db(s, [&](auto& db) { db.set_memory_limit(mb << 20); });
    return PyRef::none();
  });
}

const Signature SIG_ESTIMATED_MEMORY("VizodozAV", "estimated_memory", {}, "查询当前估算内存占用（字节）");

// It only reads, so it takes shared use of the handle; the engine's estimate in bytes comes back
// as a Python int.
PyObject* db_estimated_memory(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    return py_int(with_db(s, [](auto& db) { return db.estimated_memory(); }));
  });
}

const Signature SIG_RESERVE_NODES("VizodozAV", "reserve_nodes", {{"additional", true}}, "为后续插入主动预留额外节点容量。");

// Reserves room for additional more nodes. A rejected or failed reservation becomes MemoryError
// and any other engine error becomes ValueError, each carrying the engine's message.
PyObject* db_reserve_nodes(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_RESERVE_NODES, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto additional = a.get<std::uint64_t>(0);
    with_db(s, [&](auto& db) {
      auto r = reserve_nodes(db, additional);
      // On success the lambda returns without raising, and the method returns None.
      if (r) return;
      const ErrorKind k = r.error().kind();
      const bool memory =
          k == ErrorKind::CapacityReservationRejected || k == ErrorKind::CapacityAllocationFailed;
      raise(memory ? PyExc_MemoryError : PyExc_ValueError, r.error().message());
    });
    return PyRef::none();
  });
}

const Signature SIG_SET_SYNC_MODE("VizodozAV", "set_sync_mode", {{"mode", true}},
                                  "运行时切换 WAL 同步模式: \"full\" / \"normal\" / \"off\"");

// Switches the log's sync mode at run time, and only on a read-write handle.
PyObject* db_set_sync_mode(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_SET_SYNC_MODE, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    // The text is parsed first: an unknown mode is a ValueError on every handle.
    const SyncMode mode = parse_sync_mode(a.get<std::string>(0));
    with_db(s, [&](auto& db) {
      // A read-only handle raises the engine's read-only error through raise_runtime, and only
      // after the mode text has been accepted.
      if (!db.is_read_write()) raise_runtime(UlvarenError::read_only("set_sync_mode"));
      db.set_sync_mode(mode);
    });
    return PyRef::none();
  });
}

const Signature SIG_SET_AUTO_BUILD_DURORO("VizodozAV", "set_auto_build_duroro", {{"enabled", true}}, "");

// Turns the automatic graph-index switch on or off; any engine failure is raised through
// raise_runtime with the engine's own error.
PyObject* db_set_auto_build_duroro(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_SET_AUTO_BUILD_DURORO, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const bool enabled = a.get<bool>(0);
    with_db(s, [&](auto& db) {
      auto r = set_auto_build_duroro(db, enabled);
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

// ---- information ----

const Signature SIG_INDEX_INFO("VizodozAV", "index_info", {}, "");

// index_info, storage_info and graph_stats share one shape: shared use of the handle, the engine's
// Json built inside with_db, then converted to Python objects after the database call returns.
PyObject* db_index_info(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const Json info = with_db(s, [](auto& db) { return db.index_info(); });
    return json_to_pyobject(info);
  });
}

const Signature SIG_STORAGE_INFO("VizodozAV", "storage_info", {}, "");

PyObject* db_storage_info(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    const Json info = with_db(s, [](auto& db) { return db.storage_info(); });
    return json_to_pyobject(info);
  });
}

const Signature SIG_GRAPH_STATS("VizodozAV", "graph_stats", {}, "");

PyObject* db_graph_stats(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    // Here the Json comes from the free function graph_stats_json, not from a member of the
    // database.
    const Json stats = with_db(s, [](auto& db) { return graph_stats_json(db); });
    return json_to_pyobject(stats);
  });
}

// VZ_FAST fills the function and flags fields of a PyMethodDef entry for fast-call methods that
// also take keywords; it is undefined after the table so the name can be defined again.
#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

// The no-argument methods are wrapped in without_arguments with their signature and are still
// registered as fast-call; the all-null entry ends the table, as Python requires.
PyMethodDef METHODS[] = {
    {"set_memory_limit", VZ_FAST(db_set_memory_limit),
     SET_MEMORY_LIMIT.doc()},
    {"estimated_memory", cfunc(without_arguments<SIG_ESTIMATED_MEMORY, db_estimated_memory>),
     METH_FASTCALL | METH_KEYWORDS, SIG_ESTIMATED_MEMORY.doc()},
    {"reserve_nodes", VZ_FAST(db_reserve_nodes),
     SIG_RESERVE_NODES.doc()},
    {"set_sync_mode", VZ_FAST(db_set_sync_mode),
     SIG_SET_SYNC_MODE.doc()},
    {"set_auto_build_duroro", VZ_FAST(db_set_auto_build_duroro), SIG_SET_AUTO_BUILD_DURORO.doc()},
    {"index_info", cfunc(without_arguments<SIG_INDEX_INFO, db_index_info>), METH_FASTCALL | METH_KEYWORDS,
     SIG_INDEX_INFO.doc()},
    {"storage_info", cfunc(without_arguments<SIG_STORAGE_INFO, db_storage_info>),
     METH_FASTCALL | METH_KEYWORDS, SIG_STORAGE_INFO.doc()},
    {"graph_stats", cfunc(without_arguments<SIG_GRAPH_STATS, db_graph_stats>), METH_FASTCALL | METH_KEYWORDS,
     SIG_GRAPH_STATS.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

// Returns the static table, which stays valid for the life of the process.
PyMethodDef* settings_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
