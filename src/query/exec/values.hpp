// The executor's values and rows, and the value algebra every evaluation shares.
//
// - `RuntimeValue`: the scalar an expression evaluates to: Int, Float, Str, Bool, IdList, Null (variant
//   order). `UqlValue<T>`: one cell of a value row: Node, Int, Float, Str, Bool, IdList, List, Null.
// - `NodeRef<T>`: a node view shared read-only by every row that binds the node. A query builds each
//   node's view at most once (see `NodeViewCache` in match.hpp), so a hub bound in thousands of rows is
//   held once, not once per row. The view borrows the node's vector, edges and payload from the store
//   (valid while the query holds the store's read lock) instead of copying them; `owned` copies them
//   for rows that leave the lock.
// - `BindingRow<T>`: variable name -> node view; `ValueRow<T>`: column name -> value, columns in the
//   order they were added (RETURN order).
// - `BindingEnv`: the slot array of a pattern search in progress (node id per slot, 0 = unbound: id 0
//   is reserved and never a live node) and the name -> slot map; every index in the map is a valid slot.
//
// Nothing here fails: arithmetic that cannot be computed is Null, comparisons that cannot be decided
// are false.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json.hpp"
#include "node.hpp"
#include "query/uql/ast.hpp"

namespace vizodozav::exec {

struct NullValue {
  friend bool operator==(NullValue, NullValue) { return true; }
};

using IdList = std::vector<std::uint64_t>;

// Int (0), Float (1), Str (2), Bool (3), IdList (4), Null (5), UInt (6). UInt holds only integers above
// 2^63-1 (payload integers and node ids), so that they reach the caller exact; arithmetic takes them as
// doubles, comparisons and ORDER BY compare them exactly with Int and UInt.
using RuntimeValue = std::variant<std::int64_t, double, std::string, bool, IdList, NullValue, std::uint64_t>;

inline bool is_null(const RuntimeValue& v) { return std::holds_alternative<NullValue>(v); }

// One node as the rows see it: its vector, out-edges and payload, either borrowed from the store (valid
// while the store's read lock that built it is held) or owned through a node view.
template <class T>
class RowNode {
 private:
  std::shared_ptr<const NodeView<T>> owned_;  // null when borrowed; first, so the views below can use it

 public:
  RowNode(std::uint64_t node_id, std::span<const T> node_vector, std::span<const Edge> node_edges,
          const Json& node_payload)
      : id(node_id), vector(node_vector), edges(node_edges), payload(node_payload) {}
  explicit RowNode(std::shared_ptr<const NodeView<T>> view)
      : owned_(std::move(view)), id(owned_->id), vector(owned_->vector), edges(owned_->edges), payload(owned_->payload) {}
  RowNode(const RowNode&) = delete;
  RowNode& operator=(const RowNode&) = delete;

  std::uint64_t id;
  std::span<const T> vector;
  std::span<const Edge> edges;
  const Json& payload;

  bool borrowed() const { return owned_ == nullptr; }
  // A copy of everything the node shows, for use after the store lock is released.
  NodeView<T> copy() const {
    return NodeView<T>{id, std::vector<T>(vector.begin(), vector.end()), std::vector<Edge>(edges.begin(), edges.end()),
                       payload};
  }
};

// A shared, read-only handle on a `RowNode`; null when the node could not be viewed. It converts from an
// owned node view, so callers that build a view of their own (aggregate carriers, plans) pass it as is.
template <class T>
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  NodeRef(std::shared_ptr<const NodeView<T>> view)  // NOLINT(google-explicit-constructor)
      : node_(view ? std::make_shared<const RowNode<T>>(std::move(view)) : nullptr) {}
  explicit NodeRef(std::shared_ptr<const RowNode<T>> node) : node_(std::move(node)) {}

  const RowNode<T>* get() const { return node_.get(); }
  const RowNode<T>* operator->() const { return node_.get(); }
  const RowNode<T>& operator*() const { return *node_; }
  explicit operator bool() const { return node_ != nullptr; }
  // The same node, owning its contents (itself when it already does).
  NodeRef owned() const {
    if (!node_ || !node_->borrowed()) return *this;
    return NodeRef(std::make_shared<const NodeView<T>>(node_->copy()));
  }

  friend bool operator==(const NodeRef& a, const NodeRef& b) { return a.node_ == b.node_; }
  friend bool operator==(const NodeRef& a, std::nullptr_t) { return a.node_ == nullptr; }

 private:
  std::shared_ptr<const RowNode<T>> node_;
};

// Node (0), Int (1), Float (2), Str (3), Bool (4), IdList (5), List (6), Null (7), UInt (8: above 2^63-1).
template <class T>
using UqlValue = std::variant<NodeRef<T>, std::int64_t, double, std::string, bool, IdList, std::vector<Json>,
                              NullValue, std::uint64_t>;

template <class T>
using BindingRow = std::unordered_map<std::string, NodeRef<T>>;

// Columns in insertion order; a repeated column name replaces the earlier value in place.
template <class T>
struct ValueRow {
  std::vector<std::pair<std::string, UqlValue<T>>> columns;

  void set(std::string name, UqlValue<T> value) {
    for (auto& [n, v] : columns) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    columns.emplace_back(std::move(name), std::move(value));
  }
  const UqlValue<T>* find(std::string_view name) const {
    for (const auto& [n, v] : columns)
      if (n == name) return &v;
    return nullptr;
  }
};

using VariableIndex = std::unordered_map<std::string, std::size_t>;

struct BindingEnv {
  std::vector<std::uint64_t> slots;  // 0 = unbound
  const VariableIndex* index = nullptr;

  // The node bound to the variable, 0 when the name has no slot or the slot is empty.
  std::uint64_t bound(const std::string& name) const {
    auto it = index->find(name);
    return it == index->end() ? 0 : slots[it->second];
  }
};

// Conversions from JSON: integers up to 2^63-1 are Int, larger unsigned ones UInt (exact); arrays,
// objects and null give Null.
RuntimeValue json_to_runtime(const Json& v);

// A node id as a value: Int up to 2^63-1, UInt above.
RuntimeValue id_value(std::uint64_t id);

// The member `key` of a payload that is an object; nullptr when the payload is no object or lacks it.
const Json* payload_member(const Json& payload, const std::string& key);

// As json_to_runtime, except that an array is a List (elements unchanged) and an object is its compact
// text (keys in ascending byte order).
template <class T>
UqlValue<T> json_to_uql_value(Json v);

template <class T>
UqlValue<T> runtime_to_uql_value(RuntimeValue v) {
  return std::visit(
      [](auto&& x) -> UqlValue<T> {
        using X = std::decay_t<decltype(x)>;
        return UqlValue<T>(std::in_place_type<X>, std::move(x));
      },
      std::move(v));
}

// Arithmetic on Int and Float operands, always Float; Null for any other operand, a divisor of
// magnitude at most 2^-52, or a result that is not finite.
RuntimeValue eval_binary(RuntimeValue left, uql::UqlBinaryOp op, RuntimeValue right);

// The WHERE comparison: Int/UInt pairs exact; numbers with a Float as doubles, Eq/Ne with a 2^-52 tolerance
// and the order operators without one; Str by bytes; Bool only Eq/Ne; every other pair false.
bool compare_runtime(const RuntimeValue& left, uql::UqlCompOp op, const RuntimeValue& right);

// The ORDER BY comparison (-1, 0, 1): numbers by value (incomparable floats equal), texts by bytes,
// Null after everything, every other pair equal. NOT a strict weak order across kinds (Int 10 equals
// Str "9", Int 9 < Int 10): sort with std::stable_sort only, never std::sort.
int compare_for_sort(const RuntimeValue& a, const RuntimeValue& b);

// Reorders rows by their precomputed ORDER BY keys (keys[i][k]: row i, term k), compared by
// `compare_for_sort` with DESC reversing; `tie(a, b)` orders two rows (by index) whose keys are all
// equal. Stable, since `compare_for_sort` is not a strict weak order across kinds.
template <class Row, class Tie>
void sort_rows_by_keys(std::vector<Row>& rows, const std::vector<std::vector<RuntimeValue>>& keys,
                       std::span<const uql::OrderExpr> order, Tie tie) {
  std::vector<std::size_t> idx(rows.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      int c = compare_for_sort(keys[a][k], keys[b][k]);
      if (order[k].descending) c = -c;
      if (c != 0) return c < 0;
    }
    return tie(a, b);
  });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : idx) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// The top-level member `field` of a payload, converted with json_to_runtime; Null when the payload is
// absent or not an object, or the member is missing. Never descends into nested objects.
RuntimeValue payload_field(const Json* payload, std::string_view field);

}  // namespace vizodozav::exec
