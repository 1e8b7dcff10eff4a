#include "database/replay.hpp"

#include "database/apply.hpp"
#include "log.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view TARGET = "vizodozav::database::transaction";

}  // namespace

template <class T>
Result<void> replay_entry(MemTable<T>& store, WalEntry<T>&& entry) {
  if (auto* ins = std::get_if<WalInsert<T>>(&entry)) {
    if (ins->vector.size() != store.dim())
      return fail(UlvarenError::dimension_mismatch(store.dim(), ins->vector.size()));
    const std::uint64_t id = ins->id;
    if (store.contains(id)) {
      log::debug(TARGET, "WAL 回放跳过已存在的节点 (WAL replay skipped existing node) {}", id);
    } else if (id != 0) {
      apply_entry(store, entry, parse_logged_value(ins->payload), ApplyOrigin::Replay);
      // The replay insert leaves the graph index alone; hand it the insert as a commit would.
      if (store.contains(id)) {
        const VectorChange change{VectorChange::Kind::Insert, id};
        store.duroro_sync_tx_entries(std::span<const VectorChange>(&change, 1));
      }
    }
    store.raise_next_id_past(id);
    return {};
  }
  if (auto* upd = std::get_if<WalUpdateVector<T>>(&entry);
      upd != nullptr && upd->vector.size() != store.dim() && store.contains(upd->id))
    return fail(UlvarenError::dimension_mismatch(store.dim(), upd->vector.size()));
  // What no longer applies (an end or a node that is not live) the store refuses, and nothing changes.
  const std::string* text = logged_value_text(entry);
  apply_entry(store, entry, text != nullptr ? parse_logged_value(*text) : Json(), ApplyOrigin::Replay);
  return {};
}

#define VZ_INSTANTIATE(T) template Result<void> replay_entry<T>(MemTable<T>&, WalEntry<T> &&);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
