/*
 * Builds a position-indexed copy of a GraphView's adjacency. Node ids map to positions 0..n-1,
 * either by offset when the ids run consecutively or through an open-addressed hash table.
 * Out-edges become CSR arrays of target positions, label numbers and weights. Their transpose
 * holds, for each target, the source, the label and the edge's index within the source's
 * out-slice. Labels are numbered in order of first appearance and also ranked by text. `build`
 * gives up, returning an adjacency with `complete_` unset, when a count reaches NONE or an edge
 * points at a node with no position.
 */
#include "compact_adjacency.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "graph_view.hpp"

namespace vizodozav {

namespace {

// Multiplies to mix the id's bits, drops the low 20 bits of the product and masks to the table's
// power-of-two size.
std::size_t slot_of(std::uint64_t id, std::size_t mask) {
  return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

// Labels are mostly a few bytes: compared in place rather than through a library call per edge.
bool same_text(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

CompactAdjacency CompactAdjacency::build(const GraphView& view) {
  CompactAdjacency a;
  a.ids_ = view.node_ids();
  const std::size_t n = a.ids_.size();
  // Positions are 32-bit with NONE as the not-found value, so this many nodes cannot be indexed;
  // `ids_` is kept but `complete_` stays false.
  if (n >= NONE) return a;
  // Ids 5,6,7 give 7-5 == 3-1, so `position` is just id minus the first id and no table is built.
  if (n > 0 && a.ids_.back() - a.ids_.front() == n - 1) {
    a.dense_ = true;
  } else if (n > 0) {
    // At least twice the node count, rounded up to a power of two, keeps the table at most half
    // full, so every probe reaches an empty slot. For example, n=3 gives 8 slots.
    const std::size_t capacity = std::bit_ceil(n * 2);
    a.slot_keys_.assign(capacity, 0);
    a.slot_positions_.assign(capacity, NONE);
    for (std::size_t p = 0; p < n; ++p) {
      std::size_t h = slot_of(a.ids_[p], capacity - 1);
      while (a.slot_positions_[h] != NONE) h = (h + 1) & (capacity - 1);
      a.slot_keys_[h] = a.ids_[p];
      a.slot_positions_[h] = static_cast<std::uint32_t>(p);
    }
  }

  // Out-slices in stored order; labels numbered in order of first appearance.
  a.out_offsets_.assign(n + 1, 0);
  a.out_lists_.resize(n);
  a.node_flags_.assign(n, 0);
  std::size_t total = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const std::span<const Edge> list = view.out_edges(a.ids_[p]);
    if (list.size() >= NONE) return CompactAdjacency{};  // in-edge indices are 32-bit
    // These are pointers into the view's edge storage, valid only as long as that storage is.
    a.out_lists_[p] = list.data();
    total += list.size();
    a.out_offsets_[p + 1] = total;
  }
  a.out_targets_.resize(total);
  a.out_labels_.resize(total);
  a.out_weights_.resize(total);
  std::vector<std::uint64_t> in_counts(n + 1, 0);
  const std::string* last_label = nullptr;
  std::uint32_t last_id = 0;
  // `k` is the global edge index, running across all nodes in step with `out_offsets_`.
  for (std::size_t p = 0, k = 0; p < n; ++p) {
    const std::span<const Edge> list(a.out_lists_[p], a.out_offsets_[p + 1] - a.out_offsets_[p]);
    for (const Edge& e : list) {
      const std::uint32_t t = a.position(e.target_id);
      if (t == NONE) return CompactAdjacency{};  // an edge into no live node: not describable
      // Consecutive edges with the same label text reuse the last number without a map lookup.
      if (last_label == nullptr || !same_text(*last_label, e.label)) {
        auto [it, fresh] = a.label_ids_.try_emplace(e.label, static_cast<std::uint32_t>(a.labels_.size()));
        if (fresh) {
          if (a.labels_.size() >= NONE) return CompactAdjacency{};
          a.labels_.push_back(e.label);
        }
        last_label = &e.label;
        last_id = it->second;
      }
      a.out_targets_[k] = t;
      a.out_labels_[k] = last_id;
      a.out_weights_[k] = e.weight;
      if (!e.metadata.is_null()) a.node_flags_[p] |= HAS_METADATA;
      // Counts are stored one slot up, so the prefix sum below yields start offsets directly.
      ++in_counts[t + 1];
      ++k;
    }
  }

  // In-slices: the transpose, by source position then stored order.
  a.in_offsets_.assign(n + 1, 0);
  // Per-target counts 2,0,1 give offsets 0,2,2,3.
  for (std::size_t p = 0; p < n; ++p) a.in_offsets_[p + 1] = a.in_offsets_[p] + in_counts[p + 1];
  // The scatter writes one record per edge (one random write instead of three), then the records are
  // split into the three arrays in order.
  struct InEdge {
    std::uint32_t source, label, index;
  };
  {
    std::vector<InEdge> in(total);
    // `fill` holds each target's next free place, starting at its slice start.
    std::vector<std::uint64_t> fill(a.in_offsets_.begin(), a.in_offsets_.end() - 1);
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint64_t first = a.out_offsets_[p];
      for (std::uint64_t k = first; k < a.out_offsets_[p + 1]; ++k)
        in[fill[a.out_targets_[k]]++] =
            InEdge{static_cast<std::uint32_t>(p), a.out_labels_[k], static_cast<std::uint32_t>(k - first)};
    }
    a.in_sources_.resize(total);
    a.in_labels_.resize(total);
    a.in_indices_.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
      a.in_sources_[i] = in[i].source;
      a.in_labels_[i] = in[i].label;
      a.in_indices_[i] = in[i].index;
    }
  }
  // A node's edges to one target are neighbours in the target's in-slice (by source, then stored order).
  for (std::size_t p = 0; p < n; ++p) {
    // Equal neighbouring sources in one in-slice mean that source has two or more edges to this
    // target.
    for (std::uint64_t i = a.in_offsets_[p] + 1; i < a.in_offsets_[p + 1]; ++i)
      if (a.in_sources_[i] == a.in_sources_[i - 1]) a.node_flags_[a.in_sources_[i]] |= REPEATS_TARGETS;
  }
  std::vector<std::uint32_t> by_text(a.labels_.size());
  for (std::uint32_t i = 0; i < by_text.size(); ++i) by_text[i] = i;
  // Labels "b" and "a", numbered 0 and 1, sort to ranks 1 and 0 in `label_ranks_`.
  std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t x, std::uint32_t y) { return a.labels_[x] < a.labels_[y]; });
  a.label_ranks_.resize(by_text.size());
  for (std::uint32_t r = 0; r < by_text.size(); ++r) a.label_ranks_[by_text[r]] = r;
  // Every failure path returns before this line, so only a full build is marked complete.
  a.complete_ = true;
  return a;
}

std::uint32_t CompactAdjacency::position(std::uint64_t id) const {
  if (ids_.empty()) return NONE;
  if (dense_) {
    // The subtraction is unsigned, so an id below the first wraps to a huge value and fails the
    // bound check.
    const std::uint64_t d = id - ids_.front();
    return d < ids_.size() ? static_cast<std::uint32_t>(d) : NONE;
  }
  const std::size_t mask = slot_keys_.size() - 1;
  for (std::size_t h = slot_of(id, mask);; h = (h + 1) & mask) {
    const std::uint32_t p = slot_positions_[h];
    // An empty slot ends the probe with NONE; since the table is never full, the loop always
    // stops.
    if (p == NONE || slot_keys_[h] == id) return p;
  }
}

std::optional<std::uint32_t> CompactAdjacency::label_id(std::string_view label) const {
  // A temporary std::string key is built for each lookup.
  auto it = label_ids_.find(std::string(label));
  if (it == label_ids_.end()) return std::nullopt;
  return it->second;
}

std::size_t CompactAdjacency::memory_bytes() const {
  // This is an estimate from capacities, not sizes: 8 bytes per element of the 64-bit arrays and 4
  // per element of the 32-bit ones.
  std::size_t bytes = ids_.capacity() * 8 + slot_keys_.capacity() * 8 + slot_positions_.capacity() * 4;
  bytes += (out_offsets_.capacity() + in_offsets_.capacity()) * 8;
  bytes += (out_targets_.capacity() + out_labels_.capacity() + out_weights_.capacity() + in_sources_.capacity() +
            in_labels_.capacity() + in_indices_.capacity() + label_ranks_.capacity()) * 4;
  bytes += out_lists_.capacity() * sizeof(const Edge*) + node_flags_.capacity();
  // Each label counts its string capacity plus a fixed 64 bytes.
  for (const std::string& l : labels_) bytes += l.capacity() + 64;
  return bytes;
}

}  // namespace vizodozav
