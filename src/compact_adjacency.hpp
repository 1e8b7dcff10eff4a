// The store's edges in flat arrays for the read paths that walk many of them (traversals, reachability):
// node ids become positions (a node's index among the ascending ids the adjacency was built over), each
// node's out-edges are a slice of target positions with label ids, and its in-edges a slice of source
// positions with label ids. One adjacency describes one version of the edge store: the store builds it on
// the first read that asks for it and keeps it until a change to its edges (see `GraphView::compact`).
//
// Out-slices keep the stored order of the out-list. In-slices hold one entry per edge, by source position
// then stored order: readers that need the store's own incoming order use `GraphView::incoming_sources`.
//
// Beside the positions it keeps each out-edge's weight and, per node, where the store keeps the node's
// out-list, so a walk that needs an edge's metadata reads that one edge. Those edges belong to the store:
// they are valid while the store's edges are unchanged, which is as long as the store hands this
// adjacency out (any change drops it), and readers use them under the store's read lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node.hpp"

namespace vizodozav {

class GraphView;

class CompactAdjacency {
 public:
  static constexpr std::uint32_t NONE = ~std::uint32_t{0};

  // The adjacency of every live node of the view (ids ascending) and their out-edges. `complete()` is
  // false when the store cannot be described this way (more than 2^32 - 2 nodes or labels, or an edge
  // whose target is not a live node); readers then use the view itself.
  static CompactAdjacency build(const GraphView& view);

  bool complete() const { return complete_; }
  std::size_t node_count() const { return ids_.size(); }
  std::uint64_t id(std::uint32_t position) const { return dense_ ? ids_.front() + position : ids_[position]; }
  std::span<const std::uint64_t> ids() const { return ids_; }
  // The node's position, or NONE when it was not a live node when the adjacency was built.
  std::uint32_t position(std::uint64_t id) const;

  std::span<const std::uint32_t> out_targets(std::uint32_t p) const {
    return {out_targets_.data() + out_offsets_[p], out_targets_.data() + out_offsets_[p + 1]};
  }
  std::span<const std::uint32_t> out_labels(std::uint32_t p) const {
    return {out_labels_.data() + out_offsets_[p], out_labels_.data() + out_offsets_[p + 1]};
  }
  std::span<const float> out_weights(std::uint32_t p) const {
    return {out_weights_.data() + out_offsets_[p], out_weights_.data() + out_offsets_[p + 1]};
  }
  // Hints that the node's slices are read soon: `prefetch_offsets` first, `prefetch_out` a few nodes
  // later (it reads the offsets). Walks issue them for the nodes queued a little ahead of the one they
  // expand, so the random reads of the slices overlap.
  void prefetch_offsets(std::uint32_t p) const { __builtin_prefetch(out_offsets_.data() + p); }
  void prefetch_out(std::uint32_t p) const {
    const std::uint64_t at = out_offsets_[p];
    __builtin_prefetch(out_targets_.data() + at);
    __builtin_prefetch(out_labels_.data() + at);
    __builtin_prefetch(out_weights_.data() + at);
  }
  // The node's k-th out-edge as the store keeps it (k indexes the out-slice).
  const Edge& out_edge(std::uint32_t p, std::size_t k) const { return out_lists_[p][k]; }
  // Whether any out-edge of the node carries metadata (not null).
  bool has_metadata(std::uint32_t p) const { return (node_flags_[p] & HAS_METADATA) != 0; }
  // Whether two out-edges of the node lead to the same node (with different labels, or stored twice).
  bool repeats_targets(std::uint32_t p) const { return (node_flags_[p] & REPEATS_TARGETS) != 0; }
  std::span<const std::uint32_t> in_sources(std::uint32_t p) const {
    return {in_sources_.data() + in_offsets_[p], in_sources_.data() + in_offsets_[p + 1]};
  }
  std::span<const std::uint32_t> in_labels(std::uint32_t p) const {
    return {in_labels_.data() + in_offsets_[p], in_labels_.data() + in_offsets_[p + 1]};
  }
  // For each in-slice entry: the edge's index in its source's out-slice.
  std::span<const std::uint32_t> in_edge_indices(std::uint32_t p) const {
    return {in_indices_.data() + in_offsets_[p], in_indices_.data() + in_offsets_[p + 1]};
  }
  // The label's place among the labels in ascending byte order (compare ranks instead of texts).
  std::uint32_t label_rank(std::uint32_t id) const { return label_ranks_[id]; }
  // The label's id, or none when no edge carries it.
  std::optional<std::uint32_t> label_id(std::string_view label) const;
  const std::string& label(std::uint32_t id) const { return labels_[id]; }
  std::size_t label_count() const { return labels_.size(); }
  std::size_t edge_count() const { return out_targets_.size(); }
  std::size_t memory_bytes() const;

 private:
  bool complete_ = false;
  std::vector<std::uint64_t> ids_;
  bool dense_ = false;  // ids_ is a contiguous range: a position is id - ids_.front()
  std::vector<std::uint64_t> slot_keys_;  // otherwise an open-addressing table id -> position
  std::vector<std::uint32_t> slot_positions_;
  std::vector<std::uint64_t> out_offsets_;
  std::vector<std::uint32_t> out_targets_;
  std::vector<std::uint32_t> out_labels_;
  std::vector<float> out_weights_;
  std::vector<const Edge*> out_lists_;  // per position, the store's out-list
  static constexpr std::uint8_t HAS_METADATA = 1;
  static constexpr std::uint8_t REPEATS_TARGETS = 2;
  std::vector<std::uint8_t> node_flags_;  // per position, HAS_METADATA | REPEATS_TARGETS
  std::vector<std::uint64_t> in_offsets_;
  std::vector<std::uint32_t> in_indices_;
  std::vector<std::uint32_t> in_sources_;
  std::vector<std::uint32_t> in_labels_;
  std::vector<std::string> labels_;
  std::vector<std::uint32_t> label_ranks_;
  std::unordered_map<std::string, std::uint32_t> label_ids_;
};

// Sorts `v` ascending by the 32-bit `key` of each element (positions, for walks that list nodes in id
// order). Runs of a walk's level are mostly a few dozen random positions, where a comparison sort
// mispredicts about every other branch: longer runs go through a least-significant-digit radix sort
// on the bits in which the keys differ, with `tmp` as the second buffer. Those bits are split into as
// few digits of at most 8 bits as they need, of equal width (17 bits are 3 digits of 6 bits: 64 buckets
// to count and sum per digit instead of 256), and one read counts every digit. Equal keys keep their
// order.
template <class T, class Key>
void sort_by_position(std::span<T> v, std::vector<T>& tmp, Key key) {
  if (v.size() < 48) {
    for (std::size_t i = 1; i < v.size(); ++i) {  // insertion sort: stable, cheap on short runs
      T x = v[i];
      const std::uint32_t k = key(x);
      std::size_t j = i;
      for (; j > 0 && key(v[j - 1]) > k; --j) v[j] = v[j - 1];
      v[j] = x;
    }
    return;
  }
  std::uint32_t lo = ~std::uint32_t{0}, hi = 0;
  for (const T& x : v) {
    lo = std::min(lo, key(x));
    hi = std::max(hi, key(x));
  }
  const unsigned bits = static_cast<unsigned>(std::bit_width(hi - lo));
  if (bits == 0) return;
  const unsigned digits = (bits + 7) / 8;
  const unsigned width = (bits + digits - 1) / digits;
  const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
  const std::size_t buckets = std::size_t{1} << width;
  std::uint32_t count[4][257];
  for (unsigned d = 0; d < digits; ++d) std::fill(count[d], count[d] + buckets + 1, 0);
  for (const T& x : v) {
    const std::uint32_t k = key(x) - lo;
    for (unsigned d = 0; d < digits; ++d) ++count[d][(k >> (d * width) & mask) + 1];
  }
  tmp.resize(v.size());
  T* from = v.data();
  T* to = tmp.data();
  for (unsigned d = 0; d < digits; ++d) {
    std::uint32_t* c = count[d];
    for (std::size_t b = 1; b <= buckets; ++b) c[b] += c[b - 1];
    const unsigned shift = d * width;
    for (std::size_t i = 0; i < v.size(); ++i) to[c[(key(from[i]) - lo) >> shift & mask]++] = from[i];
    std::swap(from, to);
  }
  if (from != v.data()) std::copy(from, from + v.size(), v.data());
}

// Which positions one walk on this thread has marked: a bit per position, kept per thread and reused
// (a graph of a million nodes needs 125 KiB, which stays in the core's cache while the walk runs, where a
// wider mark per node would not). The walk clears the words it touched when it ends, so starting a walk
// costs nothing however many nodes the adjacency holds. One walk per thread at a time (a walk must not
// start another on the same thread while it runs).
class PositionMarks {
 public:
  explicit PositionMarks(std::size_t n) : state_(state()) {
    const std::size_t words = (n + 63) / 64;
    if (state_.bits.size() < words) state_.bits.resize(words, 0);
    state_.touched.clear();
    bits_ = state_.bits.data();
  }
  ~PositionMarks() {
    for (std::size_t w : state_.touched) bits_[w] = 0;
    state_.touched.clear();
    if (state_.touched.capacity() > (std::size_t{1} << 16)) std::vector<std::size_t>().swap(state_.touched);
  }
  PositionMarks(const PositionMarks&) = delete;
  PositionMarks& operator=(const PositionMarks&) = delete;

  [[gnu::always_inline]] bool marked(std::uint32_t p) const { return (bits_[p >> 6] >> (p & 63)) & 1; }
  // Marks the position; true when it was marked already.
  [[gnu::always_inline]] bool test_and_set(std::uint32_t p) {
    std::uint64_t& w = bits_[p >> 6];
    const std::uint64_t m = std::uint64_t{1} << (p & 63);
    if (w & m) return true;
    if (w == 0) touch(p >> 6);
    w |= m;
    return false;
  }

 private:
  struct State {
    std::vector<std::uint64_t> bits;
    std::vector<std::size_t> touched;  // words with a bit set by the current walk
  };
  // Out of line, so the thread's storage is looked up once per walk, not again at every use.
  [[gnu::noinline]] static State& state() {
    thread_local State s;
    return s;
  }
  [[gnu::noinline]] void touch(std::size_t word) { state_.touched.push_back(word); }

  State& state_;
  std::uint64_t* bits_;
};

}  // namespace vizodozav
