// DuROro: the approximate-nearest-neighbour graph index of the store.
//
// A layered proximity graph over 32-bit float vectors of one fixed dimension (1 to 3072), built entirely
// on their two-plane signatures (bq.hpp). Layer 0 holds every position with up to m0 = 2·m neighbours in
// one flat array of fixed-stride rows; each position also draws a level and has up to m neighbours on
// every layer from 1 to that level. Positions are given out in insertion order and never reused: a
// replaced vector is soft-deleted and inserted again under a new position.
//
// Searches navigate on signatures, or walk layer 0 by exact cosines to the caller's vectors
// (search_exact_walk), and rescore a bounded candidate list through a similarity the caller supplies.
// The index has no lock of its own: the store writes it under its write lock and reads it under its read
// lock; concurrent searches share nothing but the index (each thread keeps its own visited set and
// heaps).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "flat_id_map.hpp"
#include "index/bq.hpp"
#include "memo_count.hpp"

namespace vizodozav {

// Construction parameters. Every caller in the system uses m 16, ef_construction 128, alpha 1.2.
struct DuROroConfig {
  std::size_t m = 16;
  std::size_t ef_construction = 128;
  float alpha = 1.2f;
};

struct DuROroStats {
  std::size_t node_count = 0;
  std::size_t max_level = 0;
  std::size_t memory_bytes = 0;
  std::size_t tombstone_count = 0;
  std::size_t dirty_count = 0;
  double avg_layer0_degree = 0.0;
};

// A visited set of positions: bit p is bit (p mod 64) of word p / 64.
struct Bitset {
  std::vector<std::uint64_t> words;
  std::size_t bits = 0;

  Bitset() = default;
  explicit Bitset(std::size_t n) : words((n + 63) / 64, 0), bits(n) {}
  // Grows to at least n bits (new words zero); never shrinks.
  void grow(std::size_t n) {
    if (n > bits) {
      words.resize((n + 63) / 64, 0);
      bits = n;
    }
  }
};

// A non-owning reference to a callable `std::optional<float>(std::uint64_t slot)`: the exact similarity of
// the query to the live vector at a store slot, or nothing to drop the candidate. The callable must
// outlive the call it is passed to.
class SlotScorer {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, SlotScorer> &&
           std::is_invocable_r_v<std::optional<float>, F&, std::uint64_t>)
      SlotScorer(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::uint64_t slot) -> std::optional<float> {
          return (*static_cast<std::remove_reference_t<F>*>(o))(slot);
        }) {}

  std::optional<float> operator()(std::uint64_t slot) const { return call_(obj_, slot); }

 private:
  void* obj_;
  std::optional<float> (*call_)(void*, std::uint64_t);
};

// A non-owning reference to a callable `void(std::span<const std::uint64_t> slots,
// std::span<std::optional<float>> scores)` that scores several store slots at once, each exactly as a
// SlotScorer would (nothing for a dropped candidate): a scorer that sees the whole candidate list can fetch
// their vectors ahead and score several per pass. The callable must outlive the call it is passed to.
class BatchSlotScorer {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, BatchSlotScorer> &&
           std::is_invocable_v<F&, std::span<const std::uint64_t>, std::span<std::optional<float>>>)
      BatchSlotScorer(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::span<const std::uint64_t> slots, std::span<std::optional<float>> scores) {
          (*static_cast<std::remove_reference_t<F>*>(o))(slots, scores);
        }) {}

  void operator()(std::span<const std::uint64_t> slots, std::span<std::optional<float>> scores) const {
    call_(obj_, slots, scores);
  }

 private:
  void* obj_;
  void (*call_)(void*, std::span<const std::uint64_t>, std::span<std::optional<float>>);
};

// The store's vectors as a layer-0 walk reads them, by slot: up to two runs of consecutive slots, `dim`
// elements per slot, of 32-bit or 16-bit floats (`half`). Slots [0, first_count) start at `first`, slots
// [second_from, second_from + second_count) at `second`; any other slot holds no vector. Non-owning: the
// memory must stay unchanged for the length of the search it is passed to.
struct SlotVectors {
  bool half = false;
  const void* first = nullptr;
  std::size_t first_count = 0;
  const void* second = nullptr;
  std::size_t second_from = 0;
  std::size_t second_count = 0;

  // The vector of `slot` (`dim` elements of E: std::uint16_t when `half`, else float), or null when the
  // slot holds none.
  template <class E>
  const E* at(std::uint64_t slot, std::size_t dim) const {
    if (slot < first_count) return static_cast<const E*>(first) + slot * dim;
    if (slot >= second_from && slot - second_from < second_count)
      return static_cast<const E*>(second) + (slot - second_from) * dim;
    return nullptr;
  }
};

// The reciprocal norm the walk by exact cosines keeps per position, from the sum of the squared components
// taken in double: 0 for a zero or non-finite vector, whose cosine to anything is then 0.
inline float reciprocal_norm(double sum_sq) {
  return sum_sq > 0.0 && std::isfinite(sum_sq) ? static_cast<float>(1.0 / std::sqrt(sum_sq)) : 0.0f;
}
inline float reciprocal_norm(std::span<const float> v) {
  double sq = 0.0;
  for (float x : v) sq += static_cast<double>(x) * x;
  return reciprocal_norm(sq);
}

class DuROroBuildSignatures;  // duroro_build.hpp

class DuROro {
 public:
  static constexpr std::uint32_t kEmptyCell = 0xFFFFFFFFu;
  static constexpr std::size_t kMaxDim = kBqMaxDim;  // 3072

  // An empty index. A dim above 3072 is a fatal fault "DuROro 维度超过安全上限"; so is m below 2, whose
  // level multiplier 1/ln(m) would be infinite or negative (no caller asks for either).
  DuROro(std::size_t dim, DuROroConfig config);

  // ---- structure and insertion ----

  // Adds `vector` (exactly dim floats) as a new position for node `id` held at store `slot`. The id must not
  // be live in the index. `rng_state` is the caller's level generator; the store seeds it with
  // id × 0x9E3779B97F4A7C15 so that a node's level depends on its id alone. Does not touch dirty_count.
  void insert(std::span<const float> vector, std::uint64_t id, std::uint64_t slot, std::uint64_t& rng_state);
  // Marks the id's newest position deleted and raises dirty_count, unless it is absent or already deleted.
  void soft_delete(std::uint64_t id);
  // The store counts every insert it makes as one change.
  void increment_dirty_count() {
    ++dirty_count_;
    touch();
  }
  // Changes whenever the index changes (an insert, a deletion, a build, a load), and is never the same for
  // two different indexes of one process: a save compares it with the value it wrote last to tell whether
  // the file on disk still holds this index. Copies share it (they hold the same index).
  std::uint64_t edit_stamp() const { return edit_stamp_; }

  DuROroStats stats() const;
  // The index's memory estimate (DuROroStats::memory_bytes): 4 bytes per layer-0 cell, 16 per signature
  // plane word, and for the upper layers 24 bytes per list plus 4 per entry. Constant time: the upper
  // layers' part is kept by inserts and builds (an index read from a file counts it once, on first use).
  std::size_t memory_bytes() const;
  // The same figure counted by walking the upper layers.
  std::size_t recount_memory_bytes() const;
  // Spread of a subset of the indexed ids relative to the whole index: (skew in 0.25..4, sampled subset
  // size), or nothing when either sample has fewer than two live positions.
  std::optional<std::pair<double, std::size_t>> vector_density_skew(std::span<const std::uint64_t> ids) const;

  // The distance the graph is built with (insert and batch build alike): zero from a signature to itself.
  // Each component is read as one of the levels −2, −1, +1, +2 (sign from `pos`, magnitude 2 when
  // `strong`) and costs the squared difference of the two levels: 0 or 1 for equal signs (1 when exactly
  // one side is strong), 4, 9 or 16 for differing signs (neither, one, both strong). It equals
  // 2·distance(a, b) − 3·weak(a) − 3·weak(b) of the weighted distance, which also counts 3 for every
  // weak component a signature shares with itself and so favours signatures with many strong components.
  std::uint32_t build_distance(std::uint32_t a, std::uint32_t b) const;

  // Diversity-pruning neighbour selection with fill-up. `candidates` are (distance, position) pairs sorted
  // by ascending distance (build distances to `key`); returns at most `limit` positions in selection order,
  // never `key`. A candidate c at distance dc is rejected when an already selected s satisfies
  // alpha·build_distance(c, s) ≤ dc (both sides as 32-bit floats): s then lies closer to c than the key
  // does by more than the factor alpha, so c is reached through s. Rejected candidates come back, nearest
  // first, while fewer than `limit` are selected. For a `dim` other than the index's the distance between
  // candidates is taken over the first `dim` components.
  std::vector<std::uint32_t> vamana_select(
      std::uint32_t key, std::span<const std::pair<std::uint32_t, std::uint32_t>> candidates,
      std::size_t limit, std::size_t dim, float alpha) const;

  // One level draw: advances `state` and returns floor(−ln(max(u, 1e−15)) · level_mult).
  static std::size_t draw_level(std::uint64_t& state, double level_mult);

  // ---- search ----

  // Beam search of layer `level` (≥ 1) from `entry` with width ef, scored by the weighted distance; empty
  // for level 0 or a level the index does not have. `visited` holds at least ceil(node_count/64) words and
  // is cleared first. Returns (score, position) pairs by ascending score.
  std::vector<std::pair<float, std::uint32_t>> beam_search_upper(const Bq2Signature& query, std::size_t level,
                                                                 std::uint32_t entry, std::size_t ef,
                                                                 std::span<std::uint64_t> visited) const;
  // Beam search of layer 0, navigated by the Hamming score, results rescored by the weighted distance and
  // returned by ascending weighted distance. Deleted positions are walked and returned like any other.
  std::vector<std::pair<float, std::uint32_t>> beam_search_l0_impl(const Bq2Signature& query,
                                                                   std::uint32_t entry, std::size_t ef,
                                                                   std::span<std::uint64_t> visited) const;
  // The layer-0 walk of search_with_scorer from one entry: navigated and ranked by the weighted distance.
  std::vector<std::pair<float, std::uint32_t>> beam_search_l0_weighted(const Bq2Signature& query,
                                                                       std::uint32_t entry, std::size_t ef,
                                                                       std::span<std::uint64_t> visited) const;

  // At most k (node id, score) pairs, best first: navigate on signatures with width max(ef, k), then rescore
  // the live candidates through `scorer`. The upper layers are descended greedily down to layer 2; a beam
  // over layer 1 half that wide gives the starting positions of the layer-0 walk, which is navigated by the
  // weighted distance. Candidates the scorer rejects, or scores it returns that are not
  // finite, are dropped; the search does not widen itself. `query` holds exactly dim floats.
  std::vector<std::pair<std::uint64_t, float>> search_with_scorer(std::span<const float> query, std::size_t k,
                                                                  std::size_t ef, SlotScorer scorer) const;
  // The same search, the live candidates' slots handed to `scorer` all at once, in candidate order; the
  // result is the one search_with_scorer gives with a scorer that scores each slot the same way. When
  // `result_slots` is given it is filled with the store slot each returned pair was scored at, in order.
  std::vector<std::pair<std::uint64_t, float>> search_with_batch_scorer(
      std::span<const float> query, std::size_t k, std::size_t ef, BatchSlotScorer scorer,
      std::vector<std::uint64_t>* result_slots = nullptr) const;

  // The same search with layer 0 navigated by the exact cosine of the query to the vectors in `vectors`
  // instead of signatures: a walk that ranks every position it meets exactly keeps the true nearest ones at
  // a far narrower width. The upper layers are descended as above, the layer-1 beam half to once as wide
  // as the walk (growing with the node count); the walk is exact_walk_width(k, ef) wide; positions whose
  // slot holds no vector are walked through. Every position the walk keeps is
  // rescored through `scorer` and ranked as search_with_batch_scorer ranks them; `result_slots` as there.
  std::vector<std::pair<std::uint64_t, float>> search_exact_walk(
      std::span<const float> query, std::size_t k, std::size_t ef, const SlotVectors& vectors,
      BatchSlotScorer scorer, std::vector<std::uint64_t>* result_slots = nullptr) const;
  // The width of that walk for a search asking for k results with a signature beam of ef.
  static std::size_t exact_walk_width(std::size_t k, std::size_t ef);
  // After insert: walks for the newest position's own vector as a search by exact cosines `width` wide
  // does, and when that walk does not reach the position, links it from the walk's three best results (each
  // in a free cell, or in place of that row's last entry). The insert links by signature distance from one greedy
  // entry; a vector unlike its region's could then lie off every search's path, even its own.
  void link_into_own_walk(std::span<const float> vector, const SlotVectors& vectors, std::size_t width);

  // ---- the index file (duroro_file.cpp) ----

  // Writes the index to `path` through a temporary beside it ("….duroro.tmp"), forced to disk and renamed
  // over the target. Returns the operating-system error (Io) on failure.
  Result<void> save_to_file(const std::string& path) const;
  // Reads an index written by save_to_file. Io errors: the operating system's, or a format problem whose
  // text() is the reader's message.
  static Result<DuROro> load_from_file(const std::string& path);
  static Result<DuROro> load_from_bytes(std::span<const std::uint8_t> bytes);
  // Gives an index read from a file the reciprocal norms a build by exact vectors keeps, computed the same
  // way from the vector in each position's slot of `vectors` (0 where the slot holds none), so that its walk
  // by exact cosines scores exactly as the built index's does.
  void restore_inv_norms(const SlotVectors& vectors);
  // The reciprocal norms the walk by exact cosines uses; empty (or short of the positions) when it computes
  // every norm itself.
  std::span<const float> inv_norms() const { return inv_norms_; }

  // ---- parallel batch build (duroro_build.cpp) ----

  // Both fill an index fresh from DuROro(dim, config) with n positions at once. Below 20,000 positions the
  // graph is flat (layer 0 only, entry 0, max_level 0); larger graphs also get the upper layers of their
  // drawn levels, the entry being the first position of the highest level. ids[k] and slots[k] describe
  // position k. A broken precondition is a fatal fault.
  //
  // Takes over `store` (count n) as the signatures. With n = 0 the index is left as it was. When `vectors`
  // is given (n × dim floats, position after position; read during the call only), neighbours are chosen by
  // the exact cosine distance of those vectors instead of the signatures' build distance: a graph whose
  // edges follow the true neighbourhoods lets a walk by exact cosines reach a given recall at a narrower
  // width. The index keeps only the signatures either way.
  void batch_build_from_store(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots,
                              Bq2Store store, std::span<const float> vectors = {});
  // The same with the vectors carried by the signatures (chosen by exact cosines when they hold any); they
  // are released before it returns.
  void batch_build_from_store(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots,
                              DuROroBuildSignatures&& signatures);
  // Computes the signatures from `vectors` (n × dim floats, position after position); with `exact`,
  // neighbours are chosen by the exact cosine distance of those vectors. With ULVAREN_BQ_VAMANA_VALIDATE =
  // "1" the finished layer 0 is checked.
  void batch_build_experimental_v2(std::span<const float> vectors, std::span<const std::uint64_t> ids,
                                   std::span<const std::uint64_t> slots, bool exact = false);

  // ---- accessors ----

  std::size_t dim() const { return dim_; }
  std::size_t node_count() const { return node_count_; }
  std::size_t m() const { return m_; }
  std::size_t m0() const { return m0_; }
  std::size_t layer0_stride() const { return layer0_stride_; }
  std::size_t ef_construction() const { return ef_construction_; }
  double level_mult() const { return level_mult_; }
  std::size_t max_level() const { return max_level_; }
  std::size_t dirty_count() const { return dirty_count_; }
  float alpha() const { return alpha_; }
  std::uint32_t entry_point() const { return entry_point_; }

  const Bq2Store& bq() const { return bq_; }
  const std::vector<std::uint32_t>& layer0() const { return layer0_; }
  // Neighbours of position p on layer 0 (the first `degree` cells after the degree cell).
  std::span<const std::uint32_t> layer0_neighbors(std::uint32_t p) const;
  const std::vector<std::vector<std::vector<std::uint32_t>>>& upper_layers() const { return upper_layers_; }
  const std::vector<std::uint8_t>& node_max_layer() const { return node_max_layer_; }
  const std::vector<std::uint64_t>& ids() const { return ids_; }
  const std::vector<std::uint64_t>& slot_indices() const { return slot_indices_; }
  const std::vector<std::uint8_t>& tombstones() const { return tombstones_; }
  // The allocation-free form of vamana_select used by insert and the batch build: candidates are keys
  // (distance << 32 | position) sorted ascending; the selection is written to `out` (room for `limit`).
  // Returns how many were selected.
  std::size_t vamana_select_keys(std::uint32_t key, std::span<const std::uint64_t> candidates,
                                 std::size_t limit, float alpha, std::uint32_t* out) const;

  // Newest position of a node id.
  std::optional<std::uint32_t> position_of(std::uint64_t id) const;
  bool is_deleted(std::uint32_t p) const { return tombstones_[p] != 0; }

 private:
  DuROro() { touch(); }
  void touch();
  // A search's walk down to layer 0 and along it (duroro.cpp); Scratch is the file's search scratch.
  template <class Scratch>
  void walk_layer0(std::span<const float> query, std::size_t width, const SlotVectors* vectors, Scratch& s) const;
  // The body of both searches: `vectors` null navigates layer 0 by signatures, else by exact cosines.
  std::vector<std::pair<std::uint64_t, float>> search_impl(std::span<const float> query, std::size_t k,
                                                           std::size_t ef, const SlotVectors* vectors,
                                                           BatchSlotScorer scorer,
                                                           std::vector<std::uint64_t>* result_slots) const;
  // Builds the compact copy of layer 1 that searches walk (see Layer1). Called when a batch build or a load
  // has set the layers; an insert that changes layer 1 drops the copy, and searches then walk the lists.
  void refresh_layer1();
  // The steps both batch builds share, from the level draw to the finished layer 0.
  void build_layer0(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> slots, Bq2Store store,
                    std::span<const float> vectors);

  Bq2Store bq_;
  std::vector<std::uint32_t> layer0_;
  std::vector<std::vector<std::vector<std::uint32_t>>> upper_layers_;
  std::vector<std::uint8_t> node_max_layer_;
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint64_t> slot_indices_;
  FlatIdMap<std::uint32_t> id_to_pos_;
  std::vector<std::uint8_t> tombstones_;
  std::size_t dim_ = 0;
  std::size_t node_count_ = 0;
  std::size_t m_ = 0;
  std::size_t m0_ = 0;
  std::size_t layer0_stride_ = 1;
  std::size_t ef_construction_ = 0;
  double level_mult_ = 0.0;
  std::size_t max_level_ = 0;
  std::size_t dirty_count_ = 0;
  float alpha_ = 0.0f;
  std::uint32_t entry_point_ = 0;
  std::uint64_t edit_stamp_ = 0;
  // The upper layers' part of memory_bytes(); unknown in an index filled by the file reader.
  static constexpr std::size_t kUpperListBytes = 24;
  static constexpr std::size_t kUpperCellBytes = 4;
  MemoCount upper_bytes_;
  std::size_t count_upper_bytes() const;

  // Layer 1 laid out for the search's beam over it: its members numbered 0, 1, … in position order, each
  // with one fixed-stride row of neighbour numbers and a copy of its signature, so that a step reads two
  // short contiguous records instead of a list header, the list and a signature elsewhere. Empty when
  // absent or out of date (`rows` 0).
  struct Layer1 {
    std::size_t rows = 0;
    std::size_t stride = 0;                // cells per row: the degree, then the neighbours
    std::vector<std::uint32_t> member_of;  // position -> member number, or kEmptyCell
    std::vector<std::uint32_t> position;   // member number -> position
    std::vector<std::uint32_t> cells;
    SignatureWords sigs;                   // member number -> signature record
  };
  Layer1 layer1_;
  // 1/|v| of each position's vector (0 for a zero or non-finite one), kept from a build by exact vectors and
  // extended by the inserts that follow it; empty for an index built from signatures alone, and for one read
  // from a file until restore_inv_norms. A walk by exact cosines uses it while it covers every position, and computes the norms otherwise.
  std::vector<float> inv_norms_;
  // Whether every position's store slot is its own number (slot_indices_[p] == p), as after a build over a
  // store without freed slots: a walk that reads vectors by slot then skips the slot look-up.
  bool slots_are_positions_ = false;
};

}  // namespace vizodozav
