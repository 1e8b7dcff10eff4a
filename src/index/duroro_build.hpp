// Parallel batch build of a DuROro index (DuROro::batch_build_from_store and
// DuROro::batch_build_experimental_v2, declared with the index).
//
// The build fills a fresh index with all positions at once (large graphs first get the upper layers of
// their drawn levels, top down, each built the same way as layer 0 with m neighbours per list; a search
// on a layer starts from a greedy descent through the layers above): positions are connected in
// chunks of 256 on the data-parallel pool (oneTBB, in the arena of the calling thread), each searching the
// graph built by the earlier chunks and choosing neighbours by the build distance of the index (or, given
// the vectors, by their exact cosine distance), with
// reverse edges appended lazily and pruned when a row fills up; a final pass prunes every row back to m0.
// On a graph with upper layers, the layer-0 positions that ended up linked far from their own neighbourhood
// (their nearest row neighbour much farther than their row neighbours' nearest ones) are then connected
// once more from a wide beam over layer 1. Every layer-0 position then gets an in-edge from its nearest row
// neighbour; on a graph with upper layers, small groups that no near edge from outside points at get one from
// the nearest position a search with their own vector finds; every layer-0 position is finally made reachable
// from the entry.
// Rows are guarded by striped one-byte spin locks; a task never holds two of them. With one pool thread the
// build is deterministic; with more, the arrival order of reverse edges decides the final rows.
// Inside an interrupt::Region a stop request ends the build between chunks, leaving the index unusable: the
// caller, which sees the request, drops it. The build logs its start, each tenth of its positions and end.
//
// Switches, each on only when set to exactly "1": ULVAREN_BUILD_PROFILE (log a timing profile),
// ULVAREN_EAGER_PRUNE (prune on every reverse edge), ULVAREN_BQ_VAMANA_VALIDATE (self-check layer 0 after
// batch_build_experimental_v2).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/bq.hpp"

namespace vizodozav {

class DuROro;

// ---- what a build reads from the store ----

// The smallest view of the store a batch build needs: its slots, which of them hold a live node, and
// their vectors as 32-bit floats. The store implements it over its own tables.
class DuROroBuildSource {
 public:
  virtual ~DuROroBuildSource() = default;
  virtual std::size_t dim() const = 0;
  virtual std::size_t slot_count() const = 0;
  // The node id live at `slot`, or 0 when the slot is free or its node deleted.
  virtual std::uint64_t live_id(std::size_t slot) const = 0;
  // Writes the slot's vector as 32-bit floats into `out` (dim() floats): f16 components widened exactly,
  // u64 words converted to the nearest float of their value. False when the slot has no readable vector.
  virtual bool read_vector_f32(std::size_t slot, std::span<float> out) const = 0;
  // Whether searches compare these vectors by cosine (f32 and f16 stores): a build may then choose
  // neighbours by their exact cosine distance. False unless a source says so.
  virtual bool cosine_vectors() const { return false; }
};

// The signatures a batch build takes over, with the 32-bit float vectors they were computed from when the
// build is to choose neighbours by exact cosines (n × dim, position after position; empty otherwise).
class DuROroBuildSignatures : public Bq2Store {
 public:
  using Bq2Store::Bq2Store;
  std::vector<float> vectors;
};

// Input of DuROro::batch_build_from_store: the live nodes in ascending slot order with their signatures
// (and their vectors, see DuROroBuildSignatures).
struct DuROroSignatureSnapshot {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> slots;
  DuROroBuildSignatures signatures;
};

// Input of DuROro::batch_build_experimental_v2: the live vectors in ascending slot order, back to back.
struct DuROroVectorSnapshot {
  std::vector<float> vectors;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> slots;
};

// Walk the slots in ascending order and take every slot that holds a live node with a readable vector. A
// source with cosine vectors also gets them copied into the signature snapshot, for the build to choose
// neighbours by (the copy lives until that build returns).
DuROroSignatureSnapshot snapshot_build_signatures(const DuROroBuildSource& source);
DuROroVectorSnapshot snapshot_build_vectors(const DuROroBuildSource& source);

// ---- build machinery ----

// The layer-0 adjacency under construction: n rows of `stride` u32 cells (cell 0 the degree, then the
// neighbours, 0xFFFFFFFF in every unused cell). A row is read or written only under its stripe lock, or by
// its own task in the final pass.
class ConcurrentFlatAdj {
 public:
  // Fatal "并发邻接表容量溢出" when n × stride does not fit a 64-bit size. Neighbours are positions below
  // `bound` (n when 0): an upper layer has a row per member but links positions of the whole index.
  ConcurrentFlatAdj(std::size_t n, std::size_t stride, std::size_t bound = 0);

  // A copy of u's neighbours: the first min(stride − 1, degree) cells after the degree cell that are not
  // 0xFFFFFFFF and are below the bound, in row order.
  std::vector<std::uint32_t> neighbors_raw(std::uint32_t u) const;
  // The same into `out` (room for stride − 1); returns the count.
  std::size_t neighbors_raw_into(std::uint32_t u, std::uint32_t* out) const;

  std::uint32_t* row(std::uint32_t u) { return cells_.data() + static_cast<std::size_t>(u) * stride_; }
  const std::uint32_t* row(std::uint32_t u) const {
    return cells_.data() + static_cast<std::size_t>(u) * stride_;
  }
  std::size_t stride() const { return stride_; }
  std::size_t node_count() const { return n_; }
  std::size_t length() const { return cells_.size(); }
  std::vector<std::uint32_t> take_cells() { return std::move(cells_); }

 private:
  std::vector<std::uint32_t> cells_;
  std::size_t stride_;
  std::size_t n_;
  std::size_t bound_;
};

// One-byte spin locks, one per stripe; position u maps to stripe (u · 0x9e3779b97f4a7c15) mod 2^64 & (L − 1).
class StripeLocks {
 public:
  // L = the smallest power of two ≥ max(min(max(n, 256), 65536), 64·m0).
  StripeLocks(std::size_t n, std::size_t m0);

  std::size_t stripe_count() const { return count_; }
  std::size_t stripe_of(std::uint32_t u) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(u) * 0x9e3779b97f4a7c15ULL) & (count_ - 1);
  }
  bool try_lock(std::uint32_t u) {
    std::uint8_t expected = 0;
    return flags_[stripe_of(u)].compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed);
  }
  // Spins until taken; returns whether the first attempt failed (the wait is then worth measuring).
  bool lock(std::uint32_t u);
  void unlock(std::uint32_t u) { flags_[stripe_of(u)].store(0, std::memory_order_release); }

 private:
  std::vector<std::atomic<std::uint8_t>> flags_;
  std::size_t count_;
};

// Timing counters of one build, logged at the end when ULVAREN_BUILD_PROFILE is "1".
struct BuildProfile {
  std::atomic<std::uint64_t> bitset_alloc_ns{0};
  std::atomic<std::uint64_t> beam_search_ns{0};
  std::atomic<std::uint64_t> forward_select_ns{0};
  std::atomic<std::uint64_t> reverse_wait_ns{0};
  std::atomic<std::uint64_t> reverse_work_ns{0};
  std::atomic<std::uint64_t> connected_nodes{0};
  bool enabled = false;

  // Logs "构图性能探针完成 …" and one "构图阶段性能 …" event per stage; nothing when not enabled.
  void report(std::size_t threads, double wall_seconds) const;
};

// Checks the layer-0 invariants of a built index: degree below the stride, no empty cell among the
// neighbours, neighbours in range, no self-loop, no repeated neighbour, only empty cells after the list.
// Returns the first violation's message, or nothing.
std::optional<std::string> duroro_layer0_self_check(const DuROro& index);

// Layer-0 rows held in memory as narrow as their degrees allow: `cells` holds n rows of `stride` cells;
// when no row's degree exceeds `keep` − 1 and every cell from `keep` on is 0xFFFFFFFF, the rows are
// narrowed in place to their first `keep` cells and the memory released: nothing but empty cells is
// dropped, so padding the rows back gives the same cells. Returns the stride the cells have afterwards.
// The index file keeps its wide rows: the writer pads each row back.
std::size_t narrow_layer0_rows(std::vector<std::uint32_t>& cells, std::size_t n, std::size_t stride,
                               std::size_t keep);

}  // namespace vizodozav
