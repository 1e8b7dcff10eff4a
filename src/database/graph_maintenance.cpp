/*
 * Checks and repairs the store's graph maps against its out-edge lists. validate_graph walks each
 * source's out-edges once and splits them into dangling, duplicate and kept edges. From the kept
 * edges it recounts the incoming, in-degree and label maps, then compares each stored map with
 * them, entry by entry and by entry count. repair_graph uses the same split to prune the lists,
 * then clears the three derived maps and refills them from what stayed. The Database overloads add
 * the store lock, and repair_graph_indexes flushes after the repair.
 */
#include "database/graph_maintenance.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lock.hpp"
#include "storage/graph_blocks.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// (target, label) of one source's edges, for the duplicate test; the labels are borrowed from the list.
struct TargetLabelHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::string_view>& p) const {
    // The target's hash is multiplied by 31 and XORed with the label's hash; equal pairs always
    // hash equal, which is what the set relies on.
    return std::hash<std::uint64_t>()(p.first) * 31u ^ std::hash<std::string_view>()(p.second);
  }
};
using SeenSet = std::unordered_set<std::pair<std::uint64_t, std::string_view>, TargetLabelHash>;

}  // namespace

Json GraphValidation::to_json() const {
  Json o = Json::object();
  o["dangling_edges"] = dangling_edges;
  o["duplicate_edges"] = duplicate_edges;
  // Each flag is written as a count of 0 or 1, since each check stops at its first mismatching
  // entry.
  o["incoming_index_mismatches"] = incoming_mismatch ? 1u : 0u;
  o["degree_index_mismatches"] = degree_mismatch ? 1u : 0u;
  o["label_index_mismatches"] = label_mismatch ? 1u : 0u;
  o["valid"] = valid();
  return o;
}

Json GraphRepair::to_json() const {
  Json o = Json::object();
  o["rebuilt_indexes"] = true;
  o["removed_dangling_edges"] = removed_dangling_edges;
  o["removed_duplicate_edges"] = removed_duplicate_edges;
  return o;
}

template <class T>
GraphValidation validate_graph(const MemTable<T>& store) {
  GraphValidation out;
  std::unordered_map<std::uint64_t, std::set<std::uint64_t>> expected_incoming;
  std::unordered_map<std::uint64_t, std::uint64_t> expected_degree;
  // The label keys are views into the edges' own strings; nothing here changes the lists, so the
  // views stay valid until return.
  std::unordered_map<std::string_view, std::set<Pair>> expected_labels;
  for (const auto& [source, list] : store.edges().raw_out_lists()) {
    SeenSet seen;
    // A dead source makes every edge in its list dangling, whatever its target.
    const bool source_live = store.contains(source);
    for (const Edge& e : list) {
      if (!source_live || !store.contains(e.target_id)) {
        ++out.dangling_edges;
        continue;
      }
      // Duplicates are keyed by (target, label) within one source: two edges to 7 labelled "a"
      // count the second, while 7 with "a" and 7 with "b" are both kept.
      if (!seen.emplace(e.target_id, std::string_view(e.label)).second) {
        ++out.duplicate_edges;
        continue;
      }
      // Only kept edges feed the expected maps, so the stored maps must not reflect dangling or
      // duplicate edges.
      expected_incoming[e.target_id].insert(source);
      ++expected_degree[e.target_id];
      expected_labels[e.label].emplace(source, e.target_id);
    }
  }

  std::size_t incoming_entries = 0;
  for (const auto& [node, sources] : store.edges().raw_incoming_lists()) {
    // Empty lists are neither compared nor counted, since the expected map never holds an empty
    // set.
    if (sources.empty()) continue;
    ++incoming_entries;
    auto it = expected_incoming.find(node);
    // The stored sources become a set before comparing, so their order and repeats are ignored.
    if (it == expected_incoming.end() || std::set<std::uint64_t>(sources.begin(), sources.end()) != it->second) {
      out.incoming_mismatch = true;
      break;
    }
  }
  // The loop only sees stored entries; the count also catches expected targets that have no stored
  // entry at all.
  if (incoming_entries != expected_incoming.size()) out.incoming_mismatch = true;

  // The loader of a reader handle counts the sidecar's incoming edges into the in-degree map; those
  // edges are not in the out-edge map, so their share is taken off before comparing.
  std::unordered_map<std::uint64_t, std::uint64_t> sidecar_counts;
  if (store.edges().mapped() != nullptr) sidecar_counts = store.edges().mapped()->incoming_edge_counts();
  std::size_t degree_entries = 0;
  for (const auto& [node, stored] : store.edges().raw_in_degrees()) {
    std::uint64_t count = stored;
    if (auto it = sidecar_counts.find(node); it != sidecar_counts.end())
      count = count >= it->second ? count - it->second : 0;
    if (count == 0) continue;  // removed edges leave their entry at 0
    ++degree_entries;
    auto it = expected_degree.find(node);
    if (it == expected_degree.end() || it->second != count) {
      out.degree_mismatch = true;
      break;
    }
  }
  if (degree_entries != expected_degree.size()) out.degree_mismatch = true;

  std::size_t label_entries = 0;
  for (const auto& [label, pairs] : store.edges().raw_labels()) {
    if (pairs.empty()) continue;
    ++label_entries;
    auto it = expected_labels.find(label);
    // As with incoming lists, the stored pairs are compared as a set, ignoring order and repeats.
    if (it == expected_labels.end() || std::set<Pair>(pairs.begin(), pairs.end()) != it->second) {
      out.label_mismatch = true;
      break;
    }
  }
  if (label_entries != expected_labels.size()) out.label_mismatch = true;
  return out;
}

template <class T>
GraphValidation validate_graph(const Database<T>& db) {
  ReadGuard r = read_or_recover(db.memtable->lock);
  return validate_graph(db.memtable->store);
}

template <class T>
GraphRepair repair_graph(MemTable<T>& store) {
  GraphRepair out;
  EdgeStore& edges = store.edges_for_repair();
  for (auto it = edges.raw_out_lists().begin(); it != edges.raw_out_lists().end();) {
    auto& list = it->second;
    // A dead source drops its whole list, counting each of its edges as dangling.
    if (!store.contains(it->first)) {
      out.removed_dangling_edges += list.size();
      it = edges.raw_out_lists().erase(it);
      continue;
    }
    // Decide first, move after: the seen-set borrows the labels of the list as it stands.
    SeenSet seen;
    std::vector<bool> keep(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Edge& e = list[i];
      if (!store.contains(e.target_id))
        ++out.removed_dangling_edges;
      else if (!seen.emplace(e.target_id, std::string_view(e.label)).second)
        ++out.removed_duplicate_edges;
      else
        keep[i] = true;
    }
    // Emptied before any edge is moved, so no view is left pointing into a label that is about to
    // be moved from.
    seen.clear();
    std::vector<Edge> unique;
    unique.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
      if (keep[i]) unique.push_back(std::move(list[i]));
    // A list left empty is erased like a dead source's, so no empty out-list remains.
    if (unique.empty()) {
      it = edges.raw_out_lists().erase(it);
      continue;
    }
    list = std::move(unique);
    ++it;
  }

  // The derived maps are discarded and recomputed purely from the pruned out-lists.
  edges.raw_incoming_lists().clear();
  edges.raw_in_degrees().clear();
  edges.raw_labels().clear();
  for (const auto& [source, list] : edges.raw_out_lists()) {
    for (const Edge& e : list) {
      // The in-degree counts edges, not sources: one source with edges to 7 labelled "a" and "b"
      // adds 2 here but is listed once as a source.
      ++edges.raw_in_degrees()[e.target_id];
      auto& sources = edges.raw_incoming_lists()[e.target_id];
      // One source's edges are added together, so a source already listed for this target is the last
      // one listed: comparing with the back replaces a scan that made a hub's rebuild quadratic.
      if (sources.empty() || sources.back() != source) sources.push_back(source);
      edges.raw_labels()[e.label].emplace_back(source, e.target_id);
    }
  }
  // Sorted once after filling instead of on each insert.
  for (auto& [_, sources] : edges.raw_incoming_lists())
    if (sources.size() > 1) std::sort(sources.begin(), sources.end());
  for (auto& [_, pairs] : edges.raw_labels()) {
    if (pairs.size() < 2) continue;
    // Sorting by (source, target) brings equal pairs together, which std::unique needs to remove
    // repeats.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  }
  store.mark_changed(false);
  return out;
}

template <class T>
Result<GraphRepair> repair_graph_indexes(Database<T>& db) {
  // A read-only handle is refused before the store is touched.
  if (!db.is_read_write()) return fail(UlvarenError::read_only("repair_graph_indexes"));
  GraphRepair out;
  {
    WriteGuard w = write_or_recover(db.memtable->lock);
    // The write lock is released at the end of this block, before the operation is entered and the
    // flush runs.
    out = repair_graph(db.memtable->store);
  }
  // Kept when the flush is refused: the pruned store is consistent, and a later flush saves it.
  auto guard = db.enter_operation();
  if (!guard) return fail(std::move(guard).error());
  // On a flush error the counts are not returned, though the in-memory repair stays.
  VZ_TRY_VOID(db.flush_inner());
  return out;
}

#define VZ_INSTANTIATE(T)                                                  \
  template GraphValidation validate_graph<T>(const MemTable<T>&);          \
  template GraphValidation validate_graph<T>(const Database<T>&);          \
  template GraphRepair repair_graph<T>(MemTable<T>&);                      \
  template Result<GraphRepair> repair_graph_indexes<T>(Database<T>&);
// Instantiates the four functions for each element type.
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
