#include "database/transaction.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "database/apply.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();
constexpr const char* TX_NON_FINITE_VECTOR = "向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)";

template <class T>
Result<void> check_vector(std::span<const T> v, std::size_t dim) {
  if (v.size() != dim) return fail(UlvarenError::dimension_mismatch(dim, v.size()));
  if constexpr (!std::is_same_v<T, std::uint64_t>) {
    for (const T& x : v)
      if (!std::isfinite(static_cast<float>(x)))
        return fail(UlvarenError::invalid_vector(TX_NON_FINITE_VECTOR));
  }
  return {};
}

// The working state of one validation pass.
template <class T>
struct TxState {
  const MemTable<T>& store;
  std::uint64_t candidate;
  std::unordered_set<std::uint64_t> created;
  std::unordered_set<std::uint64_t> deleted;

  bool present(std::uint64_t id) const {
    if (deleted.contains(id)) return false;
    return created.contains(id) || store.contains(id);
  }
  Result<void> require(std::uint64_t id) const {
    if (!present(id)) return fail(UlvarenError::node_not_found(id));
    return {};
  }
};

Result<std::string> payload_text(const Json& payload) {
  std::string text = json_compact(payload);
  if (text.size() > MAX_PAYLOAD_BYTES)
    return fail(UlvarenError::payload_too_large(text.size(), MAX_PAYLOAD_BYTES));
  return text;
}

}  // namespace

template <class T>
Result<std::uint64_t> validate_tx_ops(const MemTable<T>& store, std::span<const TxOp<T>> ops) {
  TxState<T> st{store, store.next_id(), {}, {}};
  std::uint64_t inserts = 0;
  for (const TxOp<T>& op : ops) {
    Result<void> r = std::visit(
        [&](const auto& o) -> Result<void> {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, TxInsert<T>>) {
            VZ_TRY_VOID(check_vector<T>(o.vector, store.dim()));
            if (st.candidate == MAX_ID) return fail(UlvarenError::invalid_input(ID_SPACE_EXHAUSTED));
            st.created.insert(st.candidate);
            ++st.candidate;
            ++inserts;
          } else if constexpr (std::is_same_v<O, TxInsertWithId<T>>) {
            if (o.id == 0) return fail(UlvarenError::invalid_input(ID_ZERO_RESERVED));
            // An id deleted earlier in the list may be created again, once: it then counts as created.
            const bool recreated = st.deleted.contains(o.id);
            if (!recreated && (st.created.contains(o.id) || store.contains(o.id)))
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
            VZ_TRY_VOID(st.require(o.src));
            VZ_TRY_VOID(st.require(o.dst));
            VZ_TRY_VOID(MemTable<T>::validate_edge_fields(o.label, o.metadata, o.weight));
          } else if constexpr (std::is_same_v<O, TxDelete>) {
            VZ_TRY_VOID(st.require(o.id));
            st.deleted.insert(o.id);
            st.created.erase(o.id);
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
Result<std::vector<WalEntry<T>>> lower_tx_ops(const MemTable<T>& store, std::vector<TxOp<T>>&& ops,
                                              std::vector<std::uint64_t>& ids,
                                              std::vector<std::optional<Json>>* values) {
  std::vector<WalEntry<T>> entries;
  entries.reserve(ops.size());
  if (values != nullptr) values->assign(ops.size(), std::nullopt);
  // Keeps the value of entry i when its text reads back as exactly this value.
  auto keep = [&](std::size_t i, Json& v) {
    if (values != nullptr && json_compact_round_trips(v)) (*values)[i] = std::move(v);
  };
  std::uint64_t candidate = store.next_id();
  for (TxOp<T>& op : ops) {
    const std::size_t index = entries.size();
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
            auto text = payload_text(o.payload);
            if (!text) return fail(std::move(text).error());
            entries.emplace_back(WalInsert<T>{id, std::move(o.vector), std::move(*text)});
            keep(index, o.payload);
            ids.push_back(id);
          } else if constexpr (std::is_same_v<O, TxUpsertEdge>) {
            entries.emplace_back(
                WalLink{o.src, o.dst, std::move(o.label), o.weight, json_compact(o.metadata)});
            keep(index, o.metadata);
          } else if constexpr (std::is_same_v<O, TxDelete>) {
            entries.emplace_back(WalDelete{o.id});
          } else if constexpr (std::is_same_v<O, TxUnlink>) {
            entries.emplace_back(WalUnlink{o.src, o.dst});
          } else if constexpr (std::is_same_v<O, TxUnlinkLabel>) {
            entries.emplace_back(WalUnlinkLabel{o.src, o.dst, std::move(o.label)});
          } else if constexpr (std::is_same_v<O, TxUpdatePayload>) {
            auto text = payload_text(o.payload);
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
  return entries;
}

template <class T>
void apply_committed_entries(MemTable<T>& store, std::span<const WalEntry<T>> entries,
                             std::span<std::optional<Json>> values) {
  // The value kept for entry i, or its logged text parsed.
  auto value_of = [&](std::size_t i, const WalEntry<T>& entry) -> Json {
    if (i < values.size() && values[i].has_value()) return std::move(*values[i]);
    const std::string* text = logged_value_text(entry);
    return text != nullptr ? parse_logged_value(*text) : Json();
  };
  // Cleared on every path, also when a store operation unwinds.
  struct TransactionFlag {
    MemTable<T>& s;
    explicit TransactionFlag(MemTable<T>& m) : s(m) { s.set_in_transaction(true); }
    ~TransactionFlag() { s.set_in_transaction(false); }
  };
  std::optional<TransactionFlag> flag(std::in_place, store);
  // Validation before the log write keeps the store from refusing any of these.
  for (std::size_t i = 0; i < entries.size(); ++i) apply_entry(store, entries[i], value_of(i, entries[i]));
  flag.reset();
  store.duroro_sync_tx_entries(entries);
}

std::uint64_t transaction_timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

#define VZ_INSTANTIATE(T)                                                                               \
  template Result<std::uint64_t> validate_tx_ops<T>(const MemTable<T>&, std::span<const TxOp<T>>);      \
  template Result<std::vector<WalEntry<T>>> lower_tx_ops<T>(const MemTable<T>&, std::vector<TxOp<T>>&&, \
                                                            std::vector<std::uint64_t>&,                \
                                                            std::vector<std::optional<Json>>*);         \
  template void apply_committed_entries<T>(MemTable<T>&, std::span<const WalEntry<T>>,                  \
                                           std::span<std::optional<Json>>);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
