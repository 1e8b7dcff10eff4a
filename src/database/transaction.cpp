#include "database/transaction.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "database/apply.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();
constexpr const char* TX_NON_FINITE_VECTOR = "向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)";

template <class T>
Result<void> check_vector(std::span<const T> v, std::size_t dim) {
  if (v.size() != dim) return fail(UlvarenError::dimension_mismatch(dim, v.size()));
  if (!all_finite(v)) return fail(UlvarenError::invalid_vector(TX_NON_FINITE_VECTOR));
  return {};
}

// The working state of one validation pass.
template <class T>
struct TxState {
  const MemTable<T>& store;
  std::uint64_t candidate;
  // Ids chosen at commit come in ascending runs [first, end): a batch of inserts costs one run, not one
  // set entry per node.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chosen_runs;
  std::unordered_set<std::uint64_t> created;  // ids given by the operations
  std::unordered_set<std::uint64_t> deleted;
  // Edge ends already found present, so a node linked many times in one list is looked up once; a
  // delete in the list takes its id out again.
  std::unordered_set<std::uint64_t> live_ends;

  void choose(std::uint64_t id) {
    if (!chosen_runs.empty() && chosen_runs.back().second == id)
      chosen_runs.back().second = id + 1;
    else
      chosen_runs.emplace_back(id, id + 1);
  }
  bool chosen(std::uint64_t id) const {
    auto it = std::upper_bound(chosen_runs.begin(), chosen_runs.end(), id,
                               [](std::uint64_t v, const auto& run) { return v < run.first; });
    return it != chosen_runs.begin() && id < std::prev(it)->second;
  }
  // A deleted id is looked up in `deleted` first, so `created` and the runs may still name it.
  bool was_created(std::uint64_t id) const { return created.contains(id) || chosen(id); }
  bool present(std::uint64_t id) const {
    if (deleted.contains(id)) return false;
    return was_created(id) || store.contains(id);
  }
  Result<void> require(std::uint64_t id) const {
    if (!present(id)) return fail(UlvarenError::node_not_found(id));
    return {};
  }
  Result<void> require_end(std::uint64_t id) {
    if (live_ends.contains(id)) return {};
    VZ_TRY_VOID(require(id));
    live_ends.insert(id);
    return {};
  }
  void remove(std::uint64_t id) {
    deleted.insert(id);
    live_ends.erase(id);
  }
};

// The ids a list without inserts and deletes requires to be live nodes: both ends of each link, the
// source of each unlink, the node of each update. Nothing in such a list creates or removes a node, so
// each is present exactly when the store holds it, wherever it stands in the list.
template <class T>
bool only_presence_checks(std::span<const TxOp<T>> ops, std::vector<std::uint64_t>& ids) {
  for (const TxOp<T>& op : ops) {
    if (const auto* o = std::get_if<TxUpsertEdge>(&op)) {
      ids.push_back(o->src);
      ids.push_back(o->dst);
    } else if (const auto* o = std::get_if<TxUnlink>(&op)) {
      ids.push_back(o->src);
    } else if (const auto* o = std::get_if<TxUnlinkLabel>(&op)) {
      ids.push_back(o->src);
    } else if (const auto* o = std::get_if<TxUpdatePayload>(&op)) {
      ids.push_back(o->id);
    } else if (const auto* o = std::get_if<TxUpdateVector<T>>(&op)) {
      ids.push_back(o->id);
    } else {
      return false;
    }
  }
  return true;
}

// Whether the store holds every id. Each distinct id is looked up once, in ascending order, so that
// neighbouring ids meet the store's map in neighbouring places: a load links each node many times, in no
// order. Distinct ids come from a bit per id when they span a range not much larger than their count,
// else from sorting.
template <class T>
bool all_present(const MemTable<T>& store, std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return true;
  const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
  const std::uint64_t first = *lo;
  const std::uint64_t span = *hi - first;
  if (span / 64 < ids.size()) {
    std::vector<std::uint64_t> bits(span / 64 + 1, 0);
    for (std::uint64_t id : ids) bits[(id - first) / 64] |= std::uint64_t{1} << ((id - first) % 64);
    for (std::size_t w = 0; w < bits.size(); ++w)
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1)
        if (!store.contains(first + w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)))) return false;
    return true;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) { return store.contains(id); });
}

Result<std::string> checked_payload_text(std::string text) {
  if (text.size() > MAX_PAYLOAD_BYTES)
    return fail(UlvarenError::payload_too_large(text.size(), MAX_PAYLOAD_BYTES));
  return text;
}

// The JSON value an operation logs as text (payload or edge metadata), or nullptr.
template <class T>
const Json* logged_value_of(const TxOp<T>& op) {
  if (const auto* o = std::get_if<TxInsert<T>>(&op)) return &o->payload;
  if (const auto* o = std::get_if<TxInsertWithId<T>>(&op)) return &o->payload;
  if (const auto* o = std::get_if<TxUpsertEdge>(&op)) return &o->metadata;
  if (const auto* o = std::get_if<TxUpdatePayload>(&op)) return &o->payload;
  return nullptr;
}

struct PreparedText {
  std::string text;
  bool round_trips = false;
};

// The text of a null value (edge metadata left out), made without the serialiser.
constexpr std::string_view NULL_TEXT = "null";

// Below this many operations a list is lowered on the calling thread alone.
constexpr std::size_t PARALLEL_LOWERING_MIN = 2048;

// Serialising the values is the costly part of lowering a long list, and each text depends on its own
// value only: a long list has them made on the data-parallel pool first (empty for a short one). The
// pool's work is isolated, so the calling thread, which holds the store lock, runs none of another
// caller's tasks meanwhile.
template <class T>
std::vector<PreparedText> prepare_texts(const std::vector<TxOp<T>>& ops, bool check_round_trips) {
  std::vector<PreparedText> out;
  if (ops.size() < PARALLEL_LOWERING_MIN) return out;
  // Null values need no preparing (lower_tx_ops writes their text itself): a list of plain links would
  // otherwise hold a prepared entry per operation for nothing.
  std::size_t structured = 0;
  for (const TxOp<T>& op : ops)
    if (const Json* v = logged_value_of<T>(op); v != nullptr && !v->is_null()) ++structured;
  if (structured < PARALLEL_LOWERING_MIN) return out;
  out.resize(ops.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ops.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        std::string buffer;
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          const Json* v = logged_value_of<T>(ops[i]);
                          if (v == nullptr || v->is_null()) continue;
                          // Built in a reused buffer, then copied once at its exact size: the store
                          // keeps the text as it is, and no growing buffer is left behind per text.
                          buffer.clear();
                          json_compact_into(*v, buffer);
                          out[i].text = std::string(buffer.data(), buffer.size());
                          out[i].round_trips = check_round_trips && json_compact_round_trips(*v);
                        }
                      });
  });
  return out;
}

// Links are applied in the order they came, each probing the edge maps at ids in no order: the map entries
// of a link a few places ahead are asked for while the current one is applied, so that their cache misses
// overlap instead of following each other.
constexpr std::size_t PREFETCH_AHEAD = 8;

template <class Map>
void prefetch_entry(const Map& map, std::uint64_t key) {
  if (map.bucket_count() == 0) return;
  const std::size_t bucket = map.bucket(key);
  auto it = map.begin(bucket);
  if (it != map.end(bucket)) __builtin_prefetch(&*it);
}

}  // namespace

Result<std::string> payload_text(const Json& payload) {
  return checked_payload_text(json_compact(payload));
}

template <class T>
Result<std::uint64_t> validate_tx_ops(const MemTable<T>& store, std::span<const TxOp<T>> ops) {
  {
    // A list that creates and removes no node (a load of links) has its ids checked once each, then
    // every operation's own fields in list order. When an id is missing, the walk below finds the first
    // operation that fails and its error.
    std::vector<std::uint64_t> ids;
    if (only_presence_checks<T>(ops, ids) && all_present(store, ids)) {
      std::vector<std::uint64_t>().swap(ids);
      for (const TxOp<T>& op : ops) {
        if (const auto* o = std::get_if<TxUpsertEdge>(&op)) {
          VZ_TRY_VOID(MemTable<T>::validate_edge_fields(o->label, o->metadata, o->weight));
        } else if (const auto* o = std::get_if<TxUpdateVector<T>>(&op)) {
          VZ_TRY_VOID(check_vector<T>(o->vector, store.dim()));
        }
      }
      return std::uint64_t{0};
    }
  }
  TxState<T> st{store, store.next_id(), {}, {}, {}, {}};
  std::uint64_t inserts = 0;
  for (const TxOp<T>& op : ops) {
    Result<void> r = std::visit(
        [&](const auto& o) -> Result<void> {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, TxInsert<T>>) {
            VZ_TRY_VOID(check_vector<T>(o.vector, store.dim()));
            if (st.candidate == MAX_ID) return fail(UlvarenError::invalid_input(ID_SPACE_EXHAUSTED));
            st.choose(st.candidate);
            ++st.candidate;
            ++inserts;
          } else if constexpr (std::is_same_v<O, TxInsertWithId<T>>) {
            if (o.id == 0) return fail(UlvarenError::invalid_input(ID_ZERO_RESERVED));
            // An id deleted earlier in the list may be created again, once: it then counts as created.
            const bool recreated = st.deleted.contains(o.id);
            if (!recreated && (st.was_created(o.id) || store.contains(o.id)))
              return fail(UlvarenError::node_already_exists(o.id));
            VZ_TRY_VOID(check_vector<T>(o.vector, store.dim()));
            if (o.id >= st.candidate) {
              if (o.id == MAX_ID) return fail(UlvarenError::invalid_input(ID_SPACE_EXHAUSTED));
              st.candidate = o.id + 1;
            }
            if (recreated) st.deleted.erase(o.id);
            st.created.insert(o.id);
            ++inserts;
          } else if constexpr (std::is_same_v<O, TxUpsertEdge>) {
            VZ_TRY_VOID(st.require_end(o.src));
            VZ_TRY_VOID(st.require_end(o.dst));
            VZ_TRY_VOID(MemTable<T>::validate_edge_fields(o.label, o.metadata, o.weight));
          } else if constexpr (std::is_same_v<O, TxDelete>) {
            VZ_TRY_VOID(st.require(o.id));
            st.remove(o.id);
          } else if constexpr (std::is_same_v<O, TxUnlink> || std::is_same_v<O, TxUnlinkLabel>) {
            VZ_TRY_VOID(st.require(o.src));
          } else if constexpr (std::is_same_v<O, TxUpdatePayload>) {
            VZ_TRY_VOID(st.require(o.id));
          } else {
            static_assert(std::is_same_v<O, TxUpdateVector<T>>);
            VZ_TRY_VOID(st.require(o.id));
            VZ_TRY_VOID(check_vector<T>(o.vector, store.dim()));
          }
          return {};
        },
        op);
    if (!r) return fail(std::move(r).error());
  }
  return inserts;
}

template <class T>
void drop_unlinks_matching_nothing(std::vector<TxOp<T>>& ops) {
  std::erase_if(ops, [](const TxOp<T>& op) {
    if (const auto* o = std::get_if<TxUnlink>(&op)) return o->dst == MAX_ID;
    if (const auto* o = std::get_if<TxUnlinkLabel>(&op)) return o->dst == MAX_ID;
    return false;
  });
}

template <class T>
Result<TxEntryChunks<T>> lower_tx_ops(const MemTable<T>& store, std::vector<TxOp<T>>&& ops,
                                      std::vector<std::uint64_t>& ids, std::vector<std::optional<Json>>* values) {
  TxEntryChunks<T> chunks;
  chunks.reserve((ops.size() + TX_ENTRY_CHUNK - 1) / TX_ENTRY_CHUNK);
  std::size_t lowered = 0;
  // The chunk the next entry goes to.
  auto entries_for_next = [&]() -> std::vector<WalEntry<T>>& {
    if (chunks.empty() || chunks.back().size() == TX_ENTRY_CHUNK) {
      chunks.emplace_back().reserve(std::min(TX_ENTRY_CHUNK, ops.size() - lowered));
    }
    return chunks.back();
  };
  if (values != nullptr) values->clear();
  std::vector<PreparedText> prepared = prepare_texts<T>(ops, values != nullptr);
  // The compact text of the value of operation i, made here or beforehand.
  auto text_of = [&](std::size_t i, const Json& v) -> std::string {
    if (v.is_null()) return std::string(NULL_TEXT);
    if (i < prepared.size()) return std::move(prepared[i].text);
    return json_compact(v);
  };
  // Keeps the value of entry i when its text reads back as exactly this value. A null is not kept:
  // applying its entry makes it from the text as cheaply (apply_committed_entries), and a list of plain
  // links then needs no list of values at all.
  auto keep = [&](std::size_t i, Json& v) {
    if (values == nullptr || v.is_null()) return;
    const bool round_trips = i < prepared.size() ? prepared[i].round_trips : json_compact_round_trips(v);
    if (!round_trips) return;
    if (values->empty()) values->assign(ops.size(), std::nullopt);
    (*values)[i] = std::move(v);
  };
  std::uint64_t candidate = store.next_id();
  for (TxOp<T>& op : ops) {
    const std::size_t index = lowered++;
    std::vector<WalEntry<T>>& entries = entries_for_next();
    Result<void> r = std::visit(
        [&](auto& o) -> Result<void> {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, TxInsert<T>> || std::is_same_v<O, TxInsertWithId<T>>) {
            std::uint64_t id;
            if constexpr (std::is_same_v<O, TxInsert<T>>) {
              id = candidate++;
            } else {
              id = o.id;
              if (id >= candidate) candidate = id + 1;
            }
            auto text = checked_payload_text(text_of(index, o.payload));
            if (!text) return fail(std::move(text).error());
            entries.emplace_back(WalInsert<T>{id, std::move(o.vector), std::move(*text)});
            keep(index, o.payload);
            ids.push_back(id);
          } else if constexpr (std::is_same_v<O, TxUpsertEdge>) {
            entries.emplace_back(
                WalLink{o.src, o.dst, std::move(o.label), o.weight, text_of(index, o.metadata)});
            keep(index, o.metadata);
          } else if constexpr (std::is_same_v<O, TxDelete>) {
            entries.emplace_back(WalDelete{o.id});
          } else if constexpr (std::is_same_v<O, TxUnlink>) {
            entries.emplace_back(WalUnlink{o.src, o.dst});
          } else if constexpr (std::is_same_v<O, TxUnlinkLabel>) {
            entries.emplace_back(WalUnlinkLabel{o.src, o.dst, std::move(o.label)});
          } else if constexpr (std::is_same_v<O, TxUpdatePayload>) {
            auto text = checked_payload_text(text_of(index, o.payload));
            if (!text) return fail(std::move(text).error());
            entries.emplace_back(WalUpdatePayload{o.id, std::move(*text)});
            keep(index, o.payload);
          } else {
            entries.emplace_back(WalUpdateVector<T>{o.id, std::move(o.vector)});
          }
          return {};
        },
        op);
    if (!r) return fail(std::move(r).error());
  }
  return chunks;
}

template <class T>
void apply_committed_entries(MemTable<T>& store, TxEntryChunks<T>& entries, std::span<std::optional<Json>> values) {
  // Cleared on every path, also when a store operation unwinds.
  struct TransactionFlag {
    MemTable<T>& s;
    explicit TransactionFlag(MemTable<T>& m) : s(m) { s.set_in_transaction(true); }
    ~TransactionFlag() { s.set_in_transaction(false); }
  };
  std::vector<VectorChange> changes;
  {
    TransactionFlag flag(store);
    // Validation before the log write keeps the store from refusing any of these.
    std::size_t i = 0;
    const EdgeStore& edges = store.edges();
    for (std::vector<WalEntry<T>>& chunk : entries) {
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        if (k + PREFETCH_AHEAD < chunk.size())
          if (const auto* link = std::get_if<WalLink>(&chunk[k + PREFETCH_AHEAD])) {
            prefetch_entry(edges.out_lists(), link->src);
            prefetch_entry(edges.in_degrees(), link->dst);
            prefetch_entry(edges.incoming_lists(), link->dst);
          }
        WalEntry<T>& entry = chunk[k];
        VectorChange change;
        if (vector_change_of(entry, change)) changes.push_back(change);
        if (i < values.size() && values[i].has_value()) {
          // The kept value is what its logged text reads back as, and that text is its compact form.
          apply_entry(store, entry, std::move(*values[i++]), ApplyOrigin::Write, ValueText::Compact);
          continue;
        }
        ++i;
        const std::string* text = logged_value_text(entry);
        apply_entry(store, entry, text != nullptr && *text != NULL_TEXT ? parse_logged_value(*text) : Json());
      }
      // Applied: its memory can hold the edges and nodes the next chunks become.
      std::vector<WalEntry<T>>().swap(chunk);
    }
    entries.clear();
  }
  store.duroro_sync_tx_entries(changes);
}

std::uint64_t transaction_timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

#define VZ_INSTANTIATE(T)                                                                               \
  template Result<std::uint64_t> validate_tx_ops<T>(const MemTable<T>&, std::span<const TxOp<T>>);      \
  template void drop_unlinks_matching_nothing<T>(std::vector<TxOp<T>>&);                                \
  template Result<TxEntryChunks<T>> lower_tx_ops<T>(const MemTable<T>&, std::vector<TxOp<T>>&&,         \
                                                    std::vector<std::uint64_t>&,                        \
                                                    std::vector<std::optional<Json>>*);                 \
  template void apply_committed_entries<T>(MemTable<T>&, TxEntryChunks<T>&, std::span<std::optional<Json>>);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
