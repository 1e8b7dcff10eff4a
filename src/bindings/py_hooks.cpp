// VizodozAV hook methods (set_hook, clear_hook, load_ffi_hook) and the Python hook bridge.
#include "py_hooks.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "args.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "ffi_hook.hpp"
#include "json_convert.hpp"
#include "py_database.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// "{Type}: {str(exception)}" of the pending exception, which it clears.
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string name = "<unknown>";
  if (t) {
    PyRef q = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
    Py_ssize_t n = 0;
    const char* u = q ? PyUnicode_AsUTF8AndSize(q.get(), &n) : nullptr;
    if (u != nullptr) name.assign(u, static_cast<std::size_t>(n));
    PyErr_Clear();
  }
  PyRef s = v ? PyRef::steal(PyObject_Str(v.get())) : PyRef();
  Py_ssize_t n = 0;
  const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (u == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return name + ": " + std::string(u, static_cast<std::size_t>(n));
}

void fail_stage(HookContext& ctx, const char* method, const std::string& text) {
  ctx.abort_reason = fmt::format("Python Hook {} 执行失败: {}", method, text);
}

// A strong reference to the dict's value under `key`, or null when absent.
PyRef dict_value(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; held below while used
  return v == nullptr ? PyRef() : PyRef::borrow(v);
}

PyRef query_to_py(std::span<const float> query) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(query.size())));
  for (std::size_t i = 0; i < query.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                   PyRef::checked(PyFloat_FromDouble(static_cast<double>(query[i]))).release());
  return list;
}

// A "custom_data" entry the hook changed in its ctx dict, kept as the data the hooks left. A value that is not
// JSON-compatible is not kept and does not fail the stage: nothing of the dict but "abort" steers the search.
void keep_custom_data_left(HookContext& ctx, PyObject* dict) {
  PyRef custom = dict_value(dict, "custom_data");
  if (!custom) return;
  try {
    Json value = pyobject_to_json(custom.get(), "custom_data");
    if (value != ctx.custom_data) ctx.custom_data_left = std::move(value);
  } catch (const PyErrorSet&) {
    PyErr_Clear();
  } catch (const std::exception&) {
    PyErr_Clear();
  }
}

// One stage call: take the interpreter lock, look the method up, call it with (first, ctx dict) and hand the
// result to `handle`. Nothing escapes: every failure becomes the abort reason.
template <class First, class Handle>
void run_stage(PyObject* hook, const char* method, HookContext& ctx, bool with_abort, First&& first,
               Handle&& handle) noexcept {
  AcquireGil gil;
  try {
    PyRef attr = PyRef::steal(PyObject_GetAttrString(hook, method));
    if (!attr) {
      PyErr_Clear();  // no such method (or a property that raised): the stage is left alone
      return;
    }
    PyRef arg = first();
    PyRef dict = PyRef::checked(PyDict_New());
    {
      PyRef custom = json_to_pyobject(ctx.custom_data);
      if (PyDict_SetItemString(dict.get(), "custom_data", custom.get()) != 0) PyErr_Clear();
    }
    if (with_abort && PyDict_SetItemString(dict.get(), "abort", ctx.aborted ? Py_True : Py_False) != 0)
      PyErr_Clear();
    PyRef args = PyRef::checked(PyTuple_Pack(2, arg.get(), dict.get()));
    PyRef result = PyRef::steal(PyObject_Call(attr.get(), args.get(), nullptr));
    if (!result) {
      fail_stage(ctx, method, take_exception_text());
      return;
    }
    // The dict is the hook's own copy for this one call: the next stage is handed the context's custom data
    // again, whatever this one wrote. What it wrote is kept apart, for search_with_context to report.
    handle(result.get(), dict.get());
    keep_custom_data_left(ctx, dict.get());
  } catch (const PyErrorSet&) {
    fail_stage(ctx, method, PyErr_Occurred() ? take_exception_text() : std::string("<unknown>"));
  } catch (const std::exception& e) {
    PyErr_Clear();
    fail_stage(ctx, method, e.what());
  } catch (...) {
    PyErr_Clear();
    fail_stage(ctx, method, "unknown C++ exception");
  }
}

}  // namespace

PyRef hits_to_py(const std::vector<SearchHit>& hits) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    PyRef d = PyRef::checked(PyDict_New());
    PyRef id = PyRef::checked(PyLong_FromUnsignedLongLong(hits[i].id));
    PyRef score = PyRef::checked(PyFloat_FromDouble(static_cast<double>(hits[i].score)));
    PyRef payload = json_to_pyobject(hits[i].payload);
    if (PyDict_SetItemString(d.get(), "id", id.get()) != 0) PyErr_Clear();
    if (PyDict_SetItemString(d.get(), "score", score.get()) != 0) PyErr_Clear();
    if (PyDict_SetItemString(d.get(), "payload", payload.get()) != 0) PyErr_Clear();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

std::vector<SearchHit> py_to_hits(PyObject* value) {
  std::vector<SearchHit> out;
  if (!PyList_Check(value)) return out;
  // The length is read again at every step: a conversion protocol below may change the list.
  for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
    PyObject* borrowed = PyList_GetItem(value, i);
    if (borrowed == nullptr) {
      PyErr_Clear();
      break;
    }
    PyRef item = PyRef::borrow(borrowed);
    if (!PyDict_Check(item.get())) continue;
    std::uint64_t id = 0;
    if (PyRef v = dict_value(item.get(), "id")) {
      PyRef index = PyRef::steal(PyNumber_Check(v.get()) && !PyFloat_Check(v.get()) ? PyNumber_Index(v.get()) : nullptr);
      if (index) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) id = u;
      }
      PyErr_Clear();
    }
    if (id == 0) continue;
    double score = 0.0;
    if (PyRef v = dict_value(item.get(), "score")) {
      PyRef f = PyRef::steal(PyNumber_Float(v.get()));
      if (f) score = PyFloat_AsDouble(f.get());
      PyErr_Clear();
    }
    const float narrowed = static_cast<float>(score);
    if (!std::isfinite(narrowed)) continue;
    Json payload;
    if (PyRef v = dict_value(item.get(), "payload")) {
      try {
        payload = pyobject_to_json(v.get(), "payload");
      } catch (const PyErrorSet&) {
        PyErr_Clear();
      }
    }
    out.push_back(SearchHit{id, narrowed, std::move(payload)});
  }
  return out;
}

// ---- the stages ----

void PySearchHookWrapper::on_pre_search(std::vector<float>& query, SearchConfig&, HookContext& ctx) {
  run_stage(
      hook_.get(), "on_pre_search", ctx, true, [&] { return query_to_py(query); },
      [&](PyObject* result, PyObject* dict) {
        try {
          query = Converter<std::vector<float>>::convert(result);
        } catch (const PyErrorSet&) {
          PyErr_Clear();  // not a sequence of numbers: the query stays
        }
        if (PyRef abort = dict_value(dict, "abort"); abort && PyBool_Check(abort.get()))
          ctx.aborted = abort.get() == Py_True;
      });
}

std::optional<std::vector<SearchHit>> PySearchHookWrapper::on_custom_recall(std::span<const float> query,
                                                                            const SearchConfig&, HookContext& ctx) {
  std::optional<std::vector<SearchHit>> out;
  run_stage(
      hook_.get(), "on_custom_recall", ctx, false, [&] { return query_to_py(query); },
      [&](PyObject* result, PyObject*) {
        if (result != Py_None) out = py_to_hits(result);
      });
  return out;
}

namespace {
// Stages 3, 4 and 6: a returned value other than None replaces the hits.
void replace_hits_stage(PyObject* hook, const char* method, std::vector<SearchHit>& hits, HookContext& ctx) {
  run_stage(
      hook, method, ctx, false, [&] { return hits_to_py(hits); },
      [&](PyObject* result, PyObject*) {
        if (result != Py_None) hits = py_to_hits(result);
      });
}
}  // namespace

void PySearchHookWrapper::on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx) {
  replace_hits_stage(hook_.get(), "on_post_recall", seeds, ctx);
}

void PySearchHookWrapper::on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) {
  replace_hits_stage(hook_.get(), "on_pre_graph_expand", seeds, ctx);
}

std::optional<std::vector<SearchHit>> PySearchHookWrapper::on_rerank(std::vector<SearchHit>& hits, HookContext& ctx) {
  std::optional<std::vector<SearchHit>> out;
  run_stage(
      hook_.get(), "on_rerank", ctx, false, [&] { return hits_to_py(hits); },
      [&](PyObject* result, PyObject*) {
        if (result != Py_None) out = py_to_hits(result);
      });
  return out;
}

void PySearchHookWrapper::on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) {
  replace_hits_stage(hook_.get(), "on_post_search", hits, ctx);
}

// ---- cycle collection of VizodozAV ----

int DbState::traverse(visitproc visit, void* arg) {
  const std::shared_ptr<SearchHook> h = with_db(*this, [](auto& db) { return db.current_hook(); });
  if (const auto* w = dynamic_cast<const PySearchHookWrapper*>(h.get()); w != nullptr && w->object() != nullptr)
    return visit(w->object(), arg);
  return 0;
}

void DbState::clear() {
  with_db(*this, [](auto& db) { db.set_hook(std::make_shared<NoopHook>()); });
  // The wrapper queued its reference; release it now so that the cycle really breaks.
  drain_pending_decrefs();
}

// ---- methods ----

namespace {

const Signature SIG_SET_HOOK("VizodozAV", "set_hook", {{"hook", true}},
                             "注册一个 Python 原生 Hook 对象\n\n"
                             "Hook 对象可以实现以下任意方法（均为可选）:\n"
                             "    on_pre_search(self, query_vector, ctx) -> Optional[list[float]]\n"
                             "    on_post_recall(self, hits, ctx) -> Optional[list[dict]]\n"
                             "    on_rerank(self, hits, ctx) -> Optional[list[dict]]\n"
                             "    on_post_search(self, hits, ctx) -> Optional[list[dict]]\n\n"
                             "示例:\n"
                             "    class MyHook:\n"
                             "        def on_post_recall(self, hits, ctx):\n"
                             "            return [h for h in hits if h[\"score\"] > 0.5]\n"
                             "    db.set_hook(MyHook())");
const Signature SIG_CLEAR_HOOK("VizodozAV", "clear_hook", {},
                               "清除当前已注册的 Hook，恢复为默认的零开销 NoopHook");
const Signature SIG_LOAD_FFI_HOOK("VizodozAV", "load_ffi_hook", {{"lib_path", true}},
                                  "加载 C/C++ 动态库作为检索管线 Hook\n\n"
                                  "动态库须导出 C ABI 符号（均为可选）:\n"
                                  "    ulvaren_recall: 自定义召回\n"
                                  "    ulvaren_rerank: 自定义重排\n\n"
                                  "示例:\n"
                                  "    db.load_ffi_hook(\"./libmyhook.so\")\n"
                                  "    hits = db.search(query, top_k=10)");

// A hook replaced in the slot releases its Python object through the pending-release queue (the slot may
// drop it where running Python code is not safe). Once the object is free again, release it at once, so that
// set_hook and clear_hook free the previous hook object before they return rather than at some later call.
void release_replaced_hook() noexcept { drain_pending_decrefs(); }

PyObject* db_set_hook(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_SET_HOOK, args, nargs, kwnames);
    DbState& s = db_state(self);
    {
      ExclusiveUse use(s.flag);
      auto wrapper = std::make_shared<PySearchHookWrapper>(PyRef::borrow(a.raw("hook")));
      with_db(s, [&](auto& db) { db.set_hook(wrapper); });
    }
    release_replaced_hook();
    return PyRef::none();
  });
}

PyObject* db_clear_hook(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    {
      ExclusiveUse use(s.flag);
      with_db(s, [](auto& db) { db.set_hook(std::make_shared<NoopHook>()); });
    }
    release_replaced_hook();
    return PyRef::none();
  });
}

constexpr const char* FFI_LOAD_FAILED = "加载 FFI Hook 失败: {}";

PyObject* db_load_ffi_hook(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_LOAD_FFI_HOOK, args, nargs, kwnames);
    DbState& s = db_state(self);
    std::optional<ExclusiveUse> use(std::in_place, s.flag);
    const std::string path = a.get<std::string>("lib_path");
    // The loader takes a C string: a NUL inside the path is refused before the loader runs.
    std::string c_path = path;
    if (const std::size_t nul = c_path.find('\0'); nul != std::string::npos) {
      if (nul + 1 == c_path.size()) {
        c_path.pop_back();
      } else {
        const char* reason = c_path.back() == '\0' ? "could not create a C string from bytes with trailing null"
                                                   : "could not create a C string from bytes";
        const UlvarenError e = UlvarenError::hook_load(
            fmt::format("无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '{}': {}", path, reason));
        raise(PyExc_RuntimeError, fmt::format(FFI_LOAD_FAILED, e.message()));
      }
    }
    auto hook = FfiHook::load(c_path);
    if (!hook) raise(PyExc_RuntimeError, fmt::format(FFI_LOAD_FAILED, hook.error().message()));
    with_db(s, [&](auto& db) { db.set_hook(*hook); });
    use.reset();
    release_replaced_hook();
    return PyRef::none();
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"set_hook", VZ_FAST(db_set_hook), SIG_SET_HOOK.doc()},
    {"clear_hook", cfunc(without_arguments<SIG_CLEAR_HOOK, db_clear_hook>), METH_FASTCALL | METH_KEYWORDS,
     SIG_CLEAR_HOOK.doc()},
    {"load_ffi_hook", VZ_FAST(db_load_ffi_hook), SIG_LOAD_FFI_HOOK.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* hook_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
