// Plain reads of nodes and edges: each takes the store's read lock, copies what it needs and releases
// the lock before returning, so callers build their own objects without holding it. None counts
// itself as an operation: they answer on every handle, also after close. Absence is an empty result,
// never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "json.hpp"
#include "node.hpp"

namespace vizodozav {

// One node copied out under one read lock, so payload, vector and edges agree with each other.
template <class T>
struct NodeCopy {
  Json payload;
  std::vector<T> vector;
  std::vector<Edge> edges;  // stored order
};

// Nothing for a node that is not live or whose vector cannot be read.
template <class T>
std::optional<NodeCopy<T>> read_node(const Database<T>& db, std::uint64_t id);

// The payload of a live node (parsed from its stored text on first use), or nothing.
template <class T>
std::optional<Json> read_payload(const Database<T>& db, std::uint64_t id);

// The node's out-edges in stored order; empty for an unknown id.
template <class T>
std::vector<Edge> read_edges(const Database<T>& db, std::uint64_t id);

// The edges pointing at the node, by source id, then label bytes, ties in stored order; with a
// label only the edges bearing exactly it.
template <class T>
std::vector<IncomingEdge> read_incoming_edges(const Database<T>& db, std::uint64_t id,
                                              const std::string* label);

// Every live id, ascending.
template <class T>
std::vector<std::uint64_t> read_all_node_ids(const Database<T>& db);

}  // namespace vizodozav
