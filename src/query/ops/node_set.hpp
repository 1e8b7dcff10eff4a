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

struct NodeRow {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> community;
  std::optional<std::uint64_t> path_count;
  std::optional<std::uint64_t> depth;
  std::vector<std::uint64_t> origins;  // ascending and distinct after any merge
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
