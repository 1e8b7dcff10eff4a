// A hash map from node id to a small value with open addressing: the visited and parent maps of the
// traversals, where a node-based map spends most of the walk allocating. Not thread-safe; ids are any
// u64 (0 is kept apart, since it marks empty buckets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vizodozav {

template <class V>
class IdMap {
 public:
  explicit IdMap(std::size_t expected = 16) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    keys_.assign(cap, 0);
    vals_.resize(cap);
    mask_ = cap - 1;
  }

  std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  const V* find(std::uint64_t key) const {
    if (key == 0) return has_zero_ ? &zero_val_ : nullptr;
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == key) return &vals_[i];
      if (keys_[i] == 0) return nullptr;
    }
  }

  // Inserts or replaces.
  void assign(std::uint64_t key, const V& val) {
    if (key == 0) {
      has_zero_ = true;
      zero_val_ = val;
      return;
    }
    if ((size_ + 1) * 2 > keys_.size()) grow();
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == key) {
        vals_[i] = val;
        return;
      }
      if (keys_[i] == 0) {
        keys_[i] = key;
        vals_[i] = val;
        ++size_;
        return;
      }
    }
  }

 private:
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  void grow() {
    std::vector<std::uint64_t> old_keys = std::move(keys_);
    std::vector<V> old_vals = std::move(vals_);
    keys_.assign(old_keys.size() * 2, 0);
    vals_.assign(old_keys.size() * 2, V{});
    mask_ = keys_.size() - 1;
    size_ = 0;
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] != 0) assign(old_keys[i], old_vals[i]);
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<V> vals_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  bool has_zero_ = false;
  V zero_val_{};
};

}  // namespace vizodozav
