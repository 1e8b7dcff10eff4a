/*
 * Answers every GraphView query by forwarding to the two borrowed stores. Node questions go to the
 * node map. Edge questions go to the EdgeStore, which builds the compact adjacency by reading back
 * through this view.
 */
#include "graph_view.hpp"

#include <algorithm>

#include "storage/edge_store.hpp"
#include "storage/payload_entry.hpp"

namespace vizodozav {

bool GraphView::contains(std::uint64_t id) const { return nodes_->contains(id); }

std::size_t GraphView::node_count() const { return nodes_->size(); }

std::vector<std::uint64_t> GraphView::node_ids() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes_->size());
  for (const auto& [id, _] : *nodes_) ids.push_back(id);
  // The node map is unordered, so the ids are sorted here to give the ascending order the header
  // promises.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::span<const Edge> GraphView::out_edges(std::uint64_t source) const { return edges_->out_edges(source); }

std::span<const std::uint64_t> GraphView::incoming_sources(std::uint64_t target) const {
  return edges_->incoming_sources(target);
}

std::vector<IncomingEdge> GraphView::incoming_edges(std::uint64_t target, const std::string* label) const {
  return edges_->incoming_edges(target, label);
}

std::uint64_t GraphView::in_degree(std::uint64_t target) const { return edges_->in_degree(target); }

const Json* GraphView::payload(std::uint64_t id) const {
  auto it = nodes_->find(id);
  // A missing id gives nullptr; otherwise the address of the Json held by the entry.
  return it == nodes_->end() ? nullptr : &it->second.get();
}

// Passes this view so the store can read nodes and edges through it while it builds.
std::shared_ptr<const CompactAdjacency> GraphView::compact() const { return edges_->compact(*this); }

}  // namespace vizodozav
