// Small per-walk tables the graph walks share, so that a walk costs the same per edge however long the
// label list it was given and however many edges a hub has.
//
// - `LabelSet`: the labels a walk may follow (none given: every label). A list longer than SCAN_MAX is
//   hashed once (when asked to: a lookup of one node scans rather than pay for the hash); shorter lists
//   are scanned, which costs less than hashing.
// - `EdgesByTarget`: for one serial walk, the positions of a long out-list's edges (MIN or more) by target,
//   built the first time a step against the edges reaches one of the source's targets, so the list of a
//   hub is read once per walk instead of once per target reached. Positions keep the list's order.
//
// Both borrow what they are built from (the label list, the out-lists): the caller keeps those alive and
// unchanged for the walk, which runs under the store's read lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "node.hpp"

namespace vizodozav {

class LabelSet {
 public:
  static constexpr std::size_t SCAN_MAX = 8;
  explicit LabelSet(const std::vector<std::string>* labels, bool hash = true) : labels_(labels) {
    if (hash && labels_ != nullptr && labels_->size() > SCAN_MAX) {
      hashed_.insert(labels_->begin(), labels_->end());
      use_hash_ = true;
    }
  }
  bool allows(std::string_view label) const {
    if (labels_ == nullptr) return true;
    if (use_hash_) return hashed_.contains(label);
    for (const std::string& l : *labels_)
      if (l == label) return true;
    return false;
  }

 private:
  const std::vector<std::string>* labels_;
  bool use_hash_ = false;
  std::unordered_set<std::string_view> hashed_;
};

class EdgesByTarget {
 public:
  static constexpr std::size_t MIN = 64;
  // The positions in `list` (the out-list of `source`, at least MIN edges) of its edges to `node`, in list
  // order; null when there is none.
  const std::vector<std::size_t>* positions(std::uint64_t source, std::span<const Edge> list, std::uint64_t node) {
    auto [index, fresh] = by_source_.try_emplace(source);
    if (fresh)
      for (std::size_t i = 0; i < list.size(); ++i) index->second[list[i].target_id].push_back(i);
    const auto at = index->second.find(node);
    return at == index->second.end() ? nullptr : &at->second;
  }

 private:
  std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::vector<std::size_t>>> by_source_;
};

}  // namespace vizodozav
