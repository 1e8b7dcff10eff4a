// The one place a logged change reaches the store. Single writes, transaction commits and log replay
// each check first what they must (their refusals stay with them: a single write validates before it
// logs, a commit validates the whole transaction first, replay skips what no longer applies), then hand
// each logged entry here, with its payload or edge metadata as a value, so that a write, a commit and
// the replay of the same log leave the same store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/property_key.hpp"
#include "json.hpp"
#include "storage/log_entry.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

enum class ApplyOrigin {
  Write,   // a single write or a commit: the entry was validated before it was logged
  Replay,  // an entry read back from the log at open
};

// How the value handed with an entry relates to the entry's JSON text.
enum class ValueText {
  Separate,  // the value was read back from the text, or stands in for a damaged one: the store writes
             // its own text of the value
  Compact,   // the text is json_compact(value), as the writer produced it: the store keeps that text
             // (moved out of the entry) instead of serialising the value a second time
};

// Applies one log entry to the store. `value` is the entry's payload (insert, payload update) or edge
// metadata (link) as a value, ignored for the other kinds. The store's own refusals are discarded (they
// mean nothing changed). A replayed insert is placed without the write path's checks and without the
// graph-index upkeep, which replay hands the entry to afterwards; the transaction markers change
// nothing. Index definitions are built or dropped, texts and keywords added to the text index (for a
// node that is not live, nothing). With ValueText::Compact the entry's payload text is moved out of it.
template <class T>
void apply_entry(MemTable<T>& store, WalEntry<T>& entry, Json value, ApplyOrigin origin = ApplyOrigin::Write,
                 ValueText text = ValueText::Separate);

// The property index kind of a logged index definition (0 hash, 1 ordered, 2 composite, 3 bitmap);
// none for any other value.
std::optional<PropertyIndexKind> index_kind_of(std::uint32_t logged);

// How many times the keyword (lower-cased as the text index stores it) is listed in the store's text
// index: the `listed` of the next IndexKeyword record is this + 1.
template <class T>
std::uint64_t keyword_listing(const MemTable<T>& store, std::string_view keyword);

// The logged JSON text of an insert, a link or a payload update; nullptr for the other kinds.
template <class T>
const std::string* logged_value_text(const WalEntry<T>& entry);

// The value a logged text stands for; null when the text does not parse (the log only ever holds texts
// the writer produced, so this happens only to damaged entries replay keeps going past).
Json parse_logged_value(const std::string& text);

// The vector change an entry makes (insert, delete, vector update), for the graph index upkeep; false
// for the other kinds.
template <class T>
bool vector_change_of(const WalEntry<T>& entry, VectorChange& out);

}  // namespace vizodozav
