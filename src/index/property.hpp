// The property index registry: every secondary index on node payload fields of one store.
//
// Four independent families, each keyed by the field (or field list) it covers:
// - hash: equality on one field, typed key -> ascending node ids;
// - ordered: one field, ordered key -> ids, in an ArtMap so ranges and sorted scans are possible;
// - composite: two or more fields in order, composite key -> ids, also in an ArtMap;
// - bitmap: equality on one field, typed key -> compressed bitmap of ids.
// A registry loaded from a sidecar for a handle that cannot write may also keep hash postings in
// the mapped file (`mapped_postings`) instead of in memory.
//
// Field names match top-level payload members exactly ("a.b" is a member name, not a path).
// Invariants: id lists strictly ascending; no key with an empty list or bitmap; at most one index
// of each kind per field; a mapped hash index has no entry in `hash_indexes`.
//
// No lock of its own: the store runs upkeep, registration and drops under its write lock, and
// lookups, statistics and listings under its read lock. A MappedPostingStore never changes after
// the loader builds it and is shared without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "index/art.hpp"
#include "index/property_key.hpp"
#include "json.hpp"

class Roaring64Map;  // CRoaring's 64-bit bitmap (global namespace in this version)

namespace vizodozav {

inline constexpr const char* COMPOSITE_FIELD_NUL =
    "复合索引字段名不能包含 NUL 字符 (Composite index field name must not contain NUL)";
inline constexpr const char* COMPOSITE_FIELD_REPEATED =
    "复合索引字段不能重复 (Composite index fields must not repeat)";

// Longest field text (a field name, or a composite definition's names joined by NUL bytes) and
// longest key that the sidecar loader accepts. Registration refuses longer field texts, so no
// registry can be saved into a sidecar that would be refused on the next open.
inline constexpr std::size_t PROPERTY_FIELD_TEXT_MAX = 1048576;
inline constexpr std::size_t PROPERTY_KEY_MAX = 16777216;

// Visits every stored payload once, in any order: the store passes a function that calls
// `visit(id, payload)` for each live node. Used by the register operations to build an index.
using PayloadVisitor = std::function<void(std::uint64_t id, const Json& payload)>;
using PayloadSource = std::function<void(const PayloadVisitor& visit)>;

// Equality conditions of a query, in the caller's order.
using PropertyEqualities = std::span<const std::pair<std::string, Json>>;

// A compressed set of node ids (64-bit Roaring). Removal drops an emptied 32-bit bucket at once, so
// the portable size stays the size of the ids actually held.
class IdBitmap {
 public:
  IdBitmap();
  ~IdBitmap();
  IdBitmap(IdBitmap&&) noexcept;
  IdBitmap& operator=(IdBitmap&&) noexcept;
  IdBitmap(const IdBitmap&);
  IdBitmap& operator=(const IdBitmap&);

  void add(std::uint64_t id);
  // Returns whether the id was present.
  bool remove(std::uint64_t id);
  bool contains(std::uint64_t id) const;
  bool empty() const;
  std::uint64_t cardinality() const;
  // The ids in ascending order.
  IdList ids() const;
  // Keeps only the ids also in `other`.
  void intersect_with(const IdBitmap& other);
  // Size of the portable Roaring serialisation of 64-bit sets.
  std::uint64_t portable_size_bytes() const;

 private:
  std::unique_ptr<::Roaring64Map> m_;
};

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using FieldMap = std::unordered_map<std::string, V, TransparentStringHash, std::equal_to<>>;

struct HashPropertyIndex {
  std::unordered_map<PropertyKey, IdList, PropertyKeyHash> postings;
};
struct OrderedPropertyIndex {
  IdArtMap tree;  // ordered key -> ids
};
struct CompositePropertyIndex {
  IdArtMap tree;  // composite key -> ids
};
struct BitmapPropertyIndex {
  std::unordered_map<PropertyKey, IdBitmap, PropertyKeyHash> bitmaps;
};

// The ordered field list of a composite index; (a, b) and (b, a) are different indexes.
struct CompositeDefinition {
  std::vector<std::string> fields;
  friend bool operator==(const CompositeDefinition&, const CompositeDefinition&) = default;
};
struct CompositeDefinitionHash {
  std::size_t operator()(const CompositeDefinition& d) const noexcept;
};

// Hash postings left in a read-only mapping of the sidecar file. Each directory value is the byte
// range [start, end) of the key's ids: consecutive u64 little-endian values, ascending.
struct MappedPostingStore {
  std::shared_ptr<const void> owner;      // keeps the mapping alive
  std::span<const std::uint8_t> mapping;  // the whole sidecar file
  std::map<std::pair<std::string, PropertyKey>, std::pair<std::uint64_t, std::uint64_t>> postings;
};

// Statistics of one index.
struct PropertyIndexStats {
  std::string field;                // the field; for a composite index the fields joined with ","
  std::vector<std::string> fields;  // the index's field list
  PropertyIndexKind kind = PropertyIndexKind::Hash;
  std::uint64_t entry_count = 0;     // node ids over all keys
  std::uint64_t distinct_count = 0;  // keys
  std::uint64_t null_count = 0;      // ids under the null key (0 for ordered and composite)

  // {"field", "fields", "kind", "entry_count", "distinct_count", "null_count"}.
  Json to_json() const;
};
// A JSON array of the records' objects, in list order.
Json property_index_stats_to_json(std::span<const PropertyIndexStats> stats);

// The answer of a composite lookup: the fields of the index that answered, and the ids.
struct CompositeLookupResult {
  std::vector<std::string> fields;
  IdList ids;
};

class PropertyIndexRegistry {
 public:
  FieldMap<HashPropertyIndex> hash_indexes;
  FieldMap<OrderedPropertyIndex> ordered_indexes;
  std::unordered_map<CompositeDefinition, CompositePropertyIndex, CompositeDefinitionHash> composite_indexes;
  FieldMap<BitmapPropertyIndex> bitmap_indexes;
  std::shared_ptr<const MappedPostingStore> mapped_postings;
  std::uint16_t key_encoding_version = PROPERTY_KEY_ENCODING_VERSION;

  PropertyIndexRegistry();
  ~PropertyIndexRegistry();
  PropertyIndexRegistry(PropertyIndexRegistry&&) noexcept;
  PropertyIndexRegistry& operator=(PropertyIndexRegistry&&) noexcept;

  // ---- Definitions -------------------------------------------------------------------------------
  // Build an index of the kind from every payload and add it. An index that exists already is kept
  // unchanged; a composite list of fewer than two fields builds nothing. A field text longer than
  // PROPERTY_FIELD_TEXT_MAX bytes is refused with InvalidInput "属性索引字段名过长 (Property index
  // field is too long)", and a composite field name containing a NUL byte (the separator of the
  // stored field text) with InvalidInput "复合索引字段名不能包含 NUL 字符 (Composite index field name
  // must not contain NUL)", and a composite list naming one field more than once (its keys would repeat
  // that field's value and could outgrow the sidecar's limits) with InvalidInput
  // COMPOSITE_FIELD_REPEATED; nothing changes then.
  Result<void> register_hash(std::string_view field, const PayloadSource& payloads);
  Result<void> register_ordered(std::string_view field, const PayloadSource& payloads);
  Result<void> register_composite(std::span<const std::string> fields, const PayloadSource& payloads);
  Result<void> register_bitmap(std::string_view field, const PayloadSource& payloads);

  // Remove the in-memory index of that kind if there is one (mapped postings stay).
  void drop_index(std::string_view field);
  void drop_ordered_index(std::string_view field);
  void drop_bitmap_index(std::string_view field);
  void drop_composite_index(std::span<const std::string> fields);

  // ---- Upkeep (called by the store on every payload change) -------------------------------------
  // Files `id` under the payload's keys in every index.
  void insert(std::uint64_t id, const Json& payload);
  // Withdraws `id` from the keys of `payload` (the payload last inserted for it) in every index.
  void remove(std::uint64_t id, const Json& payload);
  // A payload change: remove with the old payload (when there was one), then insert the new one
  // (when there is one). Insert is (nullptr, p), delete is (p, nullptr).
  void update(std::uint64_t id, const Json* old_payload, const Json* new_payload);

  // ---- Listings ----------------------------------------------------------------------------------
  // (kind, field list) per index, mapped hash fields included, sorted by field list then kind,
  // without duplicates.
  std::vector<std::pair<PropertyIndexKind, std::vector<std::string>>> index_definitions() const;
  // The field lists of all composite indexes, in no defined order.
  std::vector<std::vector<std::string>> composite_definitions() const;
  // One record per index (mapped hash fields without an in-memory hash index included), sorted by
  // `field`.
  std::vector<PropertyIndexStats> stats() const;
  // Estimate of the heap bytes held (saturating).
  std::uint64_t estimated_memory_bytes() const;
  bool has_ordered_index(std::string_view field) const { return ordered_indexes.contains(field); }
  // Whether no index of any kind is held in memory (mapped postings not counted).
  bool in_memory_empty() const;

  // ---- Lookups -----------------------------------------------------------------------------------
  // Every lookup answers none when no index can answer (the caller then scans) and an empty list
  // when an index answered without a match. Id lists are copies.

  // Hash equality: ascending ids. None when the value has no typed key, the field has no hash index
  // (in memory or mapped), or a mapped range does not fit the mapping.
  std::optional<IdList> lookup(std::string_view field, const Json& value) const;
  // Whether a hash index exists for the field, in memory or mapped.
  bool contains(std::string_view field) const;
  // Ordered range: the ids of keys k with k (ordering) bound (or equal when inclusive), in key order
  // (descending when asked), each key's ids ascending, at most `limit` ids. None without an ordered
  // index; empty when the bound has no ordered key.
  std::optional<IdList> range_lookup(std::string_view field, RangeOrdering ordering, bool inclusive,
                                     const Json& bound, bool descending,
                                     std::optional<std::size_t> limit) const;
  // Every id of the field's ordered index in key order. None without an ordered index.
  std::optional<IdList> ordered_ids(std::string_view field, bool descending) const;
  // Bitmap equality: ascending ids. None when the value has no typed key or no bitmap index exists.
  std::optional<IdList> bitmap_lookup(std::string_view field, const Json& value) const;
  // Intersection of the bitmaps of every equality. None for no equalities, or when any equality has
  // no typed key, no bitmap index or a key absent from its index.
  std::optional<IdList> bitmap_intersection(PropertyEqualities equalities) const;
  // Equality on a composite index whose every field has an equality (the last value of a repeated
  // field wins); answers the index's fields and the ids of its complete key, ascending. An index
  // that would be covered only in part is never used: it leaves out nodes lacking its later fields,
  // so such a lookup answers none and the caller scans.
  std::optional<CompositeLookupResult> composite_lookup(PropertyEqualities equalities) const;
  // Range on the last field of a composite index whose other fields all have equalities (and the
  // range field none). Ids in the range field's key order, at most `limit`. None without such an
  // index or when the bound has no ordered key.
  std::optional<CompositeLookupResult> composite_range_lookup(PropertyEqualities equalities,
                                                              std::string_view field, RangeOrdering ordering,
                                                              bool inclusive, const Json& bound,
                                                              std::optional<std::size_t> limit) const;
};

}  // namespace vizodozav
