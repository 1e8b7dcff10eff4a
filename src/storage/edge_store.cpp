#include "storage/edge_store.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "compact_adjacency.hpp"
#include "graph_view.hpp"
#include "storage/graph_blocks.hpp"

namespace vizodozav {

namespace {

// The labels whose index lists lose pairs. Each touched list is filtered once, keeping the stored order,
// so removing edges costs the edges touched plus one pass per touched label, never a scan per pair.
class TouchedLabels {
 public:
  void add(const std::string& label) {
    if (last_ != nullptr && *last_ == label) return;  // edges of one label usually come together
    last_ = &*labels_.insert(label).first;             // a node of the set: stays valid as the set grows
  }
  bool empty() const { return labels_.empty(); }
  // Returns how many pairs went. A label left with no pair leaves the index (labels come and go over a long
  // run: an entry per label ever used would only grow), unless `keep_empty`: beside mapped graph blocks an
  // empty entry tells the label's readers not to look in the blocks.
  template <class Doomed>
  std::size_t erase_from(EdgeStore::LabelIndex& index, Doomed doomed, bool keep_empty) const {
    std::size_t erased = 0;
    for (const std::string& label : labels_) {
      auto l = index.find(label);
      if (l == index.end()) continue;
      erased += std::erase_if(l->second, doomed);
      if (l->second.empty() && !keep_empty) index.erase(l);
    }
    return erased;
  }

 private:
  std::unordered_set<std::string> labels_;
  const std::string* last_ = nullptr;
};

// Makes room for one more element growing by half rather than doubling (after 1, 2, 4): a node's lists
// are mostly short and stop growing where the links end, so what a doubled list leaves unused is, on
// average, a third of the list; growing by half leaves a fifth, with no more reallocations for lists of
// ordinary length (to 10 elements: 1, 2, 4, 6, 9, 13 against 1, 2, 4, 8, 16).
template <class V>
void make_room_for_one(V& v) {
  if (v.size() < v.capacity()) return;
  v.reserve(v.size() < 4 ? std::max<std::size_t>(1, v.size() * 2) : v.size() + v.size() / 2);
}

constexpr std::uint64_t EDGE_BYTES = 72;
constexpr std::uint64_t LABEL_PAIR_BYTES = 16;

void decrement(EdgeStore::Degrees& m, std::uint64_t key, std::uint64_t by) {
  if (auto it = m.find(key); it != m.end()) it->second = it->second > by ? it->second - by : 0;
}

}  // namespace

// ---------------------------------------------------------------- EdgeLookup

EdgeStore::EdgeLookup::EdgeLookup(std::span<const Edge> list) {
  std::size_t capacity = 64;
  while (capacity < list.size() * 2 + 2) capacity *= 2;
  edges_.slots.assign(capacity, EMPTY);
  targets_.slots.assign(capacity, EMPTY);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Edge& e = list[i];
    edges_.insert(tag_of(e.target_id, e.label), static_cast<std::uint32_t>(i));
    if (!has_target(list, e.target_id)) targets_.insert(tag_of(e.target_id), static_cast<std::uint32_t>(i));
  }
}

std::uint32_t EdgeStore::EdgeLookup::tag_of(std::uint64_t target, const std::string& label) {
  return tag_of(target ^ std::hash<std::string_view>{}(label));
}

void EdgeStore::EdgeLookup::Table::insert(std::uint32_t tag, std::uint32_t position) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = tag & mask;
  while (slots[i] != EMPTY) i = (i + 1) & mask;
  slots[i] = (std::uint64_t{tag} << 32) | position;
  ++used;
}

void EdgeStore::EdgeLookup::Table::grow_for_one() {
  if ((used + 1) * 10 <= slots.size() * 7) return;
  std::vector<std::uint64_t> old = std::move(slots);
  slots.assign(old.size() * 2, EMPTY);
  used = 0;
  for (std::uint64_t slot : old)
    if (slot != EMPTY) insert(static_cast<std::uint32_t>(slot >> 32), static_cast<std::uint32_t>(slot));
}

bool EdgeStore::EdgeLookup::has_target(std::span<const Edge> list, std::uint64_t target) const {
  const std::uint32_t tag = tag_of(target);
  const std::size_t mask = targets_.slots.size() - 1;
  for (std::size_t i = tag & mask; targets_.slots[i] != EMPTY; i = (i + 1) & mask) {
    if (static_cast<std::uint32_t>(targets_.slots[i] >> 32) != tag) continue;
    if (list[static_cast<std::uint32_t>(targets_.slots[i])].target_id == target) return true;
  }
  return false;
}

void EdgeStore::EdgeLookup::appended(std::span<const Edge> list, std::uint32_t position) {
  const Edge& e = list[position];
  edges_.grow_for_one();
  edges_.insert(tag_of(e.target_id, e.label), position);
  if (!has_target(list, e.target_id)) {
    targets_.grow_for_one();
    targets_.insert(tag_of(e.target_id), position);
  }
}

std::ptrdiff_t EdgeStore::EdgeLookup::find(std::span<const Edge> list, std::uint64_t target,
                                           const std::string& label, bool& linked) const {
  const std::uint32_t tag = tag_of(target, label);
  const std::size_t mask = edges_.slots.size() - 1;
  for (std::size_t i = tag & mask; edges_.slots[i] != EMPTY; i = (i + 1) & mask) {
    if (static_cast<std::uint32_t>(edges_.slots[i] >> 32) != tag) continue;
    const auto position = static_cast<std::uint32_t>(edges_.slots[i]);
    const Edge& e = list[position];
    if (e.target_id == target && e.label == label) {
      linked = true;
      return position;
    }
  }
  linked = has_target(list, target);
  return -1;
}

// ---------------------------------------------------------------- EdgeStore

void EdgeStore::changed() {
  ++version_;
  if (compact_) {
    compact_->adjacency.reset();
    compact_->reads = 0;
  }
}

std::shared_ptr<const CompactAdjacency> EdgeStore::compact(const GraphView& view) const {
  if (!compact_) return nullptr;  // moved from
  std::lock_guard lock(compact_->mutex);
  if (compact_->adjacency && compact_->version == version_) return compact_->adjacency;
  // A build walks every edge once: at once for a small graph, else once this version has been asked for
  // often enough that walking the maps for each reader would cost about as much.
  const bool small = memory_bytes() < COMPACT_SMALL_EDGES * (EDGE_BYTES + LABEL_PAIR_BYTES);
  if (!small && ++compact_->reads < COMPACT_AFTER_READS) return nullptr;
  compact_->adjacency = std::make_shared<const CompactAdjacency>(CompactAdjacency::build(view));
  compact_->version = version_;
  return compact_->adjacency;
}

EdgeStore::EdgeStore() = default;
EdgeStore::~EdgeStore() = default;
EdgeStore::EdgeStore(EdgeStore&&) noexcept = default;
EdgeStore& EdgeStore::operator=(EdgeStore&&) noexcept = default;

std::span<const Edge> EdgeStore::out_edges(std::uint64_t source) const {
  if (auto it = out_.find(source); it != out_.end()) return it->second;
  if (mapped_)
    if (const std::vector<Edge>* list = mapped_->edges(source)) return *list;
  return {};
}

std::span<const std::uint64_t> EdgeStore::incoming_sources(std::uint64_t target) const {
  if (auto it = incoming_.find(target); it != incoming_.end()) return it->second;
  if (mapped_) return mapped_->incoming_sources(target);
  return {};
}

std::vector<IncomingEdge> EdgeStore::incoming_edges(std::uint64_t target, const std::string* label) const {
  std::vector<IncomingEdge> out;
  for (std::uint64_t source : incoming_sources(target)) {
    for (const Edge& e : out_edges(source)) {
      if (e.target_id != target || (label != nullptr && e.label != *label)) continue;
      out.push_back(IncomingEdge{source, target, e.label, e.weight, e.metadata});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const IncomingEdge& a, const IncomingEdge& b) {
    if (a.source_id != b.source_id) return a.source_id < b.source_id;
    return a.label < b.label;
  });
  return out;
}

std::uint64_t EdgeStore::memory_bytes() const {
  return memory_bytes_.value_or([&] {
    std::uint64_t total = 0;
    for (const auto& [_, list] : out_) total += std::uint64_t{list.size()} * EDGE_BYTES;
    for (const auto& [_, pairs] : labels_) total += std::uint64_t{pairs.size()} * LABEL_PAIR_BYTES;
    return total;
  });
}

const Edge* EdgeStore::find_edge(std::uint64_t source, std::uint64_t target, const std::string& label) const {
  if (auto out = out_.find(source); out != out_.end()) {
    if (auto it = lookups_.find(source); it != lookups_.end()) {
      // The table covers the whole list (appends extend it, other changes drop it), and the changes
      // keep each (target, label) once in a list, so the edge it finds is the one a scan finds.
      bool linked = false;
      const std::ptrdiff_t position = it->second.find(out->second, target, label, linked);
      return position < 0 ? nullptr : &out->second[static_cast<std::size_t>(position)];
    }
  }
  for (const Edge& e : out_edges(source))
    if (e.target_id == target && e.label == label) return &e;
  return nullptr;
}

std::uint64_t EdgeStore::in_degree(std::uint64_t target) const {
  auto it = in_degree_.find(target);
  return it == in_degree_.end() ? 0 : it->second;
}

EdgeStore::UpsertResult EdgeStore::upsert(std::uint64_t source, std::uint64_t target, std::string label,
                                          Json metadata, float weight) {
  auto& list = out_[source];
  // The existing edge (target, label), if any, and whether the source already points at the target
  // (then the target's incoming list names it already).
  std::ptrdiff_t found = -1;
  bool linked = false;
  EdgeLookup* lookup = nullptr;
  // The target's incoming list, when it was looked up on the way (null: not looked up, or none).
  std::vector<std::uint64_t>* incoming = nullptr;
  const auto scan_out_list = [&] {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].target_id != target) continue;
      linked = true;
      if (list[i].label == label) {
        found = static_cast<std::ptrdiff_t>(i);
        break;
      }
    }
  };
  if (list.size() >= EdgeLookup::LOOKUP_MIN && list.size() < std::numeric_limits<std::uint32_t>::max()) {
    auto it = lookups_.find(source);
    if (it == lookups_.end()) it = lookups_.emplace(source, EdgeLookup(list)).first;
    lookup = &it->second;
    found = lookup->find(list, target, label, linked);
  } else if (!list.empty()) {
    // A new edge (the usual case) is known to be new once neither list shows the pair: the target's
    // incoming ids are read instead of the out-list's edges when that reads fewer bytes. Only a source
    // already linked to the target has its out-list searched for the label.
    bool by_incoming = false;
    if (incoming_exact_ && !mapped_) {
      auto inc = incoming_.find(target);
      if (inc != incoming_.end()) incoming = &inc->second;
      const std::size_t in_count = incoming != nullptr ? incoming->size() : 0;
      by_incoming = in_count * sizeof(std::uint64_t) <= list.size() * sizeof(Edge);
    }
    if (!by_incoming || (incoming != nullptr && std::find(incoming->begin(), incoming->end(), source) !=
                                                    incoming->end()))
      scan_out_list();
  }
  if (found >= 0) {
    Edge& e = list[static_cast<std::size_t>(found)];
    bool differs = e.weight != weight;
    if (differs) e.weight = weight;
    if (!json_equal(e.metadata, metadata)) {
      e.metadata = std::move(metadata);
      differs = true;
    }
    if (differs) changed();
    return differs ? UpsertResult::Updated : UpsertResult::Unchanged;
  }
  changed();
  make_room_for_one(list);
  list.push_back(Edge{target, label, weight, std::move(metadata)});
  if (lookup != nullptr) lookup->appended(list, static_cast<std::uint32_t>(list.size() - 1));
  ++in_degree_[target];
  if (!linked) {
    std::vector<std::uint64_t>& sources = incoming != nullptr ? *incoming : incoming_[target];
    make_room_for_one(sources);
    sources.push_back(source);
  }
  std::vector<Pair>& pairs = labels_[std::move(label)];
  make_room_for_one(pairs);
  pairs.emplace_back(source, target);
  memory_bytes_.add(EDGE_BYTES + LABEL_PAIR_BYTES);
  return UpsertResult::Added;
}

std::size_t EdgeStore::unlink(std::uint64_t source, std::uint64_t target) {
  auto it = out_.find(source);
  if (it == out_.end()) return 0;
  auto& list = it->second;
  TouchedLabels touched;
  for (const Edge& e : list)
    if (e.target_id == target) touched.add(e.label);
  if (touched.empty()) return 0;
  changed();
  lookups_.erase(source);
  const std::size_t pairs =
      touched.erase_from(labels_, [&](const Pair& p) { return p.first == source && p.second == target; },
                         mapped_ != nullptr);
  const std::size_t removed = std::erase_if(list, [&](const Edge& e) { return e.target_id == target; });
  memory_bytes_.sub(removed * EDGE_BYTES + pairs * LABEL_PAIR_BYTES);
  decrement(in_degree_, target, removed);
  if (auto inc = incoming_.find(target); inc != incoming_.end()) std::erase(inc->second, source);
  return removed;
}

std::size_t EdgeStore::unlink_label(std::uint64_t source, std::uint64_t target, const std::string& label) {
  auto it = out_.find(source);
  if (it == out_.end()) return 0;
  auto& list = it->second;
  const std::size_t removed =
      std::erase_if(list, [&](const Edge& e) { return e.target_id == target && e.label == label; });
  if (removed == 0) return 0;
  changed();
  lookups_.erase(source);
  decrement(in_degree_, target, removed);
  std::size_t pairs = 0;
  if (auto l = labels_.find(label); l != labels_.end()) {
    pairs = std::erase_if(l->second, [&](const Pair& p) { return p.first == source && p.second == target; });
    if (l->second.empty() && mapped_ == nullptr) labels_.erase(l);
  }
  memory_bytes_.sub(removed * EDGE_BYTES + pairs * LABEL_PAIR_BYTES);
  const bool still_linked =
      std::any_of(list.begin(), list.end(), [&](const Edge& e) { return e.target_id == target; });
  if (!still_linked)
    if (auto inc = incoming_.find(target); inc != incoming_.end()) std::erase(inc->second, source);
  return removed;
}

void EdgeStore::remove_node(std::uint64_t id) {
  // Every edge that starts or ends at `id` goes: the label lists are filtered by that alone.
  changed();
  lookups_.erase(id);
  TouchedLabels touched;
  std::size_t edges_gone = 0;
  if (auto out = out_.find(id); out != out_.end()) {
    std::vector<Edge> list = std::move(out->second);
    out_.erase(out);
    edges_gone += list.size();
    for (const Edge& e : list) {
      decrement(in_degree_, e.target_id, 1);
      if (auto inc = incoming_.find(e.target_id); inc != incoming_.end()) std::erase(inc->second, id);
      touched.add(e.label);
    }
  }
  if (auto inc = incoming_.find(id); inc != incoming_.end()) {
    std::vector<std::uint64_t> sources = std::move(inc->second);
    incoming_.erase(inc);
    for (std::uint64_t s : sources) {
      auto out = out_.find(s);
      if (out == out_.end()) continue;
      for (const Edge& e : out->second)
        if (e.target_id == id) touched.add(e.label);
      lookups_.erase(s);
      edges_gone += std::erase_if(out->second, [&](const Edge& e) { return e.target_id == id; });
    }
  }
  in_degree_.erase(id);
  const std::size_t pairs =
      touched.erase_from(labels_, [&](const Pair& p) { return p.first == id || p.second == id; },
                         mapped_ != nullptr);
  memory_bytes_.sub(edges_gone * EDGE_BYTES + pairs * LABEL_PAIR_BYTES);
}

void EdgeStore::use_mapped(std::unique_ptr<MappedGraphStore> graph, std::span<const std::uint64_t> live_ids) {
  out_.clear();
  incoming_.clear();
  labels_.clear();
  in_degree_.clear();
  lookups_.clear();
  changed();
  memory_bytes_.set(0);
  // Edges, not distinct sources: a read-write handle of the same image counts every edge.
  const auto counts = graph->incoming_edge_counts();
  for (std::uint64_t id : live_ids)
    if (auto it = counts.find(id); it != counts.end() && it->second != 0) in_degree_[id] = it->second;
  mapped_ = std::move(graph);
}

}  // namespace vizodozav
