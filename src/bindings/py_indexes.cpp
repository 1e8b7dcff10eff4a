// VizodozAV index methods: the eight property-index methods (engine errors through the mapped
// convention: ReadOnlyError, ValueError for invalid input) and the three text-index methods
// (RuntimeError with the display text). All take exclusive use of the object.
#include <string>
#include <vector>

#include "args.hpp"
#include "database/index_methods.hpp"
#include "error_boundary.hpp"
#include "exceptions.hpp"
#include "py_database.hpp"

namespace vizodozav::py {

namespace {

using FastArgs = PyObject* const*;

// The argument of a property-index method as the engine's field list: `field` (one str) or
// `fields` (a sequence of str).
std::vector<std::string> field_list(const BoundArgs& a, bool composite) {
  // The composite kind reads its one parameter as a list of strings; every other kind reads a
  // single string and wraps it, so the engine always receives a list, e.g. create_index("name")
  // passes {"name"} and create_composite_index(["a", "b"]) passes {"a", "b"}.
  if (composite) return a.get<std::vector<std::string>>(0);
  return {a.get<std::string>(0)};
}

// Each signature takes its method name from create_index_word or drop_index_word of its kind,
// while the METHODS table below spells the Python names as literals, so the two must agree. Only
// the composite pair declares `fields`; the other six declare `field`.
const Signature CREATE_INDEX("VizodozAV", create_index_word(PropertyIndexKind::Hash), {{"field", true}},
                             "创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询\n"
                             "\n"
                             "示例：\n"
                             "```python\n"
                             "db.create_index(\"name\")    # 之后 uql('FIND {name: \"Alice\"} RETURN *') 使用 O(1) 索引\n"
                             "db.create_index(\"type\")\n"
                             "```");
const Signature CREATE_ORDERED_INDEX("VizodozAV", create_index_word(PropertyIndexKind::Ordered), {{"field", true}},
                                     "");
const Signature CREATE_COMPOSITE_INDEX("VizodozAV", create_index_word(PropertyIndexKind::Composite), {{"fields", true}},
                                       "");
const Signature CREATE_BITMAP_INDEX("VizodozAV", create_index_word(PropertyIndexKind::Bitmap), {{"field", true}},
                                    "");
const Signature DROP_INDEX("VizodozAV", drop_index_word(PropertyIndexKind::Hash), {{"field", true}},
                           "删除属性索引（查询仍可用，退化为全扫描）");
const Signature DROP_ORDERED_INDEX("VizodozAV", drop_index_word(PropertyIndexKind::Ordered), {{"field", true}},
                                   "");
const Signature DROP_COMPOSITE_INDEX("VizodozAV", drop_index_word(PropertyIndexKind::Composite), {{"fields", true}},
                                     "");
const Signature DROP_BITMAP_INDEX("VizodozAV", drop_index_word(PropertyIndexKind::Bitmap), {{"field", true}},
                                  "");

// The signature of the property-index method of that kind that creates or drops.
const Signature& index_signature(PropertyIndexKind kind, bool create) {
  // Bitmap leaves the switch by break and takes the return after it, which also serves any kind
  // value outside the four listed, so every path returns a reference to one of the eight static
  // signatures.
  switch (kind) {
    case PropertyIndexKind::Hash:
      return create ? CREATE_INDEX : DROP_INDEX;
    case PropertyIndexKind::Ordered:
      return create ? CREATE_ORDERED_INDEX : DROP_ORDERED_INDEX;
    case PropertyIndexKind::Composite:
      return create ? CREATE_COMPOSITE_INDEX : DROP_COMPOSITE_INDEX;
    case PropertyIndexKind::Bitmap:
      break;
  }
  return create ? CREATE_BITMAP_INDEX : DROP_BITMAP_INDEX;
}

// One instantiation per kind and direction gives the eight table entries; with Kind and Create
// fixed at compile time, `composite` is a constant and only one of the two engine calls is taken
// at run time.
template <PropertyIndexKind Kind, bool Create>
PyObject* property_index_method(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    constexpr bool composite = Kind == PropertyIndexKind::Composite;
    // Arguments are matched before exclusive use is taken, so a call with bad arguments raises
    // without touching the object's flag.
    BoundArgs a = BoundArgs::match(index_signature(Kind, Create), args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    // The field conversion runs inside the exclusive use; ExclusiveUse is released by its
    // destructor when a conversion error or an engine error leaves the lambda.
    const std::vector<std::string> fields = field_list(a, composite);
    with_db(s, [&](auto& db) {
      // A failed result leaves through raise_mapped and does not come back here, so None is
      // returned only after the engine accepted the create or drop.
      auto r = Create ? create_property_index(db, Kind, fields) : drop_property_index(db, Kind, fields);
      if (!r) raise_mapped(r.error());
    });
    return PyRef::none();
  });
}

const Signature SIG_INDEX_TEXT("VizodozAV", "index_text", {{"id", true}, {"text", true}}, "");

PyObject* db_index_text(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_INDEX_TEXT, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    // The id and text are converted after exclusive use is taken; a conversion error still
    // releases it as the lambda unwinds.
    const auto id = a.get<std::uint64_t>(0);
    const auto text = a.get<std::string>(1);
    with_db(s, [&](auto& db) {
      auto r = index_text(db, id, text);
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

const Signature SIG_INDEX_KEYWORD("VizodozAV", "index_keyword", {{"id", true}, {"keyword", true}}, "");

PyObject* db_index_keyword(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(SIG_INDEX_KEYWORD, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>(0);
    const auto keyword = a.get<std::string>(1);
    with_db(s, [&](auto& db) {
      // Same shape as db_index_text with the keyword as second parameter; the two differ only in
      // their signature and engine call.
      auto r = index_keyword(db, id, keyword);
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

const Signature SIG_BUILD_TEXT_INDEX("VizodozAV", "build_text_index", {}, "");

// Takes no arguments, so the table lists it through without_arguments, which gives it the
// fast-call form its flags declare; SIG_BUILD_TEXT_INDEX serves there and for the docstring.
PyObject* db_build_text_index(PyObject* self, PyObject*) {
  return boundary([&] {
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    // Its refusals reach the caller like those of index_keyword: a silent None would read as "rebuilt".
    with_db(s, [&](auto& db) {
      auto r = build_text_index(db);
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

// VZ_FAST fills a PyMethodDef's function and flags fields; the extra parentheses around each
// property_index_method instantiation keep the comma inside its template arguments from splitting
// the macro argument.
#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

// Eleven entries and an all-null sentinel, which CPython needs to find the end of the table.
PyMethodDef METHODS[] = {
    {"create_index", VZ_FAST((property_index_method<PropertyIndexKind::Hash, true>)), CREATE_INDEX.doc()},
    {"create_ordered_index", VZ_FAST((property_index_method<PropertyIndexKind::Ordered, true>)),
     CREATE_ORDERED_INDEX.doc()},
    {"create_composite_index", VZ_FAST((property_index_method<PropertyIndexKind::Composite, true>)),
     CREATE_COMPOSITE_INDEX.doc()},
    {"create_bitmap_index", VZ_FAST((property_index_method<PropertyIndexKind::Bitmap, true>)),
     CREATE_BITMAP_INDEX.doc()},
    {"drop_index", VZ_FAST((property_index_method<PropertyIndexKind::Hash, false>)), DROP_INDEX.doc()},
    {"drop_ordered_index", VZ_FAST((property_index_method<PropertyIndexKind::Ordered, false>)),
     DROP_ORDERED_INDEX.doc()},
    {"drop_composite_index", VZ_FAST((property_index_method<PropertyIndexKind::Composite, false>)),
     DROP_COMPOSITE_INDEX.doc()},
    {"drop_bitmap_index", VZ_FAST((property_index_method<PropertyIndexKind::Bitmap, false>)),
     DROP_BITMAP_INDEX.doc()},
    {"index_text", VZ_FAST(db_index_text), SIG_INDEX_TEXT.doc()},
    {"index_keyword", VZ_FAST(db_index_keyword), SIG_INDEX_KEYWORD.doc()},
    {"build_text_index", cfunc(without_arguments<SIG_BUILD_TEXT_INDEX, db_build_text_index>),
     METH_FASTCALL | METH_KEYWORDS, SIG_BUILD_TEXT_INDEX.doc()},
    {nullptr, nullptr, 0, nullptr},
};

#undef VZ_FAST

}  // namespace

// Returns the static table itself, which has static storage, so the pointer never dangles.
PyMethodDef* index_methods() {
  return METHODS;
}

}  // namespace vizodozav::py
