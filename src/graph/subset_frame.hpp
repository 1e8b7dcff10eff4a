// What the four subset analytics share (internal to src/graph/subset_*.cpp): the subset in ascending id
// order, positions (a node's index in that order) and the id-to-position lookup, the out-edge scan with its
// examined-edge budget (over the stored lists or the store's compact adjacency), the qualifying targets,
// the edge-label filter, and the loops over positions that run on the calling thread (serial forms) or as
// data-parallel loops in the caller's TBB arena (parallel forms).
//
// Positions are 32-bit while the subset has fewer than 2^32 − 1 nodes, else 64-bit: every algorithm is a
// template over the position type `Pos` and `dispatch_positions` picks the instance.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "checked.hpp"
#include "compact_adjacency.hpp"
#include "error.hpp"
#include "graph_view.hpp"
#include "node.hpp"

namespace vizodozav::subset::detail {

// The optional edge-label filter: absent lets every label pass; present compares bytes.
struct LabelFilter {
  std::optional<std::string_view> label;
  bool passes(const Edge& e) const { return !label || std::string_view(e.label) == *label; }
};

// The subset as ascending distinct ids: the caller's span when it already is, else a sorted copy.
class SortedSubset {
 public:
  explicit SortedSubset(std::span<const std::uint64_t> ids) : view_(ids) {
    if (std::adjacent_find(ids.begin(), ids.end(), [](std::uint64_t a, std::uint64_t b) { return a >= b; }) ==
        ids.end())
      return;
    owned_.assign(ids.begin(), ids.end());
    std::sort(owned_.begin(), owned_.end());
    owned_.erase(std::unique(owned_.begin(), owned_.end()), owned_.end());
    view_ = owned_;
  }
  std::span<const std::uint64_t> ids() const { return view_; }
  std::size_t size() const { return view_.size(); }

 private:
  std::vector<std::uint64_t> owned_;
  std::span<const std::uint64_t> view_;
};

// Node id → position. A contiguous id range (the common case of a whole store numbered from 1) is a
// subtraction; otherwise an open-addressing table with linear probing, twice as many slots as ids.
template <class Pos>
class PositionIndex {
 public:
  static constexpr Pos NONE = std::numeric_limits<Pos>::max();

  explicit PositionIndex(std::span<const std::uint64_t> ids) : n_(ids.size()) {
    if (n_ == 0) return;
    if (ids.back() - ids.front() == n_ - 1) {
      dense_ = true;
      base_ = ids.front();
      return;
    }
    const std::size_t cap = std::bit_ceil(n_ * 2);
    shift_ = 64 - std::countr_zero(cap);
    mask_ = cap - 1;
    keys_.assign(cap, 0);
    positions_.assign(cap, NONE);
    for (std::size_t p = 0; p < n_; ++p) {
      std::size_t h = slot_of(ids[p]);
      while (positions_[h] != NONE) h = (h + 1) & mask_;
      keys_[h] = ids[p];
      positions_[h] = static_cast<Pos>(p);
    }
  }

  std::size_t size() const { return n_; }

  Pos find(std::uint64_t id) const {
    if (dense_) {
      const std::uint64_t d = id - base_;
      return d < n_ ? static_cast<Pos>(d) : NONE;
    }
    if (n_ == 0) return NONE;
    for (std::size_t h = slot_of(id);; h = (h + 1) & mask_) {
      const Pos p = positions_[h];
      if (p == NONE || keys_[h] == id) return p;
    }
  }

 private:
  std::size_t slot_of(std::uint64_t id) const {
    return shift_ >= 64 ? 0 : static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::size_t n_;
  bool dense_ = false;
  std::uint64_t base_ = 0;
  int shift_ = 64;
  std::size_t mask_ = 0;
  std::vector<std::uint64_t> keys_;
  std::vector<Pos> positions_;
};

// Runs body(begin, end) over the positions [0, n): on the calling thread, or split recursively into
// pieces (at first about one per arena thread, further when an idle thread steals) in the caller's arena.
template <class Body>
void for_positions(bool parallel, std::size_t n, Body&& body) {
  if (n == 0) return;
  if (!parallel) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Every subset node's out-edges in stored order, by position, and their saturating total: the stored
// lists (`lists`), or the slices of the store's compact adjacency (`compact`) when the scan may use it.
// The slices hold the same edges in the same order, as target positions and label ids.
struct OutEdgeScan {
  std::vector<std::span<const Edge>> lists;
  std::shared_ptr<const CompactAdjacency> compact;
  // Subset position → adjacency position; empty when the subset is every node of the adjacency (the
  // positions are then the same, targets included).
  std::vector<std::uint32_t> at;
  std::uint64_t total = 0;
};

// Where a scan may read the out-edges: the stored lists only (an analytic that needs more of an edge
// than its target and label), or the compact adjacency when the store has one that holds every subset
// node.
enum class ScanSource : std::uint8_t { StoredLists, CompactWhenAvailable };

// The subset share of the graph from which a scan asks the store for its compact adjacency: asking
// counts towards building one, which is worth it only for work that walks most of the graph anyway.
inline constexpr std::size_t COMPACT_SUBSET_SHARE = 4;  // at least a quarter of the live nodes

// Fills `scan` from the compact adjacency; false (scan untouched) when there is none that holds every
// subset node.
inline bool scan_compact(const GraphView& graph, std::span<const std::uint64_t> ids, OutEdgeScan& scan) {
  if (ids.empty() || ids.size() * COMPACT_SUBSET_SHARE < graph.node_count()) return false;
  std::shared_ptr<const CompactAdjacency> compact = graph.compact();
  if (!compact || !compact->complete()) return false;
  const bool whole = compact->node_count() == ids.size() && std::equal(ids.begin(), ids.end(), compact->ids().begin());
  std::vector<std::uint32_t> at;
  if (!whole) {
    at.resize(ids.size());
    for (std::size_t p = 0; p < ids.size(); ++p) {
      at[p] = compact->position(ids[p]);
      if (at[p] == CompactAdjacency::NONE) return false;  // a node the adjacency does not hold
    }
  }
  std::uint64_t total = 0;
  for (std::size_t p = 0; p < ids.size(); ++p)
    total = saturating_add(total, compact->out_targets(whole ? static_cast<std::uint32_t>(p) : at[p]).size());
  scan.compact = std::move(compact);
  scan.at = std::move(at);
  scan.total = total;
  return true;
}

// Reads every subset node's out-edges once and tests the examined-edge budget on their total: every
// out-edge counts, whatever its target and label. A total above the budget fails with `budget_message`
// before any analytic step runs; a total equal to it passes.
inline Result<OutEdgeScan> scan_out_edges(const GraphView& graph, std::span<const std::uint64_t> ids,
                                          std::uint64_t budget, const char* budget_message, bool parallel,
                                          ScanSource source = ScanSource::StoredLists) {
  OutEdgeScan scan;
  if (source == ScanSource::CompactWhenAvailable && scan_compact(graph, ids, scan)) {
    if (scan.total > budget) return fail(UlvarenError::query_execution(budget_message));
    return scan;
  }
  scan.lists.resize(ids.size());
  if (!parallel) {
    for (std::size_t p = 0; p < ids.size(); ++p) {
      scan.lists[p] = graph.out_edges(ids[p]);
      scan.total = saturating_add(scan.total, scan.lists[p].size());
    }
  } else if (!ids.empty()) {
    scan.total = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, ids.size()), std::uint64_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
          for (std::size_t p = r.begin(); p < r.end(); ++p) {
            scan.lists[p] = graph.out_edges(ids[p]);
            acc = saturating_add(acc, scan.lists[p].size());
          }
          return acc;
        },
        [](std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); });
  }
  if (scan.total > budget) return fail(UlvarenError::query_execution(budget_message));
  return scan;
}

// The qualifying edges of a scan, by source position: each edge's target position, in stored order, for
// the edges whose target is a subset node and whose label passes the filter.
template <class Pos>
class QualifyingTargets {
 public:
  QualifyingTargets(const OutEdgeScan& scan, const PositionIndex<Pos>& index, const LabelFilter& filter)
      : scan_(scan), index_(index), filter_(filter) {
    if (scan_.compact && filter_.label) {
      label_ = scan_.compact->label_id(*filter_.label);
      none_pass_ = !label_;  // no edge carries the label
    }
  }

  // Out-edges of the position, qualifying or not.
  std::size_t edge_count(std::size_t p) const {
    return scan_.compact ? scan_.compact->out_targets(adjacency_position(p)).size() : scan_.lists[p].size();
  }

  template <class Fn>
  void each(std::size_t p, Fn&& fn) const {
    if (!scan_.compact) {
      for (const Edge& e : scan_.lists[p]) {
        if (!filter_.passes(e)) continue;
        const Pos t = index_.find(e.target_id);
        if (t != PositionIndex<Pos>::NONE) fn(t);
      }
      return;
    }
    if (none_pass_) return;
    const CompactAdjacency& a = *scan_.compact;
    const std::uint32_t q = adjacency_position(p);
    const std::span<const std::uint32_t> targets = a.out_targets(q);
    const std::span<const std::uint32_t> labels = label_ ? a.out_labels(q) : std::span<const std::uint32_t>{};
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (label_ && labels[i] != *label_) continue;
      if (scan_.at.empty()) {
        fn(static_cast<Pos>(targets[i]));
      } else {
        const Pos t = index_.find(a.id(targets[i]));
        if (t != PositionIndex<Pos>::NONE) fn(t);
      }
    }
  }

 private:
  std::uint32_t adjacency_position(std::size_t p) const {
    return scan_.at.empty() ? static_cast<std::uint32_t>(p) : scan_.at[p];
  }

  const OutEdgeScan& scan_;
  const PositionIndex<Pos>& index_;
  const LabelFilter& filter_;
  std::optional<std::uint32_t> label_;
  bool none_pass_ = false;
};

// Sorts a node's gathered target positions and drops repeats; returns how many are left.
template <class Pos>
std::size_t sort_unique(Pos* first, Pos* last) {
  std::sort(first, last);
  return static_cast<std::size_t>(std::unique(first, last) - first);
}

// Per position, the distinct positions of its qualifying targets, ascending. Each node writes into the
// slot range its raw out-edge count reserves (so the lists are built in place, in parallel, without a
// second pass); `len` says how much of the range is used.
template <class Pos>
struct TargetLists {
  std::vector<std::uint64_t> begin;
  std::vector<Pos> len;
  std::vector<Pos> slots;
  std::span<const Pos> of(std::size_t p) const { return {slots.data() + begin[p], len[p]}; }
};

template <class Pos>
TargetLists<Pos> distinct_targets(const OutEdgeScan& scan, const PositionIndex<Pos>& index,
                                  const LabelFilter& filter, bool parallel) {
  const QualifyingTargets<Pos> qualifying(scan, index, filter);
  const std::size_t n = index.size();
  TargetLists<Pos> out;
  out.begin.resize(n);
  out.len.resize(n);
  std::uint64_t at = 0;
  for (std::size_t p = 0; p < n; ++p) {
    out.begin[p] = at;
    at += qualifying.edge_count(p);
  }
  out.slots.resize(at);
  for_positions(parallel, n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) {
      Pos* first = out.slots.data() + out.begin[p];
      Pos* last = first;
      qualifying.each(p, [&](Pos t) { *last++ = t; });
      out.len[p] = static_cast<Pos>(sort_unique(first, last));
    }
  });
  return out;
}

// Calls run.template operator()<Pos>() with the narrowest position type that holds n positions and the
// NONE marker.
template <class Run>
auto dispatch_positions(std::size_t n, Run&& run) {
  if (n < std::numeric_limits<std::uint32_t>::max()) return run.template operator()<std::uint32_t>();
  return run.template operator()<std::uint64_t>();
}

}  // namespace vizodozav::subset::detail
