// The Python hook bridge: any Python object as the database's search hook (set_hook, clear_hook), the
// native plug-in loader (load_ffi_hook), and the conversions of hit lists between the engine and Python.
//
// A stage call takes the interpreter lock itself (the search runs without it, on the caller's thread or a
// batch-pool worker), looks the method up by name on every call, and never lets anything escape: a missing
// method leaves the stage alone, an unusable return value is ignored or read as no hits, and an exception
// becomes the context's abort reason "Python Hook {method} 执行失败: {Type}: {message}", which fails the
// search. Each stage is handed the context's custom data in a dict of its own; a change a stage makes to the
// dict's "custom_data" is not handed to the next stage, but the last one is kept for search_with_context.
#pragma once

#include <vector>

#include "gil.hpp"
#include "hook.hpp"
#include "node.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

class PySearchHookWrapper final : public SearchHook {
 public:
  // Holds a new reference to `hook` (any object, None included). Needs the interpreter lock.
  explicit PySearchHookWrapper(PyRef hook) : hook_(std::move(hook)) {}

  // The hook object, borrowed (use with the interpreter lock held).
  PyObject* object() const { return hook_.get(); }

  void on_pre_search(std::vector<float>& query, SearchConfig& config, HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> query, const SearchConfig& config,
                                                         HookContext& ctx) override;
  void on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx) override;
  void on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_rerank(std::vector<SearchHit>& hits, HookContext& ctx) override;
  void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) override;

 private:
  // Released without the interpreter lock when the last search holding the wrapper ends on a worker.
  GilFreeRef hook_;
};

// A new list of dicts {"id", "score", "payload"}, one per hit in order.
PyRef hits_to_py(const std::vector<SearchHit>& hits);
// Hits from a Python value; never fails (see the stage rules): a non-list gives none, non-dict items and
// items with id 0, a non-integer id or a non-finite score are skipped. Holds a strong reference to every
// item and value it reads and re-reads the list's length at each step.
std::vector<SearchHit> py_to_hits(PyObject* value);

// The method table of py_hooks.cpp (set_hook, clear_hook, load_ffi_hook).
PyMethodDef* hook_methods();

}  // namespace vizodozav::py
