#include "records.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "error_boundary.hpp"
#include "graph/reachability.hpp"
#include "py_database.hpp"
#include "type_builder.hpp"

namespace vizodozav::py {

namespace {

// ---- attribute values ----

PyRef py_u64(std::uint64_t v) {
  // The signed maker has a short path for values of one internal digit, which most ids are.
  return PyRef::checked(v <= static_cast<std::uint64_t>(INT64_MAX) ? PyLong_FromLongLong(static_cast<long long>(v))
                                                                    : PyLong_FromUnsignedLongLong(v));
}
PyRef py_f64(double v) {
  return PyRef::checked(PyFloat_FromDouble(v));
}
PyRef py_bool(bool v) {
  return PyRef::borrow(v ? Py_True : Py_False);
}
// A held object; None after the cycle collector cleared the record.
PyRef held(const PyRef& r) {
  return r ? r : PyRef::none();
}

template <class State, class F>
PyObject* getter(PyObject* self, F&& read) {
  return boundary([&] { return read(state_of<State>(self)); });
}

// ---- states ----

struct SearchHitState {
  std::uint64_t id;
  float score;
  PyRef payload;
  int traverse(visitproc v, void* a) { return visit_ref(payload, v, a); }
  void clear() { payload.reset(); }
};

struct GroupedState {
  PyRef semantic_hits;
  PyRef graph_hits;
  int traverse(visitproc v, void* a) {
    if (int r = visit_ref(semantic_hits, v, a)) return r;
    return visit_ref(graph_hits, v, a);
  }
  void clear() {
    semantic_hits.reset();
    graph_hits.reset();
  }
};

struct EdgeState {
  EdgeFields f;
  int traverse(visitproc v, void* a) { return visit_ref(f.metadata, v, a); }
  void clear() { f.metadata.reset(); }
};

struct IncomingEdgeState {
  IncomingEdgeFields f;
  int traverse(visitproc v, void* a) { return visit_ref(f.metadata, v, a); }
  void clear() { f.metadata.reset(); }
};

struct StepState {
  StepFields f;
  int traverse(visitproc v, void* a) { return visit_ref(f.metadata, v, a); }
  void clear() { f.metadata.reset(); }
};

struct NodeViewState {
  std::uint64_t id;
  PyRef vector;
  PyRef payload;
  std::vector<EdgeFields> edges;
  int traverse(visitproc v, void* a) {
    if (int r = visit_ref(vector, v, a)) return r;
    if (int r = visit_ref(payload, v, a)) return r;
    for (const EdgeFields& e : edges)
      if (int r = visit_ref(e.metadata, v, a)) return r;
    return 0;
  }
  void clear() {
    vector.reset();
    payload.reset();
    for (EdgeFields& e : edges) e.metadata.reset();
  }
};

}  // namespace

// A walk's tree and how many holders (records and their maker) it has; changed under the interpreter lock.
struct ReachabilityRecords::Shared {
  ReachedTree tree;
  std::size_t users = 1;
};

namespace {

void release(ReachabilityRecords::Shared* shared) {
  if (--shared->users == 0) delete shared;
}

// A result views its walk's tree (shared by every result of the walk, immutable) at its own entry.
struct ReachabilityState {
  ReachabilityRecords::Shared* shared;  // one of its users
  std::size_t entry;
  std::vector<PyRef> metadata;  // per step; empty when every step's metadata is None
  ReachabilityState(ReachabilityRecords::Shared* s, std::size_t e, std::vector<PyRef> m) noexcept
      : shared(s), entry(e), metadata(std::move(m)) {
    ++shared->users;
  }
  ReachabilityState(const ReachabilityState&) = delete;
  ReachabilityState& operator=(const ReachabilityState&) = delete;
  ~ReachabilityState() { release(shared); }
  const ReachedTree& tree() const { return shared->tree; }
  const ReachedEntry& at() const { return shared->tree.entries[entry]; }
  int traverse(visitproc v, void* a) {
    for (const PyRef& m : metadata)
      if (int r = visit_ref(m, v, a)) return r;
    return 0;
  }
  void clear() {
    for (PyRef& m : metadata) m.reset();
  }
};

struct HookContextState {
  PyRef timings;
  PyRef counts;
  PyRef custom_data;
  PyRef observations;
  bool aborted;
  int traverse(visitproc v, void* a) {
    for (const PyRef* r : {&timings, &counts, &custom_data, &observations})
      if (int res = visit_ref(*r, v, a)) return res;
    return 0;
  }
  void clear() {
    timings.reset();
    counts.reset();
    custom_data.reset();
    observations.reset();
  }
};

struct QueryRowState {
  PyRef row;
  int traverse(visitproc v, void* a) { return visit_ref(row, v, a); }
  void clear() { row.reset(); }
};

// The repr of an object as a quoted literal; an empty text when the repr fails.
std::string quoted_repr(const PyRef& obj) {
  PyRef r = PyRef::steal(PyObject_Repr(held(obj).get()));
  if (!r) {
    PyErr_Clear();
    return quoted_literal("");
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return quoted_literal("");
  }
  return quoted_literal(std::string_view(s, static_cast<std::size_t>(n)));
}

// ---- getters, one per attribute ----

#define VZ_GETTER(fn, State, expr)                             \
  PyObject* fn(PyObject* self, void*) {                        \
    return getter<State>(self, [](State& s) { return expr; }); \
  }

VZ_GETTER(hit_id, SearchHitState, py_u64(s.id))
VZ_GETTER(hit_score, SearchHitState, py_f64(static_cast<double>(s.score)))
VZ_GETTER(hit_payload, SearchHitState, held(s.payload))

VZ_GETTER(grouped_semantic, GroupedState, held(s.semantic_hits))
VZ_GETTER(grouped_graph, GroupedState, held(s.graph_hits))

VZ_GETTER(edge_target, EdgeState, py_u64(s.f.target_id))
VZ_GETTER(edge_label, EdgeState, make_str(s.f.label))
VZ_GETTER(edge_weight, EdgeState, py_f64(s.f.weight))
VZ_GETTER(edge_metadata, EdgeState, held(s.f.metadata))

VZ_GETTER(in_source, IncomingEdgeState, py_u64(s.f.source_id))
VZ_GETTER(in_target, IncomingEdgeState, py_u64(s.f.target_id))
VZ_GETTER(in_label, IncomingEdgeState, make_str(s.f.label))
VZ_GETTER(in_weight, IncomingEdgeState, py_f64(s.f.weight))
VZ_GETTER(in_metadata, IncomingEdgeState, held(s.f.metadata))

VZ_GETTER(step_from, StepState, py_u64(s.f.from_id))
VZ_GETTER(step_to, StepState, py_u64(s.f.to_id))
VZ_GETTER(step_label, StepState, make_str(s.f.label))
VZ_GETTER(step_weight, StepState, py_f64(s.f.weight))
VZ_GETTER(step_metadata, StepState, held(s.f.metadata))

VZ_GETTER(node_id, NodeViewState, py_u64(s.id))
VZ_GETTER(node_vector, NodeViewState, held(s.vector))
VZ_GETTER(node_payload, NodeViewState, held(s.payload))
VZ_GETTER(node_num_edges, NodeViewState, py_u64(s.edges.size()))

VZ_GETTER(reach_source, ReachabilityState, py_u64(s.tree().entries[0].node))
VZ_GETTER(reach_target, ReachabilityState, py_u64(s.at().node))
VZ_GETTER(reach_depth, ReachabilityState, py_u64(s.at().depth))

VZ_GETTER(ctx_timings, HookContextState, held(s.timings))
VZ_GETTER(ctx_counts, HookContextState, held(s.counts))
VZ_GETTER(ctx_custom, HookContextState, held(s.custom_data))
VZ_GETTER(ctx_observations, HookContextState, held(s.observations))
VZ_GETTER(ctx_aborted, HookContextState, py_bool(s.aborted))

VZ_GETTER(row_row, QueryRowState, held(s.row))

#undef VZ_GETTER

PyObject* node_edges(PyObject* self, void*) {
  return getter<NodeViewState>(self, [](NodeViewState& s) {
    PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(s.edges.size())));
    Py_ssize_t i = 0;
    for (const EdgeFields& e : s.edges) PyList_SetItem(list.get(), i++, new_edge(e).release());
    return list;
  });
}

PyObject* reach_path(PyObject* self, void*) {
  return getter<ReachabilityState>(self, [](ReachabilityState& s) {
    std::vector<std::uint64_t> path(s.at().depth + 1);
    s.tree().path_into(s.entry, path);
    PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(path.size())));
    Py_ssize_t i = 0;
    for (std::uint64_t id : path) PyList_SetItem(list.get(), i++, py_u64(id).release());
    return list;
  });
}

PyObject* reach_steps(PyObject* self, void*) {
  return getter<ReachabilityState>(self, [](ReachabilityState& s) {
    PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(s.at().depth)));
    const ReachedTree& t = s.tree();
    t.for_each_step(s.entry, [&](std::size_t hop, std::size_t k) {
      PyRef metadata = s.metadata.empty() ? PyRef() : s.metadata[hop];
      PyRef step = new_reachability_step(StepFields{t.from(k), t.entries[k].node, t.label(k),
                                                    rounded_weight(t.entries[k].weight), std::move(metadata)});
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(hop), step.release());
    });
    return list;
  });
}

PyObject* hook_context_repr(PyObject* self) {
  return boundary([&] {
    const HookContextState& s = state_of<HookContextState>(self);
    std::string text = "HookContext(aborted=";
    text += s.aborted ? "true" : "false";
    text += ", timings=" + quoted_repr(s.timings) + ")";
    return make_str(text);
  });
}

PyObject* query_row_repr(PyObject* self) {
  return boundary(
      [&] { return make_str("QueryRow(" + quoted_repr(state_of<QueryRowState>(self).row) + ")"); });
}

// ---- reachability results: a free list ----

// A walk hands back one record per reached node, and a caller mostly drops them all before the next
// walk: freed records are kept (up to a bound) and made again in place, without the allocator and the
// collector's bookkeeping. A kept record is untracked, holds no reference (not even to its class) and
// keeps the memory the class's allocation gave it, header included. Used under the interpreter lock.
constexpr std::size_t REACH_FREE_LIMIT = 1024;
std::array<PyObject*, REACH_FREE_LIMIT> g_reach_free{};
std::size_t g_reach_free_count = 0;

// An uninitialised record of `type` (the ReachabilityResult class) with one reference, not tracked by
// the collector; its state is constructed by the caller. A new one comes from the collector's own
// allocation for its objects, which neither clears it nor tracks it (the caller tracks the records that
// hold objects).
PyObject* reach_alloc(PyTypeObject* type) {
  if (g_reach_free_count > 0) {
    PyObject* o = g_reach_free[--g_reach_free_count];
    Py_SET_REFCNT(o, 1);
    Py_INCREF(reinterpret_cast<PyObject*>(type));  // an instance of a heap class holds its class
    return o;
  }
  PyObject* o = PyObject_GC_New(PyObject, type);  // holds its class, as above
  if (o == nullptr) throw_error_set();
  return o;
}

void reach_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  state_of<ReachabilityState>(self).~ReachabilityState();
  if (g_reach_free_count < REACH_FREE_LIMIT) {
    g_reach_free[g_reach_free_count++] = self;
  } else {
    static const auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
  }
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Reading a hit's attributes is most of what a caller does with a batch's tens of thousands of hits. The
// interpreter's generic lookup finds each getter through the class's dictionary and the descriptor protocol;
// names written in code are interned, so comparing the name's pointer reaches the same getter directly.
// Any other name, or the same text not interned, takes the generic path and gets the same answer.
PyObject* g_name_id = nullptr;
PyObject* g_name_score = nullptr;
PyObject* g_name_payload = nullptr;

PyObject* hit_getattro(PyObject* self, PyObject* name) {
  if (name == g_name_id) return hit_id(self, nullptr);
  if (name == g_name_score) return hit_score(self, nullptr);
  if (name == g_name_payload) return hit_payload(self, nullptr);
  return PyObject_GenericGetAttr(self, name);
}

// ---- tables ----

PyGetSetDef SEARCH_HIT_GETSET[] = {
    {"id", hit_id, nullptr, nullptr, nullptr},
    {"score", hit_score, nullptr, nullptr, nullptr},
    {"payload", hit_payload, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef GROUPED_GETSET[] = {
    {"semantic_hits", grouped_semantic, nullptr, nullptr, nullptr},
    {"graph_hits", grouped_graph, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef STEP_GETSET[] = {
    {"from_id", step_from, nullptr, nullptr, nullptr},
    {"to_id", step_to, nullptr, nullptr, nullptr},
    {"label", step_label, nullptr, nullptr, nullptr},
    {"weight", step_weight, nullptr, nullptr, nullptr},
    {"metadata", step_metadata, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef REACH_GETSET[] = {
    {"source_id", reach_source, nullptr, nullptr, nullptr},
    {"target_id", reach_target, nullptr, nullptr, nullptr},
    {"depth", reach_depth, nullptr, nullptr, nullptr},
    {"path", reach_path, nullptr, nullptr, nullptr},
    {"steps", reach_steps, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef EDGE_GETSET[] = {
    {"target_id", edge_target, nullptr, nullptr, nullptr},
    {"label", edge_label, nullptr, nullptr, nullptr},
    {"weight", edge_weight, nullptr, nullptr, nullptr},
    {"metadata", edge_metadata, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef INCOMING_GETSET[] = {
    {"source_id", in_source, nullptr, nullptr, nullptr},  {"target_id", in_target, nullptr, nullptr, nullptr},
    {"label", in_label, nullptr, nullptr, nullptr},       {"weight", in_weight, nullptr, nullptr, nullptr},
    {"metadata", in_metadata, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef NODE_GETSET[] = {
    {"id", node_id, nullptr, nullptr, nullptr},
    {"vector", node_vector, nullptr, nullptr, nullptr},
    {"payload", node_payload, nullptr, nullptr, nullptr},
    {"edges", node_edges, nullptr, nullptr, nullptr},
    {"num_edges", node_num_edges, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef ROW_GETSET[] = {
    {"row", row_row, nullptr, "变量名 -> (id, payload_dict)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef CONTEXT_GETSET[] = {
    {"timings", ctx_timings, nullptr, "各管线阶段的耗时统计（阶段名 → 耗时微秒数）", nullptr},
    {"counts", ctx_counts, nullptr, "每阶段候选数量", nullptr},
    {"custom_data", ctx_custom, nullptr, "Hook 注入的自定义数据", nullptr},
    {"observations", ctx_observations, nullptr, nullptr, nullptr},
    {"aborted", ctx_aborted, nullptr, "管线是否被 Hook 提前终止", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* QUERY_ROW_DOC =
    "Python 侧的 Cypher 查询单行结果\n"
    "每一行是一个变量名 -> 节点视图的映射\n"
    "例如: MATCH (a)-[:knows]->(b) RETURN a, b\n"
    "则 row['a'] 和 row['b'] 各返回对应的节点";

struct RecordTypeInfo {
  const char* type_name;  // "builtins.{Name}": no module name of its own
  const char* name;
  const char* doc;
};

constexpr std::array<RecordTypeInfo, RECORD_CLASS_COUNT> RECORD_CLASSES = {{
    {"builtins.SearchHit", "SearchHit", "Python 侧的查询命中结果"},
    {"builtins.GroupedSearchResult", "GroupedSearchResult", nullptr},
    {"builtins.ReachabilityStep", "ReachabilityStep", nullptr},
    {"builtins.ReachabilityResult", "ReachabilityResult", nullptr},
    {"builtins.Edge", "Edge", nullptr},
    {"builtins.IncomingEdge", "IncomingEdge", nullptr},
    {"builtins.NodeView", "NodeView", "Python 侧的节点完整视图"},
    {"builtins.QueryRow", "QueryRow", QUERY_ROW_DOC},
    {"builtins.HookContext", "HookContext", "Hook 管线执行上下文（包含各阶段计时统计和自定义数据）"},
}};

std::array<PyObject*, RECORD_CLASS_COUNT> g_types{};

template <class State>
PyRef build_record(RecordClass c, PyGetSetDef* table, reprfunc repr = nullptr) {
  const RecordTypeInfo& cls = RECORD_CLASSES[static_cast<std::size_t>(c)];
  TypeBuilder b(cls.type_name, sizeof(Object<State>));
  b.doc(cls.doc).getset(table).no_constructor().state<State>();
  if (repr != nullptr) b.slot(Py_tp_repr, reinterpret_cast<void*>(repr));
  return b.build();
}

PyRef make_record_type(RecordClass c) {
  switch (c) {
    case RecordClass::SearchHit: {
      g_name_id = PyUnicode_InternFromString("id");
      g_name_score = PyUnicode_InternFromString("score");
      g_name_payload = PyUnicode_InternFromString("payload");
      if (g_name_id == nullptr || g_name_score == nullptr || g_name_payload == nullptr) throw_error_set();
      const RecordTypeInfo& cls = RECORD_CLASSES[static_cast<std::size_t>(c)];
      TypeBuilder b(cls.type_name, sizeof(Object<SearchHitState>));
      b.doc(cls.doc).getset(SEARCH_HIT_GETSET).no_constructor().state<SearchHitState>();
      b.slot(Py_tp_getattro, reinterpret_cast<void*>(&hit_getattro));
      return b.build();
    }
    case RecordClass::GroupedSearchResult:
      return build_record<GroupedState>(c, GROUPED_GETSET);
    case RecordClass::ReachabilityStep:
      return build_record<StepState>(c, STEP_GETSET);
    case RecordClass::ReachabilityResult: {
      const RecordTypeInfo& cls = RECORD_CLASSES[static_cast<std::size_t>(c)];
      TypeBuilder b(cls.type_name, sizeof(Object<ReachabilityState>));
      b.doc(cls.doc).getset(REACH_GETSET).no_constructor().state<ReachabilityState>();
      b.slot(Py_tp_dealloc, reinterpret_cast<void*>(&reach_dealloc));
      return b.build();
    }
    case RecordClass::Edge:
      return build_record<EdgeState>(c, EDGE_GETSET);
    case RecordClass::IncomingEdge:
      return build_record<IncomingEdgeState>(c, INCOMING_GETSET);
    case RecordClass::NodeView:
      return build_record<NodeViewState>(c, NODE_GETSET);
    case RecordClass::QueryRow:
      return build_record<QueryRowState>(c, ROW_GETSET, query_row_repr);
    case RecordClass::HookContext:
      return build_record<HookContextState>(c, CONTEXT_GETSET, hook_context_repr);
  }
  internal_fault("unknown record class");
}

// Whether the character is written as itself: Python counts it printable (str.isprintable()) and it is
// not a combining mark (Unicode categories Mn and Me), which would otherwise join the character before it
// and hide where it stands.
bool is_printable(std::uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  PyRef ch = PyRef::checked(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  PyRef r = PyRef::checked(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
  if (r.get() != Py_True) return false;
  static PyObject* unicodedata = PyImport_ImportModule("unicodedata");  // kept for the process
  if (unicodedata == nullptr) throw_error_set();
  PyRef category = PyRef::checked(PyObject_CallMethod(unicodedata, "category", "O", ch.get()));
  const char* c = PyUnicode_AsUTF8AndSize(category.get(), nullptr);
  if (c == nullptr) throw_error_set();
  return !(c[0] == 'M' && (c[1] == 'n' || c[1] == 'e'));
}

// Whether every character is printable ASCII; other text is looked at character by character.
bool all_printable(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// Decodes one UTF-8 sequence at `i` (advancing it); invalid bytes decode as U+FFFD.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += len;
  return cp;
}

}  // namespace

const char* record_class_name(RecordClass c) {
  return RECORD_CLASSES[static_cast<std::size_t>(c)].name;
}

PyTypeObject* record_type(RecordClass c) {
  return type_once(g_types[static_cast<std::size_t>(c)], [c] { return make_record_type(c); });
}

PyRef new_search_hit(std::uint64_t id, float score, PyRef payload) {
  // A hit whose payload is None or a plain number, bool or text refers to nothing that could lead back to
  // it (its attributes are read-only), so it cannot be part of a cycle: the collector need not track it.
  // Most hits carry no payload, and a batch makes tens of thousands of them at once.
  PyObject* p = payload.get();
  const bool atomic = p == nullptr || p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) ||
                      PyFloat_CheckExact(p) || PyUnicode_CheckExact(p);
  // Made by the collector's own allocation (as the class's allocator would, without clearing the memory
  // the state is then built over), and tracked only when it could be part of a cycle.
  PyObject* o = PyObject_GC_New(PyObject, record_type(RecordClass::SearchHit));  // holds its class
  if (o == nullptr) throw_error_set();
  new (&state_of<SearchHitState>(o)) SearchHitState{id, score, std::move(payload)};
  if (!atomic) PyObject_GC_Track(o);
  return PyRef::steal(o);
}

PyRef new_grouped_search_result(PyRef semantic_hits, PyRef graph_hits) {
  return new_object(record_type(RecordClass::GroupedSearchResult),
                    GroupedState{std::move(semantic_hits), std::move(graph_hits)});
}

PyRef new_node_view(std::uint64_t id, PyRef vector, PyRef payload, std::vector<EdgeFields> edges) {
  return new_object(record_type(RecordClass::NodeView),
                    NodeViewState{id, std::move(vector), std::move(payload), std::move(edges)});
}

PyRef new_edge(EdgeFields fields) {
  return new_object(record_type(RecordClass::Edge), EdgeState{std::move(fields)});
}

PyRef new_incoming_edge(IncomingEdgeFields fields) {
  return new_object(record_type(RecordClass::IncomingEdge), IncomingEdgeState{std::move(fields)});
}

PyRef new_reachability_step(StepFields fields) {
  return new_object(record_type(RecordClass::ReachabilityStep), StepState{std::move(fields)});
}

ReachabilityRecords::ReachabilityRecords(ReachedTree tree)
    : shared_(new Shared{std::move(tree)}), type_(record_type(RecordClass::ReachabilityResult)) {}

ReachabilityRecords::~ReachabilityRecords() { release(shared_); }

const ReachedTree& ReachabilityRecords::tree() const { return shared_->tree; }

PyRef ReachabilityRecords::make(std::size_t entry, std::vector<PyRef> metadata) {
  const bool holds_objects = !metadata.empty();
  PyObject* o = reach_alloc(type_);
  new (&state_of<ReachabilityState>(o)) ReachabilityState(shared_, entry, std::move(metadata));
  // A result without metadata objects refers to nothing the cycle collector could find a cycle through,
  // so it stays out of the collector's lists: a walk's many results do not make collections longer.
  if (holds_objects) PyObject_GC_Track(o);
  return PyRef::steal(o);
}

PyRef new_hook_context(PyRef timings, PyRef counts, PyRef custom_data, PyRef observations, bool aborted) {
  return new_object(record_type(RecordClass::HookContext),
                    HookContextState{std::move(timings), std::move(counts), std::move(custom_data),
                                     std::move(observations), aborted});
}

PyRef new_query_row(PyRef row) {
  return new_object(record_type(RecordClass::QueryRow), QueryRowState{std::move(row)});
}

std::string quoted_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const bool printable = all_printable(text);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      ++i;
      continue;
    }
    if (printable) {
      out += c;
      ++i;
      continue;
    }
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(start, i - start));
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vizodozav::py
