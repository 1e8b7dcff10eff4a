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

// The declaration of each property-index method: `field` (one str) or, for the composite pair,
// `fields` (a sequence of str).
template <PropertyIndexKind Kind, bool Create>
const Signature& index_signature() {
  constexpr bool composite = Kind == PropertyIndexKind::Composite;
  static const Signature sig = [] {
    const char* name = Create ? create_index_word(Kind) : drop_index_word(Kind);
    const char* doc = "";
    if (Kind == PropertyIndexKind::Hash)
      doc = Create ? "创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询\n"
                     "\n"
                     "示例：\n"
                     "```python\n"
                     "db.create_index(\"name\")    # 之后 uql('FIND {name: \"Alice\"} RETURN *') 使用 O(1) 索引\n"
                     "db.create_index(\"type\")\n"
                     "```"
                   : "删除属性索引（查询仍可用，退化为全扫描）";
    return Signature("VizodozAV", name, {{composite ? "fields" : "field", true}}, doc);
  }();
  return sig;
}

template <PropertyIndexKind Kind, bool Create>
PyObject* property_index_method(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    const Signature& sig = index_signature<Kind, Create>();
    BoundArgs a = BoundArgs::match(sig, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const std::vector<std::string> fields = Kind == PropertyIndexKind::Composite
                                                ? a.get<std::vector<std::string>>(sig.index_of("fields"))
                                                : std::vector<std::string>{a.get<std::string>("field")};
    with_db(s, [&](auto& db) {
      auto r = Create ? create_property_index(db, Kind, fields) : drop_property_index(db, Kind, fields);
      if (!r) raise_mapped(r.error());
    });
    return PyRef::none();
  });
}

const Signature INDEX_TEXT("VizodozAV", "index_text", {{"id", true}, {"text", true}}, "");
const Signature INDEX_KEYWORD("VizodozAV", "index_keyword", {{"id", true}, {"keyword", true}}, "");
const Signature BUILD_TEXT_INDEX("VizodozAV", "build_text_index", {}, "");

PyObject* db_index_text(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(INDEX_TEXT, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>("id");
    const auto text = a.get<std::string>("text");
    with_db(s, [&](auto& db) {
      auto r = index_text(db, id, text);
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

PyObject* db_index_keyword(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    BoundArgs a = BoundArgs::match(INDEX_KEYWORD, args, nargs, kwnames);
    DbState& s = db_state(self);
    ExclusiveUse use(s.flag);
    const auto id = a.get<std::uint64_t>("id");
    const auto keyword = a.get<std::string>("keyword");
    with_db(s, [&](auto& db) {
      auto r = index_keyword(db, id, keyword);
      if (!r) raise_runtime(r.error());
    });
    return PyRef::none();
  });
}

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

#define VZ_FAST(fn) cfunc(fn), METH_FASTCALL | METH_KEYWORDS

// The table is filled on first use: the declarations of the templated methods are function-local.
PyMethodDef* method_table() {
  static PyMethodDef table[] = {
      {"create_index", VZ_FAST((property_index_method<PropertyIndexKind::Hash, true>)),
       index_signature<PropertyIndexKind::Hash, true>().doc()},
      {"create_ordered_index", VZ_FAST((property_index_method<PropertyIndexKind::Ordered, true>)),
       index_signature<PropertyIndexKind::Ordered, true>().doc()},
      {"create_composite_index", VZ_FAST((property_index_method<PropertyIndexKind::Composite, true>)),
       index_signature<PropertyIndexKind::Composite, true>().doc()},
      {"create_bitmap_index", VZ_FAST((property_index_method<PropertyIndexKind::Bitmap, true>)),
       index_signature<PropertyIndexKind::Bitmap, true>().doc()},
      {"drop_index", VZ_FAST((property_index_method<PropertyIndexKind::Hash, false>)),
       index_signature<PropertyIndexKind::Hash, false>().doc()},
      {"drop_ordered_index", VZ_FAST((property_index_method<PropertyIndexKind::Ordered, false>)),
       index_signature<PropertyIndexKind::Ordered, false>().doc()},
      {"drop_composite_index", VZ_FAST((property_index_method<PropertyIndexKind::Composite, false>)),
       index_signature<PropertyIndexKind::Composite, false>().doc()},
      {"drop_bitmap_index", VZ_FAST((property_index_method<PropertyIndexKind::Bitmap, false>)),
       index_signature<PropertyIndexKind::Bitmap, false>().doc()},
      {"index_text", VZ_FAST(db_index_text), INDEX_TEXT.doc()},
      {"index_keyword", VZ_FAST(db_index_keyword), INDEX_KEYWORD.doc()},
      {"build_text_index", db_build_text_index, METH_NOARGS, BUILD_TEXT_INDEX.doc()},
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

#undef VZ_FAST

}  // namespace

PyMethodDef* index_methods() {
  return method_table();
}

}  // namespace vizodozav::py
