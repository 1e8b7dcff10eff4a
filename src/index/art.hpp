// ArtMap: an ordered map from byte-string keys to values, built as an adaptive radix tree.
//
// Keys compare as byte strings (unsigned bytes, a proper prefix first). The tree compresses
// single-child paths into node prefixes and sizes each node's child set by its fan-out (4, 16, 48
// or 256 children), so sparse levels stay small and dense levels index by byte directly.
//
// The map backs the ordered and composite property indexes, whose keys are order-preserving
// encodings of JSON values; it is instantiated once, with ascending lists of node ids as values.
//
// No lock of its own: the owner (the store) serialises writers against readers. Reads may run
// concurrently with each other. No operation fails; an absent key is reported as none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vizodozav {

// The relation a key must have to a range bound: k < bound, k = bound or k > bound.
enum class RangeOrdering : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// Key order of a scan.
enum class ScanDirection : std::uint8_t { Ascending, Descending };

// "No limit" for the collecting scans.
inline constexpr std::size_t ART_NO_LIMIT = static_cast<std::size_t>(-1);

// Whether `key` satisfies the range test against `bound`: equal: key = bound; less: key < bound (or
// = when inclusive); greater: key > bound (or = when inclusive). Bytewise comparison.
bool art_range_test(std::string_view key, std::string_view bound, RangeOrdering wanted, bool inclusive);

template <class V>
class ArtMap {
 public:
  ArtMap();
  ~ArtMap();
  ArtMap(ArtMap&&) noexcept;
  ArtMap& operator=(ArtMap&&) noexcept;
  ArtMap(const ArtMap&) = delete;
  ArtMap& operator=(const ArtMap&) = delete;

  // Number of keys held.
  std::uint64_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

  // Stores `value` under `key`; returns the value previously stored there, or none for a new key.
  std::optional<V> insert(std::string_view key, V value);
  // Removes `key`; returns its value, or none when absent.
  std::optional<V> remove(std::string_view key);
  // The value under `key`, or nullptr. Pointers stay valid until the next insert or remove.
  const V* get(std::string_view key) const;
  V* get_mut(std::string_view key);

  // Every (key, value) in ascending key order; the views point into the map. `capacity_hint` sizes
  // the result (callers pass size()).
  std::vector<std::pair<std::string_view, const V*>> entries(std::size_t capacity_hint) const;
  // Values (or entries) of every key that begins with `prefix`, ascending.
  std::vector<const V*> prefix_values(std::string_view prefix) const;
  std::vector<std::pair<std::string_view, const V*>> prefix_entries(std::string_view prefix) const;

  // Whole-map scans (nothing for an empty map).
  // Appends every (key, value) in ascending key order.
  void collect_all(std::vector<std::pair<std::string_view, const V*>>& out) const;
  // Appends values in key order of `dir`, never letting `out` grow beyond `limit` elements.
  void collect_all_values(ScanDirection dir, std::size_t limit, std::vector<const V*>& out) const;
  // Appends, in key order of `dir` and up to `limit` elements in `out`, the values of the keys k that
  // pass art_range_test(k, bound, wanted, inclusive). Subtrees wholly outside the range are skipped.
  void collect_range_values(std::string_view bound, RangeOrdering wanted, bool inclusive, ScanDirection dir,
                            std::size_t limit, std::vector<const V*>& out) const;
  // The smallest and the largest key held.
  std::optional<std::string_view> first_key() const;
  std::optional<std::string_view> last_key() const;

  // Introspection for tests: the child-set capacity (4, 16, 48 or 256) of the node that the bytes of
  // `path` spell exactly (0 when no node boundary falls there), the slot a Node48 at `path` uses for
  // `byte` (-1 when none), and a check of every structural invariant ("" when they all hold).
  int debug_children_capacity(std::string_view path) const;
  int debug_node48_slot(std::string_view path, std::uint8_t byte) const;
  std::string debug_check_invariants() const;

  struct Node;

 private:
  const Node* find_node(std::string_view path) const;

  std::unique_ptr<Node> root_;
  std::uint64_t length_ = 0;
};

// The one instantiation the system uses: ascending node-id lists.
using IdList = std::vector<std::uint64_t>;
using IdArtMap = ArtMap<IdList>;

extern template class ArtMap<IdList>;

}  // namespace vizodozav
