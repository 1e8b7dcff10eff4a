// The rows that flow between pipeline operators: `NodeRow` (one node and what the operators learned
// about it) and `NodeSet` (an ordered list of rows), with the pure row-set operations every operator and
// the executor use. Nothing here touches the store.
//
// - `NodeSet::from_ids`: one default row per distinct id, ascending.
// - `NodeSet::normalize`: unique ids (rows of one id merged in input order), then ascending ids, or the
//   similarity order when every incoming row carried a similarity (decided on the rows as they came in).
// - `merge_row`: folds another row of the same id into a target, field by field (see the source).
// - `compare_similarity`: similarity descending in IEEE total order (absent = -inf), then id ascending.
// - `combine_sets`: 0 union, 1 intersection, anything else difference (left minus right); the result is
//   in ascending id order and not similarity-ordered (callers normalise).
// - `ids`: the ascending, distinct ids of rows. `rows_by_id`: id -> row, a repeated id maps to the last.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.hpp"

namespace vizodozav {

// One score with the kind that ranks it on a merge: kind 1 outranks 2, which outranks 0; 255 = absent.
struct ScoreSlot {
  static constexpr std::uint8_t kAbsent = 255;
  float value = 0.0f;
  std::uint8_t kind = kAbsent;

  bool present() const { return kind != kAbsent; }
  static ScoreSlot of(float value, std::uint8_t kind = 1) { return ScoreSlot{value, kind}; }
};

// The ids of the rows a row was reached from: an immutable list that rows may share (copy-on-write). An
// operator that gives many rows the same origins builds the list once; any change to a row's origins
// builds a new list for that row, so a shared list is never written through. Reads look like a vector.
class OriginList {
 public:
  using value_type = std::uint64_t;
  using const_iterator = std::vector<std::uint64_t>::const_iterator;
  using iterator = const_iterator;

  OriginList() = default;
  OriginList(std::initializer_list<std::uint64_t> ids) : OriginList(std::vector<std::uint64_t>(ids)) {}
  OriginList(std::vector<std::uint64_t> ids)  // NOLINT(google-explicit-constructor): rows assign lists
      : list_(ids.empty() ? nullptr : std::make_shared<const std::vector<std::uint64_t>>(std::move(ids))) {}
  // A list to be shared by every row that receives a copy of the result.
  static OriginList shared(std::vector<std::uint64_t> ids) { return OriginList(std::move(ids)); }

  const std::vector<std::uint64_t>& ids() const;
  const_iterator begin() const { return ids().begin(); }
  const_iterator end() const { return ids().end(); }
  std::size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::uint64_t operator[](std::size_t i) const { return (*list_)[i]; }
  std::uint64_t back() const { return list_->back(); }
  // Appends to this row's own copy.
  void push_back(std::uint64_t id);
  // Whether both name the very same list (then they are equal without looking).
  bool shares_with(const OriginList& other) const { return list_ && list_ == other.list_; }

  friend bool operator==(const OriginList& a, const OriginList& b) {
    return a.list_ == b.list_ || a.ids() == b.ids();
  }
  friend bool operator==(const OriginList& a, const std::vector<std::uint64_t>& b) { return a.ids() == b; }

 private:
  std::shared_ptr<const std::vector<std::uint64_t>> list_;  // null = empty
};

struct NodeRow {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> community;
  std::optional<std::uint64_t> path_count;
  std::optional<std::uint64_t> depth;
  OriginList origins;  // ascending and distinct after any merge
  std::optional<std::pair<std::string, Json>> matched_property;
  std::optional<std::vector<std::uint64_t>> path;
  ScoreSlot similarity;
  ScoreSlot match_score;
  ScoreSlot graph_score;
  ScoreSlot path_strength;

  NodeRow() = default;
  explicit NodeRow(std::uint64_t node_id) : id(node_id) {}
  NodeRow clone() const { return *this; }
};

// Bytes one row counts for against the pipeline's byte budget.
inline constexpr std::uint64_t kRowBytes = 192;

struct NodeSet {
  std::vector<NodeRow> rows;

  static NodeSet from_ids(std::vector<std::uint64_t> ids);
  static NodeSet from_ids(std::span<const std::uint64_t> ids);

  void normalize();
  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
};

void merge_row(NodeRow& target, const NodeRow& other);
// True when a comes before b.
bool compare_similarity(const NodeRow& a, const NodeRow& b);
NodeSet combine_sets(NodeSet left, NodeSet right, std::uint8_t op);
std::vector<std::uint64_t> ids(std::span<const NodeRow> rows);
std::unordered_map<std::uint64_t, const NodeRow*> rows_by_id(std::span<const NodeRow> rows);

}  // namespace vizodozav
