// The graph's edges, independent of the vector element type: each source's out-edges in stored order,
// the distinct sources pointing at each target (in the order their first edge came), in-degrees, and
// the label index (the (source, target) pairs of each label, in the order the edges were added). On a
// read-only handle whose image has graph blocks, sources and targets without an in-memory entry are
// served from the mapped blocks.
//
// The store owns one `EdgeStore` and checks that both ends are live nodes before it changes an edge;
// the edge store keeps its own indexes consistent with the out-lists. Thread safety is the store's: reads
// under the store lock (shared), changes under it exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json.hpp"
#include "memo_count.hpp"
#include "node.hpp"

namespace vizodozav {

class CompactAdjacency;
class GraphView;
class MappedGraphStore;

class EdgeStore {
 public:
  using OutLists = std::unordered_map<std::uint64_t, std::vector<Edge>>;
  using IncomingLists = std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>;
  using Degrees = std::unordered_map<std::uint64_t, std::uint64_t>;
  using Pair = std::pair<std::uint64_t, std::uint64_t>;  // (source, target)
  using LabelIndex = std::unordered_map<std::string, std::vector<Pair>>;

  EdgeStore();
  ~EdgeStore();
  EdgeStore(EdgeStore&&) noexcept;
  EdgeStore& operator=(EdgeStore&&) noexcept;
  EdgeStore(const EdgeStore&) = delete;
  EdgeStore& operator=(const EdgeStore&) = delete;

  // ---- reads ----
  // The source's out-edges in stored order: the in-memory list, else the mapped block, else none.
  std::span<const Edge> out_edges(std::uint64_t source) const;
  // The first edge (target, label) of the source's out-edges in stored order, or null: read through the
  // source's lookup table when it has one, so that reading every edge of a hub costs the same per edge
  // whatever its degree; else by a scan of the list.
  const Edge* find_edge(std::uint64_t source, std::uint64_t target, const std::string& label) const;
  // Distinct sources with an edge to the target: in-memory order, else the mapped directory (ascending).
  std::span<const std::uint64_t> incoming_sources(std::uint64_t target) const;
  // The edges into the target, by source id then label; `label` keeps only edges with that label.
  std::vector<IncomingEdge> incoming_edges(std::uint64_t target, const std::string* label = nullptr) const;
  // Number of edges whose target is the node (0 when none).
  std::uint64_t in_degree(std::uint64_t target) const;
  // Whether the source has an in-memory out-list (possibly empty).
  bool has_out_list(std::uint64_t source) const { return out_.contains(source); }

  const OutLists& out_lists() const { return out_; }
  const IncomingLists& incoming_lists() const { return incoming_; }
  const Degrees& in_degrees() const { return in_degree_; }
  const LabelIndex& labels() const { return labels_; }
  const MappedGraphStore* mapped() const { return mapped_.get(); }
  // A number that changes whenever the edges may have changed (every change below, writable raw access,
  // serving mapped blocks): what a structure derived from the edges compares to know it is still current.
  std::uint64_t version() const { return version_; }
  // The compact adjacency of this version of the edges over the view's live nodes, or null while it is
  // not worth building: a small graph gets it at once; a larger one once readers of this version have
  // asked for it COMPACT_AFTER_READS times, so a workload that writes between every few reads keeps
  // walking the maps instead of rebuilding the whole adjacency after each write. Kept until the edges
  // change; readers may ask concurrently under the shared store lock. The view must be the store's own.
  static constexpr std::uint64_t COMPACT_SMALL_EDGES = 4096;
  static constexpr std::uint64_t COMPACT_AFTER_READS = 16;
  std::shared_ptr<const CompactAdjacency> compact(const GraphView& view) const;
  // The store's memory estimate of the in-memory edges: 72 bytes per out-edge plus 16 per label-index
  // pair. Kept by the changes below, so constant time unless raw access made it recount once.
  std::uint64_t memory_bytes() const;

  // ---- graph maintenance ----
  // The maps themselves, for the validation and repair that recount and rebuild them
  // (database/graph_maintenance) and for tests that damage them on purpose; every other change goes
  // through the methods below, which keep the maps consistent. Writable access forgets the memory count.
  OutLists& raw_out_lists() {
    memory_bytes_.forget();
    lookups_.clear();
    incoming_exact_ = false;
    changed();
    return out_;
  }
  IncomingLists& raw_incoming_lists() {
    incoming_exact_ = false;
    changed();
    return incoming_;
  }
  Degrees& raw_in_degrees() {
    changed();
    return in_degree_;
  }
  LabelIndex& raw_labels() {
    memory_bytes_.forget();
    changed();
    return labels_;
  }
  const OutLists& raw_out_lists() const { return out_; }
  const IncomingLists& raw_incoming_lists() const { return incoming_; }
  const Degrees& raw_in_degrees() const { return in_degree_; }
  const LabelIndex& raw_labels() const { return labels_; }

  // ---- changes ----
  enum class UpsertResult { Unchanged, Updated, Added };
  // Adds the edge (source, target, label), or updates the weight and metadata of the one that exists:
  // Updated when either differed, Unchanged when both were equal.
  UpsertResult upsert(std::uint64_t source, std::uint64_t target, std::string label, Json metadata,
                      float weight);
  // Removes every edge from source to target (any label); returns how many went.
  std::size_t unlink(std::uint64_t source, std::uint64_t target);
  // Removes the edge from source to target with that label; returns how many went (0 or 1).
  std::size_t unlink_label(std::uint64_t source, std::uint64_t target, const std::string& label);
  // Removes every edge that starts or ends at the node. Linear in the edges touched plus one pass over
  // each touched label's pairs (stored order kept).
  void remove_node(std::uint64_t id);
  // Serves the edges of a loaded image from its mapped graph blocks: drops the in-memory edges and takes
  // the in-degrees (edges per target) of the live nodes from the blocks' label directory.
  void use_mapped(std::unique_ptr<MappedGraphStore> graph, std::span<const std::uint64_t> live_ids);

 private:
  OutLists out_;
  IncomingLists incoming_;
  Degrees in_degree_;
  LabelIndex labels_;
  // Finds the edge (target, label) in a long out-list without scanning it: positions into the list in
  // open-addressing tables, one over every edge hashed by target and label, one over the first edge to each
  // distinct target hashed by target. Kept only for lists of at least LOOKUP_MIN edges (short lists are
  // scanned), built on the first upsert that needs one, extended by appends and dropped by any change that
  // moves edges (a later upsert rebuilds it), so adding edges to a hub costs the same per edge whatever its
  // degree, also when many of them go to one target under different labels.
  class EdgeLookup {
   public:
    static constexpr std::size_t LOOKUP_MIN = 32;
    explicit EdgeLookup(std::span<const Edge> list);
    // The position of the edge (target, label) in `list`, or -1; `linked` tells whether any edge of the
    // list goes to `target`.
    std::ptrdiff_t find(std::span<const Edge> list, std::uint64_t target, const std::string& label,
                        bool& linked) const;
    // Records that list[position] was appended (list is the list after the append).
    void appended(std::span<const Edge> list, std::uint32_t position);
    std::size_t memory_bytes() const {
      return (edges_.slots.capacity() + targets_.slots.capacity()) * sizeof(std::uint64_t);
    }

   private:
    // A slot holds a position (low half) and a tag (high half): a probe reads the list only where the tag
    // matches, so looking up a new edge (the usual upsert) touches the tables alone, and growing a table
    // never reads the list.
    static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
    struct Table {
      std::vector<std::uint64_t> slots;  // a power of two, at most 70% full
      std::size_t used = 0;
      void insert(std::uint32_t tag, std::uint32_t position);
      void grow_for_one();
    };
    static std::uint32_t tag_of(std::uint64_t target) {
      // A multiplicative mix: ids are often dense, and the top bits of the product spread them evenly.
      return static_cast<std::uint32_t>((target * 0x9E3779B97F4A7C15ull) >> 32);
    }
    static std::uint32_t tag_of(std::uint64_t target, const std::string& label);
    bool has_target(std::span<const Edge> list, std::uint64_t target) const;
    Table edges_;    // every edge, by target and label
    Table targets_;  // the first edge to each distinct target, by target
  };
  std::unordered_map<std::uint64_t, EdgeLookup> lookups_;  // by source
  // Whether each target's incoming list names exactly the sources with an edge to it, as the changes
  // below keep it: then whether a source already points at a target can be read from the target's list
  // (8 bytes per source) instead of the source's out-list (an `Edge` per edge). Writable raw access may
  // break that, so it turns this off for good (the out-lists stay the authority).
  bool incoming_exact_ = true;
  std::uint64_t version_ = 0;
  // Called by every change (under the exclusive store lock): a new version, and the adjacency of the
  // old one goes.
  void changed();
  struct CompactCache {
    std::mutex mutex;
    std::uint64_t version = 0;  // the version `adjacency` describes
    std::shared_ptr<const CompactAdjacency> adjacency;
    std::uint64_t reads = 0;  // requests since the last change while none was built
  };
  std::unique_ptr<CompactCache> compact_ = std::make_unique<CompactCache>();

  std::unique_ptr<MappedGraphStore> mapped_;
  MemoCount memory_bytes_{0};
};

}  // namespace vizodozav
