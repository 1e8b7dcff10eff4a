// The store's edges in flat arrays for the read paths that walk many of them (traversals, reachability):
// node ids become positions (a node's index among the ascending ids the adjacency was built over), each
// node's out-edges are a slice of target positions with label ids, and its in-edges a slice of source
// positions with label ids. One adjacency describes one version of the edge store: the store builds it on
// the first read that asks for it and keeps it until a change to its edges (see `GraphView::compact`).
//
// Out-slices keep the stored order of the out-list. In-slices hold one entry per edge, by source position
// then stored order: readers that need the store's own incoming order use `GraphView::incoming_sources`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  std::uint64_t id(std::uint32_t position) const { return ids_[position]; }
  std::span<const std::uint64_t> ids() const { return ids_; }
  // The node's position, or NONE when it was not a live node when the adjacency was built.
  std::uint32_t position(std::uint64_t id) const;

  std::span<const std::uint32_t> out_targets(std::uint32_t p) const {
    return {out_targets_.data() + out_offsets_[p], out_targets_.data() + out_offsets_[p + 1]};
  }
  std::span<const std::uint32_t> out_labels(std::uint32_t p) const {
    return {out_labels_.data() + out_offsets_[p], out_labels_.data() + out_offsets_[p + 1]};
  }
  std::span<const std::uint32_t> in_sources(std::uint32_t p) const {
    return {in_sources_.data() + in_offsets_[p], in_sources_.data() + in_offsets_[p + 1]};
  }
  std::span<const std::uint32_t> in_labels(std::uint32_t p) const {
    return {in_labels_.data() + in_offsets_[p], in_labels_.data() + in_offsets_[p + 1]};
  }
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
  std::vector<std::uint64_t> in_offsets_;
  std::vector<std::uint32_t> in_sources_;
  std::vector<std::uint32_t> in_labels_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::uint32_t> label_ids_;
};

// Which positions one walk on this thread has marked: a stamp per position, kept per thread and reused,
// so starting a walk costs nothing however many nodes the adjacency holds. One walk per thread at a
// time (a walk must not start another on the same thread while it runs).
class PositionMarks {
 public:
  explicit PositionMarks(std::size_t n) {
    std::vector<std::uint32_t>& s = stamps();
    std::uint32_t& g = generation();
    if (s.size() < n) {
      s.assign(n, 0);
      g = 0;
    }
    if (++g == 0) {
      std::fill(s.begin(), s.end(), 0);
      g = 1;
    }
    gen_ = g;
    data_ = s.data();
  }
  // Marks the position; true when it was marked already.
  bool test_and_set(std::uint32_t p) {
    if (data_[p] == gen_) return true;
    data_[p] = gen_;
    return false;
  }

 private:
  static std::vector<std::uint32_t>& stamps() {
    thread_local std::vector<std::uint32_t> s;
    return s;
  }
  static std::uint32_t& generation() {
    thread_local std::uint32_t g = 0;
    return g;
  }
  std::uint32_t gen_;
  std::uint32_t* data_;
};

}  // namespace vizodozav
