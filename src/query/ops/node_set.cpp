/*
 * Row-set helpers shared by the operators. `merge_row` folds two rows of one id field by field,
 * and `normalize` sorts by id and merges the duplicates. `combine_sets` does union, intersection
 * or difference over id-keyed maps. `OriginList` keeps its ids in a shared, immutable vector, so
 * every change installs a new vector instead of writing into the old one.
 */
#include "query/ops/node_set.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "checked.hpp"
#include "total_order.hpp"

namespace vizodozav {

namespace {

// Precedence used by `merge_slot`: kind 1 beats 2, 2 beats 0, and 0 beats any other present kind.
int kind_rank(std::uint8_t kind) {
  switch (kind) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 0:
      return 1;
    default:
      return 0;  // unknown present kinds rank lowest
  }
}

void merge_slot(ScoreSlot& target, const ScoreSlot& other) {
  if (!target.present()) {
    target = other;
    return;
  }
  if (!other.present()) return;
  const int t = kind_rank(target.kind), o = kind_rank(other.kind);
  if (o > t) {
    target = other;
  } else if (o == t && other.value > target.value) {  // a NaN never replaces nor is replaced
    target.value = other.value;
  }
}

void sort_unique(std::vector<std::uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool sorted_unique(const std::vector<std::uint64_t>& v) {
  // Every neighbour pair must strictly increase; a >= b catches both a descending pair and a
  // repeat.
  return std::adjacent_find(v.begin(), v.end(), [](std::uint64_t a, std::uint64_t b) { return a >= b; }) == v.end();
}

}  // namespace

const std::vector<std::uint64_t>& OriginList::ids() const {
  // A function-local static, so an empty list can return a reference that outlives the call.
  static const std::vector<std::uint64_t> kEmpty;
  return list_ ? *list_ : kEmpty;
}

void OriginList::push_back(std::uint64_t id) {
  // The current vector may be shared with other rows, so each push copies the whole list, appends
  // the id and installs a fresh shared vector.
  std::vector<std::uint64_t> v = ids();
  v.push_back(id);
  list_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(v));
}

NodeSet NodeSet::from_ids(std::vector<std::uint64_t> ids) {
  sort_unique(ids);
  NodeSet s;
  s.rows.reserve(ids.size());
  for (std::uint64_t id : ids) s.rows.emplace_back(id);
  return s;
}

NodeSet NodeSet::from_ids(std::span<const std::uint64_t> ids) {
  return from_ids(std::vector<std::uint64_t>(ids.begin(), ids.end()));
}

void merge_row(NodeRow& target, const NodeRow& other) {
  // An absent field in target takes other's value; when both are present, community keeps
  // target's, path_count adds with saturation and depth takes the minimum.
  if (!target.community) target.community = other.community;
  if (target.path_count && other.path_count) {
    target.path_count = saturating_add(*target.path_count, *other.path_count);
  } else if (!target.path_count) {
    target.path_count = other.path_count;
  }
  if (target.depth && other.depth) {
    target.depth = std::min(*target.depth, *other.depth);
  } else if (!target.depth) {
    target.depth = other.depth;
  }
  // Origins: the union, ascending and distinct. A list shared with other rows is never written through:
  // a change builds this row its own list.
  if (other.origins.empty() || target.origins.shares_with(other.origins)) {
    if (!sorted_unique(target.origins.ids())) {
      std::vector<std::uint64_t> v = target.origins.ids();
      sort_unique(v);
      target.origins = std::move(v);
    }
  } else {
    std::vector<std::uint64_t> v;
    v.reserve(target.origins.size() + other.origins.size());
    v.insert(v.end(), target.origins.begin(), target.origins.end());
    v.insert(v.end(), other.origins.begin(), other.origins.end());
    sort_unique(v);
    // Skipping the assignment when the union is unchanged keeps a list that is shared with other
    // rows shared.
    if (!(target.origins == v)) target.origins = std::move(v);
  }
  // Kept only when both rows carry the same key with JSON-equal values; dropped when other has
  // none.
  if (target.matched_property) {
    const bool same = other.matched_property && other.matched_property->first == target.matched_property->first &&
                      json_equal(other.matched_property->second, target.matched_property->second);
    if (!same) target.matched_property.reset();
  }
  if (other.path) {
    if (!target.path) {
      target.path = other.path;
    } else {
      const auto& t = *target.path;
      const auto& o = *other.path;
      // Shorter path wins, then the lexicographically smaller one: [1,5] beats [1,2,3], and [1,2]
      // beats [1,3].
      if (o.size() < t.size() ||
          (o.size() == t.size() && std::lexicographical_compare(o.begin(), o.end(), t.begin(), t.end()))) {
        target.path = other.path;
      }
    }
  }
  merge_slot(target.similarity, other.similarity);
  merge_slot(target.match_score, other.match_score);
  merge_slot(target.graph_score, other.graph_score);
  merge_slot(target.path_strength, other.path_strength);
}

bool compare_similarity(const NodeRow& a, const NodeRow& b) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  // Absent similarity ranks as -infinity; the total-order key gives NaNs a fixed place, so the
  // comparator stays a strict weak order.
  const auto ka = total_order_key(a.similarity.present() ? a.similarity.value : kNegInf);
  const auto kb = total_order_key(b.similarity.present() ? b.similarity.value : kNegInf);
  if (ka != kb) return ka > kb;
  return a.id < b.id;
}

void NodeSet::normalize() {
  if (rows.empty()) return;
  // Taken before merging: the similarity ordering is applied only when every incoming row had a
  // similarity.
  const bool all_similarity =
      std::all_of(rows.begin(), rows.end(), [](const NodeRow& r) { return r.similarity.present(); });
  const auto by_id = [](const NodeRow& a, const NodeRow& b) { return a.id < b.id; };
  // Operators mostly hand over rows in id order already; sorting them again would only move every row.
  if (!std::is_sorted(rows.begin(), rows.end(), by_id)) std::stable_sort(rows.begin(), rows.end(), by_id);
  std::size_t out = 0;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i + 1;
    // In-place compaction: the first row of each id moves to position out, and the later rows of
    // that id are merged into it.
    if (out != i) rows[out] = std::move(rows[i]);
    for (; j < rows.size() && rows[j].id == rows[out].id; ++j) merge_row(rows[out], rows[j]);
    ++out;
    i = j;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(out), rows.end());
  // Example: scores 0.9 for id 7 and 0.9 for id 3 order as 3, 7; a higher score comes first
  // whatever its id.
  if (all_similarity && rows.size() >= 2) std::stable_sort(rows.begin(), rows.end(), compare_similarity);
}

NodeSet combine_sets(NodeSet left, NodeSet right, std::uint8_t op) {
  auto to_map = [](NodeSet& s) {
    std::map<std::uint64_t, NodeRow> m;
    // Duplicates within one side are not merged; only the last one survives.
    for (NodeRow& r : s.rows) m.insert_or_assign(r.id, std::move(r));  // the last row of an id wins
    return m;
  };
  std::map<std::uint64_t, NodeRow> l = to_map(left);
  std::map<std::uint64_t, NodeRow> r = to_map(right);
  NodeSet out;
  // op 0 is union, 1 is intersection with the right row merged into the left, any other value is
  // left minus right; output follows the ascending map order.
  if (op == 0) {
    for (auto& [id, row] : r) {
      auto it = l.find(id);
      if (it != l.end()) {
        merge_row(it->second, row);
      } else {
        l.emplace(id, std::move(row));
      }
    }
    out.rows.reserve(l.size());
    for (auto& [id, row] : l) out.rows.push_back(std::move(row));
  } else if (op == 1) {
    for (auto& [id, row] : l) {
      auto it = r.find(id);
      if (it == r.end()) continue;
      merge_row(row, it->second);
      out.rows.push_back(std::move(row));
    }
  } else {
    for (auto& [id, row] : l) {
      if (!r.contains(id)) out.rows.push_back(std::move(row));
    }
  }
  return out;
}

std::vector<std::uint64_t> ids(std::span<const NodeRow> rows) {
  std::vector<std::uint64_t> v;
  v.reserve(rows.size());
  for (const NodeRow& r : rows) v.push_back(r.id);
  sort_unique(v);
  return v;
}

std::unordered_map<std::uint64_t, const NodeRow*> rows_by_id(std::span<const NodeRow> rows) {
  std::unordered_map<std::uint64_t, const NodeRow*> m;
  m.reserve(rows.size());
  // Pointers into the caller's rows stay valid only while that storage is unchanged; a later row
  // of an id replaces an earlier one.
  for (const NodeRow& r : rows) m.insert_or_assign(r.id, &r);
  return m;
}

}  // namespace vizodozav
