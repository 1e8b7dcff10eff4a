#include "graph_view.hpp"

#include <algorithm>

#include "storage/graph_blocks.hpp"
#include "storage/payload_entry.hpp"

namespace vizodozav {

bool GraphView::contains(std::uint64_t id) const { return nodes_->contains(id); }

std::size_t GraphView::node_count() const { return nodes_->size(); }

std::vector<std::uint64_t> GraphView::node_ids() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes_->size());
  for (const auto& [id, _] : *nodes_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::span<const Edge> GraphView::out_edges(std::uint64_t source) const {
  if (auto it = edges_->find(source); it != edges_->end()) return it->second;
  if (mapped_ != nullptr)
    if (const std::vector<Edge>* list = mapped_->edges(source)) return *list;
  return {};
}

std::span<const std::uint64_t> GraphView::incoming_sources(std::uint64_t target) const {
  if (auto it = incoming_->find(target); it != incoming_->end()) return it->second;
  if (mapped_ != nullptr) return mapped_->incoming_sources(target);
  return {};
}

std::vector<IncomingEdge> GraphView::incoming_edges(std::uint64_t target, const std::string* label) const {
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

std::uint64_t GraphView::in_degree(std::uint64_t target) const {
  auto it = in_degree_->find(target);
  return it == in_degree_->end() ? 0 : it->second;
}

const Json* GraphView::payload(std::uint64_t id) const {
  auto it = nodes_->find(id);
  return it == nodes_->end() ? nullptr : &it->second.get();
}

}  // namespace vizodozav
