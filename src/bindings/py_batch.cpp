// VizodozAV batch search and search-state reset.
//
// search_batch converts every argument and query holding the interpreter lock, then runs the batch
// without it: the first query on this thread, the others in chunks on the process-wide pool (this thread
// taking some of them too when no hook is installed). While the pool works this thread, holding the
// interpreter lock briefly each time, turns the results of the queries that have ended into hits, and
// about every 100 ms checks for signals: Ctrl-C stops the batch (chunks not begun are skipped, running
// queries finish) and raises KeyboardInterrupt; nothing is returned and the database stays usable.
// Engine errors are RuntimeError.
#include <exception>
#include <functional>
#include <span>

#include "args.hpp"
#include "database/search_entries.hpp"
#include "database/search_handle.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "gil.hpp"
#include "py_database.hpp"
#include "py_search.hpp"
#include "signal_scope.hpp"
#include "vector_convert.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// The queries: any sequence of sequences, or a C-contiguous 2-D array whose element type the database
// takes in place (vector_convert.hpp), read without walking its rows.
template <class T>
std::vector<std::vector<T>> queries_from_python(PyObject* outer) {
  if (NumericBuffer b; b.open(outer, 2) && buffer_fits<T>(b.element())) {
    std::vector<std::vector<T>> out(b.rows());
    for (std::size_t i = 0; i < b.rows(); ++i) append_buffer_elements<T>(b, i * b.cols(), b.cols(), out[i]);
    return out;
  }
  const Py_ssize_t n = sequence_length(outer);
  std::vector<std::vector<T>> out;
  out.reserve(sequence_reserve_hint(outer, n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::checked(PySequence_GetItem(outer, i));
    out.push_back(vector_from_python<T>(item.get()));
  }
  return out;
}

PyObject* db_search_batch(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    const Signature& sig = *search_signature("search_batch");
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    PyObject* outer = a.raw("query_vectors");
    PreparedSearch p = prepare_search("search_batch", a);
    const std::uint64_t parallelism = a.get<std::uint64_t>("parallelism");
    return with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<std::vector<T>> queries = queries_from_python<T>(outer);
      // Signals are looked at while the pool works and at the safe points of a graph-index build that
      // the first query may start.
      SignalScope signals;
      const std::function<bool()> poll = [] {
        interrupt::Region region;
        return interrupt::requested();
      };
      // The result list is filled while the pool still works: the queries that have ended are turned into
      // hits here, holding the interpreter lock a moment each time, so that only the last few are left
      // for when the batch returns. Should the batch fail, the list is dropped.
      PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(queries.size())));
      std::size_t made = 0;
      std::exception_ptr making_failed;
      PendingException making_error;
      auto make_hits = [&](std::span<std::vector<SearchHit>> done) {
        // Tens of thousands of hits may be made here at once (see CollectorPause).
        CollectorPause collector;
        for (; made < done.size(); ++made) {
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(made), hits_to_list(done[made]).release());
          std::vector<SearchHit>().swap(done[made]);
        }
      };
      const typename SearchHandle<T>::ReadyResults ready = [&](std::span<std::vector<SearchHit>> done) {
        if (making_failed || done.size() <= made) return;
        AcquireGil gil;
        try {
          make_hits(done);
        } catch (...) {
          making_failed = std::current_exception();
          PyErr_Fetch(&making_error.type, &making_error.value, &making_error.traceback);
        }
      };
      Result<std::vector<std::vector<SearchHit>>> out = [&] {
        ReleaseGil nogil;
        const SearchHandle<T> handle = SearchHandle<T>::of(db);
        return handle.search_batch(queries, p.config, parallelism, &poll, &ready);
      }();
      signals.raise_if_stopped();
      if (!out) raise_runtime(out.error());
      if (making_failed) {
        if (making_error.held()) making_error.restore();
        std::rethrow_exception(making_failed);
      }
      make_hits(*out);
      return list;
    });
  });
}

const Signature SIG_CLEAR_STATE("VizodozAV", "clear_search_state", {}, "");

PyObject* db_clear_search_state(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    SharedUse use(s.flag);  // its waits release the interpreter lock: a fatigue search's hook may need it
    with_db(s, [](auto& db) { clear_search_state(db); });
    return PyRef::none();
  });
}

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"search_batch", VZ_FAST(db_search_batch), nullptr},
    {"clear_search_state", cfunc(without_arguments<SIG_CLEAR_STATE, db_clear_search_state>),
     METH_FASTCALL | METH_KEYWORDS, SIG_CLEAR_STATE.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

PyMethodDef* batch_methods() {
  METHODS[0].ml_doc = search_signature("search_batch")->doc();
  return METHODS;
}

}  // namespace vizodozav::py
