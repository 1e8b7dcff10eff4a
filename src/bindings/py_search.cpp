// VizodozAV searches: search, search_hybrid, search_advanced and search_grouped run the hybrid pipeline
// with the interpreter lock released (Python threads search in parallel; a Python hook takes the lock
// back per stage); search_exact and search_graph_first rank exactly while holding it.
//
// Every method: match, take shared use of the object, convert the arguments in signature order (the
// query last, after the record is built), run, convert back. Errors: search, search_advanced map them
// with the module's convention (InvalidInput → ValueError); search_hybrid, search_grouped,
// search_exact and search_graph_first raise every engine error as RuntimeError with its display text.
#include "py_search.hpp"

#include <map>

#include "database/search_entries.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "json_convert.hpp"
#include "options.hpp"
#include "py_database.hpp"
#include "records.hpp"
#include "signal_scope.hpp"
#include "vector_convert.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// Only query_vector is required, and each optional entry ends with its default written as Python
// source, which is why edge_direction's default keeps its quotes. search defaults to expand_depth
// 0 and min_score 0.5, where search_grouped, search_with_context, search_hybrid and
// search_advanced use 2 and 0.1.
const Signature SIG_SEARCH("VizodozAV", "search",
                           {{"query_vector", true},
                            {"top_k", false, false, "5"},
                            {"recall_k", false, false, "0"},
                            {"rerank_k", false, false, "0"},
                            {"expand_depth", false, false, "0"},
                            {"min_score", false, false, "0.5"},
                            {"payload_filter", false, false, "None"},
                            {"max_edges_per_node", false, false, "0"},
                            {"min_edge_weight", false, false, "0.0"},
                            {"edge_direction", false, false, "\"out\""}},
                           "");

const Signature SIG_GROUPED("VizodozAV", "search_grouped",
                            {{"query_vector", true},
                             {"top_k", false, false, "5"},
                             {"recall_k", false, false, "0"},
                             {"rerank_k", false, false, "0"},
                             {"expand_depth", false, false, "2"},
                             {"min_score", false, false, "0.1"},
                             {"payload_filter", false, false, "None"},
                             {"max_edges_per_node", false, false, "0"},
                             {"min_edge_weight", false, false, "0.0"},
                             {"edge_direction", false, false, "\"out\""}},
                            "");

// The only signature here with a docstring. It has no edge parameters, so prepare_search leaves
// max_edges_per_node, min_edge_weight and edge_direction at the for_search_with_context preset.
const Signature SIG_WITH_CONTEXT("VizodozAV", "search_with_context",
                                 {{"query_vector", true},
                                  {"top_k", false, false, "5"},
                                  {"recall_k", false, false, "0"},
                                  {"rerank_k", false, false, "0"},
                                  {"expand_depth", false, false, "2"},
                                  {"min_score", false, false, "0.1"},
                                  {"payload_filter", false, false, "None"}},
                                 "带 Hook 上下文的检索：返回 (hits, context)\n\n"
                                 "除了返回检索结果外，同时返回 HookContext 对象，\n"
                                 "其中包含管线各阶段的计时统计和 Hook 注入的自定义数据。\n\n"
                                 "示例:\n"
                                 "    hits, ctx = db.search_with_context(query, top_k=10)\n"
                                 "    print(ctx.timings)\n"
                                 "    print(ctx.custom_data)");

// query_text is required and second, so it is converted before the numbers; recall_k and rerank_k
// have no parameter here and keep the values of for_search_hybrid.
const Signature SIG_HYBRID("VizodozAV", "search_hybrid",
                           {{"query_vector", true},
                            {"query_text", true},
                            {"top_k", false, false, "5"},
                            {"expand_depth", false, false, "2"},
                            {"min_score", false, false, "0.1"},
                            {"hybrid_alpha", false, false, "0.7"},
                            {"payload_filter", false, false, "None"}},
                           "");

// custom_query_text defaults to None, and then the engine gets no query text;
// enable_text_hybrid_search is a separate flag stored in the record.
const Signature SIG_ADVANCED("VizodozAV", "search_advanced",
                             {{"query_vector", true},
                              {"top_k", false, false, "5"},
                              {"recall_k", false, false, "0"},
                              {"rerank_k", false, false, "0"},
                              {"expand_depth", false, false, "2"},
                              {"min_score", false, false, "0.1"},
                              {"teleport_alpha", false, false, "0.0"},
                              {"enable_advanced_pipeline", false, false, "True"},
                              {"enable_sparse_residual", false, false, "False"},
                              {"fista_lambda", false, false, "0.1"},
                              {"fista_threshold", false, false, "0.3"},
                              {"enable_dpp", false, false, "False"},
                              {"dpp_quality_weight", false, false, "1.0"},
                              {"enable_refractory_fatigue", false, false, "False"},
                              {"enable_text_hybrid_search", false, false, "False"},
                              {"text_boost", false, false, "1.5"},
                              {"custom_query_text", false, false, "None"},
                              {"payload_filter", false, false, "None"},
                              {"force_brute_force", false, false, "False"},
                              {"expand_labels", false, false, "None"},
                              {"max_edges_per_node", false, false, "0"},
                              {"min_edge_weight", false, false, "0.0"},
                              {"edge_direction", false, false, "\"out\""}},
                             "");

// Named query_vectors, unlike the others; prepare_search reads neither the queries nor
// parallelism, only the five record fields top_k, recall_k, rerank_k, expand_depth and min_score.
const Signature SIG_BATCH("VizodozAV", "search_batch",
                          {{"query_vectors", true},
                           {"top_k", false, false, "5"},
                           {"recall_k", false, false, "0"},
                           {"rerank_k", false, false, "0"},
                           {"expand_depth", false, false, "0"},
                           {"min_score", false, false, "0.5"},
                           {"parallelism", false, false, "0"}},
                          "");

// Both parameters are required and no record is built, so search_signature and prepare_search do
// not know this method.
const Signature SIG_EXACT("VizodozAV", "search_exact", {{"query_vector", true}, {"top_k", true}}, "");

// max_anchor_nodes is the only optional parameter and becomes the budget argument of
// search_graph_first.
const Signature SIG_GRAPH_FIRST("VizodozAV", "search_graph_first",
                                {{"query_vector", true},
                                 {"anchor_ids", true},
                                 {"top_k", true},
                                 {"max_anchor_nodes", false, false, "100000"}},
                                "");

// A payload filter argument: None or absent gives none; a dict (or subclass) is parsed; anything else
// is the argument error naming the parameter.
std::optional<Filter> filter_arg(const BoundArgs& a) {
  std::optional<DictArg> d = a.get_optional<DictArg>("payload_filter");
  if (!d) return std::nullopt;
  // Parses at once; both callers use this only for their last parameter, so the signature order of
  // errors still holds.
  return dict_to_filter(d->obj);
}

float f32_arg(const BoundArgs& a, std::string_view name) {
  // Python floats arrive as double and are narrowed here, so a default of 0.1 is stored as the
  // nearest float, about 0.100000001.
  return static_cast<float>(a.get<double>(name));
}

}  // namespace

const Signature* search_signature(std::string_view method) {
  // Built once, on the first call. search_exact and search_graph_first are absent because they
  // build no record, so their names give nullptr like any unknown name.
  static const std::map<std::string_view, const Signature*> all = {
      {"search", &SIG_SEARCH},         {"search_grouped", &SIG_GROUPED}, {"search_with_context", &SIG_WITH_CONTEXT},
      {"search_hybrid", &SIG_HYBRID},  {"search_advanced", &SIG_ADVANCED}, {"search_batch", &SIG_BATCH},
  };
  auto it = all.find(method);
  return it == all.end() ? nullptr : it->second;
}

// Each branch starts from its method's preset and overwrites only the fields the method has
// parameters for, so every other field keeps the preset value. Arguments are converted in
// signature order, so the first bad argument is the one reported.
PreparedSearch prepare_search(std::string_view method, const BoundArgs& a) {
  PreparedSearch p;
  SearchConfig& c = p.config;
  if (method == "search" || method == "search_grouped") {
    c = method == "search" ? SearchConfig::for_search() : SearchConfig::for_search_grouped();
    c.top_k = a.get<std::uint64_t>("top_k");
    c.recall_k = a.get<std::uint64_t>("recall_k");
    c.rerank_k = a.get<std::uint64_t>("rerank_k");
    c.expand_depth = a.get<std::uint64_t>("expand_depth");
    c.min_score = f32_arg(a, "min_score");
    // Only the type is checked here; the dict is parsed after the remaining arguments are
    // converted, so a conversion error in a later argument is reported before a malformed filter.
    std::optional<DictArg> filter = a.get_optional<DictArg>("payload_filter");
    c.max_edges_per_node = a.get<std::uint64_t>("max_edges_per_node");
    c.min_edge_weight = f32_arg(a, "min_edge_weight");
    const std::string direction = a.get<std::string>("edge_direction");
    // The filter is parsed before the direction, so with both invalid the filter's ValueError is
    // the one raised.
    if (filter) c.payload_filter = dict_to_filter(filter->obj);
    c.edge_direction = static_cast<EdgeDirection>(parse_edge_direction(direction));
  } else if (method == "search_with_context") {
    c = SearchConfig::for_search_with_context();
    c.top_k = a.get<std::uint64_t>("top_k");
    c.recall_k = a.get<std::uint64_t>("recall_k");
    c.rerank_k = a.get<std::uint64_t>("rerank_k");
    c.expand_depth = a.get<std::uint64_t>("expand_depth");
    c.min_score = f32_arg(a, "min_score");
    c.payload_filter = filter_arg(a);
  } else if (method == "search_hybrid") {
    // Read first because query_text is the second parameter; the preset is assigned only after
    // hybrid_alpha is read, because for_search_hybrid takes it.
    p.text = a.get<std::string>("query_text");
    const std::uint64_t top_k = a.get<std::uint64_t>("top_k");
    const std::uint64_t depth = a.get<std::uint64_t>("expand_depth");
    const float min_score = f32_arg(a, "min_score");
    const float alpha = f32_arg(a, "hybrid_alpha");
    std::optional<Filter> filter = filter_arg(a);
    // recall_k, rerank_k and the edge settings stay as for_search_hybrid sets them.
    c = SearchConfig::for_search_hybrid(alpha);
    c.top_k = top_k;
    c.expand_depth = depth;
    c.min_score = min_score;
    c.payload_filter = std::move(filter);
  } else if (method == "search_advanced") {
    c = SearchConfig::for_search_advanced();
    c.top_k = a.get<std::uint64_t>("top_k");
    c.recall_k = a.get<std::uint64_t>("recall_k");
    c.rerank_k = a.get<std::uint64_t>("rerank_k");
    c.expand_depth = a.get<std::uint64_t>("expand_depth");
    c.min_score = f32_arg(a, "min_score");
    c.teleport_alpha = f32_arg(a, "teleport_alpha");
    c.enable_advanced_pipeline = a.get<bool>("enable_advanced_pipeline");
    c.enable_sparse_residual = a.get<bool>("enable_sparse_residual");
    c.fista_lambda = f32_arg(a, "fista_lambda");
    c.fista_threshold = f32_arg(a, "fista_threshold");
    c.enable_dpp = a.get<bool>("enable_dpp");
    c.dpp_quality_weight = f32_arg(a, "dpp_quality_weight");
    c.enable_refractory_fatigue = a.get<bool>("enable_refractory_fatigue");
    c.enable_text_hybrid_search = a.get<bool>("enable_text_hybrid_search");
    c.text_boost = f32_arg(a, "text_boost");
    // None gives no text, and run_final_hits then passes no query text to the engine.
    p.text = a.get_optional<std::string>("custom_query_text");
    // Same deferred parse as in search: later arguments are converted first, then the filter is
    // parsed, then the edge direction.
    std::optional<DictArg> filter = a.get_optional<DictArg>("payload_filter");
    c.force_brute_force = a.get<bool>("force_brute_force");
    // None leaves expand_labels unset; a list, even an empty one, is stored, which
    // search_config_to_dict shows as [] rather than None.
    c.expand_labels = a.get_optional<std::vector<std::string>>("expand_labels");
    c.max_edges_per_node = a.get<std::uint64_t>("max_edges_per_node");
    c.min_edge_weight = f32_arg(a, "min_edge_weight");
    const std::string direction = a.get<std::string>("edge_direction");
    if (filter) c.payload_filter = dict_to_filter(filter->obj);
    c.edge_direction = static_cast<EdgeDirection>(parse_edge_direction(direction));
  } else if (method == "search_batch") {
    // No filter or edge parameters, so those fields keep the for_search_batch values.
    c = SearchConfig::for_search_batch();
    c.top_k = a.get<std::uint64_t>("top_k");
    c.recall_k = a.get<std::uint64_t>("recall_k");
    c.rerank_k = a.get<std::uint64_t>("rerank_k");
    c.expand_depth = a.get<std::uint64_t>("expand_depth");
    c.min_score = f32_arg(a, "min_score");
  } else {
    // raise never returns, so an unknown name never yields a default record.
    raise(PyExc_ValueError, "unknown search method");
  }
  return p;
}

// Reports the record field by field: the filter and diffusion_bias only as whether they are set,
// edge_direction as its integer value, and bm25_k1, bm25_b, frontier_cap and degree_normalization,
// which prepare_search never sets, as the preset left them. If any step throws, d releases the
// partial dict.
PyRef search_config_to_dict(const SearchConfig& c, const std::optional<std::string>& text) {
  PyRef d = PyRef::checked(PyDict_New());
  // PyDict_SetItemString takes its own reference, so v, passed by value, drops the one it holds
  // when put returns.
  auto put = [&](const char* key, PyRef v) {
    if (PyDict_SetItemString(d.get(), key, v.get()) != 0) throw_error_set();
  };
  auto flt = [](float v) { return PyRef::checked(PyFloat_FromDouble(static_cast<double>(v))); };
  // Py_True and Py_False are shared objects, so a new reference to them is taken rather than an
  // object created.
  auto boolean = [](bool v) { return PyRef::borrow(v ? Py_True : Py_False); };
  put("top_k", py_int(c.top_k));
  put("recall_k", py_int(c.recall_k));
  put("rerank_k", py_int(c.rerank_k));
  put("min_score", flt(c.min_score));
  put("payload_filter", boolean(c.payload_filter.has_value()));
  put("force_brute_force", boolean(c.force_brute_force));
  put("enable_text_hybrid_search", boolean(c.enable_text_hybrid_search));
  put("text_boost", flt(c.text_boost));
  put("bm25_k1", flt(c.bm25_k1));
  put("bm25_b", flt(c.bm25_b));
  put("enable_advanced_pipeline", boolean(c.enable_advanced_pipeline));
  put("enable_sparse_residual", boolean(c.enable_sparse_residual));
  put("fista_lambda", flt(c.fista_lambda));
  put("fista_threshold", flt(c.fista_threshold));
  put("enable_dpp", boolean(c.enable_dpp));
  put("dpp_quality_weight", flt(c.dpp_quality_weight));
  put("expand_depth", py_int(c.expand_depth));
  if (c.expand_labels) {
    PyRef labels = PyRef::checked(PyList_New(0));
    for (const std::string& l : *c.expand_labels)
      if (PyList_Append(labels.get(), make_str(l).get()) != 0) throw_error_set();
    put("expand_labels", labels);
  } else {
    put("expand_labels", PyRef::none());
  }
  put("max_edges_per_node", py_int(c.max_edges_per_node));
  put("frontier_cap", py_int(c.frontier_cap));
  put("min_edge_weight", flt(c.min_edge_weight));
  put("teleport_alpha", flt(c.teleport_alpha));
  put("edge_direction", py_int(static_cast<std::uint64_t>(c.edge_direction)));
  put("degree_normalization", boolean(c.degree_normalization));
  put("enable_refractory_fatigue", boolean(c.enable_refractory_fatigue));
  put("diffusion_bias", boolean(c.diffusion_bias.has_value()));
  // None when the method had no text, as for search, or search_advanced without custom_query_text.
  put("query_text", text ? make_str(*text) : PyRef::none());
  return d;
}

PyRef hits_to_list(const std::vector<SearchHit>& hits) {
  // Created with its final length; every slot stays empty until the loop fills it.
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    PyRef hit = new_search_hit(hits[i].id, hits[i].score, json_to_pyobject(hits[i].payload));
    // PyList_SetItem steals the reference, so release() hands it over instead of letting hit drop
    // it.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), hit.release());
  }
  return list;
}

namespace {

enum class ErrorStyle { Mapped, Runtime };

// Mapped applies the module's error mapping; the other style goes to raise_runtime.
[[noreturn]] void raise_style(ErrorStyle style, const UlvarenError& e) {
  if (style == ErrorStyle::Mapped) raise_mapped(e);
  raise_runtime(e);
}

// search, search_hybrid, search_advanced: Database::search_hybrid without the interpreter lock.
PyObject* run_final_hits(const Signature& sig, std::string_view method, ErrorStyle style, PyObject* self,
                         FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  // Runs inside boundary, which turns a PyErrorSet into a NULL return. Shared use is taken before
  // any argument is converted and held until the method returns, including the stretch without the
  // interpreter lock.
  return boundary([&] {
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    // Kept unconverted because its element type T is only known inside with_db, so the query is
    // converted last, after the record.
    PyObject* query_obj = a.raw("query_vector");
    PreparedSearch p = prepare_search(method, a);
    // The lambda is instantiated for each database element type, and db_element_t gives the T the
    // query must be converted to.
    return with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      // Converted while the lock is still held, since it reads the Python object.
      const std::vector<T> query = vector_from_python<T>(query_obj);
      // A view into p.text, which lives until the method returns and so outlives the search call.
      const std::optional<std::string_view> text =
          p.text ? std::optional<std::string_view>(*p.text) : std::nullopt;
      SignalScope signals;  // a graph-index build started by this search stops on Ctrl-C
      // ReleaseGil lives only inside this immediately invoked lambda, so the lock is held again
      // before the result is examined or any Python object is built.
      Result<std::vector<SearchHit>> hits = [&] {
        ReleaseGil nogil;
        return db.search_hybrid(text, query, p.config);
      }();
      // Runs before the result is looked at, so a stop seen by the scope takes precedence over
      // both hits and an engine error.
      signals.raise_if_stopped();
      // raise_style does not return, so hits holds a value from here on.
      if (!hits) raise_style(style, hits.error());
      return hits_to_list(*hits);
    });
  });
}

// search maps engine errors; search_hybrid below raises all of them as RuntimeError, and
// search_advanced maps them like search.
PyObject* db_search(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_final_hits(SIG_SEARCH, "search", ErrorStyle::Mapped, self, args, nargs, kwnames);
}

PyObject* db_search_hybrid(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_final_hits(SIG_HYBRID, "search_hybrid", ErrorStyle::Runtime, self, args, nargs, kwnames);
}

PyObject* db_search_advanced(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_final_hits(SIG_ADVANCED, "search_advanced", ErrorStyle::Mapped, self, args, nargs, kwnames);
}

// Calls run_search directly instead of db.search_hybrid to get semantic_hits and graph_hits as two
// lists. No query text is passed, and the HookContext is made inside the lock-free lambda and
// dropped with it.
PyObject* db_search_grouped(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_GROUPED, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    PyObject* query_obj = a.raw("query_vector");
    PreparedSearch p = prepare_search("search_grouped", a);
    return with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> query = vector_from_python<T>(query_obj);
      SignalScope signals;
      Result<pipeline::PipelineOutput> out = [&] {
        ReleaseGil nogil;
        HookContext ctx;
        return run_search(db, std::nullopt, std::span<const T>(query), p.config, ctx);
      }();
      signals.raise_if_stopped();
      // Every engine error becomes RuntimeError here, unlike search.
      if (!out) raise_runtime(out.error());
      PyRef semantic = hits_to_list(out->semantic_hits);
      PyRef graph = hits_to_list(out->graph_hits);
      // Both lists are moved in, so no extra references are taken here.
      return new_grouped_search_result(std::move(semantic), std::move(graph));
    });
  });
}

// No ReleaseGil and no SignalScope, so the whole scan runs with the interpreter lock held and
// other Python threads wait for it.
PyObject* db_search_exact(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_EXACT, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    PyObject* query_obj = a.raw("query_vector");
    // Required here, and read before the query, which keeps the query converted last.
    const std::uint64_t top_k = a.get<std::uint64_t>("top_k");
    return with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> query = vector_from_python<T>(query_obj);
      // The scan keeps the interpreter lock; a wait for the store lock releases it (SharedUse).
      Result<std::vector<SearchHit>> hits = search_exact(db, std::span<const T>(query), top_k);
      if (!hits) raise_runtime(hits.error());
      return hits_to_list(*hits);
    });
  });
}

// Ranks while holding the lock, like search_exact; anchors, top_k and the budget are all converted
// before the query.
PyObject* db_search_graph_first(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_GRAPH_FIRST, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    PyObject* query_obj = a.raw("query_vector");
    // anchor_ids is fetched by the position index_of gives, the other arguments by name; the span
    // passed below points into this vector.
    const std::vector<std::uint64_t> anchors = a.get<std::vector<std::uint64_t>>(SIG_GRAPH_FIRST.index_of("anchor_ids"));
    const std::uint64_t top_k = a.get<std::uint64_t>("top_k");
    const std::uint64_t budget = a.get<std::uint64_t>("max_anchor_nodes");
    return with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> query = vector_from_python<T>(query_obj);
      Result<std::vector<SearchHit>> hits =
          search_graph_first(db, std::span<const T>(query), std::span<const std::uint64_t>(anchors), top_k, budget);
      if (!hits) raise_runtime(hits.error());
      return hits_to_list(*hits);
    });
  });
}

// Builds the Python HookContext after the search: timings in milliseconds, counts and observations
// as dicts of ints, custom data as converted JSON, and the aborted flag.
PyRef context_to_py(const HookContext& ctx) {
  PyRef timings = PyRef::checked(PyDict_New());
  for (const auto& [name, d] : ctx.timings) {
    // Treats the count as nanoseconds and splits it by 10^9 before converting to double:
    // 1,500,000,000 gives secs 1 and sub 500,000,000, so (0.5 + 1) × 1000 = 1500.0 ms.
    const auto ns = d.count();
    const double secs = static_cast<double>(ns / 1000000000);
    const double sub = static_cast<double>(ns % 1000000000);
    PyRef v = PyRef::checked(PyFloat_FromDouble((sub / 1000000000.0 + secs) * 1000.0));
    // A repeated stage name overwrites the earlier entry in the dict.
    if (PyDict_SetItem(timings.get(), make_str(name).get(), v.get()) != 0) throw_error_set();
  }
  // Names keep their first-recorded position, the last value winning.
  auto counters = [](const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    PyRef d = PyRef::checked(PyDict_New());
    for (const auto& [name, v] : entries)
      if (PyDict_SetItem(d.get(), make_str(name).get(), py_int(v).get()) != 0) throw_error_set();
    return d;
  };
  PyRef counts = counters(ctx.counts);
  // When custom_data_left is set it is converted in place of custom_data.
  PyRef custom = json_to_pyobject(ctx.custom_data_left ? *ctx.custom_data_left : ctx.custom_data);
  PyRef observations = counters(ctx.observations);
  return new_hook_context(std::move(timings), std::move(counts), std::move(custom), std::move(observations),
                          ctx.aborted);
}

// Unlike search_grouped, ctx is made outside the lock-free lambda, so its timings and data survive
// the search and are converted once the lock is back; engine errors use the mapped style.
PyObject* db_search_with_context(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_WITH_CONTEXT, args, nargs, kwnames);
    DbState& s = db_state(self);
    SharedUse use(s.flag);
    PyObject* query_obj = a.raw("query_vector");
    PreparedSearch p = prepare_search("search_with_context", a);
    return with_db(s, [&](auto& db) {
      using T = db_element_t<decltype(db)>;
      const std::vector<T> query = vector_from_python<T>(query_obj);
      HookContext ctx;
      SignalScope signals;
      Result<pipeline::PipelineOutput> out = [&] {
        ReleaseGil nogil;
        return run_search(db, std::nullopt, std::span<const T>(query), p.config, ctx);
      }();
      signals.raise_if_stopped();
      if (!out) raise_mapped(out.error());
      PyRef hits = hits_to_list(out->hits);
      PyRef context = context_to_py(ctx);
      // PyTuple_Pack adds its own references; hits and context drop theirs on return, leaving the
      // tuple holding both.
      return PyRef::checked(PyTuple_Pack(2, hits.get(), context.get()));
    });
  });
}

// Expands to two initializers, the function cast by cfunc and the flags, so each function receives
// self, the argument array, the positional count and the keyword names.
#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

// Ends with the all-null entry the interpreter stops at; search_batch has a Signature and a record
// but no entry here.
PyMethodDef METHODS[] = {
    {"search", VZ_FAST(db_search), SIG_SEARCH.doc()},
    {"search_hybrid", VZ_FAST(db_search_hybrid), SIG_HYBRID.doc()},
    {"search_advanced", VZ_FAST(db_search_advanced), SIG_ADVANCED.doc()},
    {"search_grouped", VZ_FAST(db_search_grouped), SIG_GROUPED.doc()},
    {"search_with_context", VZ_FAST(db_search_with_context), SIG_WITH_CONTEXT.doc()},
    {"search_exact", VZ_FAST(db_search_exact), SIG_EXACT.doc()},
    {"search_graph_first", VZ_FAST(db_search_graph_first), SIG_GRAPH_FIRST.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

// The table has static storage, so the returned pointer stays valid for the life of the program.
PyMethodDef* search_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
