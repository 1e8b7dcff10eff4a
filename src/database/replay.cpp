#include "database/replay.hpp"

#include <limits>

#include "log.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view TARGET = "vizodozav::database::transaction";

Json parse_or_null(const std::string& text) {
  auto v = json_parse(text);
  return v ? std::move(*v) : Json();
}

template <class T>
void raise_next_id(MemTable<T>& store, std::uint64_t id) {
  if (id != std::numeric_limits<std::uint64_t>::max() && id + 1 > store.next_id) store.next_id = id + 1;
}

}  // namespace

template <class T>
Result<void> replay_entry(MemTable<T>& store, WalEntry<T>&& entry) {
  if (auto* ins = std::get_if<WalInsert<T>>(&entry)) {
    if (ins->vector.size() != store.dim)
      return fail(UlvarenError::dimension_mismatch(store.dim, ins->vector.size()));
    const std::uint64_t id = ins->id;
    if (store.contains(id)) {
      log::debug(TARGET, "WAL 回放跳过已存在的节点 (WAL replay skipped existing node) {}", id);
    } else if (id != 0) {
      if (store.insert_replayed(id, ins->vector, parse_or_null(ins->payload))) {
        // The replay insert leaves the graph index alone; hand it the insert as a commit would.
        store.duroro_sync_tx_entries(std::span<const WalEntry<T>>(&entry, 1));
      }
    }
    raise_next_id(store, id);
    return {};
  }
  if (auto* upd = std::get_if<WalUpdateVector<T>>(&entry);
      upd != nullptr && upd->vector.size() != store.dim && store.contains(upd->id))
    return fail(UlvarenError::dimension_mismatch(store.dim, upd->vector.size()));
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WalLink>) {
          if (store.contains(e.src) && store.contains(e.dst))
            (void)store.upsert_edge(e.src, e.dst, std::move(e.label), parse_or_null(e.metadata), e.weight);
        } else if constexpr (std::is_same_v<E, WalDelete>) {
          if (store.contains(e.id)) (void)store.remove(e.id);
        } else if constexpr (std::is_same_v<E, WalUnlink>) {
          if (store.contains(e.src)) (void)store.unlink(e.src, e.dst);
        } else if constexpr (std::is_same_v<E, WalUnlinkLabel>) {
          if (store.contains(e.src)) (void)store.unlink_label(e.src, e.dst, e.label);
        } else if constexpr (std::is_same_v<E, WalUpdatePayload>) {
          if (store.contains(e.id)) (void)store.update_payload(e.id, parse_or_null(e.payload));
        } else if constexpr (std::is_same_v<E, WalUpdateVector<T>>) {
          if (store.contains(e.id)) (void)store.update_vector(e.id, e.vector);
        }
      },
      entry);
  return {};
}

#define VZ_INSTANTIATE(T) template Result<void> replay_entry<T>(MemTable<T>&, WalEntry<T> &&);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
