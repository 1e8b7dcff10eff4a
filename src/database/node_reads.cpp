/*
 * Implements the node reads for each element type listed by VZ_FOR_EACH_ELEMENT. Each function
 * holds a ReadGuard for its whole body and turns the store's views into owned copies before the
 * guard is released at return.
 */
#include "database/node_reads.hpp"

#include "lock.hpp"
#include "vector.hpp"

namespace vizodozav {

template <class T>
std::optional<NodeCopy<T>> read_node(const Database<T>& db, std::uint64_t id) {
  // The guard lives until return, so the payload pointer and the vector and edge ranges stay valid
  // while they are copied.
  ReadGuard r = read_or_recover(db.memtable->lock);
  const MemTable<T>& store = db.memtable->store;
  const Json* payload = store.get_payload(id);
  // The payload is checked first: without one, the vector and edges are never looked up.
  if (payload == nullptr) return std::nullopt;
  auto vector = store.get_vector(id);
  if (!vector) return std::nullopt;
  const auto edges = store.get_edges(id);
  // Payload, vector and edges are all copied here, so the result holds no reference into the store
  // once the lock drops.
  return NodeCopy<T>{*payload, std::vector<T>(vector->begin(), vector->end()),
                     std::vector<Edge>(edges.begin(), edges.end())};
}

template <class T>
std::optional<Json> read_payload(const Database<T>& db, std::uint64_t id) {
  ReadGuard r = read_or_recover(db.memtable->lock);
  const Json* payload = db.memtable->store.get_payload(id);
  if (payload == nullptr) return std::nullopt;
  return *payload;
}

template <class T>
std::vector<Edge> read_edges(const Database<T>& db, std::uint64_t id) {
  ReadGuard r = read_or_recover(db.memtable->lock);
  const auto edges = db.memtable->store.get_edges(id);
  return std::vector<Edge>(edges.begin(), edges.end());
}

template <class T>
std::vector<IncomingEdge> read_incoming_edges(const Database<T>& db, std::uint64_t id,
                                              const std::string* label) {
  ReadGuard r = read_or_recover(db.memtable->lock);
  return db.memtable->store.get_incoming_edges(id, label);
}

template <class T>
std::vector<std::uint64_t> read_all_node_ids(const Database<T>& db) {
  ReadGuard r = read_or_recover(db.memtable->lock);
  return db.memtable->store.all_node_ids();
}

#define VZ_INSTANTIATE(T)                                                                      \
  template std::optional<NodeCopy<T>> read_node<T>(const Database<T>&, std::uint64_t);         \
  template std::optional<Json> read_payload<T>(const Database<T>&, std::uint64_t);             \
  template std::vector<Edge> read_edges<T>(const Database<T>&, std::uint64_t);                 \
  template std::vector<IncomingEdge> read_incoming_edges<T>(const Database<T>&, std::uint64_t, \
                                                            const std::string*);               \
  template std::vector<std::uint64_t> read_all_node_ids<T>(const Database<T>&);
// Explicitly instantiates every element type, so the template bodies can stay in this file.
VZ_FOR_EACH_ELEMENT(VZ_INSTANTIATE)
#undef VZ_INSTANTIATE

}  // namespace vizodozav
