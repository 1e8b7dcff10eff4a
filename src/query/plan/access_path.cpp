/*
 * Serializes access paths for EXPLAIN and for MATCH tie-breaking, and merges sorted id lists.
 * `access_path_to_json` and `access_path_key` both visit the variant and read the same fields for
 * each kind: the first writes them into a JSON object, the second into a (tag, text) pair. The
 * list helpers walk ascending lists with cursors that never move back. They return new vectors and
 * leave their inputs untouched.
 */
#include "query/plan/access_path.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vizodozav::planner {

namespace {

std::string join_nul(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A NUL goes between parts, not after the last: {"a","b"} gives "a\0b", so it differs from
    // {"ab"}; an empty list gives an empty string.
    if (i) out.push_back('\0');
    out += parts[i];
  }
  return out;
}

Json string_array(const std::vector<std::string>& parts) {
  Json a = Json::array();
  for (const auto& p : parts) a.push_back(p);
  return a;
}

// Merges `acc` with `next` in place, keeping the ids present in both.
void intersect_into(std::vector<std::uint64_t>& acc, std::span<const std::uint64_t> next) {
  // `out` never passes `i`, so writing kept ids back into `acc` only overwrites entries already
  // read; e.g. {1,3,5} with {3,4,5} leaves {3,5}.
  std::size_t out = 0, i = 0, j = 0;
  while (i < acc.size() && j < next.size()) {
    if (acc[i] < next[j]) {
      ++i;
    } else if (next[j] < acc[i]) {
      ++j;
    } else {
      acc[out++] = acc[i];
      ++i;
      ++j;
    }
  }
  acc.resize(out);
}

}  // namespace

const char* access_path_kind_name(AccessPath::Kind kind) {
  switch (kind) {
    case AccessPath::Kind::PrimaryKey:
      return "primary_key";
    case AccessPath::Kind::PropertyIndex:
      return "property_index";
    case AccessPath::Kind::OrderedPropertyIndex:
      return "ordered_property_index";
    case AccessPath::Kind::CompositePropertyIndex:
      return "composite_property_index";
    case AccessPath::Kind::BitmapPropertyIndex:
      return "bitmap_property_index";
    case AccessPath::Kind::PropertyIndexIntersection:
      return "property_index_intersection";
    case AccessPath::Kind::EdgeLabelIndex:
      return "edge_label_index";
    case AccessPath::Kind::FullNodeScan:
      return "full_node_scan";
  }
  // Reached only for a value outside the enumerators, which is named as a full scan.
  return "full_node_scan";
}

Json access_path_to_json(const AccessPath& path) {
  Json out = Json::object();
  out["kind"] = access_path_kind_name(path.kind());
  // `FullNodeScan` matches no branch, so its object holds only "kind".
  std::visit(
      [&out](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, AccessPath::PrimaryKey>) {
          out["id"] = p.id;
        } else if constexpr (std::is_same_v<P, AccessPath::PropertyIndex>) {
          out["field"] = p.field;
        } else if constexpr (std::is_same_v<P, AccessPath::OrderedPropertyIndex>) {
          out["field"] = p.field;
          out["descending"] = p.descending;
        } else if constexpr (std::is_same_v<P, AccessPath::CompositePropertyIndex> ||
                             std::is_same_v<P, AccessPath::BitmapPropertyIndex> ||
                             std::is_same_v<P, AccessPath::PropertyIndexIntersection>) {
          out["fields"] = string_array(p.fields);
        } else if constexpr (std::is_same_v<P, AccessPath::EdgeLabelIndex>) {
          out["labels"] = string_array(p.labels);
        }
      },
      path.node);
  return out;
}

std::pair<std::uint8_t, std::string> access_path_key(const AccessPath& path) {
  // The tag is the variant index, so it follows declaration order, from PrimaryKey 0 up to
  // FullNodeScan 7.
  const auto rank = static_cast<std::uint8_t>(path.kind());
  std::string text = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, AccessPath::PrimaryKey>) {
          return std::to_string(p.id);
        } else if constexpr (std::is_same_v<P, AccessPath::PropertyIndex>) {
          return p.field;
        } else if constexpr (std::is_same_v<P, AccessPath::OrderedPropertyIndex>) {
          // A descending ordered path on "age" gives (2, "age:true").
          return p.field + (p.descending ? ":true" : ":false");
        } else if constexpr (std::is_same_v<P, AccessPath::CompositePropertyIndex> ||
                             std::is_same_v<P, AccessPath::BitmapPropertyIndex> ||
                             std::is_same_v<P, AccessPath::PropertyIndexIntersection>) {
          return join_nul(p.fields);
        } else if constexpr (std::is_same_v<P, AccessPath::EdgeLabelIndex>) {
          return join_nul(p.labels);
        } else {
          return std::string();
        }
      },
      path.node);
  return {rank, std::move(text)};
}

std::vector<std::uint64_t> intersect_sorted(std::span<const std::vector<std::uint64_t>* const> lists) {
  if (lists.empty()) return {};
  // An intersection can only shrink, so the running result starts as a copy of the first list and
  // is cut down in place.
  std::vector<std::uint64_t> acc = *lists.front();
  for (std::size_t i = 1; i < lists.size() && !acc.empty(); ++i) intersect_into(acc, *lists[i]);
  return acc;
}

std::vector<std::uint64_t> intersect_sorted(std::span<const std::vector<std::uint64_t>> lists) {
  if (lists.empty()) return {};
  std::vector<std::uint64_t> acc = lists.front();
  for (std::size_t i = 1; i < lists.size() && !acc.empty(); ++i) intersect_into(acc, lists[i]);
  return acc;
}

std::vector<std::uint64_t> difference_sorted(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  std::vector<std::uint64_t> out;
  out.reserve(a.size());
  // `j` only moves forward, so `a` must ascend as well for every shared id to be skipped; a
  // {1,2,4} minus b {2,3} gives {1,4}.
  std::size_t j = 0;
  for (const std::uint64_t id : a) {
    while (j < b.size() && b[j] < id) ++j;
    if (j < b.size() && b[j] == id) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace vizodozav::planner
