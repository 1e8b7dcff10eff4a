// A hash map from 64-bit node ids to small values, for the long-lived maps that hold one entry per stored
// vector (the store's id -> slot, the graph index's id -> position).
//
// A node-based std::unordered_map spends a heap node (next pointer, key, value, allocator header: 32 bytes
// for a 16-byte entry) plus a bucket pointer per entry. This map keeps keys and values in two flat arrays
// (open addressing, linear probing, at most 4/5 full), so an entry costs (8 + sizeof(V)) / load bytes:
// 15 to 30 for a 4-byte value, 20 to 40 for an 8-byte one, and close to the lower figure after the
// reserve(n) of a bulk insert.
//
// Erasing moves later entries of the same probe run back into the hole (no tombstones), so lookups stay
// short after any mix of inserts and erases. Key 0 marks a free cell; an entry with key 0 (node ids are
// never 0, but the map does not rely on it) is kept aside.
//
// The map has no iteration: its order would depend on the hash and the history of the table, so nothing
// that reaches a result or a file can depend on it. Every insert may move entries, and every insert or
// erase invalidates iterators and references. `at` of an absent key throws std::out_of_range, as the
// standard maps do. (graph/id_map.hpp is the traversals' scratch map: insert-only, sized for speed.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vizodozav {

template <class V>
class FlatIdMap {
 public:
  // What an iterator points to: the key and the value, as a map's value_type gives them.
  template <class Val>
  struct Ref {
    const std::uint64_t& first;
    Val& second;
  };
  template <class Val>
  class Iter {
   public:
    Iter() = default;
    Iter(const std::uint64_t* key, Val* val) : key_(key), val_(val) {}
    template <class Other>
    requires std::is_const_v<Val> && (!std::is_const_v<Other>)
    Iter(const Iter<Other>& o)  // NOLINT(google-explicit-constructor): iterator to const_iterator
        : key_(o.key_), val_(o.val_) {}

    Ref<Val> operator*() const { return {*key_, *val_}; }
    // `it->second` reaches the value through a proxy that holds the pair of references.
    struct Arrow {
      Ref<Val> ref;
      const Ref<Val>* operator->() const { return &ref; }
    };
    Arrow operator->() const { return Arrow{**this}; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.key_ == b.key_; }

   private:
    template <class>
    friend class Iter;
    friend class FlatIdMap;
    const std::uint64_t* key_ = nullptr;
    Val* val_ = nullptr;
  };
  using key_type = std::uint64_t;
  using mapped_type = V;
  using iterator = Iter<V>;
  using const_iterator = Iter<const V>;

  FlatIdMap() = default;

  std::size_t size() const { return count_ + (zero_held_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  std::size_t max_size() const { return std::size_t{1} << 60; }
  // Entries the map can still take without growing its arrays.
  std::size_t free_room() const {
    const std::size_t limit = limit_of(keys_.size());
    return limit > count_ ? limit - count_ : 0;
  }
  // Heap bytes of the two arrays.
  std::size_t memory_bytes() const {
    return keys_.capacity() * sizeof(std::uint64_t) + vals_.capacity() * sizeof(V);
  }

  iterator end() { return {}; }
  const_iterator end() const { return {}; }
  iterator find(std::uint64_t key) {
    if (key == 0) return zero_held_ ? iterator(&kZeroKey, &zero_val_) : end();
    const std::size_t i = cell_of(key);
    return i == kNone ? end() : iterator(&keys_[i], &vals_[i]);
  }
  const_iterator find(std::uint64_t key) const { return const_cast<FlatIdMap*>(this)->find(key); }
  bool contains(std::uint64_t key) const { return find(key) != end(); }
  std::size_t count(std::uint64_t key) const { return contains(key) ? 1 : 0; }
  V& at(std::uint64_t key) {
    const iterator it = find(key);
    if (it == end()) throw std::out_of_range("FlatIdMap::at");
    return *it.val_;
  }
  const V& at(std::uint64_t key) const { return const_cast<FlatIdMap*>(this)->at(key); }

  // Inserts (key, value) unless the key is held; returns where the key is and whether it was inserted.
  std::pair<iterator, bool> try_emplace(std::uint64_t key, V value) {
    if (key == 0) {
      const bool fresh = !zero_held_;
      if (fresh) {
        zero_val_ = std::move(value);
        zero_held_ = true;
      }
      return {iterator(&kZeroKey, &zero_val_), fresh};
    }
    if (std::size_t i = cell_of(key); i != kNone) return {iterator(&keys_[i], &vals_[i]), false};
    if (count_ + 1 > limit_of(keys_.size())) rehash(std::max(capacity_for(count_ + 1), 2 * keys_.size()));
    std::size_t i = home(key, keys_.size());
    while (keys_[i] != 0) i = next(i);
    keys_[i] = key;
    vals_[i] = std::move(value);
    ++count_;
    return {iterator(&keys_[i], &vals_[i]), true};
  }
  V& operator[](std::uint64_t key) { return *try_emplace(key, V{}).first.val_; }

  // Erases the entry `it` points to (an iterator of this map, not end()).
  void erase(const_iterator it) {
    if (it.key_ == &kZeroKey) {
      zero_held_ = false;
      zero_val_ = V{};
      return;
    }
    erase_cell(static_cast<std::size_t>(it.key_ - keys_.data()));
  }
  std::size_t erase(std::uint64_t key) {
    const const_iterator it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  void clear() {
    keys_.clear();
    vals_.clear();
    count_ = 0;
    zero_held_ = false;
    zero_val_ = V{};
  }
  // Room for n entries in all without growing (never shrinks). A reserve that has to grow grows by at least
  // an eighth: callers that reserve one more entry before each insert still move each entry a bounded
  // number of times, while a bulk insert's reserve leaves the arrays nearly exactly filled.
  void reserve(std::size_t n) {
    if (n > limit_of(keys_.size())) rehash(std::max(capacity_for(n), keys_.size() + keys_.size() / 8));
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kMinCells = 8;
  static constexpr std::uint64_t kZeroKey = 0;

  // At most 4/5 of the cells hold an entry, so a probe always meets a free cell.
  static std::size_t limit_of(std::size_t cells) { return cells / 5 * 4 + cells % 5 * 4 / 5; }
  static std::size_t capacity_for(std::size_t n) {
    const std::size_t cells = n / 4 * 5 + (n % 4 * 5 + 3) / 4;  // ceil(n · 5/4)
    return cells < kMinCells ? kMinCells : cells;
  }
  // The cell a key's probe starts at: the key's bits mixed (so that runs of ids spread over the table),
  // then scaled onto [0, cells) by a multiply, which needs no power-of-two table size.
  static std::size_t home(std::uint64_t key, std::size_t cells) {
    std::uint64_t h = key;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * cells) >> 64);
  }
  std::size_t next(std::size_t i) const { return i + 1 == keys_.size() ? 0 : i + 1; }
  std::size_t cell_of(std::uint64_t key) const {
    if (count_ == 0) return kNone;
    std::size_t i = home(key, keys_.size());
    while (keys_[i] != 0) {
      if (keys_[i] == key) return i;
      i = next(i);
    }
    return kNone;
  }
  void erase_cell(std::size_t hole) {
    // Entries after the hole in its probe run move back into it when their probe starts at or before the
    // hole (cyclically), so that every entry stays reachable from its home cell without free cells between.
    const std::size_t cells = keys_.size();
    for (std::size_t j = next(hole); keys_[j] != 0; j = next(j)) {
      const std::size_t h = home(keys_[j], cells);
      const std::size_t from_home = j >= h ? j - h : j + cells - h;
      const std::size_t from_hole = j >= hole ? j - hole : j + cells - hole;
      if (from_home >= from_hole) {
        keys_[hole] = keys_[j];
        vals_[hole] = std::move(vals_[j]);
        hole = j;
      }
    }
    keys_[hole] = 0;
    vals_[hole] = V{};
    --count_;
  }
  void rehash(std::size_t cells) {
    std::vector<std::uint64_t> keys(cells, 0);
    std::vector<V> vals(cells);
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j] == 0) continue;
      std::size_t i = home(keys_[j], cells);
      while (keys[i] != 0) i = i + 1 == cells ? 0 : i + 1;
      keys[i] = keys_[j];
      vals[i] = std::move(vals_[j]);
    }
    keys_.swap(keys);
    vals_.swap(vals);
  }

  std::vector<std::uint64_t> keys_;  // 0 = free cell
  std::vector<V> vals_;
  std::size_t count_ = 0;  // entries in the arrays (the key-0 entry not counted)
  V zero_val_{};
  bool zero_held_ = false;
};

}  // namespace vizodozav
