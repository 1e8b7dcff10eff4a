/*
 * Keeps secondary indexes over top-level fields of JSON payloads, so filters can find node ids
 * without scanning every node. Hash postings map a value key to an ascending id list, ordered and
 * composite indexes keep byte-ordered keys in an ART tree, and bitmap indexes keep a Roaring
 * bitmap per value. Each register call builds one index from a full pass over a PayloadSource, and
 * insert, remove and update keep all indexes in step with later changes. A read-only mapped
 * posting store can answer hash lookups. Lookups return none when no index can answer, so the
 * caller scans, and an empty list when the index exists but nothing matches.
 */
#include "index/property.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <roaring/roaring64map.hh>
#include <unordered_set>

#include "checked.hpp"
#include "io/le_cursor.hpp"

namespace vizodozav {

// ---- IdBitmap ------------------------------------------------------------------------------------

IdBitmap::IdBitmap() : m_(std::make_unique<::Roaring64Map>()) {}
IdBitmap::~IdBitmap() = default;
IdBitmap::IdBitmap(IdBitmap&&) noexcept = default;
IdBitmap& IdBitmap::operator=(IdBitmap&&) noexcept = default;
// Copies duplicate the whole bitmap, so a copy and its source change independently.
IdBitmap::IdBitmap(const IdBitmap& o) : m_(std::make_unique<::Roaring64Map>(*o.m_)) {}
IdBitmap& IdBitmap::operator=(const IdBitmap& o) {
  if (this != &o) m_ = std::make_unique<::Roaring64Map>(*o.m_);
  return *this;
}

void IdBitmap::add(std::uint64_t id) {
  m_->add(id);
}

bool IdBitmap::remove(std::uint64_t id) {
  // Example: removing 0x1_0000_0005 gives lo = 0x1_0000_0000. rank counts the ids up to a value,
  // so equal ranks at lo − 1 and at lo | 0xFFFFFFFF mean no id with that high half remains.
  if (!m_->removeChecked(id)) return false;
  // The 64-bit map keeps a 32-bit bitmap per high half even once it is empty, and would count it in
  // the portable size; drop it when this removal emptied it.
  const std::uint64_t lo = id & ~std::uint64_t{0xFFFFFFFF};
  // For the first high half, lo − 1 would wrap, and the count below it is zero anyway.
  const std::uint64_t below = lo == 0 ? 0 : m_->rank(lo - 1);
  if (m_->rank(lo | 0xFFFFFFFF) == below) m_->shrinkToFit();
  return true;
}

bool IdBitmap::contains(std::uint64_t id) const {
  return m_->contains(id);
}
bool IdBitmap::empty() const {
  return m_->isEmpty();
}
std::uint64_t IdBitmap::cardinality() const {
  return m_->cardinality();
}

// Ids come out ascending, because the bitmap enumerates its members in order.
IdList IdBitmap::ids() const {
  IdList out(m_->cardinality());
  if (!out.empty()) m_->toUint64Array(out.data());
  return out;
}

void IdBitmap::intersect_with(const IdBitmap& other) {
  *m_ &= *other.m_;
}

// Size in the portable serialised format, which estimated_memory_bytes uses as the bitmap's memory
// figure.
std::uint64_t IdBitmap::portable_size_bytes() const {
  return m_->getSizeInBytes(true);
}

// ---- Records -------------------------------------------------------------------------------------

std::size_t CompositeDefinitionHash::operator()(const CompositeDefinition& d) const noexcept {
  // Seeded with the field count and mixed in field order, so the same fields in another order form
  // another definition and usually another hash.
  std::size_t h = d.fields.size();
  for (const auto& f : d.fields) h = h * 1000003u ^ std::hash<std::string>{}(f);
  return h;
}

// For a composite index, field is the comma-joined name and fields lists the definition's fields.
Json PropertyIndexStats::to_json() const {
  Json o = Json::object();
  o["field"] = field;
  o["fields"] = fields;
  o["kind"] = property_index_kind_name(kind);
  o["entry_count"] = entry_count;
  o["distinct_count"] = distinct_count;
  o["null_count"] = null_count;
  return o;
}

Json property_index_stats_to_json(std::span<const PropertyIndexStats> stats) {
  Json a = Json::array();
  for (const auto& s : stats) a.push_back(s.to_json());
  return a;
}

// ---- Helpers -------------------------------------------------------------------------------------

namespace {

// The value of a top-level member of a payload object, or nullptr.
const Json* field_value(const Json& payload, std::string_view field) {
  // Only top-level members are looked up; a non-object payload has no fields.
  if (!payload.is_object()) return nullptr;
  const auto& obj = payload.get_ref<const Json::object_t&>();
  auto it = obj.find(field);
  return it == obj.end() ? nullptr : &it->second;
}

// The composite key of a payload for a definition, or none when any field is missing or has no part.
std::optional<std::string> composite_key_of(const Json& payload, const std::vector<std::string>& fields) {
  // All-or-nothing: a node missing any field of the definition, or whose value has no composite
  // part, gets no key and stays out of the index.
  if (!payload.is_object()) return std::nullopt;
  std::string key;
  for (const auto& f : fields) {
    const Json* v = field_value(payload, f);
    if (!v || !property::append_composite_part(key, *v)) return std::nullopt;
  }
  return key;
}

// Inserts `id` into an ascending list unless present.
void insert_sorted(IdList& list, std::uint64_t id) {
  // The linear insert keeps the list ascending and free of duplicates, which erase_sorted and the
  // binary searches rely on.
  auto it = std::lower_bound(list.begin(), list.end(), id);
  if (it == list.end() || *it != id) list.insert(it, id);
}

// Removes `id` from an ascending list; returns whether it was there.
bool erase_sorted(IdList& list, std::uint64_t id) {
  auto it = std::lower_bound(list.begin(), list.end(), id);
  if (it == list.end() || *it != id) return false;
  list.erase(it);
  return true;
}

// Sorts and then drops repeats, for lists gathered in arbitrary order.
void sort_unique(IdList& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void tree_insert(IdArtMap& tree, std::string_view key, std::uint64_t id) {
  if (IdList* list = tree.get_mut(key)) {
    insert_sorted(*list, id);
  } else {
    tree.insert(key, IdList{id});
  }
}

void tree_remove(IdArtMap& tree, std::string_view key, std::uint64_t id) {
  IdList* list = tree.get_mut(key);
  if (!list) return;
  // A key whose last id is removed leaves the tree, so the tree never holds empty lists and its
  // size counts only keys with ids.
  if (erase_sorted(*list, id) && list->empty()) tree.remove(key);
}

Result<void> check_field_text_length(std::size_t len) {
  if (len > PROPERTY_FIELD_TEXT_MAX) {
    return fail(UlvarenError::invalid_input("属性索引字段名过长 (Property index field is too long)"));
  }
  return {};
}

// The (key, id) pairs of an ordered or composite build, gathered in one flat arena and sorted once by
// key then id, so that every key's ids come out ascending and the keys reach the tree in ascending
// order. Compared with a grouping map this makes no allocation per node or per distinct key before the
// tree itself. Keys of one index often share a long prefix (a composite key starts with its first
// field's length and tag), so each record carries the 8 bytes that follow the prefix common to all keys
// as a big-endian word: most comparisons end on that word without touching the arena.
class KeyPairs {
 public:
  // Key bytes are appended to buffer() between begin() and either commit(id) or abandon().
  std::string& buffer() { return arena_; }
  // Marks where the next key starts in the arena.
  void begin() { start_ = arena_.size(); }
  // The record's word is left at zero here and filled in build_tree, once the common prefix is
  // known.
  void commit(std::uint64_t id) { recs_.push_back(Rec{0, start_, arena_.size() - start_, id}); }
  // Drops the partial key bytes of a node that produced no key.
  void abandon() { arena_.resize(start_); }

  IdArtMap build_tree() {
    if (recs_.empty()) return IdArtMap();
    // The common prefix shrinks to the longest start shared by all keys; e.g. keys "ab12" and
    // "ab34" give common = 2, and each word then holds "12" or "34" followed by six zero bytes.
    const std::string_view first = key(recs_[0]);
    std::size_t common = first.size();
    for (const Rec& r : recs_) {
      const std::string_view k = key(r);
      const std::size_t n = std::min(common, k.size());
      std::size_t i = 0;
      while (i < n && k[i] == first[i]) ++i;
      common = i;
    }
    common_ = common;
    for (Rec& r : recs_) {
      const std::string_view k = key(r);
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < 8; ++i)
        w = (w << 8) | (common + i < k.size() ? static_cast<std::uint8_t>(k[common + i]) : 0);
      r.word = w;
    }
    std::sort(recs_.begin(), recs_.end(), [this](const Rec& a, const Rec& b) { return less(a, b); });
    IdArtMap tree;
    std::size_t i = 0;
    // Each run of records with the same key becomes one tree entry. Because the sort puts ids
    // ascending within a key, duplicate ids are adjacent and are dropped.
    while (i < recs_.size()) {
      const std::string_view k = key(recs_[i]);
      std::size_t j = i + 1;
      while (j < recs_.size() && recs_[j].word == recs_[i].word && key(recs_[j]) == k) ++j;
      IdList ids;
      ids.reserve(j - i);
      for (std::size_t m = i; m < j; ++m)
        if (ids.empty() || ids.back() != recs_[m].id) ids.push_back(recs_[m].id);
      tree.insert(k, std::move(ids));
      i = j;
    }
    return tree;
  }

 private:
  struct Rec {
    std::uint64_t word;  // bytes [common, common + 8) of the key, zero-padded
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t id;
  };

  std::string_view key(const Rec& r) const { return std::string_view(arena_).substr(r.offset, r.length); }

  // Bytewise key order (a proper prefix first), then id. Equal words mean equal bytes up to
  // common + 8 except for zero padding, which the tail and length comparison settles.
  bool less(const Rec& a, const Rec& b) const {
    // Example: keys "x" and "x\0" give common = 1, both pad to a zero word and both have empty
    // tails, so the length puts "x" first.
    if (a.word != b.word) return a.word < b.word;
    const std::size_t skip = common_ + 8;
    const std::string_view ka = key(a), kb = key(b);
    const std::string_view ta = ka.size() > skip ? ka.substr(skip) : std::string_view();
    const std::string_view tb = kb.size() > skip ? kb.substr(skip) : std::string_view();
    if (const int c = ta.compare(tb); c != 0) return c < 0;
    if (ka.size() != kb.size()) return ka.size() < kb.size();
    return a.id < b.id;
  }

  std::string arena_;
  std::vector<Rec> recs_;
  std::size_t start_ = 0;
  std::size_t common_ = 0;
};

property::FieldEqualities equality_map(PropertyEqualities equalities) {
  property::FieldEqualities map;
  map.reserve(equalities.size());
  for (const auto& [f, v] : equalities) map[f] = &v;  // the last value of a repeated field wins
  return map;
}

// Takes whole lists in order until the limit is reached, cutting the last one short; e.g. lists of
// 3 and 4 ids with limit 5 give the 3 ids, then the first 2 of the second list.
IdList concat_limited(const std::vector<const IdList*>& lists, std::size_t limit) {
  IdList out;
  std::size_t total = 0;
  for (const IdList* l : lists) total += l->size();
  out.reserve(std::min(total, limit));
  for (const IdList* l : lists) {
    if (out.size() >= limit) break;
    const std::size_t take = std::min(l->size(), limit - out.size());
    out.insert(out.end(), l->begin(), l->begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace

// ---- Registry: definitions -----------------------------------------------------------------------

PropertyIndexRegistry::PropertyIndexRegistry() = default;
PropertyIndexRegistry::~PropertyIndexRegistry() = default;
PropertyIndexRegistry::PropertyIndexRegistry(PropertyIndexRegistry&&) noexcept = default;
PropertyIndexRegistry& PropertyIndexRegistry::operator=(PropertyIndexRegistry&&) noexcept = default;

// An index that already exists is left as it is, and the call still succeeds; the other register
// calls behave the same way.
Result<void> PropertyIndexRegistry::register_hash(std::string_view field, const PayloadSource& payloads) {
  VZ_TRY_VOID(check_field_text_length(field.size()));
  if (hash_indexes.contains(field)) return {};
  HashPropertyIndex idx;
  payloads([&](std::uint64_t id, const Json& payload) {
    const Json* v = field_value(payload, field);
    if (!v) return;
    // Values with no key are not indexed.
    if (auto key = PropertyKey::from_json(*v)) idx.postings[std::move(*key)].push_back(id);
  });
  // The pass visits nodes in the source's order, so each list is sorted and made unique
  // afterwards.
  for (auto& [key, ids] : idx.postings) sort_unique(ids);
  hash_indexes.emplace(std::string(field), std::move(idx));
  return {};
}

Result<void> PropertyIndexRegistry::register_ordered(std::string_view field, const PayloadSource& payloads) {
  VZ_TRY_VOID(check_field_text_length(field.size()));
  if (ordered_indexes.contains(field)) return {};
  // Keys are gathered in a KeyPairs arena, and the tree is built once, in key order.
  KeyPairs pairs;
  payloads([&](std::uint64_t id, const Json& payload) {
    const Json* v = field_value(payload, field);
    if (!v) return;
    if (auto key = property::ordered_key(*v)) {
      pairs.begin();
      pairs.buffer() += *key;
      pairs.commit(id);
    }
  });
  OrderedPropertyIndex idx{pairs.build_tree()};
  ordered_indexes.emplace(std::string(field), std::move(idx));
  return {};
}

Result<void> PropertyIndexRegistry::register_composite(std::span<const std::string> fields,
                                                       const PayloadSource& payloads) {
  // A composite of fewer than two fields is not built, and the call succeeds.
  if (fields.size() < 2) return {};
  // Example: fields "a" and "bc" give 1 + 1 + 2 = 4 characters of stored text.
  std::size_t text_len = fields.size() - 1;  // the NUL separators of the stored field text
  std::unordered_set<std::string_view> seen;
  seen.reserve(fields.size());
  for (const auto& f : fields) {
    // A NUL byte would clash with the separators of the stored text. A field repeated in the list
    // is refused as well.
    if (f.find('\0') != std::string::npos) return fail(UlvarenError::invalid_input(COMPOSITE_FIELD_NUL));
    if (!seen.insert(f).second) return fail(UlvarenError::invalid_input(COMPOSITE_FIELD_REPEATED));
    text_len += f.size();
  }
  VZ_TRY_VOID(check_field_text_length(text_len));
  CompositeDefinition def{std::vector<std::string>(fields.begin(), fields.end())};
  if (composite_indexes.contains(def)) return {};
  KeyPairs pairs;
  payloads([&](std::uint64_t id, const Json& payload) {
    if (!payload.is_object()) return;
    pairs.begin();
    for (const auto& f : def.fields) {
      const Json* v = field_value(payload, f);
      // A missing field, or a value with no part, abandons the partial key, so the node is not
      // indexed.
      if (!v || !property::append_composite_part(pairs.buffer(), *v)) return pairs.abandon();
    }
    pairs.commit(id);
  });
  CompositePropertyIndex idx{pairs.build_tree()};
  composite_indexes.emplace(std::move(def), std::move(idx));
  return {};
}

Result<void> PropertyIndexRegistry::register_bitmap(std::string_view field, const PayloadSource& payloads) {
  VZ_TRY_VOID(check_field_text_length(field.size()));
  if (bitmap_indexes.contains(field)) return {};
  BitmapPropertyIndex idx;
  payloads([&](std::uint64_t id, const Json& payload) {
    const Json* v = field_value(payload, field);
    if (!v) return;
    if (auto key = PropertyKey::from_json(*v)) idx.bitmaps[std::move(*key)].add(id);
  });
  bitmap_indexes.emplace(std::string(field), std::move(idx));
  return {};
}

// Dropping an index that does not exist does nothing; the same holds for each drop call.
void PropertyIndexRegistry::drop_index(std::string_view field) {
  if (auto it = hash_indexes.find(field); it != hash_indexes.end()) hash_indexes.erase(it);
}
void PropertyIndexRegistry::drop_ordered_index(std::string_view field) {
  if (auto it = ordered_indexes.find(field); it != ordered_indexes.end()) ordered_indexes.erase(it);
}
void PropertyIndexRegistry::drop_bitmap_index(std::string_view field) {
  if (auto it = bitmap_indexes.find(field); it != bitmap_indexes.end()) bitmap_indexes.erase(it);
}
void PropertyIndexRegistry::drop_composite_index(std::span<const std::string> fields) {
  // The fields must be given in their defined order, since that order is part of the definition.
  composite_indexes.erase(CompositeDefinition{std::vector<std::string>(fields.begin(), fields.end())});
}

// ---- Registry: upkeep ----------------------------------------------------------------------------

void PropertyIndexRegistry::insert(std::uint64_t id, const Json& payload) {
  // Empty or non-object payloads carry no fields, so nothing is indexed.
  if (!payload.is_object() || payload.empty()) return;
  for (auto& [field, idx] : hash_indexes) {
    const Json* v = field_value(payload, field);
    if (!v) continue;
    // postings[key] creates the list for a value seen for the first time.
    if (auto key = PropertyKey::from_json(*v)) insert_sorted(idx.postings[std::move(*key)], id);
  }
  for (auto& [field, idx] : ordered_indexes) {
    const Json* v = field_value(payload, field);
    if (!v) continue;
    if (auto key = property::ordered_key(*v)) tree_insert(idx.tree, *key, id);
  }
  for (auto& [def, idx] : composite_indexes) {
    if (auto key = composite_key_of(payload, def.fields)) tree_insert(idx.tree, *key, id);
  }
  for (auto& [field, idx] : bitmap_indexes) {
    const Json* v = field_value(payload, field);
    if (!v) continue;
    if (auto key = PropertyKey::from_json(*v)) idx.bitmaps[std::move(*key)].add(id);
  }
}

// Keys are recomputed from the given payload, so it must be the one the node was indexed with; an
// id filed under other keys stays there.
void PropertyIndexRegistry::remove(std::uint64_t id, const Json& payload) {
  if (!payload.is_object() || payload.empty()) return;
  for (auto& [field, idx] : hash_indexes) {
    const Json* v = field_value(payload, field);
    if (!v) continue;
    auto key = PropertyKey::from_json(*v);
    if (!key) continue;
    auto it = idx.postings.find(*key);
    if (it == idx.postings.end()) continue;
    // Postings and bitmaps emptied by the removal are erased, just as empty tree keys are.
    if (erase_sorted(it->second, id) && it->second.empty()) idx.postings.erase(it);
  }
  for (auto& [field, idx] : ordered_indexes) {
    const Json* v = field_value(payload, field);
    if (!v) continue;
    if (auto key = property::ordered_key(*v)) tree_remove(idx.tree, *key, id);
  }
  for (auto& [def, idx] : composite_indexes) {
    if (auto key = composite_key_of(payload, def.fields)) tree_remove(idx.tree, *key, id);
  }
  for (auto& [field, idx] : bitmap_indexes) {
    const Json* v = field_value(payload, field);
    if (!v) continue;
    auto key = PropertyKey::from_json(*v);
    if (!key) continue;
    auto it = idx.bitmaps.find(*key);
    if (it == idx.bitmaps.end()) continue;
    if (it->second.remove(id) && it->second.empty()) idx.bitmaps.erase(it);
  }
}

void PropertyIndexRegistry::update(std::uint64_t id, const Json* old_payload, const Json* new_payload) {
  // Removal comes first, so a node whose keys did not change ends up indexed again. Either payload
  // may be null, for a plain insert or a plain removal.
  if (old_payload) remove(id, *old_payload);
  if (new_payload) insert(id, *new_payload);
}

// ---- Registry: listings --------------------------------------------------------------------------

std::vector<std::pair<PropertyIndexKind, std::vector<std::string>>> PropertyIndexRegistry::index_definitions()
    const {
  std::vector<std::pair<PropertyIndexKind, std::vector<std::string>>> out;
  for (const auto& [f, idx] : hash_indexes) out.emplace_back(PropertyIndexKind::Hash, std::vector{f});
  for (const auto& [f, idx] : ordered_indexes) out.emplace_back(PropertyIndexKind::Ordered, std::vector{f});
  for (const auto& [def, idx] : composite_indexes) out.emplace_back(PropertyIndexKind::Composite, def.fields);
  for (const auto& [f, idx] : bitmap_indexes) out.emplace_back(PropertyIndexKind::Bitmap, std::vector{f});
  // The mapped store has one entry per field and value, so a field appears many times until the
  // sort and unique below.
  if (mapped_postings) {
    for (const auto& [fk, range] : mapped_postings->postings) {
      out.emplace_back(PropertyIndexKind::Hash, std::vector{fk.first});
    }
  }
  // Sorted by field list and then by kind, so duplicates, such as a field indexed both in memory
  // and in the mapped store, sit side by side for unique.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second < b.second;
    return static_cast<int>(a.first) < static_cast<int>(b.first);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::vector<std::string>> PropertyIndexRegistry::composite_definitions() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(composite_indexes.size());
  for (const auto& [def, idx] : composite_indexes) out.push_back(def.fields);
  return out;
}

namespace {

// Example: {"a", "b"} joined with ',' gives "a,b".
std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

template <class Tree>
std::uint64_t tree_entry_count(const Tree& tree) {
  std::uint64_t n = 0;
  // Asking for tree.size() entries visits every key.
  for (const auto& [k, ids] : tree.entries(tree.size())) n += ids->size();
  return n;
}

}  // namespace

std::vector<PropertyIndexStats> PropertyIndexRegistry::stats() const {
  std::vector<PropertyIndexStats> out;
  // A null count is the number of ids filed under the JSON null key.
  const PropertyKey null_key = *PropertyKey::from_json(Json(nullptr));
  for (const auto& [f, idx] : hash_indexes) {
    // The entry count is summed below; the distinct count is the number of keys.
    PropertyIndexStats s{f, {f}, PropertyIndexKind::Hash, 0, idx.postings.size(), 0};
    for (const auto& [k, ids] : idx.postings) s.entry_count += ids.size();
    if (auto it = idx.postings.find(null_key); it != idx.postings.end()) s.null_count = it->second.size();
    out.push_back(std::move(s));
  }
  for (const auto& [f, idx] : ordered_indexes) {
    out.push_back(PropertyIndexStats{
        f, {f}, PropertyIndexKind::Ordered, tree_entry_count(idx.tree), idx.tree.size(), 0});
  }
  for (const auto& [def, idx] : composite_indexes) {
    out.push_back(PropertyIndexStats{join(def.fields, ','), def.fields, PropertyIndexKind::Composite,
                                     tree_entry_count(idx.tree), idx.tree.size(), 0});
  }
  for (const auto& [f, idx] : bitmap_indexes) {
    PropertyIndexStats s{f, {f}, PropertyIndexKind::Bitmap, 0, idx.bitmaps.size(), 0};
    for (const auto& [k, bm] : idx.bitmaps) s.entry_count += bm.cardinality();
    if (auto it = idx.bitmaps.find(null_key); it != idx.bitmaps.end())
      s.null_count = it->second.cardinality();
    out.push_back(std::move(s));
  }
  if (mapped_postings) {
    std::map<std::string, PropertyIndexStats> per_field;  // field name order
    for (const auto& [fk, range] : mapped_postings->postings) {
      const auto& [field, key] = fk;
      auto [it, fresh] = per_field.try_emplace(field);
      PropertyIndexStats& s = it->second;
      if (fresh) s = PropertyIndexStats{field, {field}, PropertyIndexKind::Hash, 0, 0, 0};
      // Each range covers 8 bytes per id; e.g. the range (100, 164) holds 8 ids, and a reversed
      // range counts none.
      const std::uint64_t n = range.second > range.first ? (range.second - range.first) / 8 : 0;
      s.entry_count = saturating_add(s.entry_count, n);
      s.distinct_count = saturating_add(s.distinct_count, 1);
      if (key.is_null()) s.null_count = saturating_add(s.null_count, n);
    }
    // An in-memory hash index on the same field takes precedence, so the mapped figures for that
    // field are dropped.
    for (auto& [field, s] : per_field) {
      if (!hash_indexes.contains(field)) out.push_back(std::move(s));
    }
  }
  // The sort is stable by field name, so entries for one field keep the order hash, ordered,
  // composite, bitmap, mapped.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
  return out;
}

std::uint64_t PropertyIndexRegistry::estimated_memory_bytes() const {
  std::uint64_t hash = 0, ordered = 0, composite = 0, bitmap = 0, mapped = 0;
  for (const auto& [f, idx] : hash_indexes) {
    hash += f.capacity();
    // Counts capacities plus 8 bytes per id slot; container overhead is not included.
    for (const auto& [k, ids] : idx.postings) hash += k.bytes().capacity() + 8 * ids.capacity();
  }
  for (const auto& [f, idx] : ordered_indexes) {
    ordered += f.capacity();
    for (const auto& [k, ids] : idx.tree.entries(idx.tree.size())) ordered += k.size() + 8 * ids->capacity();
  }
  for (const auto& [def, idx] : composite_indexes) {
    for (const auto& f : def.fields) composite += f.capacity();
    for (const auto& [k, ids] : idx.tree.entries(idx.tree.size()))
      composite += k.size() + 8 * ids->capacity();
  }
  for (const auto& [f, idx] : bitmap_indexes) {
    bitmap += f.capacity();
    for (const auto& [k, bm] : idx.bitmaps) bitmap += k.bytes().capacity() + bm.portable_size_bytes();
  }
  if (mapped_postings) {
    for (const auto& [fk, range] : mapped_postings->postings) {
      // The ids themselves stay in the mapping; each entry counts its field and key capacities
      // plus a fixed 48 bytes.
      mapped += fk.first.capacity() + fk.second.bytes().capacity() + 48;
    }
  }
  return saturating_add(saturating_add(saturating_add(saturating_add(hash, ordered), composite), bitmap),
                        mapped);
}

// The mapped posting store is not considered.
bool PropertyIndexRegistry::in_memory_empty() const {
  return hash_indexes.empty() && ordered_indexes.empty() && composite_indexes.empty() &&
         bitmap_indexes.empty();
}

// ---- Registry: lookups ---------------------------------------------------------------------------

namespace {

bool mapped_has_field(const MappedPostingStore& m, std::string_view field) {
  // Seeks the first entry at or after (field, default key) and checks that it belongs to the
  // field.
  auto it = m.postings.lower_bound(std::make_pair(std::string(field), PropertyKey()));
  return it != m.postings.end() && it->first.first == field;
}

}  // namespace

std::optional<IdList> PropertyIndexRegistry::lookup(std::string_view field, const Json& value) const {
  auto key = PropertyKey::from_json(value);
  if (!key) return std::nullopt;
  // An in-memory hash index takes precedence over the mapped store for the same field.
  if (auto it = hash_indexes.find(field); it != hash_indexes.end()) {
    auto p = it->second.postings.find(*key);
    return p == it->second.postings.end() ? IdList{} : p->second;
  }
  if (!mapped_postings) return std::nullopt;
  const MappedPostingStore& m = *mapped_postings;
  auto it = m.postings.find(std::make_pair(std::string(field), *key));
  if (it == m.postings.end()) {
    // A mapped field without this value answers an empty list; a field the store does not know
    // answers none.
    if (mapped_has_field(m, field)) return IdList{};
    return std::nullopt;
  }
  const auto [start, end] = it->second;
  // A range that does not fit the mapping answers none, so the caller scans instead of reading
  // outside the file.
  if (end < start || end > m.mapping.size() || (end - start) % 8 != 0) return std::nullopt;
  IdList ids((end - start) / 8);
  const std::uint8_t* p = m.mapping.data() + start;
  // Ids are stored as consecutive little-endian 8-byte words.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = io::load_le<std::uint64_t>(p + 8 * i);
  return ids;
}

// Only hash indexes count here, whether in memory or mapped; ordered, composite and bitmap indexes
// do not.
bool PropertyIndexRegistry::contains(std::string_view field) const {
  if (hash_indexes.contains(field)) return true;
  return mapped_postings && mapped_has_field(*mapped_postings, field);
}

std::optional<IdList> PropertyIndexRegistry::range_lookup(std::string_view field, RangeOrdering ordering,
                                                          bool inclusive, const Json& bound, bool descending,
                                                          std::optional<std::size_t> limit) const {
  auto it = ordered_indexes.find(field);
  if (it == ordered_indexes.end()) return std::nullopt;
  auto b = property::ordered_key(bound);
  // The index exists but the bound has no ordered key, so no value can match.
  if (!b) return IdList{};
  const std::size_t cap = limit.value_or(ART_NO_LIMIT);
  // A limit of zero answers an empty list without touching the tree.
  if (cap == 0) return IdList{};
  std::vector<const IdList*> lists;
  // The tree gathers the lists of matching keys in scan order, up to cap; concat_limited then cuts
  // the flat result to cap ids.
  it->second.tree.collect_range_values(
      *b, ordering, inclusive, descending ? ScanDirection::Descending : ScanDirection::Ascending, cap, lists);
  return concat_limited(lists, cap);
}

std::optional<IdList> PropertyIndexRegistry::ordered_ids(std::string_view field, bool descending) const {
  auto it = ordered_indexes.find(field);
  if (it == ordered_indexes.end()) return std::nullopt;
  std::vector<const IdList*> lists;
  it->second.tree.collect_all_values(descending ? ScanDirection::Descending : ScanDirection::Ascending,
                                     ART_NO_LIMIT, lists);
  // Every id comes out in key order, ascending or descending; within a key the ids stay ascending.
  return concat_limited(lists, ART_NO_LIMIT);
}

std::optional<IdList> PropertyIndexRegistry::bitmap_lookup(std::string_view field, const Json& value) const {
  auto key = PropertyKey::from_json(value);
  if (!key) return std::nullopt;
  auto it = bitmap_indexes.find(field);
  if (it == bitmap_indexes.end()) return std::nullopt;
  auto b = it->second.bitmaps.find(*key);
  return b == it->second.bitmaps.end() ? IdList{} : b->second.ids();
}

std::optional<IdList> PropertyIndexRegistry::bitmap_intersection(PropertyEqualities equalities) const {
  if (equalities.empty()) return std::nullopt;
  std::vector<const IdBitmap*> bitmaps;
  bitmaps.reserve(equalities.size());
  for (const auto& [field, value] : equalities) {
    auto key = PropertyKey::from_json(value);
    if (!key) return std::nullopt;
    auto it = bitmap_indexes.find(field);
    if (it == bitmap_indexes.end()) return std::nullopt;
    auto b = it->second.bitmaps.find(*key);
    // A value absent from its bitmap index also answers none, not an empty list.
    if (b == it->second.bitmaps.end()) return std::nullopt;
    bitmaps.push_back(&b->second);
  }
  // The first bitmap is copied, so the intersections leave the index unchanged.
  IdBitmap acc = *bitmaps.front();
  for (std::size_t i = 1; i < bitmaps.size(); ++i) acc.intersect_with(*bitmaps[i]);
  return acc.ids();
}

std::optional<CompositeLookupResult> PropertyIndexRegistry::composite_lookup(
    PropertyEqualities equalities) const {
  if (composite_indexes.empty()) return std::nullopt;
  const property::FieldEqualities map = equality_map(equalities);
  const CompositeDefinition* best = nullptr;
  const CompositePropertyIndex* best_idx = nullptr;
  std::string best_key;
  for (const auto& [def, idx] : composite_indexes) {
    // composite_prefix yields the key bytes for the leading bound fields together with how many
    // fields it bound.
    auto pre = property::composite_prefix(map, def.fields);
    // Only a definition whose every field is bound can answer: a node lacking a later field is not
    // in the index, so a prefix scan would silently miss nodes that match the equalities.
    if (!pre || pre->second != def.fields.size()) continue;
    // The definition with the most fields wins, and ties go to the lexicographically smaller field
    // list; e.g. equalities on a, b and c pick [a, b, c] over [a, b], while [a, d] is skipped.
    const bool better = !best || def.fields.size() > best->fields.size() ||
                        (def.fields.size() == best->fields.size() && def.fields < best->fields);
    if (better) {
      best = &def;
      best_idx = &idx;
      best_key = std::move(pre->first);
    }
  }
  if (!best) return std::nullopt;
  // The complete key is looked up exactly; a missing key answers an empty list along with the
  // chosen fields.
  const IdList* ids = best_idx->tree.get(best_key);
  return CompositeLookupResult{best->fields, ids ? *ids : IdList{}};
}

std::optional<CompositeLookupResult> PropertyIndexRegistry::composite_range_lookup(
    PropertyEqualities equalities, std::string_view field, RangeOrdering ordering, bool inclusive,
    const Json& bound, std::optional<std::size_t> limit) const {
  const property::FieldEqualities map = equality_map(equalities);
  const CompositeDefinition* best = nullptr;
  const CompositePropertyIndex* best_idx = nullptr;
  std::string best_prefix;
  for (const auto& [def, idx] : composite_indexes) {
    const auto& fs = def.fields;
    // The ranged field must be the definition's last field and must appear nowhere before it.
    if (fs.empty() || fs.back() != field) continue;
    if (static_cast<std::size_t>(std::find(fs.begin(), fs.end(), field) - fs.begin()) != fs.size() - 1)
      continue;
    auto pre = property::composite_prefix(map, fs);
    // Every field before the ranged one must be bound by the equalities.
    if (!pre || pre->second != fs.size() - 1) continue;
    // Equally long candidates may be used interchangeably; the smaller field list keeps it stable.
    const bool better =
        !best || fs.size() > best->fields.size() || (fs.size() == best->fields.size() && fs < best->fields);
    if (better) {
      best = &def;
      best_idx = &idx;
      best_prefix = std::move(pre->first);
    }
  }
  if (!best) return std::nullopt;
  auto b = property::ordered_key(bound);
  // A bound with no ordered key answers none, even though a definition was found.
  if (!b) return std::nullopt;
  struct Kept {
    std::string_view part;
    const IdList* ids;
  };
  std::vector<Kept> kept;
  // The remainder of each entry after the prefix starts with a 4-byte big-endian length; e.g. 00
  // 00 00 03 followed by three bytes gives a 3-byte part. Entries too short for their stated
  // length are skipped.
  for (const auto& [key, ids] : best_idx->tree.prefix_entries(best_prefix)) {
    const std::string_view rest = key.substr(best_prefix.size());
    if (rest.size() < 4) continue;
    const auto* u = reinterpret_cast<const unsigned char*>(rest.data());
    const std::uint64_t n =
        (std::uint64_t{u[0]} << 24) | (std::uint64_t{u[1]} << 16) | (std::uint64_t{u[2]} << 8) | u[3];
    if (rest.size() - 4 < n) continue;
    const std::string_view part = rest.substr(4, n);
    if (part.empty() || part[0] != (*b)[0]) continue;  // numbers compare with numbers, strings with strings
    // art_range_test checks the part against the bound under the requested ordering and
    // inclusiveness.
    if (!art_range_test(part, *b, ordering, inclusive)) continue;
    kept.push_back(Kept{part, ids});
  }
  // The length prefix leads each part, so the tree orders shorter parts first; order by the part.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& x, const Kept& y) { return x.part < y.part; });
  const std::size_t cap = limit.value_or(ART_NO_LIMIT);
  std::vector<const IdList*> lists;
  lists.reserve(kept.size());
  for (const Kept& k : kept) lists.push_back(k.ids);
  // A zero limit still reports the chosen fields, with no ids.
  return CompositeLookupResult{best->fields, cap == 0 ? IdList{} : concat_limited(lists, cap)};
}

}  // namespace vizodozav
