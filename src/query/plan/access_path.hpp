// How a query finds its candidate nodes: the access path records shared by the filter planner, the
// MATCH start planner, the executor and EXPLAIN, and the merges of sorted id lists they exchange.
//
// A sorted id list is a list of node ids, ascending, without duplicates: the form of the registry's hash
// and bitmap lookups, of `MemTable::all_node_ids` and of every merge below.
//
// Everything here is a pure value or a pure function: nothing fails, nothing locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json.hpp"

namespace vizodozav::planner {

// The ways candidates are found. The variant order is the tag order; MATCH planning compares access
// paths by tag first (`access_path_key`), so the order must not change.
struct AccessPath {
  struct PrimaryKey {  // the node with this id
    std::uint64_t id = 0;
    friend bool operator==(const PrimaryKey&, const PrimaryKey&) = default;
  };
  struct PropertyIndex {  // the hash index of one field (one equality)
    std::string field;
    friend bool operator==(const PropertyIndex&, const PropertyIndex&) = default;
  };
  struct OrderedPropertyIndex {  // a range over the ordered index of one field
    std::string field;
    bool descending = false;
    friend bool operator==(const OrderedPropertyIndex&, const OrderedPropertyIndex&) = default;
  };
  struct CompositePropertyIndex {  // a composite index; the index fields that were bound
    std::vector<std::string> fields;
    friend bool operator==(const CompositePropertyIndex&, const CompositePropertyIndex&) = default;
  };
  struct BitmapPropertyIndex {  // bitmap indexes of these fields combined by set algebra
    std::vector<std::string> fields;
    friend bool operator==(const BitmapPropertyIndex&, const BitmapPropertyIndex&) = default;
  };
  struct PropertyIndexIntersection {  // the intersection of several equality lookups
    std::vector<std::string> fields;
    friend bool operator==(const PropertyIndexIntersection&, const PropertyIndexIntersection&) = default;
  };
  struct EdgeLabelIndex {  // endpoints of the edges that carry one of the labels
    std::vector<std::string> labels;
    friend bool operator==(const EdgeLabelIndex&, const EdgeLabelIndex&) = default;
  };
  struct FullNodeScan {  // every live node
    friend bool operator==(const FullNodeScan&, const FullNodeScan&) = default;
  };

  enum class Kind : std::uint8_t {
    PrimaryKey = 0,
    PropertyIndex = 1,
    OrderedPropertyIndex = 2,
    CompositePropertyIndex = 3,
    BitmapPropertyIndex = 4,
    PropertyIndexIntersection = 5,
    EdgeLabelIndex = 6,
    FullNodeScan = 7,
  };

  using Node = std::variant<PrimaryKey, PropertyIndex, OrderedPropertyIndex, CompositePropertyIndex,
                            BitmapPropertyIndex, PropertyIndexIntersection, EdgeLabelIndex, FullNodeScan>;
  Node node = FullNodeScan{};

  AccessPath() = default;
  template <class V>
  requires std::is_constructible_v<Node, V&&> AccessPath(V&& v)  // NOLINT: implicit by design
      : node(std::forward<V>(v)) {}

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(node);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&node);
  }
  friend bool operator==(const AccessPath& a, const AccessPath& b) { return a.node == b.node; }
};


// The kind name of the JSON form: "primary_key", "property_index", "ordered_property_index",
// "composite_property_index", "bitmap_property_index", "property_index_intersection", "edge_label_index",
// "full_node_scan".
const char* access_path_kind_name(AccessPath::Kind kind);

// The candidates of a filter or a pattern start, and how they were found.
struct NodeAccessPlan {
  // In the order the producing lookup gave them (key order for an ordered range, ascending otherwise).
  std::vector<std::uint64_t> candidates;
  AccessPath access_path;
  // The number of candidates; for a full scan the store's live node count (MATCH planning makes
  // full-scan plans whose candidate list is filled in later).
  std::uint64_t estimated_rows = 0;
};

// {"kind": <kind name>} plus one member per field: "id" (unsigned), "field" (string), "descending"
// (boolean), "fields" / "labels" (arrays of strings in list order). Keys in ascending byte order.
Json access_path_to_json(const AccessPath& path);

// The MATCH tie-break key: (tag, text). The text is the id in decimal, the field, "field:true" /
// "field:false" for an ordered path, the fields or labels joined by NUL, or empty for a full scan.
// Keys compare by tag, then by the text's bytes (a proper prefix first).
std::pair<std::uint8_t, std::string> access_path_key(const AccessPath& path);

// Intersection of sorted id lists: empty for no lists, a copy of a single list; stops as soon as the
// running result is empty (later lists are not read).
std::vector<std::uint64_t> intersect_sorted(std::span<const std::vector<std::uint64_t>> lists);
// Same over borrowed lists (in the given order).
std::vector<std::uint64_t> intersect_sorted(std::span<const std::vector<std::uint64_t>* const> lists);
// The ids of `a` that are not in `b`, in the order of `a` (b sorted ascending).
std::vector<std::uint64_t> difference_sorted(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

}  // namespace vizodozav::planner

namespace vizodozav {
using planner::access_path_to_json;
using planner::AccessPath;
using planner::difference_sorted;
using planner::intersect_sorted;
using planner::NodeAccessPlan;
}  // namespace vizodozav
