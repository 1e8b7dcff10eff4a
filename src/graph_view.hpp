// A read-only view of the store's graph: live nodes, their out-edges in stored order, and who points at
// whom. It does not depend on the vector element type, so the graph algorithms, the query operators and
// the search stages take a `GraphView` instead of a `MemTable<T>` wherever they read no vectors.
//
// A view borrows the store: it is valid while the caller holds the store lock (shared is enough) and the
// store is not moved. Copying a view is cheap (a few pointers). Every method is read-only, never fails
// and is safe to call from several threads at once (the mapped graph blocks decode under their own
// once-flags).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "node.hpp"
#include "storage/payload_entry.hpp"

namespace vizodozav {

class CompactAdjacency;
class EdgeStore;

class GraphView {
 public:
  using NodeMap = std::unordered_map<std::uint64_t, PayloadEntry>;

  // The live nodes and the store's edges (storage/edge_store.hpp: live lists and mapped graph blocks).
  GraphView(const NodeMap& nodes, const EdgeStore& edges) : nodes_(&nodes), edges_(&edges) {}

  // Whether the id is a live node.
  bool contains(std::uint64_t id) const;
  // Number of live nodes.
  std::size_t node_count() const;
  // The live node ids, ascending.
  std::vector<std::uint64_t> node_ids() const;
  // The node's out-edges in stored order: the in-memory list, else the mapped graph block, else none.
  std::span<const Edge> out_edges(std::uint64_t source) const;
  // Distinct sources with at least one edge to the target, in the store's order (insertion order for
  // live edges, ascending for mapped blocks): sort them where an order matters.
  std::span<const std::uint64_t> incoming_sources(std::uint64_t target) const;
  // The edges into the target, by source id then label; `label` keeps only edges with that label.
  std::vector<IncomingEdge> incoming_edges(std::uint64_t target, const std::string* label = nullptr) const;
  // Number of edges whose target is the node (0 when none).
  std::uint64_t in_degree(std::uint64_t target) const;
  // The node's payload (parsed on first use), or nullptr when the id is not a live node.
  const Json* payload(std::uint64_t id) const;
  // The store's compact adjacency (compact_adjacency.hpp) of its current edges, shared by every reader
  // until a write changes them; null while the store finds it not worth building yet (see
  // `EdgeStore::compact`): walk the view instead.
  std::shared_ptr<const CompactAdjacency> compact() const;

 private:
  const NodeMap* nodes_;
  const EdgeStore* edges_;
};

}  // namespace vizodozav
