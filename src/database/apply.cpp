/*
 * Turns logged change entries into calls on the in-memory store, and pulls out of an entry what
 * the other paths need. `apply_entry` sends each entry kind to one store call, building the
 * payload entry either from the logged text or from the value alone. During replay it also uses
 * `keyword_listing` to skip keyword records the saved image already holds. `logged_value_text`,
 * `parse_logged_value` and `vector_change_of` let callers get an entry's JSON text, its value and
 * its vector change around the apply.
 */
#include "database/apply.hpp"

#include <type_traits>

#include "index/unicode_lower.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

// The payload entry the store keeps for a logged payload text and its value.
PayloadEntry payload_entry_of(std::string& text, Json value, ValueText relation) {
  // With Compact the logged text is handed over with std::move, so callers must not rely on `text`
  // afterwards; with Separate the text is left alone and only the value is passed on.
  if (relation == ValueText::Compact) return PayloadEntry::from_value_and_text(std::move(value), std::move(text));
  return PayloadEntry::from_value(std::move(value));
}

}  // namespace

template <class T>
std::uint64_t keyword_listing(const MemTable<T>& store, std::string_view keyword) {
  // Lower-cased as the text index stores keywords, so a keyword logged in any case finds its
  // listing; a keyword the index has never seen counts 0.
  const auto& ids = store.text_index().keyword_ids();
  const auto it = ids.find(std::string_view(unicode_lowercase(keyword)));
  return it == ids.end() ? 0 : it->second.size();
}

// These numbers are the logged encoding of the kind: renumbering a case would make replay of an
// existing log build or drop a different index kind.
std::optional<PropertyIndexKind> index_kind_of(std::uint32_t logged) {
  switch (logged) {
    case 0:
      return PropertyIndexKind::Hash;
    case 1:
      return PropertyIndexKind::Ordered;
    case 2:
      return PropertyIndexKind::Composite;
    case 3:
      return PropertyIndexKind::Bitmap;
    default:
      return std::nullopt;
  }
}

template <class T>
void apply_entry(MemTable<T>& store, WalEntry<T>& entry, Json value, ApplyOrigin origin, ValueText text) {
  // Entry kinds matched by no branch below fall through the constexpr chain and change nothing.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WalInsert<T>>) {
          // Replay places the insert with the parsed value as it is; a write builds the payload
          // entry first, keeping the logged text when `text` is Compact.
          if (origin == ApplyOrigin::Replay)
            (void)store.insert_replayed(e.id, e.vector, std::move(value));
          else
            (void)store.insert_with_id(e.id, e.vector, payload_entry_of(e.payload, std::move(value), text));
        } else if constexpr (std::is_same_v<E, WalLink>) {
          (void)store.upsert_edge(e.src, e.dst, e.label, std::move(value), e.weight);
        } else if constexpr (std::is_same_v<E, WalDelete>) {
          (void)store.remove(e.id);
        } else if constexpr (std::is_same_v<E, WalUnlink>) {
          (void)store.unlink(e.src, e.dst);
        } else if constexpr (std::is_same_v<E, WalUnlinkLabel>) {
          (void)store.unlink_label(e.src, e.dst, e.label);
        } else if constexpr (std::is_same_v<E, WalUpdatePayload>) {
          if (!store.contains(e.id)) return;  // refused by the store: nothing to build
          (void)store.update_payload(e.id, payload_entry_of(e.payload, std::move(value), text));
        } else if constexpr (std::is_same_v<E, WalUpdateVector<T>>) {
          (void)store.update_vector(e.id, e.vector);
        } else if constexpr (std::is_same_v<E, WalCreateIndex>) {
          // The write path checked the definition before logging it; a definition the registry refuses
          // changes nothing.
          if (const auto kind = index_kind_of(e.kind)) (void)store.create_property_index(*kind, e.fields);
        } else if constexpr (std::is_same_v<E, WalDropIndex>) {
          if (const auto kind = index_kind_of(e.kind)) store.drop_property_index(*kind, e.fields);
        } else if constexpr (std::is_same_v<E, WalIndexText>) {
          store.index_text(e.id, e.text);
        } else if constexpr (std::is_same_v<E, WalIndexKeyword>) {
          // Example: the image lists the keyword 3 times. A record with listed 3 gives 3 >= 3 and
          // is skipped; listed 4 gives 3 < 4 and is applied. Listed 0 is always applied.
          if (origin == ApplyOrigin::Replay && e.listed != 0 && keyword_listing(store, e.keyword) >= e.listed)
            return;  // the image holds this listing already (a save ended before the log was cleared)
          store.index_keyword(e.id, e.keyword);
        }
      },
      entry);
}

template <class T>
const std::string* logged_value_text(const WalEntry<T>& entry) {
  // The pointer points into the entry itself, so it is valid only as long as the entry lives and
  // its text is not moved out.
  if (const auto* e = std::get_if<WalInsert<T>>(&entry)) return &e->payload;
  if (const auto* e = std::get_if<WalLink>(&entry)) return &e->metadata;
  if (const auto* e = std::get_if<WalUpdatePayload>(&entry)) return &e->payload;
  return nullptr;
}

Json parse_logged_value(const std::string& text) {
  // A text that does not parse becomes a null value rather than a failure, so replay carries on
  // past a damaged entry.
  auto v = json_parse(text);
  return v ? std::move(*v) : Json();
}

template <class T>
bool vector_change_of(const WalEntry<T>& entry, VectorChange& out) {
  if (const auto* e = std::get_if<WalInsert<T>>(&entry)) {
    out = {VectorChange::Kind::Insert, e->id};
  } else if (const auto* e = std::get_if<WalDelete>(&entry)) {
    out = {VectorChange::Kind::Delete, e->id};
  } else if (const auto* e = std::get_if<WalUpdateVector<T>>(&entry)) {
    out = {VectorChange::Kind::UpdateVector, e->id};
  } else {
    return false;
  }
  return true;
}

// The definitions live in this file rather than the header, so each template is instantiated here
// once for every element type the list macro names.
#define VZ_INSTANTIATE(T)                                                                           \
  template void apply_entry<T>(MemTable<T>&, WalEntry<T>&, Json, ApplyOrigin, ValueText);           \
  template const std::string* logged_value_text<T>(const WalEntry<T>&);                             \
  template bool vector_change_of<T>(const WalEntry<T>&, VectorChange&);                             \
  template std::uint64_t keyword_listing<T>(const MemTable<T>&, std::string_view);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
