#include "database/apply.hpp"

#include <type_traits>

#include "vector.hpp"

namespace vizodozav {

template <class T>
void apply_entry(MemTable<T>& store, const WalEntry<T>& entry, Json value, ApplyOrigin origin) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WalInsert<T>>) {
          if (origin == ApplyOrigin::Replay)
            (void)store.insert_replayed(e.id, e.vector, std::move(value));
          else
            (void)store.insert_with_id(e.id, e.vector, std::move(value));
        } else if constexpr (std::is_same_v<E, WalLink>) {
          (void)store.upsert_edge(e.src, e.dst, e.label, std::move(value), e.weight);
        } else if constexpr (std::is_same_v<E, WalDelete>) {
          (void)store.remove(e.id);
        } else if constexpr (std::is_same_v<E, WalUnlink>) {
          (void)store.unlink(e.src, e.dst);
        } else if constexpr (std::is_same_v<E, WalUnlinkLabel>) {
          (void)store.unlink_label(e.src, e.dst, e.label);
        } else if constexpr (std::is_same_v<E, WalUpdatePayload>) {
          (void)store.update_payload(e.id, std::move(value));
        } else if constexpr (std::is_same_v<E, WalUpdateVector<T>>) {
          (void)store.update_vector(e.id, e.vector);
        }
      },
      entry);
}

template <class T>
const std::string* logged_value_text(const WalEntry<T>& entry) {
  if (const auto* e = std::get_if<WalInsert<T>>(&entry)) return &e->payload;
  if (const auto* e = std::get_if<WalLink>(&entry)) return &e->metadata;
  if (const auto* e = std::get_if<WalUpdatePayload>(&entry)) return &e->payload;
  return nullptr;
}

Json parse_logged_value(const std::string& text) {
  auto v = json_parse(text);
  return v ? std::move(*v) : Json();
}

#define VZ_INSTANTIATE(T)                                                                        \
  template void apply_entry<T>(MemTable<T>&, const WalEntry<T>&, Json, ApplyOrigin);             \
  template const std::string* logged_value_text<T>(const WalEntry<T>&);
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
